// The operator's routes: the dashboard, users, usage, allowances, account
// state and the service-wide safety settings.
#include <limits>
#include <optional>
#include <vector>

#include "admin/console.hpp"
#include "admin/json_io.hpp"
#include "base/utf8.hpp"
#include "net/mail_address.hpp"
#include "net/offload.hpp"

namespace velmora::admin {

namespace {

using net::http::status;

constexpr std::size_t kMaxSearchBytes = 254;
// The most minutes whose milliseconds fit a signed 64-bit integer.
constexpr std::int64_t kMaxMinutes = 153'722'867'280'912;
constexpr std::int64_t kMinuteMs = 60'000;
// Stands for an absent or null daily limit while the body is read.
constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();

void writeSaved(net::Response& res) { writeJson(res, status::ok, R"({"saved":true})"); }

// The account address a request names, or nothing after answering 400
// invalid_email.
std::optional<std::string> accountEmail(net::Response& res, std::string_view raw) {
  // The normalized form is what callers pass to the store. On failure the 400 is already in res,
  // so a caller that gets nothing must return without writing another answer.
  auto email = net::normalizeAccountEmail(raw);
  if (!email) {
    writeError(res, status::bad_request, "invalid_email", "邮箱地址无效");
  }
  return email;
}

// Allowance members of a request body, in minutes.
struct QuotaInput {
  std::int64_t grantMinutes = 0;
  // Starting at kUnset rather than 0 keeps "no daily limit given" apart from an explicit limit of
  // 0 minutes.
  std::int64_t dailyLimitMinutes = kUnset;

