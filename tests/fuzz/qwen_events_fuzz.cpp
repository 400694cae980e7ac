// Provider messages through the Qwen stream's receive path: each line of the
// input is one WebSocket text message, decoded and dispatched as the receive
// task does, into the event handler of each tier and the session check.
#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/qwen/event_handler.hpp"
#include "engine/qwen/json_read.hpp"
#include "engine/qwen/session_config.hpp"
#include "engine/qwen/usage.hpp"

namespace qwen = velmora::engine::qwen;
using velmora::engine::StartConfig;
using velmora::engine::SubtitleEvent;

namespace {

StartConfig config(std::string_view model, std::string_view source) {
  StartConfig c;
  c.type = "start";
  c.sourceLanguage = std::string(source);
  c.targetLanguage = "en";
  c.model = std::string(model);
  return c;
}

// Exercises the log text as the stream would write it.
void discardLine(std::string_view line) { (void)line.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  static const StartConfig kStandard = config("standard", "zh");
  static const StartConfig kAdvanced = config("advanced", "auto");

  // One handler per tier, living across the input's messages as it lives
  // across a stream's events.
  qwen::EventHandler standard("standard", discardLine);
  qwen::EventHandler advanced("advanced", discardLine);
  std::vector<SubtitleEvent> out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view message = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);

    auto decoded = qwen::decodeObject(message);
    if (!decoded.ok()) {
      continue;
    }
    const boost::json::object& event = decoded.value();
    const std::string_view type = qwen::stringValue(event, "type");
    if (type == "session.updated") {
      (void)qwen::confirmSession(event, kStandard, std::nullopt, discardLine);
      (void)qwen::confirmSession(event, kStandard, 0.5, discardLine);
      (void)qwen::confirmSession(event, kAdvanced, std::nullopt, discardLine);
      continue;
    }
    if (type == "error") {
      const boost::json::object& e = qwen::object(event, "error");
      (void)qwen::logIdentifier(e.if_contains("type"));
      (void)qwen::logIdentifier(e.if_contains("code"));
      (void)qwen::providerErrorCode(event);
      continue;
    }
    // The last event's type reaches the log only through the filter.
    (void)qwen::logIdentifier(event.if_contains("type"));
    out.clear();
    standard.handle(event, out);
    advanced.handle(event, out);
  }
  return 0;
}
