/*
 * Tests the SMTP mailer from the checks at its construction to finished deliveries. The
 * construction tests need no server, and the refusal of bad input is shown with a listening socket
 * that must stay without a connection. The other sends go to a Python peer process, whose event
 * log tells which protocol steps it saw and over which channel. A test can therefore judge both
 * the error the caller gets and what reached the server. Where a test has a table of peer
 * settings, each row starts its own peer, so logs and mail numbers begin anew.
 */
#include "mail/smtp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "mail/failure.hpp"
#include "mail/message.hpp"
#include "smtp_peer.hpp"
#include "support/temp_dir.hpp"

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
// The part before the at sign is not ASCII, so encoding the domain alone cannot help: the address
// needs a server with SMTPUTF8.
const std::string kUtf8Recipient = "用户@example.com";

// The value of a header line of a raw mail.
std::string headerValue(const std::string& mail, const std::string& name) {
  // The leading line break ties the match to the start of a line, so "Date" is not found inside
  // another header. It also means that the very first line of the mail is never matched.
  const auto at = mail.find("\r\n" + name + ": ");
  if (at == std::string::npos) {
    return {};
  }
  // The 4 covers the line break before the name and the colon and space after it: with "Date"
  // found at 50, the value starts at 50 + 4 + 4 = 58.
  const auto start = at + name.size() + 4;
  return mail.substr(start, mail.find("\r\n", start) - start);
}

TEST(NewSMTP, Checks) {
  struct Case {
    std::string address, mode, from, user, password;
    Error want;  // empty: accepted
  };
  // An empty port after the colon is accepted, an empty host is not, and an IPv6 host must stand
  // in brackets. The mode is compared with its letter case. The last password is built with an
  // explicit length of 3, because a plain literal would end at the zero byte and pass only "p".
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
      // The text must equal the plain error's exactly, so the refusal carries no extra detail such
      // as the address or the password it was given.
      EXPECT_EQ(got.error().text(), c.want.text());
    }
  }
  // The brackets belong to the address notation only: host() gives the bare "::1".
  auto v6 = newSMTP("[::1]:465", "tls", kFrom, "u", "p");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6.value()->host(), "::1");
}

TEST(NewSMTP, CaFileMustHoldACertificate) {
  velmora::test::TempDir dir;
  // Opening the stream already creates the file, which stays at zero length.
  std::ofstream(dir.file("empty.pem")).flush();
  std::ofstream(dir.file("text.pem")) << "not a certificate\n";
  // Valid PEM, but with a private key only. A check that merely looked for a PEM block would
  // accept it.
  std::ofstream(dir.file("key.pem")) << velmora::test::readFile(TestCa::get().keyFile("loopback"));
  struct Case {
    std::string file;
    Error want;  // empty: accepted
  };
  // On Linux a directory can be opened for reading while the read itself fails, so dir.path() must
  // count as unreadable and not as a file without a certificate.
  const Case cases[] = {
      {TestCa::get().caFile(), {}},
      // A chain file as servers keep it: the certificate is enough.
      {TestCa::get().certFile("loopback"), {}},
      {dir.file("missing.pem"), ErrCaFileUnreadable},
      {dir.path(), ErrCaFileUnreadable},
      {dir.file("empty.pem"), ErrCaFileNoCertificate},
      {dir.file("text.pem"), ErrCaFileNoCertificate},
      {dir.file("key.pem"), ErrCaFileNoCertificate},
  };
  for (const auto& c : cases) {
    // The file is judged at construction, so a bad path shows up before any connection is tried.
    auto got = newSMTP("smtp.example.com:465", "tls", kFrom, "u", "p", {.caFile = c.file});
    if (!c.want) {
      EXPECT_TRUE(got.ok()) << c.file << ": " << got.error().text();
    } else {
      EXPECT_TRUE(got.error().is(c.want)) << c.file << ": " << got.error().text();
    }
  }
}

// A listening socket that nobody should connect to.
class Tripwire {
 public:
  Tripwire() {
    // Non-blocking, so that accept() in touched() returns at once when nobody has connected.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the initialiser, which lets the kernel pick a free one; getsockname()
    // reads it back below.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Tripwire() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The kernel completes connections up to the backlog by itself, so a client that came and went
  // earlier is still found here. A positive answer takes that connection off the queue. An accept
  // error other than "nothing waiting" also counts as touched, so a broken socket fails the test.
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
  // A code is exactly six ASCII digits: the full-width row has six characters but 18 bytes. The
  // address must be bare, without name, brackets, list or line break. The literal with \xff is
  // split in two because the hex escape would otherwise swallow the "e" that follows it.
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
    // The fixed text shows that neither the address nor the code is repeated in the error.
    EXPECT_EQ(err.text(), "invalid message");
  }
  // One check after the loop covers all rows, since a connection made by an earlier row would
  // still be waiting in the queue.
  EXPECT_FALSE(wire.touched());
}

