#include "mail/smtp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "mail/message.hpp"
#include "smtp_peer.hpp"

namespace velmora::mail {
namespace {

using test::kPeerPassword;
using test::kPeerUser;
using test::PeerConfig;
using test::SmtpPeer;
using test::TestCa;
using namespace std::chrono_literals;

const std::string kFrom = "noreply@velmora.test";
const std::string kRecipient = "user@example.com";
const std::string kCode = "042917";

TEST(NewSMTP, Checks) {
  struct Case {
    std::string address, mode, from, user, password;
    Error want;  // empty: accepted
  };
  const Case cases[] = {
      {"smtp.example.com:465", "tls", kFrom, "u", "p", {}},
      {"smtp.example.com:587", "starttls", kFrom, "u", "p", {}},
      {"smtp.example.com:", "tls", kFrom, "u", "p", {}},
      {"[::1]:465", "tls", kFrom, "u", "p", {}},
      {":465", "tls", kFrom, "u", "p", ErrInvalidSMTPAddress},
      {"[]:465", "tls", kFrom, "u", "p", ErrInvalidSMTPAddress},
      {"smtp.example.com", "tls", kFrom, "u", "p", ErrInvalidSMTPAddress},
      {"", "tls", kFrom, "u", "p", ErrInvalidSMTPAddress},
      {"::1:465", "tls", kFrom, "u", "p", ErrInvalidSMTPAddress},
      {"[::1]465", "tls", kFrom, "u", "p", ErrInvalidSMTPAddress},
      {"smtp.example.com:465", "TLS", kFrom, "u", "p", ErrInvalidSMTPAddress},
      {"smtp.example.com:465", "ssl", kFrom, "u", "p", ErrInvalidSMTPAddress},
      {"smtp.example.com:465", "", kFrom, "u", "p", ErrInvalidSMTPAddress},
      // The address is checked before the sender.
      {"smtp.example.com", "tls", "", "", "", ErrInvalidSMTPAddress},
      {"smtp.example.com:465", "tls", "Calvaret <" + kFrom + ">", "u", "p", ErrInvalidSMTPSender},
      {"smtp.example.com:465", "tls", "<" + kFrom + ">", "u", "p", ErrInvalidSMTPSender},
      {"smtp.example.com:465", "tls", " " + kFrom, "u", "p", ErrInvalidSMTPSender},
      {"smtp.example.com:465", "tls", kFrom + "\r\n", "u", "p", ErrInvalidSMTPSender},
      {"smtp.example.com:465", "tls", "not an address", "u", "p", ErrInvalidSMTPSender},
      {"smtp.example.com:465", "tls", kFrom, "", "p", ErrInvalidSMTPSender},
      {"smtp.example.com:465", "tls", kFrom, "u", "", ErrInvalidSMTPSender},
      {"smtp.example.com:465", "tls", kFrom, "u", std::string("p\0q", 3), ErrInvalidSMTPSender},
  };
  for (const auto& c : cases) {
    auto got = newSMTP(c.address, c.mode, c.from, c.user, c.password);
    const std::string label = c.address + " " + c.mode + " " + c.from;
    if (!c.want) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().text();
      EXPECT_EQ(got.value()->mode(), c.mode);
    } else {
      EXPECT_TRUE(got.error().is(c.want)) << label << ": " << got.error().text();
      EXPECT_EQ(got.error().text(), c.want.text());
    }
  }
  auto v6 = newSMTP("[::1]:465", "tls", kFrom, "u", "p");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6.value()->host(), "::1");
}

