/*
 * Builds JSON text by appending to one string, with needComma_ as the only record of position.
 * Values and opening brackets first call separate(), which writes the comma if one is due. Nesting
 * is not checked, so callers must pair begin with end and call key() before each value in an
 * object.
 */
#include "net/json_writer.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.hpp"

namespace velmora::net {

void JsonWriter::separate() {
  if (needComma_) {
    out_.push_back(',');
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  // The closed object is itself a finished value, so whatever follows it needs a comma, even if it
  // was empty.
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_.push_back(':');
  // The value belongs right after the colon, so its separate() must add nothing.
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::int64(std::int64_t v) {
  separate();
  out_.append(std::to_string(v));
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::real(double v) {
  separate();
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) {
    out_.append("null");
  } else {
    // Shortest text that reads back as the same double.
    char buf[32];
    // 0.1 stops at one digit and 100.0 gives "1e+02"; 17 digits are enough for any finite double,
    // so the loop always ends with an exact text.
    for (int prec = 1; prec <= 17; ++prec) {
      std::snprintf(buf, sizeof buf, "%.*g", prec, v);
      if (std::strtod(buf, nullptr) == v) {
        break;
      }
    }
    out_.append(buf);
  }
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  needComma_ = true;
  return *this;
}

// The text goes in unescaped and unchecked, so it must be one complete JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  needComma_ = true;
  return *this;
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      std::size_t n = utf8SequenceAt(s, i, cp);
      if (n == 0) {
        // Skipping a single byte lets decoding pick up again at the next valid sequence.
        out.append("\\ufffd");
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        // Older JavaScript treats these two as line ends inside string literals.
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      // Escaping these three keeps text such as "</script>" from ending a script element when the
      // JSON is embedded in HTML.
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace velmora::net
