/*
 * Reads fields out of decoded JSON without failing on a wrong shape. decodeObject parses a message
 * and is the one step that reports an error; the other readers then work on its result and fall
 * back to an empty value or 0. Objects and strings are returned as references and views into the
 * document, which must outlive them.
 */
#include "engine/qwen/json_read.hpp"

#include <boost/json/parse.hpp>

namespace velmora::engine::qwen {

namespace json = boost::json;

namespace {

const json::object& emptyObject() {
  // One shared, constant object, so the fallback reference stays valid after the call and nested
  // object() calls can be chained.
  static const json::object kEmpty;
  return kEmpty;
}

}  // namespace

const json::object& object(const json::value* v) {
  if (v != nullptr) {
    if (const auto* o = v->if_object()) {
      return *o;
    }
  }
  return emptyObject();
}

const json::object& object(const json::object& parent, std::string_view key) {
  return object(parent.if_contains(key));
}

std::string_view stringValue(const json::value* v) {
  if (v != nullptr) {
    if (const auto* s = v->if_string()) {
      return *s;
    }
  }
  return {};
}

std::string_view stringValue(const json::object& parent, std::string_view key) {
  return stringValue(parent.if_contains(key));
}

// Tells a real 0 from a missing or mistyped value, which number() cannot do.
bool isNumber(const json::value* v) {
  return v != nullptr && (v->is_double() || v->is_int64() || v->is_uint64());
}

double number(const json::value* v) {
  if (v == nullptr) {
    return 0;
  }
  // Every number is seen as a 64-bit float, whatever form the provider wrote.
  if (const auto* d = v->if_double()) {
    return *d;
  }
  if (const auto* i = v->if_int64()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    return static_cast<double>(*i);
  }
  if (const auto* u = v->if_uint64()) {
    return static_cast<double>(*u);
  }
  return 0;
}

std::vector<std::string> stringArray(const json::value* v) {
  std::vector<std::string> out;
  if (v == nullptr) {
    return out;
  }
  const auto* arr = v->if_array();
  if (arr == nullptr) {
    return out;
  }
  out.reserve(arr->size());
  for (const auto& el : *arr) {
    // A wrong element still takes its place, so positions match the input: ["a", 1, "b"] gives
    // "a", "", "b".
    out.emplace_back(stringValue(&el));
  }
  return out;
}

Result<json::object> decodeObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    return Error::make("invalid JSON from Qwen: " + ec.message());
  }
  // Valid JSON such as [1] parses without error but has no keys to read.
  if (!v.is_object()) {
    return Error::make("invalid JSON from Qwen: not an object");
  }
  return std::move(v.get_object());
}

}  // namespace velmora::engine::qwen
