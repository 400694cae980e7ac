// Raw bytes from a client through the client API as it serves them: the real
// HTTP server on loopback (request head parser, framing checks, body reads),
// the router with the API's route table, and the API's handlers and relay
// over a store stand-in. Each input is written to a fresh connection, which
// is then half-closed; the target reads until the server closes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "api/server.hpp"
#include "net/http_server.hpp"
#include "store/errors.hpp"

namespace velmora::store {

// The one piece of the store the API takes from it directly: the clock.
Millis systemNowMs() { return 1'700'000'000'000; }

}  // namespace velmora::store

namespace {

using namespace velmora;

// The bearer token the stand-in store accepts (the corpus uses it).
constexpr std::string_view kToken = "fuzz-access-token";
// A server that neither answers nor closes within this has hung.
constexpr int kReplySeconds = 10;
// How long an upgrade request waits for its answer before its frames follow.
constexpr int kHeadWaitMs = 2000;

// Answers as a store would, without one: a known token signs in, and every
// step that would write refuses early with a sentinel, so no request logs
// and none leaves anything behind.
class StandInStore final : public store::Repository {
 public:
  Result<store::Balance> balance(const Ctx&, const std::string&) override {
    store::Balance b;
    b.grantedMilliseconds = 600000;
    b.remainingMilliseconds = 600000;
    b.availableMilliseconds = 600000;
    return b;
  }
  Error cancelCode(const Ctx&, const std::string&, const std::string&) override { return {}; }
  Result<store::Balance> chargeSession(const Ctx&, const std::string&, std::int64_t,
                                       store::Millis) override {
    return store::ErrSessionClosed;
  }
  Error consumeCodeRequest(const Ctx&, const std::string&, const std::string&,
                           store::Millis) override {
    return {};
  }
  Error refundCodeRequest(const Ctx&, const std::string&, store::Millis) override { return {}; }
  Error endSession(const Ctx&, const std::string&, store::EndReason, store::Millis) override {
    return {};
  }
  Error logout(const Ctx&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  Result<store::User> lookupAccess(const Ctx&, const std::string& token, store::Millis) override {
    if (token != kToken) {
      return store::ErrUnauthorized;
    }
    return store::User{"u_fuzz", "user@example.com"};
  }
  Result<std::int64_t> pilotAudioRemaining(const Ctx&) override { return 600000000; }
  Error recordProviderUsage(const Ctx&, const std::string&, const ProviderUsage&,
                            store::Millis) override {
    return {};
  }
  Result<store::Tokens> refresh(const Ctx&, const std::string&, store::Millis) override {
    return store::ErrUnauthorized;
  }
  Error requestCode(const Ctx&, const std::string&, const std::string&, store::Millis) override {
    return store::ErrCooldown;
  }
  Error reserveServiceAudio(const Ctx&, std::int64_t, store::Millis) override { return {}; }
  Result<store::StartedSession> startSession(const Ctx&, const std::string&,
                                             store::Millis) override {
    return store::ErrServiceBusy;
  }
  Result<store::Tokens> verifyCode(const Ctx&, const std::string&, const std::string&,
                                   store::Millis) override {
    return store::ErrInvalidCode;
  }
};

class NoEngine final : public engine::StreamFactory {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<engine::TranslationStream>>> start(
      const Ctx&, const engine::StartConfig&) override {
    co_return Error::make("no engine");
  }
};

class NoMail final : public mail::CodeSender {
 public:
  Error sendCode(const Ctx&, const std::string&, const std::string&) override { return {}; }
};

// The service under test, in pilot mode behind a trusted loopback proxy so
// that the forwarded client address is read from the request too. It lives
// until the process exits; its threads are never joined.
struct Service {
  boost::asio::io_context ioc{1};
  boost::asio::thread_pool blocking{1};
  StandInStore store;
  NoEngine engine;
  NoMail mailer;
  std::set<std::string> invited{"user@example.com"};
  std::unique_ptr<api::Server> api;
  std::unique_ptr<net::HttpServer> http;
  std::thread io;
  sockaddr_in address{};
};

Service& service() {
  static Service* s = [] {
    auto* svc = new Service;
    auto api = api::Server::newPilotServer(
        {.store = svc->store,
         .engine = svc->engine,
         .blocking = svc->blocking,
         .trustedProxyIp = "127.0.0.1"},
        {.mailer = &svc->mailer, .invited = svc->invited, .pepper = std::string(32, 'p')});
    if (!api.ok()) {
      std::fprintf(stderr, "pilot server: %s\n", api.error().text().c_str());
      std::abort();
    }
    svc->api = std::move(api.value());
    svc->http = std::make_unique<net::HttpServer>(svc->ioc.get_executor(), svc->api->handler());
    if (Error e = svc->http->listen("127.0.0.1:0")) {
      std::fprintf(stderr, "listen: %s\n", e.text().c_str());
      std::abort();
    }
    svc->http->start();
    svc->io = std::thread([svc] { svc->ioc.run(); });
    svc->address.sin_family = AF_INET;
    svc->address.sin_port = htons(svc->http->localEndpoint().port());
    svc->address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return svc;
  }();
  return *s;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http_request_fuzz: %s (errno %d: %s)\n", what, errno, std::strerror(errno));
  std::abort();
}

// Writes what it can of the input; the server may close before taking it all.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// libFuzzer's timeout alarm interrupts blocking calls; an interrupted
// connect goes on in the background and is waited for.
bool connectTo(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  if (errno != EINTR && errno != EINPROGRESS) {
    return false;
  }
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kReplySeconds * 1000);
  } while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t len = sizeof error;
  if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
    errno = ready <= 0 ? ETIMEDOUT : error;
    return false;
  }
  return true;
}

