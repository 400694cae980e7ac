#include "api/json_io.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "net/mail_address.hpp"

namespace velmora::api {

void writeJSON(net::Response& res, net::http::status status, std::string json) {
  json.push_back('\n');
  net::setBody(res, status, "application/json; charset=utf-8", std::move(json));
}

void writeError(net::Response& res, net::http::status status, std::string_view code,
                std::string_view message) {
  net::JsonWriter w;
  w.beginObject().key("error").beginObject();
  w.key("code").string(code).key("message").string(message);
  w.endObject().endObject();
  writeJSON(res, status, w.take());
}

bool decodeJSON(net::Exchange& ex, std::span<const net::JsonField> fields) {
  const auto& req = ex.request();
  auto ct = req.find(net::http::field::content_type);
  if (ct == req.end() || !ct->value().starts_with("application/json")) {
    writeError(ex.response(), net::http::status::unsupported_media_type, "content_type",
               "需要 application/json");
    return false;
  }
  switch (net::decodeJsonObject(req.body(), ex.bodyTruncated(), fields, false)) {
    case net::JsonDecodeResult::ok:
      return true;
    case net::JsonDecodeResult::malformed:
      writeError(ex.response(), net::http::status::bad_request, "invalid_json", "请求格式无效");
      return false;
    case net::JsonDecodeResult::trailing:
      break;
  }
  writeError(ex.response(), net::http::status::bad_request, "invalid_json",
             "请求只能包含一个 JSON 对象");
  return false;
}

void writeUser(net::JsonWriter& w, const User& u) {
  w.beginObject().key("id").string(u.id).key("email").string(u.email).endObject();
}

void writeTokens(net::JsonWriter& w, const Tokens& t) {
  w.beginObject();
  w.key("access_token").string(t.accessToken);
  w.key("refresh_token").string(t.refreshToken);
  w.key("token_type").string(t.tokenType);
  w.key("expires_in").int64(t.expiresIn);
  w.key("user");
  writeUser(w, t.user);
  w.endObject();
}

void writeBalance(net::JsonWriter& w, const Balance& b) {
  w.beginObject();
  w.key("granted_ms").int64(b.grantedMilliseconds);
  w.key("used_ms").int64(b.usedMilliseconds);
  w.key("remaining_ms").int64(b.remainingMilliseconds);
  w.key("daily_limit_ms");
  if (b.dailyLimitMilliseconds) {
    w.int64(*b.dailyLimitMilliseconds);
  } else {
    w.null();
  }
  w.key("daily_used_ms").int64(b.dailyUsedMilliseconds);
  w.key("available_ms").int64(b.availableMilliseconds);
  w.endObject();
}

std::string tokensJson(const Tokens& t) {
  net::JsonWriter w;
  writeTokens(w, t);
  return w.take();
}

std::string lowerUtf8(std::string_view s) {
  // Lower-cases code points with the C.UTF-8 locale's tables; ASCII stays fast.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3
                  : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (n == 1 || n == 0 || i + n > s.size() || loc == static_cast<locale_t>(nullptr)) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    std::uint32_t cp = c & (0x7f >> n);
    bool valid = true;
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      valid = valid && (d & 0xc0) == 0x80;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (!valid) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    auto lc = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    if (lc < 0x80) {
      out.push_back(static_cast<char>(lc));
    } else if (lc < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (lc >> 6)));
      out.push_back(static_cast<char>(0x80 | (lc & 0x3f)));
    } else if (lc < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (lc >> 12)));
      out.push_back(static_cast<char>(0x80 | ((lc >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (lc & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (lc >> 18)));
      out.push_back(static_cast<char>(0x80 | ((lc >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((lc >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (lc & 0x3f)));
    }
    i += n;
  }
  return out;
}

std::optional<std::string> normalizeEmail(std::string_view raw) {
  return net::normalizeEmailAddress(raw);
}

}  // namespace velmora::api
