/*
 * Appends the HTTP exchanges and WebSocket messages a test saw to the file that
 * VELMORA_CONTRACT_LOG names. The record functions return at once when it names none; otherwise
 * they build one JSON object and pass it to writeLine, which serializes it first and then writes
 * it under a process-wide mutex, so that lines from several threads do not mix.
 */
#include "support/contract_log.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velmora::test::contract {

namespace {

// Bodies longer than this are left out: no JSON answer of the service is
// near it, and a CSV export need not be copied.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

const char* logPath() {
  // Read once per process, so a later change of the variable has no effect; an empty value counts
  // as unset.
  static const char* path = std::getenv("VELMORA_CONTRACT_LOG");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

bool enabled() { return logPath() != nullptr; }

// Writes one line; the file is opened (and emptied) at the first one.
void writeLine(const boost::json::object& record) {
  std::string line = boost::json::serialize(record);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex());
  // A failed open is not tried again: the pointer stays null and later records are dropped.
  static std::FILE* file = std::fopen(logPath(), "w");
  if (file == nullptr) {
    return;
  }
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
}

bool isJson(const std::string& contentType) {
  // A prefix test, so "application/json; charset=utf-8" passes too; the case must match.
  return contentType.rfind("application/json", 0) == 0;
}

}  // namespace

void recordHttp(const HttpRecord& r) {
  if (!enabled()) {
    return;
  }
  boost::json::object o;
  o["kind"] = "http";
  o["method"] = r.method;
  o["target"] = r.target;
  o["status"] = r.status;
  boost::json::object headers;
  for (const auto& [name, value] : r.headers) {
    // For a repeated header the first value is kept.
    if (!headers.contains(name)) {
      headers[name] = value;
    }
  }
  auto ct = r.headers.find("content-type");
  const bool json = ct != r.headers.end() && isJson(ct->second);
  o["headers"] = std::move(headers);
  if (json && r.body.size() <= kMaxBodyBytes) {
    o["body"] = r.body;
  }
  if (isJson(r.requestContentType) && r.requestBody.size() <= kMaxBodyBytes) {
    o["request_body"] = r.requestBody;
  }
  writeLine(o);
}

std::string newConnectionId() {
  static std::atomic<unsigned> next{0};
  // The process id keeps apart connections of test processes whose counters both start at 1.
  return std::to_string(::getpid()) + "-" + std::to_string(++next);
}

void recordWsText(const std::string& conn, const std::string& target, const char* direction,
                  const std::string& text) {
  if (!enabled()) {
    return;
  }
  writeLine({{"kind", "ws"}, {"conn", conn}, {"target", target}, {"dir", direction},
             {"text", text}});
}

void recordWsBinary(const std::string& conn, const std::string& target, const char* direction,
                    std::size_t bytes) {
  if (!enabled()) {
    return;
  }
  writeLine({{"kind", "ws"}, {"conn", conn}, {"target", target}, {"dir", direction},
             {"binary_bytes", bytes}});
}

}  // namespace velmora::test::contract