class SendCodeTest : public ::testing::Test {
 protected:
  // Makes the certificates before the first test, so the time openssl takes does not count against
  // a single test.
  static void SetUpTestSuite() { TestCa::get(); }

  // The default options trust the test authority; a caller that passes its own options must name
  // the CA file again, or the peer's certificate is not trusted.
  static std::unique_ptr<SMTP> mailer(const SmtpPeer& peer, const std::string& mode,
                                      SMTPOptions opts = {.caFile = TestCa::get().caFile()},
                                      const std::string& password = kPeerPassword) {
    auto smtp = newSMTP(peer.address(), mode, kFrom, kPeerUser, password, std::move(opts));
    // EXPECT and not ASSERT, because ASSERT returns without a value and so fits only void
    // functions.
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
    // A new peer for each row, so its mail is mail-1.eml and its log holds this send alone.
    SmtpPeer peer({.mode = c.mode, .quit = c.quit});
    // A server that never answers QUIT holds the send until its deadline.
    SMTPOptions opts{.caFile = TestCa::get().caFile()};
    if (c.quit == "hang") {
      opts.timeout = 5s;
    }
    auto smtp = mailer(peer, c.mode, opts);
    Error err = smtp->sendCode(Ctx::withTimeout(60s), kRecipient, kCode);
    ASSERT_FALSE(err) << err.text() << "\n" << peer.log();

    const std::string mail = peer.mail("mail-1.eml");
    // Date and Message-ID differ from send to send, so they are taken from the received mail and
    // fed back into codeMessage(). The rest of the mail is then compared byte for byte.
    const MessageStamp stamp{headerValue(mail, "Date"), headerValue(mail, "Message-ID")};
    EXPECT_EQ(mail, codeMessage(kFrom, kRecipient, kCode, stamp));
    auto events = peer.events();
    std::vector<std::string> want;
    want.push_back("connect");
    // With STARTTLS the client greets twice, because what the server said before the handshake
    // must be forgotten and asked for again under TLS.
    if (c.mode == "starttls") {
      want.push_back("ehlo localhost tls=0");
    }
    want.push_back("ehlo localhost tls=1");
    want.push_back(std::string("auth PLAIN ") + kPeerUser + " ok=1 tls=1");
    want.push_back("from " + kFrom + " tls=1");
    want.push_back("mail " + kFrom + " " + kRecipient + " tls=1 mail-1.eml");
    want.push_back("quit");
    // Comparing the whole list also catches an extra command, a wrong order, and a sign-in or
    // address sent with tls=0.
    EXPECT_EQ(events, want) << peer.log();
  }
}