  // Milliseconds, or false when any value lies outside 0..kMaxMinutes.
  bool milliseconds(std::int64_t& grantMs, std::optional<std::int64_t>& dailyMs) const {
    // The range is tested before multiplying, because signed overflow is undefined. At kMaxMinutes
    // the product is 9,223,372,036,854,720,000, just under the limit of 9,223,372,036,854,775,807;
    // one more minute would pass it. For an ordinary value, 90 minutes become 5,400,000 ms.
    if (grantMinutes < 0 || grantMinutes > kMaxMinutes) {
      return false;
    }
    // Written before the daily limit is checked, so after a false return grantMs may already hold
    // a value and callers must not use either output.
    grantMs = grantMinutes * kMinuteMs;
    dailyMs.reset();
    // An unset limit leaves dailyMs empty, which is not an error; 0 is stored as a limit of 0 ms.
    if (dailyLimitMinutes != kUnset) {
      if (dailyLimitMinutes < 0 || dailyLimitMinutes > kMaxMinutes) {
        return false;
      }
      dailyMs = dailyLimitMinutes * kMinuteMs;
    }
    return true;
  }
};

// Reads the body; an explicit daily limit equal to the stand-in for "unset"
// is told apart by a second reading and counts as out of range.
bool decodeQuota(net::Exchange& ex, QuotaInput& q, std::string* email) {
  std::vector<net::JsonField> fields = {{"grant_minutes", &q.grantMinutes},
                                        {"daily_limit_minutes", &q.dailyLimitMinutes}};
  // The defaults route passes a null email, so its field list does not contain that member; the
  // quota route passes a string to fill.
  if (email != nullptr) {
    fields.push_back({"email", email});
  }
  if (!decodeJsonBody(ex, fields)) {
    return false;
  }
  // kUnset is ambiguous at this point: either nothing was stored, or the body held that very
  // number. Other values need no second reading.
  if (q.dailyLimitMinutes == kUnset) {
    std::int64_t again = 0;
    std::int64_t grant = 0;
    std::string mail;
    // The probe reads into throwaway variables, so q and *email keep what the first reading gave
    // them.
    const net::JsonField probe[] = {{"grant_minutes", &grant},
                                    {"daily_limit_minutes", &again},
                                    {"email", &mail}};
    net::decodeJsonObject(ex.request().body(), ex.bodyTruncated(), probe, false);
    // again began at 0, so it equals kUnset only if the body spelled out -9223372036854775808.
    // Then -1 takes its place and milliseconds() refuses it. With the member absent or null, again
    // stays 0 and the limit remains unset.
    if (again == kUnset) {
      q.dailyLimitMinutes = -1;
    }
  }
  return true;
}

}  // namespace

boost::asio::awaitable<void> Console::summary(net::Exchange& ex) {
  if (!co_await authorized(ex)) {
    co_return;
  }
  const Ctx ctx = Ctx::background();
  // The lambda may hold references to ctx and this handler's other locals because the coroutine
  // frame stays alive while it is suspended here. now_() is read when the work runs, not when it
  // is queued.
  auto s = co_await net::offload(blocking_, [&] { return store_.adminSummary(ctx, now_()); });
  if (!s.ok()) {
    writeError(ex.response(), status::internal_server_error, "internal", "读取概览失败");
    co_return;
  }
  net::JsonWriter w;
  writeAdminSummary(w, s.value());
  writeJson(ex.response(), status::ok, w.take());
}

boost::asio::awaitable<void> Console::users(net::Exchange& ex) {
  if (!co_await authorized(ex)) {
    co_return;
  }
  const std::string search(trimUnicodeSpace(queryParam(ex.request(), "search")));
  // The limit counts bytes after trimming, not characters: 84 Chinese characters of three UTF-8
  // bytes each make 252 and pass, while 85 make 255 and are refused.
  if (search.size() > kMaxSearchBytes) {
    writeError(ex.response(), status::bad_request, "invalid_search", "搜索内容过长");
    co_return;
  }
  const Ctx ctx = Ctx::background();
  auto list =
      co_await net::offload(blocking_, [&] { return store_.adminUsers(ctx, search, now_()); });
  if (!list.ok()) {
    writeError(ex.response(), status::internal_server_error, "internal", "读取用户失败");
    co_return;
  }
  net::JsonWriter w;
  // The array is opened and closed outside the loop, so an empty result is answered as an empty
  // array, not as an error.
  w.beginArray();
  for (const auto& u : list.value()) {
    writeUserOverview(w, u);
  }
  w.endArray();
  writeJson(ex.response(), status::ok, w.take());
}

boost::asio::awaitable<void> Console::usage(net::Exchange& ex) {
  if (!co_await authorized(ex)) {
    co_return;
  }
  // accountEmail has already answered 400 when it returns nothing, so the handler just ends.
  auto email = accountEmail(ex.response(), queryParam(ex.request(), "email"));
  if (!email) {
    co_return;
  }
  const Ctx ctx = Ctx::background();
  auto days =
      co_await net::offload(blocking_, [&] { return store_.adminDailyUsage(ctx, *email); });
  if (!days.ok()) {
    writeError(ex.response(), status::internal_server_error, "internal", "读取用量失败");
    co_return;
  }
  net::JsonWriter w;
  w.beginArray();
  for (const auto& d : days.value()) {
    writeDailyUsage(w, d);
  }
  w.endArray();
  writeJson(ex.response(), status::ok, w.take());
}

boost::asio::awaitable<void> Console::safety(net::Exchange& ex) {
  if (!co_await authorized(ex)) {
    co_return;
  }
  // Begins with the type's own initial values, not the stored settings, so a member the body
  // leaves out is not filled in from the store.
  store::SafetySettings s;
  const net::JsonField fields[] = {{"test_total_audio_ms", &s.testTotalAudioMs},
                                   {"max_sessions", &s.maxSessions},
                                   {"daily_audio_ms", &s.dailyAudioMs},
                                   {"monthly_audio_ms", &s.monthlyAudioMs},
                                   {"warning_fen", &s.warningFen},
                                   {"paused", &s.paused}};
  if (!decodeJsonBody(ex, fields)) {
    co_return;
  }
  // Relays read the settings at every start and packet, so this takes effect at once.
  const Ctx ctx = Ctx::background();
  // The handler checks no ranges itself; the store decides, and an error from it becomes the 400
  // below, whose text names the rules between the limits.
  Error e =
      co_await net::offload(blocking_, [&] { return store_.setSafetySettings(ctx, s, now_()); });
  if (e) {
    writeError(ex.response(), status::bad_request, "invalid_safety",
               "保存失败：请核对上限范围，每月上限不能低于每日，累计上限不能低于已经预留的音频时长");
    co_return;
  }
  writeSaved(ex.response());
}

boost::asio::awaitable<void> Console::defaults(net::Exchange& ex) {
  if (!co_await authorized(ex)) {
    co_return;
  }
  QuotaInput q;
  if (!decodeQuota(ex, q, nullptr)) {
    co_return;
  }
  std::int64_t grantMs = 0;
  std::optional<std::int64_t> dailyMs;
  // Converting before the store call means it only ever receives milliseconds within range; a
  // daily limit left out arrives as an empty optional.
  if (!q.milliseconds(grantMs, dailyMs)) {
    writeError(ex.response(), status::bad_request, "invalid_quota", "额度必须是非负整数分钟");
    co_return;
  }
  const Ctx ctx = Ctx::background();
  Error e = co_await net::offload(
      blocking_, [&] { return store_.setAdminDefaults(ctx, grantMs, dailyMs); });
  // Bad numbers were turned away above, so an error here is answered as a server failure, unlike
  // in quota, where the store's refusal is a 400.
  if (e) {
    writeError(ex.response(), status::internal_server_error, "internal", "保存默认额度失败");
    co_return;
  }
  writeSaved(ex.response());
}

boost::asio::awaitable<void> Console::quota(net::Exchange& ex) {
  if (!co_await authorized(ex)) {
    co_return;
  }
  QuotaInput q;
  std::string rawEmail;
  if (!decodeQuota(ex, q, &rawEmail)) {
    co_return;
  }
  // Normalizes directly instead of through accountEmail, which would write its own invalid_email
  // answer; this route reports a bad address and a bad allowance alike as invalid_quota.
  auto email = net::normalizeAccountEmail(rawEmail);
  std::int64_t grantMs = 0;
  std::optional<std::int64_t> dailyMs;
  // The address is tested first, so milliseconds() does not run for a bad one; past this test both
  // the address and the amounts are set.
  if (!email || !q.milliseconds(grantMs, dailyMs)) {
    writeError(ex.response(), status::bad_request, "invalid_quota", "用户或额度无效");
    co_return;
  }
  const Ctx ctx = Ctx::background();
  Error e = co_await net::offload(
      blocking_, [&] { return store_.setUserQuota(ctx, *email, grantMs, dailyMs, now_()); });
  if (e) {
    writeError(ex.response(), status::bad_request, "quota_not_saved",
               "用户不存在，或总额度低于已使用时长");
    co_return;
  }
  writeSaved(ex.response());
}

boost::asio::awaitable<void> Console::accountState(net::Exchange& ex) {
  if (!co_await authorized(ex)) {
    co_return;
  }
  std::string rawEmail;
  // One route serves both directions: true disables the account and false enables it. The flag
  // starts as false, so a body without it asks for an enabled account.
  bool disabled = false;
  const net::JsonField fields[] = {{"email", &rawEmail}, {"disabled", &disabled}};
  if (!decodeJsonBody(ex, fields)) {
    co_return;
  }
  auto email = accountEmail(ex.response(), rawEmail);
  if (!email) {
    co_return;
  }
  const Ctx ctx = Ctx::background();
  // The store gets the normalized address, not rawEmail, so differences in spelling that
  // normalizing removes do not matter here.
  Error e = co_await net::offload(
      blocking_, [&] { return store_.setUserDisabled(ctx, *email, disabled); });
  if (e) {
    writeError(ex.response(), status::bad_request, "status_not_saved", "用户不存在或状态未保存");
    co_return;
  }
  writeSaved(ex.response());
}

// A user whom someone else's requests kept from getting a code can ask again
// at once; the client's own limit and a pending code's cooldown stay.
boost::asio::awaitable<void> Console::clearSignInLimits(net::Exchange& ex) {
  if (!co_await authorized(ex)) {
    co_return;
  }
  std::string rawEmail;
  const net::JsonField fields[] = {{"email", &rawEmail}};
  if (!decodeJsonBody(ex, fields)) {
    co_return;
  }
  auto email = accountEmail(ex.response(), rawEmail);
  if (!email) {
    co_return;
  }
  const Ctx ctx = Ctx::background();
  Error e = co_await net::offload(
      blocking_, [&] { return store_.clearSignInLimits(ctx, *email, now_()); });
  if (e) {
    writeError(ex.response(), status::bad_request, "limits_not_cleared",
               "用户不存在或登录限制未清除");
    co_return;
  }
  writeJson(ex.response(), status::ok, R"({"cleared":true})");
}

}  // namespace velmora::admin
