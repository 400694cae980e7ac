#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::net {

// Streams compact JSON in the service's encoding: members come out in the order
// they are written (records in declaration order; map-built objects are written
// with their keys in ascending byte order by the caller), and inside strings
// <, >, & and U+2028/U+2029 are escaped as \u003c, \u003e, \u0026, \u2028,
// \u2029. Invalid UTF-8 is replaced by U+FFFD.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& int64(std::int64_t v);
  // The number, or null when absent.
  JsonWriter& int64(const std::optional<std::int64_t>& v) { return v ? int64(*v) : null(); }
  JsonWriter& real(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // Inserts already encoded JSON as one value.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

// Appends s as a JSON string literal with the escaping rules above.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace velmora::net