// A listening socket that nobody should connect to.
class Tripwire {
 public:
  Tripwire() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Tripwire() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool touched() const {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) {
      ::close(c);
      return true;
    }
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

TEST(SendCode, RefusesBadInputBeforeConnecting) {
  Tripwire wire;
  auto smtp = newSMTP(wire.address(), "starttls", kFrom, "u", "p");
  ASSERT_TRUE(smtp.ok());
  struct Case {
    std::string email, code;
  };
  const Case cases[] = {
      {kRecipient, "12345"},
      {kRecipient, "1234567"},
      {kRecipient, "12a456"},
      {kRecipient, "12345 "},
      {kRecipient, "１２３４５６"},  // full-width digits
      {kRecipient, ""},
      {"Bob <" + kRecipient + ">", kCode},
      {"<" + kRecipient + ">", kCode},
      {kRecipient + "\n", kCode},
      {kRecipient + "\r", kCode},
      {"user@exa\r\nmple.com", kCode},
      {" " + kRecipient, kCode},
      {"user@example.com, other@example.com", kCode},
      {"us\xff"
       "er@example.com",
       kCode},
      {"", kCode},
  };
  for (const auto& c : cases) {
    Error err = smtp.value()->sendCode(Ctx::background(), c.email, c.code);
    EXPECT_TRUE(err.is(ErrInvalidMessage)) << c.email << " / " << c.code << ": " << err.text();
    EXPECT_EQ(err.text(), "invalid message");
  }
  EXPECT_FALSE(wire.touched());
}

class SendCodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestCa::get(); }

  static std::unique_ptr<SMTP> mailer(const SmtpPeer& peer, const std::string& mode,
                                      SMTPOptions opts = {.caFile = TestCa::get().caFile()},
                                      const std::string& password = kPeerPassword) {
    auto smtp = newSMTP(peer.address(), mode, kFrom, kPeerUser, password, std::move(opts));
    EXPECT_TRUE(smtp.ok()) << smtp.error().text();
    return std::move(smtp.value());
  }
};

TEST_F(SendCodeTest, DeliversTheExactMessage) {
  struct Case {
    std::string mode;
    std::string quit;
  };
  // A server that drops the connection at QUIT, or never answers it, still
  // has the mail: the send succeeds.
  const Case cases[] = {
      {"tls", "answer"},
      {"starttls", "answer"},
      {"tls", "close"},
      {"starttls", "hang"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " quit=" + c.quit);
    SmtpPeer peer({.mode = c.mode, .quit = c.quit});
    // A server that never answers QUIT holds the send until its deadline.
    SMTPOptions opts{.caFile = TestCa::get().caFile()};
    if (c.quit == "hang") {
      opts.timeout = 5s;
    }
    auto smtp = mailer(peer, c.mode, opts);
    Error err = smtp->sendCode(Ctx::withTimeout(60s), kRecipient, kCode);
    ASSERT_FALSE(err) << err.text() << "\n" << peer.log();

    EXPECT_EQ(peer.mail("mail-1.eml"), codeMessage(kFrom, kRecipient, kCode));
    auto events = peer.events();
    std::vector<std::string> want;
    want.push_back("connect");
    if (c.mode == "starttls") {
      want.push_back("ehlo localhost tls=0");
    }
    want.push_back("ehlo localhost tls=1");
    want.push_back(std::string("auth PLAIN ") + kPeerUser + " ok=1 tls=1");
    want.push_back("mail " + kFrom + " " + kRecipient + " tls=1 mail-1.eml");
    want.push_back("quit");
    EXPECT_EQ(events, want) << peer.log();
  }
}

TEST_F(SendCodeTest, OverlappingSendsEachDeliver) {
  SmtpPeer peer({.mode = "tls"});
  auto smtp = mailer(peer, "tls");
  constexpr int kSends = 4;
  std::vector<Error> errors(kSends);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSends; ++i) {
      threads.emplace_back([&, i] {
        errors[i] =
            smtp->sendCode(Ctx::withTimeout(60s), "user" + std::to_string(i) + "@example.com",
                           "00000" + std::to_string(i));
      });
    }
  }
  for (const auto& err : errors) {
    EXPECT_FALSE(err) << err.text();
  }
  EXPECT_EQ(peer.countEvents("mail "), static_cast<std::size_t>(kSends)) << peer.log();
}