// What a receiving mail program sees: one Date and one Message-ID at the
// sender's domain, a plain-text UTF-8 body without format defects.
TEST_F(SendCodeTest, ReceivedMailParsesAsWellFormed) {
  // SMTPUTF8 is offered for the sake of the third send, whose recipient is not ASCII.
  SmtpPeer peer({.mode = "tls", .smtputf8 = true});
  auto smtp = mailer(peer, "tls");
  // The sends run one after another, which fixes the file numbers used below: 1 is the code, 2 the
  // test message, 3 the non-ASCII recipient.
  ASSERT_FALSE(smtp->sendCode(Ctx::withTimeout(60s), kRecipient, kCode)) << peer.log();
  ASSERT_FALSE(smtp->sendTestMessage(Ctx::withTimeout(60s), kRecipient)) << peer.log();
  // A non-ASCII address goes to a server that offers SMTPUTF8.
  ASSERT_FALSE(smtp->sendCode(Ctx::withTimeout(60s), kUtf8Recipient, kCode)) << peer.log();
  ASSERT_TRUE(peer.hasEvent("mail " + kFrom + " " + kUtf8Recipient + " tls=1 mail-3.eml"))
      << peer.log();
  EXPECT_EQ(test::parsedMail(peer.mailFile("mail-3.eml")).at("to"), kUtf8Recipient);

  const auto code = test::parsedMail(peer.mailFile("mail-1.eml"));
  const auto probe = test::parsedMail(peer.mailFile("mail-2.eml"));
  // at() throws on a key the script did not print, and the test framework reports that as a
  // failure, so a missing field cannot pass unnoticed.
  for (const auto* m : {&code, &probe}) {
    EXPECT_EQ(m->at("defects"), "0") << m->at("defect_list");
    EXPECT_EQ(m->at("dates"), "1");
    EXPECT_EQ(m->at("ids"), "1");
    ASSERT_TRUE(m->count("date_skew_s"));
    EXPECT_LE(std::stoi(m->at("date_skew_s")), 300);
    // The identifier is 32 lower-case hex digits, followed by the domain taken from the sender's
    // address.
    EXPECT_TRUE(std::regex_match(m->at("message_id"), std::regex("<[0-9a-f]{32}@velmora\\.test>")))
        << m->at("message_id");
    EXPECT_EQ(m->at("from"), "Calvaret <" + kFrom + ">");
    EXPECT_EQ(m->at("content_type"), "text/plain");
    EXPECT_EQ(m->at("charset"), "utf-8");
    EXPECT_EQ(m->at("multipart"), "0");
  }
  // Both mails came from the same mailer object, so the identifier has to be made anew for each
  // message.
  EXPECT_NE(code.at("message_id"), probe.at("message_id"));
  EXPECT_EQ(code.at("to"), kRecipient);
  EXPECT_EQ(code.at("subject"), "Calvaret 验证码");
  EXPECT_NE(code.at("body").find(kCode), std::string::npos) << code.at("body");
  EXPECT_EQ(probe.at("subject"), "Calvaret 测试邮件");
}

