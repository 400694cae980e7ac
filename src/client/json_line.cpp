#include "client/json_line.hpp"

#include <boost/json/serialize.hpp>

namespace velmora::client {

std::string safeJson(const boost::json::value& value) {
  // The serializer escapes C0 only. Its output is valid UTF-8 in which bytes
  // past ASCII occur only inside strings, so DEL (7F) and the two-byte forms of
  // U+0080-U+009F (C2 80 to C2 9F) can be replaced by their escapes in place.
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string raw = boost::json::serialize(value);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    unsigned code = 0x100;
    if (c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < raw.size()) {
      const auto next = static_cast<unsigned char>(raw[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        ++i;
      }
    }
    if (code == 0x100) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out += "\\u00";
    out.push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 15]);
  }
  return out;
}

}  // namespace velmora::client
