#pragma once

#include <map>
#include <string>

// What the tests receive from the service, written down for the check that
// holds the service to docs/openapi.yaml and docs/schemas: one JSON object a
// line in the file that VELMORA_CONTRACT_LOG names (nothing without it). The
// file is emptied at this process's first record.
namespace velmora::test::contract {

struct HttpRecord {
  std::string method;
  std::string target;  // as sent, query included
  std::string requestContentType;
  std::string requestBody;
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
};

void recordHttp(const HttpRecord& r);

// A WebSocket connection's identity in the log: this process and a counter.
std::string newConnectionId();
// One text message, or the size of a binary one; direction "client" (sent by
// the test) or "server".
void recordWsText(const std::string& conn, const std::string& target, const char* direction,
                  const std::string& text);
void recordWsBinary(const std::string& conn, const std::string& target, const char* direction,
                    std::size_t bytes);

}  // namespace velmora::test::contract
