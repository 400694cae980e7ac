/*
 * Translates between the relay's JSON text and the client's own types. Incoming text goes through
 * parseRelayMessage(), whose body the member readers and captionOf() then pick apart;
 * startMessage() and stopMessage() build the outgoing text.
 */
#include "client/relay_messages.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "client/exit_status.hpp"
#include "net/json_writer.hpp"

namespace velmora::client {

namespace json = boost::json;

// The error-code form of parse reports bad syntax without throwing. A type that is absent, empty
// or not a string fails the same check, because textMember() returns an empty string for each.
Result<RelayMessage> parseRelayMessage(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) {
    return because(ErrUnexpectedAnswer, "a message of the service is not a JSON object");
  }
  RelayMessage m;
  m.body = std::move(v.as_object());
  m.type = textMember(m.body, "type");
  if (m.type.empty()) {
    return because(ErrUnexpectedAnswer, "a message of the service has no type");
  }
  return m;
}

// Zero also stands for a missing member or another type, so 3.0 reads as 0.
std::int64_t intMember(const json::object& body, std::string_view key) {
  const auto* v = body.if_contains(key);
  return v != nullptr && v->is_int64() ? v->as_int64() : 0;
}

std::string textMember(const json::object& body, std::string_view key) {
  const auto* v = body.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

Caption captionOf(const json::object& body) {
  Caption c;
  c.sentenceId = textMember(body, "sentence_id");
  c.text = textMember(body, "text");
  c.sourceText = textMember(body, "source_text");
  if (const auto* f = body.if_contains("is_final"); f != nullptr && f->is_bool()) {
    c.isFinal = f->as_bool();
  }
  // Not read with intMember(), so a missing speaker keeps Caption's default instead of becoming 0.
  if (const auto* s = body.if_contains("speaker_id"); s != nullptr && s->is_int64()) {
    c.speakerId = s->as_int64();
  }
  return c;
}

std::string startMessage(const TranslateOptions& options) {
  net::JsonWriter w;
  w.beginObject();
  w.key("model").string(options.model);
  w.key("source_language").string(options.from);
  w.key("target_language").string(options.to);
  w.key("type").string("start");
  w.endObject();
  return w.take();
}

std::string stopMessage() { return R"({"type":"stop"})"; }

}  // namespace velmora::client
