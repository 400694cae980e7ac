#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmora::engine::qwen {

// Lenient readers of provider JSON: a missing key or a value of another kind
// reads as the empty value of the wanted kind, so one odd field never stops a
// translation.

// The value as an object, or an empty object.
const boost::json::object& object(const boost::json::value* v);
const boost::json::object& object(const boost::json::object& parent, std::string_view key);
// The value as text, or empty text.
std::string_view stringValue(const boost::json::value* v);
std::string_view stringValue(const boost::json::object& parent, std::string_view key);
// The value as a 64-bit float (integers included), or 0.
double number(const boost::json::value* v);
bool isNumber(const boost::json::value* v);
// A JSON array as texts, elements of another kind as empty text; not an array: empty.
std::vector<std::string> stringArray(const boost::json::value* v);

// Decodes one provider message that must be a JSON object.
Result<boost::json::object> decodeObject(std::string_view text);

}  // namespace velmora::engine::qwen
