// Who may use the admin listener: loopback peers, with the bootstrap token
// until a password exists and with admin sessions after.
#include "admin/console.hpp"
#include "admin/json_io.hpp"
#include "base/crypto.hpp"
#include "base/metrics.hpp"
#include "net/offload.hpp"

namespace velmora::admin {

namespace {

using net::http::status;

constexpr int kLoginFailuresBeforeLock = 5;
constexpr store::Millis kLoginLockMs = 300'000;
// The wait announced while the attempts of a window are all being checked:
// they settle within seconds, into a lock or into a fresh count.
constexpr store::Millis kAttemptsSettleMs = 1'000;

void writeUnauthorized(net::Response& res) {
  writeError(res, status::unauthorized, "admin_unauthorized", "管理验证失败");
}

// 429 with the whole seconds to wait, rounded up.
void writeLoginLimited(net::Response& res, store::Millis waitMs) {
  res.set(net::http::field::retry_after, std::to_string((waitMs + 999) / 1000));
  writeError(res, status::too_many_requests, "login_limited", "尝试过多，请稍后重试");
}

// {"expires_in":...,"token":...}
void writeSession(net::Response& res, const std::string& token) {
  net::JsonWriter w;
  w.beginObject().key("expires_in").int64(store::kAdminSessionLifeMs / 1000);
  w.key("token").string(token);
  writeJson(res, status::ok, w.endObject().take());
}

void countLogin(std::string_view result) { metrics::metrics().adminLogins.at(result).inc(); }

}  // namespace

boost::asio::awaitable<bool> Console::authorized(net::Exchange& ex) {
  if (!localPeer(ex.remote().address())) {
    writeUnauthorized(ex.response());
    co_return false;
  }
  const std::string bearer = bearerToken(ex.request());
  const Ctx ctx = Ctx::background();
  // Both reads in one trip to the blocking pool.
  const bool allowed = co_await net::offload(blocking_, [&] {
    auto configured = store_.adminPasswordConfigured(ctx);
    // The bootstrap token counts only while no password exists, read anew on
    // every request.
    if (configured.ok() && !configured.value() && constantTimeEqual(bearer, bootstrapToken_)) {
      return true;
    }
    auto live = store_.lookupAdminSession(ctx, bearer, now_());
    return live.ok() && live.value();
  });
  if (!allowed) {
    writeUnauthorized(ex.response());
  }
  co_return allowed;
}

store::Millis Console::loginWait(bool take) {
  const store::Millis now = now_();
  std::lock_guard<std::mutex> lock(loginMu_);
  if (now < lockedUntil_) {
    return lockedUntil_ - now;
  }
  // Each attempt in flight may yet turn out a failure: together with those
  // already counted they may not exceed what the lock allows.
  if (failures_ + attemptsInFlight_ >= kLoginFailuresBeforeLock) {
    return kAttemptsSettleMs;
  }
  if (take) {
    ++attemptsInFlight_;
  }
  return 0;
}

void Console::endLoginAttempt(LoginOutcome outcome) {
  const store::Millis now = now_();
  std::lock_guard<std::mutex> lock(loginMu_);
  --attemptsInFlight_;
  switch (outcome) {
    case LoginOutcome::verified:
      failures_ = 0;
      lockedUntil_ = 0;
      break;
    case LoginOutcome::refused:
      // No decay: failures however far apart count until a success or a lock.
      if (++failures_ >= kLoginFailuresBeforeLock) {
        lockedUntil_ = now + kLoginLockMs;
        failures_ = 0;
      }
      break;
    case LoginOutcome::unknown:
      break;
  }
}

void Console::LoginAttempt::settle(LoginOutcome outcome) {
  if (console_ != nullptr) {
    console_->endLoginAttempt(outcome);
    console_ = nullptr;
  }
}

boost::asio::awaitable<void> Console::setupState(net::Exchange& ex) {
  auto& res = ex.response();
  if (!localPeer(ex.remote().address())) {
    writeUnauthorized(res);
    co_return;
  }
  const Ctx ctx = Ctx::background();
  auto configured =
      co_await net::offload(blocking_, [&] { return store_.adminPasswordConfigured(ctx); });
  if (!configured.ok()) {
    writeError(res, status::internal_server_error, "internal", "读取状态失败");
    co_return;
  }
  net::JsonWriter w;
  w.beginObject().key("password_configured").boolean(configured.value()).endObject();
  writeJson(res, status::ok, w.take());
}

boost::asio::awaitable<void> Console::login(net::Exchange& ex) {
  auto& res = ex.response();
  if (!localPeer(ex.remote().address())) {
    writeUnauthorized(res);
    co_return;
  }
  // A locked console reads no body and derives no key.
  if (store::Millis wait = loginWait(false)) {
    countLogin("limited");
    writeLoginLimited(res, wait);
    co_return;
  }
  std::string password;
  const net::JsonField fields[] = {{"password", &password}};
  if (!decodeJsonBody(ex, fields)) {
    co_return;
  }
  // The attempt is taken only now, so a slow body holds none, and before the
  // derivation, so that no more are checked than the lock allows.
  if (store::Millis wait = loginWait(true)) {
    countLogin("limited");
    writeLoginLimited(res, wait);
    co_return;
  }
  LoginAttempt attempt(*this);
  const Ctx ctx = Ctx::background();
  // The key derivation runs on the key pool (or the blocking pool), never on
  // an I/O thread.
  auto verified = co_await net::offload(keyPool_,
                                        [&] { return store_.verifyAdminPassword(ctx, password); });
  if (!verified.ok()) {
    countLogin("error");
    writeError(res, status::internal_server_error, "internal", "登录暂时不可用");
    co_return;
  }
  if (!verified.value()) {
    countLogin("wrong_password");
    attempt.settle(LoginOutcome::refused);
    writeError(res, status::unauthorized, "invalid_password", "管理员密码不正确");
    co_return;
  }
  attempt.settle(LoginOutcome::verified);
  auto token =
      co_await net::offload(blocking_, [&] { return store_.newAdminSession(ctx, now_()); });
  if (!token.ok()) {
    countLogin("error");
    writeError(res, status::internal_server_error, "internal", "登录暂时不可用");
    co_return;
  }
  countLogin("success");
  writeSession(res, token.value());
}

boost::asio::awaitable<void> Console::password(net::Exchange& ex) {
  auto& res = ex.response();
  if (!co_await authorized(ex)) {
    co_return;
  }
  std::string password;
  const net::JsonField fields[] = {{"password", &password}};
  if (!decodeJsonBody(ex, fields)) {
    co_return;
  }
  if (!store::validAdminPassword(password)) {
    writeError(res, status::bad_request, "invalid_password",
               "密码须为 12 至 128 个字符，首尾不能有空格");
    co_return;
  }
  const Ctx ctx = Ctx::background();
  auto token = co_await net::offload(keyPool_, [&] {
    return store_.setAdminPassword(ctx, password, now_());
  });
  if (!token.ok()) {
    writeError(res, status::internal_server_error, "internal", "保存管理员密码失败");
    co_return;
  }
  writeSession(res, token.value());
}

boost::asio::awaitable<void> Console::logout(net::Exchange& ex) {
  auto& res = ex.response();
  if (!co_await authorized(ex)) {
    co_return;
  }
  // With the bootstrap token there is no session row, so nothing is deleted.
  const std::string bearer = bearerToken(ex.request());
  const Ctx ctx = Ctx::background();
  Error e =
      co_await net::offload(blocking_, [&] { return store_.deleteAdminSession(ctx, bearer); });
  if (e) {
    writeError(res, status::internal_server_error, "internal", "退出失败");
    co_return;
  }
  writeJson(res, status::ok, R"({"signed_out":true})");
}

}  // namespace velmora::admin
