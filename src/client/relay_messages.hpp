#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client/options.hpp"

// The messages of the live translation WebSocket.
namespace velmora::client {

// One message of the service: a JSON object with its "type".
struct RelayMessage {
  std::string type;
  boost::json::object body;
};

// A subtitle event ("caption").
struct Caption {
  std::string sentenceId;
  std::string text;
  bool isFinal = false;
  std::string sourceText;
  std::optional<std::int64_t> speakerId;
};

// A text message of the service; anything but a JSON object with a text
// "type" is ErrUnexpectedAnswer.
Result<RelayMessage> parseRelayMessage(std::string_view text);

Caption captionOf(const boost::json::object& body);

// An integer member, or 0.
std::int64_t intMember(const boost::json::object& body, std::string_view key);
// A text member, or empty.
std::string textMember(const boost::json::object& body, std::string_view key);

// The first message: languages and model.
std::string startMessage(const TranslateOptions& options);
// Asks the service to finish: the last captions, then "stopped".
std::string stopMessage();

}  // namespace velmora::client
