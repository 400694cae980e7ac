/*
 * Checks the operator's settings and turns them into the Settings that the streams of one factory
 * share. newFactory tests the account values, the region, the threshold text and the TLS setup in
 * that order and returns the first failure, so no Factory exists with a setting that was refused.
 * Settings is filled while still mutable and then handed over as a pointer to const.
 */
#include "engine/qwen/factory.hpp"

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <charconv>
#include <cmath>

#include "base/log.hpp"
#include "base/text.hpp"

namespace velmora::engine::qwen {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxWorkspaceId = 64;
// The provider's model-service domain; the workspace and region lead the host name.
constexpr std::string_view kServiceDomain = ".maas.aliyuncs.com";
constexpr std::string_view kRealtimePath = "/api-ws/v1/realtime";

// The ID is pasted into the host name unescaped, so a dot, slash or colon must not pass: it would
// change the host or path being contacted.
bool workspaceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The extra authority is added to the system roots and does not replace them. Any failing step
// ends the start-up instead of leaving a context with weaker checks.
Result<std::shared_ptr<asio::ssl::context>> tlsContext(const std::string& extraCaPem) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) {
    return Error::make("cannot load the system trust roots: " + ec.message());
  }
  tls->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) {
    return Error::make("cannot require certificate verification: " + ec.message());
  }
  if (!extraCaPem.empty()) {
    tls->add_certificate_authority(asio::buffer(extraCaPem), ec);
    if (ec) {
      return Error::make("invalid extra certificate authority: " + ec.message());
    }
  }
  return tls;
}

}  // namespace

Result<std::optional<double>> parseVadThreshold(std::string_view text) {
  const Error invalid = Error::make("invalid standard VAD threshold");
  std::string_view s = trimSpace(text);
  if (s.empty()) {
    return std::optional<double>{};
  }
  // from_chars takes no leading plus sign, which a decimal number may carry.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') {
      return invalid;
    }
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "0.5x" gives 0.5 with end short of
  // the text. It also reads "nan", which passes both range comparisons and needs isfinite to be
  // refused.
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v) || v < -1 || v > 1) {
    return invalid;
  }
  return std::optional<double>{v};
}

Result<std::shared_ptr<Factory>> newFactory(std::string_view apiKey, std::string_view workspaceId,
                                            std::string_view region, FactoryOptions options) {
  if (apiKey.empty() || workspaceId.empty() || workspaceId.size() > kMaxWorkspaceId) {
    return Error::make("missing API key or invalid workspace ID");
  }
  for (char c : workspaceId) {
    if (!workspaceChar(c)) {
      return Error::make("invalid workspace ID");
    }
  }
  if (region != "cn-beijing" && region != "ap-southeast-1") {
    return Error::make("unsupported Qwen region");
  }
  auto threshold = parseVadThreshold(options.standardVadThreshold);
  if (!threshold.ok()) {
    return threshold.error();
  }
  auto tls = tlsContext(options.extraCaPem);
  if (!tls.ok()) {
    return tls.error();
  }

  auto settings = std::make_shared<Settings>();
  settings->apiKey = std::string(apiKey);
  // An endpoint given in the options is stored as it stands; its scheme is tested only when a
  // stream starts, in targetFor. The workspace and region checks above apply even then.
  if (options.endpoint.empty()) {
    settings->endpoint = "wss://";
    settings->endpoint.append(workspaceId).append(".").append(region);
    settings->endpoint.append(kServiceDomain).append(kRealtimePath);
  } else {
    settings->endpoint = std::move(options.endpoint);
  }
  settings->standardVadThreshold = *threshold;
  settings->diagnostics = options.diagnostics;
  settings->timeouts = options.timeouts;
  settings->log = options.log ? std::move(options.log) : LogFn([](std::string_view line) {
    logLine(line);
  });
  settings->tls = std::move(tls.value());
  return std::make_shared<Factory>(std::move(settings));
}

}  // namespace velmora::engine::qwen
