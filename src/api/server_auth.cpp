// E-mail code sign-in, bearer tokens and the account routes.
#include "store/errors.hpp"
#include "api/json_io.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "mail/failure.hpp"
#include "net/ip.hpp"
#include "net/mail_address.hpp"
#include "net/offload.hpp"

namespace velmora::api {

namespace {

using net::http::status;
using store::ErrCooldown;
using store::ErrInvalidCode;
using store::ErrRateLimited;
using store::ErrUnauthorized;

constexpr std::chrono::seconds kCancelCodeDeadline{3};

// Retry-After of a refused code request: the cooldown, and for a rate limit
// the shortest window, after which a retry may pass (a longer window that
// is still full refuses it again, with the same hint).
void setRetryAfter(net::Response& res, store::Millis wait) {
  res.set(net::http::field::retry_after, std::to_string(wait / 1000));
}

// The client as the request limits count it: an IPv6 client by its /64,
// which one subscriber holds whole.
std::string clientKey(const std::string& ip) {
  auto addr = net::parseIp(ip);
  return addr ? net::clientNetwork(*addr) : ip;
}

void countCode(std::string_view result) { metrics::metrics().signInCodes.at(result).inc(); }

void countSignIn(std::string_view result) { metrics::metrics().signIns.at(result).inc(); }

bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

boost::asio::awaitable<void> Server::requestCode(net::Exchange& ex) {
  auto& res = ex.response();
  std::string rawEmail;
  const net::JsonField fields[] = {{"email", &rawEmail}};
  if (!decodeJsonBody(ex, fields)) {
    co_return;
  }
  auto email = net::normalizeEmail(rawEmail);
  if (!email) {
    writeError(res, status::bad_request, "invalid_email", "邮箱地址无效");
    co_return;
  }
  const Ctx ctx = Ctx::background();
  // One reading of the clock for the whole request: a count given back after
  // the cooldown refused it goes to the window that took it.
  const Millis now = now_();
  if (!localMode_) {
    auto ip = clientIP(ex);
    if (!ip.ok()) {
      writeError(res, status::bad_request, "invalid_request", "请求来源无效");
      co_return;
    }
    // Rate limits are charged before the invitation is looked at.
    const std::string client = clientKey(ip.value());
    Error e = co_await net::offload(blocking_, [&] {
      return store_.consumeCodeRequest(ctx, *email, client, now);
    });
    if (e.is(ErrRateLimited)) {
      countCode("rate_limited");
      setRetryAfter(res, store::kIpWindowMs);
      writeError(res, status::too_many_requests, "rate_limited", "请求过于频繁，请稍后重试");
      co_return;
    }
    if (e) {
      writeError(res, status::internal_server_error, "internal", "暂时无法发送验证码");
      co_return;
    }
    bool invited = co_await net::offload(blocking_, [&] { return isInvited(*email); });
    if (!invited) {
      countCode("not_invited");
      writeError(res, status::forbidden, "invite_required", "此邮箱尚未获邀测试");
      co_return;
    }
  }
  auto code = newCode();
  if (!code.ok()) {
    writeError(res, status::internal_server_error, "internal", "无法生成验证码");
    co_return;
  }
  const std::string digest = digestCode(*email, code.value());
  Error e = co_await net::offload(
      blocking_, [&] { return store_.requestCode(ctx, *email, digest, now); });
  if (e.is(ErrCooldown)) {
    countCode("cooldown");
    setRetryAfter(res, store::kCodeCooldownMs);
    if (!localMode_) {
      // Nothing was sent, so the address's daily limit gets its count back:
      // a stranger's burst then spends one mail of it, not the whole day.
      // The client's own limit keeps the count. A failure here only leaves
      // the count as it was.
      co_await net::offload(blocking_,
                            [&] { return store_.refundCodeRequest(ctx, *email, now); });
    }
    writeError(res, status::too_many_requests, "code_cooldown", "请稍后再获取验证码");
    co_return;
  }
  if (e) {
    writeError(res, status::internal_server_error, "internal", "暂时无法发送验证码");
    co_return;
  }
  countCode("issued");
  if (localMode_) {
    net::JsonWriter w;
    w.beginObject().key("dev_code").string(code.value()).key("expires_in").int64(600);
    w.key("sent").boolean(true).endObject();
    writeJson(res, status::ok, w.take());
    co_return;
  }
  Error sent = co_await net::offload(mailPool_ != nullptr ? *mailPool_ : blocking_, [&] {
    return mailer_->sendCode(mailCtx_, *email, code.value());
  });
  if (sent) {
    logLine("calvaret_ops mail_delivery_failed");
    // Why, in a word the operator can act on; never the address, the password
    // or the server's own text.
    const std::string_view cause = mail::failureName(mail::failureOf(sent));
    logLine(std::string("calvaret_ops mail_failure cause=").append(cause));
    countCode("mail_failed");
    metrics::metrics().mailFailures.at(cause).inc();
    // Withdraw the code so the cooldown does not block an immediate retry.
    co_await net::offload(blocking_, [&] {
      return store_.cancelCode(Ctx::withTimeout(kCancelCodeDeadline), *email, digest);
    });
    writeError(res, status::service_unavailable, "mail_unavailable", "邮件暂时发送失败，请重试");
    co_return;
  }
  logLine("calvaret_ops mail_delivery_succeeded");
  countCode("mailed");
  writeJson(res, status::ok, R"({"expires_in":600,"sent":true})");
}

boost::asio::awaitable<void> Server::verifyCode(net::Exchange& ex) {
  auto& res = ex.response();
  std::string rawEmail;
  std::string code;
  const net::JsonField fields[] = {{"email", &rawEmail}, {"code", &code}};
  if (!decodeJsonBody(ex, fields)) {
    co_return;
  }
  auto email = net::normalizeEmail(rawEmail);
  if (!email || code.size() != 6) {
    writeError(res, status::bad_request, "invalid_request", "邮箱或验证码格式无效");
    co_return;
  }
  if (!isDigits(code)) {
    writeError(res, status::bad_request, "invalid_request", "验证码格式无效");
    co_return;
  }
  const std::string digest = digestCode(*email, code);
  auto tokens = co_await net::offload(blocking_, [&] {
    return store_.verifyCode(Ctx::background(), *email, digest, now_());
  });
  if (tokens.ok()) {
    countSignIn("success");
    writeJson(res, status::ok, tokensJson(tokens.value()));
  } else if (tokens.error().is(ErrInvalidCode)) {
    countSignIn("invalid_code");
    writeError(res, status::unauthorized, "invalid_code", "验证码无效或已过期");
  } else if (tokens.error().is(ErrUnauthorized)) {
    countSignIn("disabled");
    writeError(res, status::forbidden, "account_disabled", "账号不可用");
  } else {
    countSignIn("error");
    writeError(res, status::internal_server_error, "internal", "登录暂时不可用");
  }
}

boost::asio::awaitable<void> Server::refresh(net::Exchange& ex) {
  auto& res = ex.response();
  std::string token;
  const net::JsonField fields[] = {{"refresh_token", &token}};
  if (!decodeJsonBody(ex, fields)) {
    co_return;
  }
  if (token.empty()) {
    writeError(res, status::bad_request, "invalid_request", "缺少续期凭证");
    co_return;
  }
  auto tokens = co_await net::offload(
      blocking_, [&] { return store_.refresh(Ctx::background(), token, now_()); });
  if (tokens.ok()) {
    writeJson(res, status::ok, tokensJson(tokens.value()));
  } else if (tokens.error().is(ErrUnauthorized)) {
    writeError(res, status::unauthorized, "unauthorized", "登录已失效，请重新登录");
  } else {
    writeError(res, status::internal_server_error, "internal", "续期暂时不可用");
  }
}

boost::asio::awaitable<std::optional<User>> Server::authorized(net::Exchange& ex) {
  const std::string token = bearerToken(ex.request());
  if (token.empty()) {
    writeError(ex.response(), status::unauthorized, "unauthorized", "请先登录");
    co_return std::nullopt;
  }
  auto user = co_await net::offload(
      blocking_, [&] { return store_.lookupAccess(Ctx::background(), token, now_()); });
  if (!user.ok()) {
    writeError(ex.response(), status::unauthorized, "unauthorized", "登录已失效，请重新登录");
    co_return std::nullopt;
  }
  co_return user.value();
}

boost::asio::awaitable<void> Server::me(net::Exchange& ex) {
  auto user = co_await authorized(ex);
  if (!user) {
    co_return;
  }
  auto bal = co_await net::offload(
      blocking_, [&] { return store_.balance(Ctx::background(), user->id); });
  if (!bal.ok()) {
    writeError(ex.response(), status::internal_server_error, "internal", "无法读取额度");
    co_return;
  }
  net::JsonWriter w;
  w.beginObject().key("balance");
  writeBalance(w, bal.value());
  w.key("user");
  writeUser(w, *user);
  w.endObject();
  writeJson(ex.response(), status::ok, w.take());
}

boost::asio::awaitable<void> Server::logout(net::Exchange& ex) {
  auto user = co_await authorized(ex);
  if (!user) {
    co_return;
  }
  std::string refreshToken;
  const net::JsonField fields[] = {{"refresh_token", &refreshToken}};
  if (!decodeJsonBody(ex, fields)) {
    co_return;
  }
  const std::string access = bearerToken(ex.request());
  Error e = co_await net::offload(blocking_, [&] {
    return store_.logout(Ctx::background(), user->id, access, refreshToken);
  });
  if (e) {
    writeError(ex.response(), status::internal_server_error, "internal", "退出失败");
    co_return;
  }
  writeJson(ex.response(), status::ok, R"({"signed_out":true})");
}

}  // namespace velmora::api