TEST_F(SendCodeTest, OverlappingSendsEachDeliver) {
  SmtpPeer peer({.mode = "tls"});
  auto smtp = mailer(peer, "tls");
  constexpr int kSends = 4;
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // the vector never moves its storage.
  std::vector<Error> errors(kSends);
  {
    // The threads join when this block ends. Reading errors before that point would race with
    // them.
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

// Each way a server can turn a mail away, named by its cause; the password
// and the code never appear in the error.
TEST_F(SendCodeTest, RefusalsNameTheirCause) {
  struct Case {
    const char* name;
    PeerConfig peer;
    std::string mode;
    std::string caFile;  // empty: the system's trusted roots only
    std::string password;
    std::string recipient;
    MailFailure want;
    const char* auth;  // the AUTH the server saw, if any: "ok=0" or "ok=1"
  };
  const std::string ca = TestCa::get().caFile();
  // Rows that fail before the channel is encrypted and the certificate verified expect no AUTH at
  // all, so the password was not sent. Rows that fail over the sender, the recipient or the
  // message expect a successful sign-in first.
  const Case cases[] = {
      {"no STARTTLS offered", {.mode = "plain"}, "starttls", ca, kPeerPassword, kRecipient,
       MailFailure::starttlsUnavailable, nullptr},
      {"wrong password", {.mode = "starttls"}, "starttls", ca, "wrong password", kRecipient,
       MailFailure::authFailed, "ok=0"},
      {"certificate for another host, tls", {.mode = "tls", .cert = "other"}, "tls", ca,
       kPeerPassword, kRecipient, MailFailure::certificateNameMismatch, nullptr},
      {"certificate for another host, starttls", {.mode = "starttls", .cert = "other"},
       "starttls", ca, kPeerPassword, kRecipient, MailFailure::certificateNameMismatch, nullptr},
      {"issuer not among the system's roots", {.mode = "tls"}, "tls", "", kPeerPassword,
       kRecipient, MailFailure::certificateUntrusted, nullptr},
      {"issuer not in the CA file", {.mode = "starttls", .cert = "stranger"}, "starttls", ca,
       kPeerPassword, kRecipient, MailFailure::certificateUntrusted, nullptr},
      {"sender refused", {.mode = "tls", .refuse = "sender"}, "tls", ca, kPeerPassword,
       kRecipient, MailFailure::senderRefused, "ok=1"},
      {"recipient refused", {.mode = "starttls", .refuse = "recipient"}, "starttls", ca,
       kPeerPassword, kRecipient, MailFailure::recipientRefused, "ok=1"},
      {"message refused", {.mode = "tls", .refuse = "data"}, "tls", ca, kPeerPassword, kRecipient,
       MailFailure::dataRefused, "ok=1"},
      {"non-ASCII recipient, no SMTPUTF8", {.mode = "tls"}, "tls", ca, kPeerPassword,
       kUtf8Recipient, MailFailure::smtputf8Unsupported, "ok=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer(c.peer);
    // With an empty caFile the test authority is unknown, so the same loopback certificate that
    // other rows accept becomes untrusted.
    auto smtp = mailer(peer, c.mode, {.caFile = c.caFile}, c.password);
    Error err = smtp->sendCode(Ctx::withTimeout(60s), c.recipient, kCode);
    ASSERT_TRUE(err) << peer.log();
    // Compared by name so that a mismatch prints readable words instead of enum values.
    EXPECT_EQ(failureName(failureOf(err)), failureName(c.want)) << err.text() << "\n" << peer.log();
    // Looks for the password this row used, which in the wrong-password row is not the peer's own.
    EXPECT_EQ(err.text().find(c.password), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find(kCode), std::string::npos) << err.text();
    if (c.auth == nullptr) {
      EXPECT_FALSE(peer.hasEvent("auth ")) << peer.log();
    } else {
      EXPECT_TRUE(peer.hasEvent(std::string("auth PLAIN ") + kPeerUser + " " + c.auth + " tls=1"))
          << peer.log();
    }
    // The peer logs "mail " for a message it took in, so none of these refusals may leave one
    // behind.
    EXPECT_FALSE(peer.hasEvent("mail ")) << peer.log();
    if (c.want == MailFailure::smtputf8Unsupported) {
      // Stopped before MAIL FROM: the address never reached the server.
      EXPECT_FALSE(peer.hasEvent("from ")) << peer.log();
    }
  }
  // The one STARTTLS refusal keeps its own error text.
  SmtpPeer plain({.mode = "plain"});
  Error err = mailer(plain, "starttls")->sendCode(Ctx::withTimeout(60s), kRecipient, kCode);
  EXPECT_EQ(err.text(), "SMTP server does not support STARTTLS");
}

TEST(SendCode, NobodyListeningIsConnect) {
  std::string address;
  {
    // Leaving the block closes the listening socket. The address then names a port where the
    // kernel refuses the connection.
    Tripwire closed;
    address = closed.address();
  }
  auto smtp = newSMTP(address, "tls", kFrom, "u", "p");
  ASSERT_TRUE(smtp.ok());
  Error err = smtp.value()->sendCode(Ctx::withTimeout(60s), kRecipient, kCode);
  EXPECT_EQ(failureName(failureOf(err)), "connect") << err.text();
}

TEST_F(SendCodeTest, SilentServerMeetsTheDeadline) {
  struct Case {
    std::string mode;
    std::chrono::milliseconds timeout;                    // the mailer's own
    std::optional<std::chrono::milliseconds> ctxTimeout;  // the caller's
  };
  // The silent peer takes the connection and says nothing: "tls" hangs in the handshake,
  // "starttls" waits for the greeting. In the third row the caller's 300 ms is shorter than the
  // mailer's 10 s, so it runs out first.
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
    EXPECT_EQ(failureOf(err), MailFailure::timeout);
    // Shows that the time ran out on an open connection and that the failure was not one of
    // connecting.
    EXPECT_TRUE(peer.hasEvent("connect")) << peer.log();
  }
}

TEST_F(SendCodeTest, CancelEndsTheSend) {
  SmtpPeer peer({.mode = "silent"});
  // Far beyond the test's patience: only the cancellation can end this send.
  auto smtp = mailer(peer, "starttls", {.caFile = TestCa::get().caFile(), .timeout = 600s});

  const Ctx before = Ctx::cancellable();
  before.cancel();
  // A context cancelled beforehand must stop the send before it opens a connection, which the
  // missing "connect" event confirms.
  EXPECT_TRUE(smtp->sendCode(before, kRecipient, kCode).is(ErrCanceled));
  EXPECT_FALSE(peer.hasEvent("connect"));

  // Cancelled from another thread once the server holds the connection.
  const Ctx ctx = Ctx::cancellable();
  // Atomic because the cancelling thread writes it.
  std::atomic<bool> connected{false};
  Error err;
  {
    // cancel() runs even when the wait for the event gives up, so a peer that never logs a
    // connection cannot hold the send for the full 600 s. The thread joins at the end of the
    // block, before the checks.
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
