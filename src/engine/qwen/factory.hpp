#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/qwen/session_config.hpp"
#include "engine/stream.hpp"

namespace velmora::engine::qwen {

// Limits on the provider conversation.
struct Timeouts {
  // Resolving, connecting, TLS, the WebSocket upgrade and the session handshake together.
  std::chrono::milliseconds connect{12000};
  // One audio message.
  std::chrono::milliseconds send{5000};
  // The closing "session.finish" message.
  std::chrono::milliseconds finish{2000};
  // How long a closing stream waits for the provider to end the session.
  std::chrono::milliseconds closeWait{3000};
  // Diagnostics: how long without translated text before a progress line.
  std::chrono::milliseconds progressInterval{15000};
};

struct FactoryOptions {
  Timeouts timeouts;
  // Tests only: a certificate authority (PEM) trusted besides the system roots.
  std::string extraCaPem;
  // Tests only: the realtime URL to use instead of the workspace endpoint.
  std::string endpoint;
  // Where log lines go; empty means the process log.
  LogFn log;
  // The standard tier's VAD threshold as the operator wrote it (see
  // parseVadThreshold); checked by newFactory.
  std::string standardVadThreshold;
  // Progress diagnostics (StreamProgress) for every stream.
  bool diagnostics = false;
};

// What every stream of one factory shares; immutable once built.
struct Settings {
  std::string apiKey;
  std::string endpoint;
  std::optional<double> standardVadThreshold;
  bool diagnostics = false;
  Timeouts timeouts;
  LogFn log;
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// The production engine: one provider WebSocket per translation, run beside
// the caller that starts it.
class Factory final : public StreamFactory {
 public:
  explicit Factory(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}

  boost::asio::awaitable<Result<std::shared_ptr<TranslationStream>>> start(
      const Ctx& ctx, const StartConfig& config) override;

  const std::string& endpoint() const { return settings_->endpoint; }
  std::optional<double> standardVadThreshold() const { return settings_->standardVadThreshold; }

 private:
  std::shared_ptr<const Settings> settings_;
};

// Builds the factory from the account's API key, workspace and region; the
// threshold text is checked after them. The error texts are meant for the
// operator at start-up.
Result<std::shared_ptr<Factory>> newFactory(std::string_view apiKey, std::string_view workspaceId,
                                            std::string_view region, FactoryOptions options);

// The standard tier's VAD threshold from its variable's text: none when blank.
Result<std::optional<double>> parseVadThreshold(std::string_view text);

}  // namespace velmora::engine::qwen
