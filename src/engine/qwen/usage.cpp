/*
 * Turns the provider's parsed JSON into metering records, subtitle text, client error codes and
 * log names. providerUsage reads the totals through tokenCount and the audio/text splits through
 * tokenDetails, which relies on tokenCount as well. Absent usage still yields a record, while a
 * malformed count yields none, so bad numbers never reach metering. The functions share no state
 * and can be called in any order.
 */
#include "engine/qwen/usage.hpp"

#include <cmath>

#include "engine/qwen/json_read.hpp"
#include "engine/qwen/models.hpp"

namespace velmora::engine::qwen {

namespace json = boost::json;

namespace {

// 2^63: the first value that no signed 64-bit count can hold.
constexpr double kCountLimit = 9.223372036854775808e18;

}  // namespace

std::optional<std::int64_t> tokenCount(const json::value* v) {
  if (!isNumber(v)) {
    return std::nullopt;
  }
  // Read as a 64-bit float, so 2^63 - 1 written as an integer already rounds
  // up to the limit and is refused.
  const double x = number(v);
  // The negated comparison also refuses NaN, and the range test must come before the cast below,
  // because converting an out-of-range double is undefined. For example, 12.0 passes as 12, while
  // 12.5 truncates to 12 and is refused.
  if (!(x >= 0) || x >= kCountLimit || std::trunc(x) != x) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(x);
}

// With a total of 100, audio 70 and text 30 are complete; audio 70 alone leaves text at 0, which
// is valid but not complete.
TokenSplit tokenDetails(const json::object& details, std::int64_t total) {
  TokenSplit split;
  for (auto [key, out] : {std::pair{"audio_tokens", &split.audio},
                          std::pair{"text_tokens", &split.text}}) {
    const json::value* v = details.if_contains(key);
    if (v == nullptr) {
      continue;
    }
    // A key that is present must hold a count; null is not one.
    auto n = tokenCount(v);
    if (!n) {
      // The audio count may already be filled in here, so callers must test valid before using
      // either number.
      return split;
    }
    *out = *n;
  }
  split.valid = true;
  // Subtracting after the bound check keeps the result non-negative and avoids the overflow that
  // audio + text could cause.
  split.complete = split.audio <= total && split.text == total - split.audio;
  return split;
}

std::optional<ProviderUsage> providerUsage(const json::object& response, std::string_view tier) {
  ProviderUsage u;
  u.model = std::string(providerModel(tier));
  u.responseId = std::string(stringValue(response, "id"));
  if (u.responseId.empty()) {
    return std::nullopt;
  }
  const json::value* usage = response.if_contains("usage");
  // A response without usage is still recorded by its id; usagePresent is not set on this path.
  if (usage == nullptr || usage->is_null()) {
    return u;
  }
  const json::object* uo = usage->if_object();
  if (uo == nullptr) {
    return std::nullopt;
  }
  for (auto [key, out] :
       {std::pair{"total_tokens", &u.tokens.total}, std::pair{"input_tokens", &u.tokens.input},
        std::pair{"output_tokens", &u.tokens.output}}) {
    // One refused total voids the whole record. The three totals are not checked against each
    // other.
    auto n = tokenCount(uo->if_contains(key));
    if (!n) {
      return std::nullopt;
    }
    *out = *n;
  }
  u.usagePresent = true;
  const json::value* in = uo->if_contains("input_tokens_details");
  const json::value* out = uo->if_contains("output_tokens_details");
  // The splits are used only as a pair: if either side is missing or not an object, the record
  // keeps just its totals.
  if (in == nullptr || !in->is_object() || out == nullptr || !out->is_object()) {
    return u;
  }
  TokenSplit inSplit = tokenDetails(in->get_object(), u.tokens.input);
  if (!inSplit.valid) {
    return std::nullopt;
  }
  TokenSplit outSplit = tokenDetails(out->get_object(), u.tokens.output);
  if (!outSplit.valid) {
    return std::nullopt;
  }
  u.tokens.inputAudio = inSplit.audio;
  u.tokens.inputText = inSplit.text;
  u.tokens.outputAudio = outSplit.audio;
  u.tokens.outputText = outSplit.text;
  // Counts that do not add up are still copied above; this flag tells the reader whether both
  // splits match their totals.
  u.detailsPresent = inSplit.complete && outSplit.complete;
  return u;
}

std::string responseText(const json::object& response) {
  const json::value* output = response.if_contains("output");
  const json::array* items = output != nullptr ? output->if_array() : nullptr;
  if (items == nullptr) {
    return {};
  }
  // The newest text part is the one the provider finished with.
  for (auto item = items->rbegin(); item != items->rend(); ++item) {
    const json::value* content = object(&*item).if_contains("content");
    const json::array* parts = content != nullptr ? content->if_array() : nullptr;
    if (parts == nullptr) {
      continue;
    }
    for (auto part = parts->rbegin(); part != parts->rend(); ++part) {
      const json::object& p = object(&*part);
      // The search ends at the first text part met from the back, even if its text is empty; older
      // parts are not tried.
      if (stringValue(p, "type") == "text") {
        return std::string(stringValue(p, "text"));
      }
    }
  }
  return {};
}

std::string_view errorCodeFor(std::string_view providerCode) {
  // The provider's content inspection refused the input.
  return providerCode == "data_inspection_failed" ? "content_check_blocked"
                                                  : "translator_unavailable";
}

std::string_view providerErrorCode(const json::object& event) {
  return errorCodeFor(stringValue(object(event, "error"), "code"));
}

std::string_view logIdentifier(const json::value* v) {
  std::string_view s = stringValue(v);
  if (s.empty() || s.size() > 64) {
    return "unknown";
  }
  // Spaces, line breaks and non-ASCII bytes all fail this test, so a logged identifier cannot
  // break up a log line.
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) {
      return "unknown";
    }
  }
  return s;
}

}  // namespace velmora::engine::qwen
