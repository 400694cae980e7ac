#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/prices.hpp"
#include "store/store.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/store_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {
namespace {

// A connection that sends a request head announcing a 100-byte body, and one
// byte of it, then stays silent.
class StalledRequest {
 public:
  explicit StalledRequest(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string head =
        "POST /v1/auth/request-code HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    connected_ = connected_ && ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) ==
                                   static_cast<ssize_t>(head.size());
  }
  ~StalledRequest() { ::close(fd_); }
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

// SIGTERM while a relay is live and a request is waiting for its body: the
// process ends the relay's session, cuts the request at the deadline, and
// exits with status 0 without touching anything it has already freed.
TEST(Shutdown, WithARelayAndARequestInFlight) {
  TempDir dir;
  const unsigned short port = freePort();
  const std::string db = dir.file("backend.sqlite");
  ChildProcess p(VELMORAD_BINARY,
                 {{"HOME", dir.path()},
                  {"VELMORA_BACKEND_DB", db},
                  {"VELMORA_BACKEND_LISTEN", "127.0.0.1:" + std::to_string(port)}},
                 dir.file("stderr.log"));
  ASSERT_TRUE(waitForPort(port, std::chrono::seconds(30))) << p.stderrText();

  auto signedIn = signInLocal(port, "stop@example.com");
  const std::string token = jsonField(signedIn.body, "access_token");
  ASSERT_FALSE(token.empty()) << signedIn.body;

  WsClient relay(port, "/v1/translate", token);
  relay.sendText(
      R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"})");
  auto ready = relay.readType("ready", std::chrono::seconds(30));
  ASSERT_TRUE(ready) << p.stderrText();
  relay.sendBinary(std::string(3200, '\0'));

  StalledRequest stalled(port);
  ASSERT_TRUE(stalled.connected());

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.stderrText();
  EXPECT_EQ(p.stderrText().find("Sanitizer"), std::string::npos) << p.stderrText();
  EXPECT_TRUE(relay.waitClosed(std::chrono::seconds(10)));

  auto store = store::Store::open(db, app::providerPrices());
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto row = store::StoreTestPeer::queryRow(
      *store.value(), Ctx::background(),
      "SELECT end_reason FROM translation_sessions WHERE id=?",
      {jsonField(*ready, "session_id")});
  ASSERT_TRUE(row.ok()) << row.error().text();
  EXPECT_EQ(row->isNull(0) ? "(open)" : row->text(0), "disconnected");
}

}  // namespace
}  // namespace velmora::test
