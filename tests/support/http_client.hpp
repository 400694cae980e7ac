#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct HttpReply {
  int status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Where a client connects: 127.0.0.1:port, in plain text unless caFile is
// given (then over TLS, the server's certificate checked against that
// authority for 127.0.0.1), from sourceIp when given (another loopback
// address, so a proxy sees another client).
struct Peer {
  unsigned short port = 0;
  std::string caFile;
  std::string sourceIp;
};

// One blocking request on a fresh connection to 127.0.0.1:port.
HttpReply httpRequest(unsigned short port, boost::beast::http::verb method,
                      const std::string& target, const std::string& body = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {});
HttpReply httpRequest(const Peer& peer, boost::beast::http::verb method,
                      const std::string& target, const std::string& body = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {});

// Sends bytes as they are on a fresh connection to 127.0.0.1:port and reads
// one answer; status 0 when none came.
HttpReply rawRequest(unsigned short port, const std::string& bytes);

// POST with Content-Type application/json.
HttpReply postJson(unsigned short port, const std::string& target, const std::string& body,
                   const std::string& bearer = {});
HttpReply getWithBearer(unsigned short port, const std::string& target, const std::string& bearer);

// A blocking WebSocket client.
class WsClient {
 public:
  // Connects and upgrades; throws on failure, leaving the HTTP status in refusedStatus().
  WsClient(unsigned short port, const std::string& target, const std::string& bearer,
           const std::vector<std::pair<std::string, std::string>>& headers = {});
  WsClient(const Peer& peer, const std::string& target, const std::string& bearer,
           const std::vector<std::pair<std::string, std::string>>& headers = {});
  ~WsClient();
  void sendText(const std::string& text);
  void sendBinary(const std::string& bytes);
  // The next message (text or binary); nullopt when the connection ended or
  // nothing arrived within the timeout.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until a text message whose "type" is type; the skipped ones are kept.
  std::optional<std::string> readType(const std::string& type,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the connection was closed by the server within the timeout.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void closeAbruptly();
  std::vector<std::string> seen;  // every text message read so far

 private:
  struct Impl;
  template <class Next>
  struct StreamImpl;
  std::unique_ptr<Impl> impl_;
};

// The HTTP status of a refused upgrade, or 101.
int tryUpgrade(unsigned short port, const std::string& target, const std::string& bearer,
               const std::vector<std::pair<std::string, std::string>>& headers = {});

// Signs in through the API of a service in local mode (the code comes back in
// the answer); returns the verify-code answer.
HttpReply signInLocal(unsigned short port, const std::string& email);

// The value of a top-level key in a flat JSON object text (string or number), for assertions.
std::string jsonField(const std::string& json, const std::string& key);

}  // namespace velmora::test