TEST_F(SendCodeTest, RefusalsKeepTheCredentials) {
  struct Case {
    const char* name;
    PeerConfig peer;
    std::string mode;
    bool testCa;  // false: the system's trusted roots only
    std::string password;
    bool authSeen;  // the server saw an AUTH attempt (over TLS)
  };
  const Case cases[] = {
      {"no STARTTLS offered", {.mode = "plain"}, "starttls", true, kPeerPassword, false},
      {"wrong password", {.mode = "starttls"}, "starttls", true, "wrong password", true},
      {"certificate for another host, tls",
       {.mode = "tls", .cert = "other"},
       "tls",
       true,
       kPeerPassword,
       false},
      {"certificate for another host, starttls",
       {.mode = "starttls", .cert = "other"},
       "starttls",
       true,
       kPeerPassword,
       false},
      {"issuer not among the system's roots", {.mode = "tls"}, "tls", false, kPeerPassword, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer(c.peer);
    SMTPOptions opts;
    if (c.testCa) {
      opts.caFile = TestCa::get().caFile();
    }
    auto smtp = mailer(peer, c.mode, opts, c.password);
    Error err = smtp->sendCode(Ctx::withTimeout(60s), kRecipient, kCode);
    ASSERT_TRUE(err) << peer.log();
    EXPECT_EQ(err.is(ErrNoStartTLS), c.peer.mode == "plain") << err.text();
    if (c.peer.mode == "plain") {
      EXPECT_EQ(err.text(), "SMTP server does not support STARTTLS");
    }
    EXPECT_FALSE(err.is(ErrDeadlineExceeded)) << err.text();
    EXPECT_EQ(err.text().find(c.password), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find(kCode), std::string::npos) << err.text();
    EXPECT_EQ(peer.hasEvent("auth "), c.authSeen) << peer.log();
    if (c.authSeen) {
      EXPECT_TRUE(peer.hasEvent(std::string("auth PLAIN ") + kPeerUser + " ok=0 tls=1"))
          << peer.log();
    }
    EXPECT_FALSE(peer.hasEvent("mail ")) << peer.log();
  }
}

TEST_F(SendCodeTest, SilentServerMeetsTheDeadline) {
  struct Case {
    std::string mode;
    std::chrono::milliseconds timeout;                    // the mailer's own
    std::optional<std::chrono::milliseconds> ctxTimeout;  // the caller's
  };
  const Case cases[] = {
      {"tls", 300ms, std::nullopt},
      {"starttls", 300ms, std::nullopt},
      {"starttls", 10s, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SmtpPeer peer({.mode = "silent"});
    auto smtp = mailer(peer, c.mode, {.caFile = TestCa::get().caFile(), .timeout = c.timeout});
    const Ctx ctx = c.ctxTimeout ? Ctx::withTimeout(*c.ctxTimeout) : Ctx::background();
    Error err = smtp->sendCode(ctx, kRecipient, kCode);
    EXPECT_TRUE(err.is(ErrDeadlineExceeded)) << err.text();
    EXPECT_TRUE(peer.hasEvent("connect")) << peer.log();
  }
}

TEST_F(SendCodeTest, CancelEndsTheSend) {
  SmtpPeer peer({.mode = "silent"});
  // Far beyond the test's patience: only the cancellation can end this send.
  auto smtp = mailer(peer, "starttls", {.caFile = TestCa::get().caFile(), .timeout = 600s});

  const Ctx before = Ctx::cancellable();
  before.cancel();
  EXPECT_TRUE(smtp->sendCode(before, kRecipient, kCode).is(ErrCanceled));
  EXPECT_FALSE(peer.hasEvent("connect"));

  // Cancelled from another thread once the server holds the connection.
  const Ctx ctx = Ctx::cancellable();
  std::atomic<bool> connected{false};
  Error err;
  {
    std::jthread canceller([&] {
      connected = peer.waitForEvents("connect", 1);
      ctx.cancel();
    });
    err = smtp->sendCode(ctx, kRecipient, kCode);
  }
  EXPECT_TRUE(connected) << peer.log();
  EXPECT_TRUE(err.is(ErrCanceled)) << err.text() << "\n" << peer.log();
}

}  // namespace
}  // namespace velmora::mail