bool containsFolded(std::string_view text, std::string_view lowerNeedle) {
  auto it = std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(),
                        [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) == b;
                        });
  return it != text.end();
}

bool looksLikeUpgrade(std::string_view head) {
  return containsFolded(head, "upgrade:") && containsFolded(head, "websocket");
}

// Reads until the answer's head is in, the server closes, or kHeadWaitMs pass
// (the server may be waiting for a body that follows the head instead).
void awaitAnswerHead(int fd, std::string& reply) {
  char buf[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kHeadWaitMs);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& svc = service();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("socket");
  }
  timeval tv{kReplySeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!connectTo(fd, svc.address)) {
    fail("connect");
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string reply;
  // A WebSocket client sends its first frame only once the upgrade has been
  // answered: the head goes first, the frames after the answer's head.
  std::size_t headEnd = input.find("\r\n\r\n");
  if (headEnd != std::string_view::npos && looksLikeUpgrade(input.substr(0, headEnd))) {
    writeAll(fd, input.substr(0, headEnd + 4));
    awaitAnswerHead(fd, reply);
    writeAll(fd, input.substr(headEnd + 4));
  } else {
    writeAll(fd, input);
  }
  ::shutdown(fd, SHUT_WR);

  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      fail("the server neither answered nor closed the connection");
    }
    if (n <= 0) {
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // Closed with a reset, so that a million connections leave no TIME_WAIT.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);

  // For writing seeds: shows what the server answered.
  static const bool show = std::getenv("FUZZ_SHOW_REPLY") != nullptr;
  if (show) {
    std::fprintf(stderr, "--- %zu bytes in, %zu bytes back:\n", size, reply.size());
    std::fwrite(reply.data(), 1, reply.size(), stderr);
    std::fputc('\n', stderr);
  }
  // Whatever comes back opens with a status line.
  if (!reply.empty() && !reply.starts_with("HTTP/1.1 ") && !reply.starts_with("HTTP/1.0 ")) {
    fail("an answer that is not HTTP");
  }
  // A handler that threw: the server's last-resort 500.
  if (reply.find("\r\n\r\nInternal Server Error\n") != std::string::npos) {
    fail("a handler threw");
  }
  return 0;
}
