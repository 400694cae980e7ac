/*
 * Folds the provider's event stream into captions, usage reports and errors. handle() picks a
 * branch by event type: transcription and item events only update the maps, while response text
 * goes through emit(), which remembers it and builds a caption. A finished response goes to
 * responseDone(), which reports usage first and then issues the final caption or an error.
 * Captions find their source text by following ids across the maps, so they carry whatever had
 * arrived by then. There is no locking, so calls must not overlap.
 */
#include "engine/qwen/event_handler.hpp"

#include <cmath>

#include "base/text.hpp"
#include "engine/qwen/json_read.hpp"
#include "engine/qwen/usage.hpp"

namespace velmora::engine::qwen {

namespace json = boost::json;

namespace {

// 2^63 as a float: the first value outside the signed 64-bit range.
constexpr double kInt64Limit = 9.223372036854775808e18;

// The integer part of a speaker number; values no 64-bit integer can hold count as 0.
std::int64_t speakerNumber(const json::value* v) {
  // trunc drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2.
  double x = std::trunc(number(v));
  // Written as a negated range test so that NaN, which fails every comparison, also ends up as 0;
  // casting such values would be undefined.
  if (!(x >= -kInt64Limit && x < kInt64Limit)) {
    return 0;
  }
  return static_cast<std::int64_t>(x);
}

}  // namespace

EventHandler::EventHandler(std::string tier, LogFn log)
    : tier_(std::move(tier)), log_(std::move(log)) {}

std::string EventHandler::lookup(const std::unordered_map<std::string, std::string>& m,
                                 const std::string& key) {
  // find() rather than operator[], so that asking for an unknown id does not add an entry; an
  // unknown id and a stored empty text look the same to callers.
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

SubtitleEvent errorEvent(std::string_view code) {
  SubtitleEvent ev;
  ev.type = "error";
  ev.code = std::string(code);
  return ev;
}

void EventHandler::handle(const json::object& event, std::vector<SubtitleEvent>& out) {
  const std::string_view type = stringValue(event, "type");
  const std::string responseId(stringValue(event, "response_id"));
  const std::string itemId(stringValue(event, "item_id"));

  if (type == "conversation.item.input_audio_transcription.text") {
    // Replaces the item's text with the settled part plus the stash: "Hel" and "lo" store "Hello",
    // and the next such event starts afresh. The delta branch below appends instead.
    std::string text(stringValue(event, "text"));
    text.append(stringValue(event, "stash"));
    sourceByItem_[itemId] = std::move(text);
  } else if (type == "conversation.item.input_audio_transcription.delta") {
    sourceByItem_[itemId].append(stringValue(event, "delta"));
  } else if (type == "conversation.item.input_audio_transcription.completed") {
    std::string_view transcript = stringValue(event, "transcript");
    // An empty transcript leaves the text gathered so far in place.
    if (!transcript.empty()) {
      sourceByItem_[itemId] = std::string(transcript);
    }
  } else if (type == "input_audio_buffer.speech_started") {
    if (!itemId.empty()) {
      speakerByItem_[itemId] = speakerNumber(event.if_contains("speaker_id"));
    }
  } else if (type == "conversation.item.created") {
    const json::object& item = object(event, "item");
    // A translation item names the source item it translates.
    if (stringValue(item, "role") == "assistant") {
      sourceByTargetItem_[std::string(stringValue(item, "id"))] =
          std::string(stringValue(event, "previous_item_id"));
    }
  } else if (type == "response.text.delta") {
    if (!itemId.empty()) {
      targetItemByResponse_[responseId] = itemId;
    }
    // Appends to a copy, which emit() then stores: deltas "Hel" and "lo" give the captions "Hel"
    // and "Hello".
    std::string text = lookup(targetByResponse_, responseId);
    text.append(stringValue(event, "delta"));
    emit(responseId, std::move(text), false, out);
  } else if (type == "response.text.text") {
    std::string text(stringValue(event, "text"));
    text.append(stringValue(event, "stash"));
    emit(responseId, std::move(text), false, out);
  } else if (type == "response.text.done") {
    if (!itemId.empty()) {
      targetItemByResponse_[responseId] = itemId;
    }
    std::string text(stringValue(event, "text"));
    if (text.empty()) {
      text = lookup(targetByResponse_, responseId);
    }
    // The text is kept for responseDone() and shown as not final for now; the final caption waits
    // for "response.done".
    pendingFinal_[responseId] = text;
    emit(responseId, std::move(text), false, out);
  } else if (type == "response.done") {
    responseDone(object(event, "response"), out);
  }
}

void EventHandler::responseDone(const json::object& response, std::vector<SubtitleEvent>& out) {
  const std::string rid(stringValue(response, "id"));
  auto usage = providerUsage(response, tier_);
  // Without valid usage the response yields only this error: no report and no final caption.
  if (!usage) {
    log_("qwen invalid usage response: model=" + tier_);
    out.push_back(errorEvent("translator_unavailable"));
    return;
  }
  SubtitleEvent report;
  report.type = "provider_usage";
  report.providerUsage = std::move(*usage);
  out.push_back(std::move(report));

  const std::string_view status = stringValue(response, "status");
  if (status == "completed") {
    // Takes the first text that is not empty: the one from "response.text.done", then the last one
    // shown, then the one inside the response itself.
    std::string text = lookup(pendingFinal_, rid);
    if (text.empty()) {
      text = lookup(targetByResponse_, rid);
    }
    if (text.empty()) {
      text = responseText(response);
    }
    emit(rid, std::move(text), true, out);
  } else if (status == "failed") {
    // object() gives an empty object for a missing level, so the nested lookup needs no checks.
    const json::object& e = object(object(response, "status_details"), "error");
    std::string line = "qwen response failed: model=" + tier_;
    line.append(" type=").append(logIdentifier(e.if_contains("type")));
    line.append(" code=").append(logIdentifier(e.if_contains("code")));
    log_(line);
    out.push_back(errorEvent(errorCodeFor(stringValue(e, "code"))));
  }
  pendingFinal_.erase(rid);
}

void EventHandler::emit(const std::string& responseId, std::string text, bool final,
                        std::vector<SubtitleEvent>& out) {
  // Blank text is not shown and not remembered, so the next delta does not start with it.
  if (responseId.empty() || trimSpace(text).empty()) {
    return;
  }
  // Must come before the move below, which gives the text away.
  targetByResponse_[responseId] = text;
  SubtitleEvent ev;
  ev.type = "caption";
  ev.sentenceId = responseId;
  ev.text = std::move(text);
  ev.isFinal = final;
  // Follows response to translation item to source item, for example r1 to t1 to s1, then reads
  // the text and speaker of s1. If a link is missing, the caption goes out without them.
  const std::string targetItem = lookup(targetItemByResponse_, responseId);
  if (!targetItem.empty()) {
    const std::string sourceItem = lookup(sourceByTargetItem_, targetItem);
    if (!sourceItem.empty()) {
      ev.sourceText = lookup(sourceByItem_, sourceItem);
      // Searched directly because 0 can be a stored speaker number, so it cannot also mean that
      // none is known.
      if (auto it = speakerByItem_.find(sourceItem); it != speakerByItem_.end()) {
        ev.speakerId = it->second;
      }
    }
  }
  out.push_back(std::move(ev));
}

}  // namespace velmora::engine::qwen
