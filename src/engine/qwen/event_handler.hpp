#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/qwen/session_config.hpp"
#include "engine/stream.hpp"

namespace velmora::engine::qwen {

// An "error" event carrying the given client error code.
SubtitleEvent errorEvent(std::string_view code);

// Turns the provider's ordinary events (all but "session.finished" and
// "error") into captions, usage reports and errors, remembering the source
// text and speaker of every item and the text of every response. Used only
// by a stream's receive task.
class EventHandler {
 public:
  // tier: the request's model, "standard" or "advanced".
  EventHandler(std::string tier, LogFn log);

  // Applies one decoded provider event; appends what it produces to out, in order.
  void handle(const boost::json::object& event, std::vector<SubtitleEvent>& out);

 private:
  void emit(const std::string& responseId, std::string text, bool final,
            std::vector<SubtitleEvent>& out);
  void responseDone(const boost::json::object& response, std::vector<SubtitleEvent>& out);
  static std::string lookup(const std::unordered_map<std::string, std::string>& m,
                            const std::string& key);

  const std::string tier_;
  const LogFn log_;
  // Keyed by provider item and response ids; they live as long as the stream.
  std::unordered_map<std::string, std::string> sourceByItem_;
  std::unordered_map<std::string, std::int64_t> speakerByItem_;
  std::unordered_map<std::string, std::string> sourceByTargetItem_;
  std::unordered_map<std::string, std::string> targetItemByResponse_;
  std::unordered_map<std::string, std::string> targetByResponse_;
  // Emptied at each response's "response.done".
  std::unordered_map<std::string, std::string> pendingFinal_;
};

}  // namespace velmora::engine::qwen
