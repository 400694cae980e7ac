#include "client/sign_in.hpp"

#include <chrono>

#include "client/exit_status.hpp"

namespace velmora::client {

namespace {

// A token this close to its end is refreshed first, so it does not expire
// between the check and its use.
constexpr std::int64_t kExpiryMarginMs = 30'000;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool usable(const StoredSignIn& s, const std::string& rejected) {
  return s.accessToken != rejected && nowMs() < s.accessExpiresAtMs - kExpiryMarginMs;
}

StoredSignIn filed(const Tokens& t) {
  StoredSignIn s;
  s.email = t.email;
  s.userId = t.userId;
  s.accessToken = t.accessToken;
  s.accessExpiresAtMs = nowMs() + t.expiresIn * 1000;
  s.refreshToken = t.refreshToken;
  return s;
}

}  // namespace

Result<std::string> SignIn::accessToken(const std::string& rejected) {
  auto stored = store_.load(key_);
  if (!stored.ok()) {
    return stored.error();
  }
  if (!stored.value()) {
    return ErrNotSignedIn;
  }
  if (usable(*stored.value(), rejected)) {
    return stored.value()->accessToken;
  }
  // One refresh at a time: a refresh token works once, and another velmora
  // may have spent it already and filed the new pair.
  auto lock = store_.lock();
  if (!lock.ok()) {
    return lock.error();
  }
  stored = store_.load(key_);
  if (!stored.ok()) {
    return stored.error();
  }
  if (!stored.value()) {
    return ErrNotSignedIn;
  }
  if (usable(*stored.value(), rejected)) {
    return stored.value()->accessToken;
  }
  auto fresh = api_.refresh(stored.value()->refreshToken);
  if (!fresh.ok()) {
    if (exitStatusOf(fresh.error()) == ExitStatus::notSignedIn) {
      // The pair is dead for good; keeping it would only fail again.
      if (auto err = store_.store(key_, std::nullopt)) {
        return err;
      }
      return because(ErrNotSignedIn, "the service refused the refresh token");
    }
    return fresh.error();
  }
  if (auto err = store_.store(key_, filed(fresh.value()))) {
    return err;
  }
  return fresh.value().accessToken;
}

Error SignIn::save(const Tokens& tokens) {
  auto lock = store_.lock();
  if (!lock.ok()) {
    return lock.error();
  }
  return store_.store(key_, filed(tokens));
}

Error SignIn::forget() {
  auto lock = store_.lock();
  if (!lock.ok()) {
    return lock.error();
  }
  return store_.store(key_, std::nullopt);
}

}  // namespace velmora::client
