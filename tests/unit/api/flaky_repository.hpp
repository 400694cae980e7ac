/*
 * Wraps a repository so that a test can make ending a session fail a chosen number of times and
 * count the attempts. The other calls go straight to the wrapped repository with their arguments
 * unchanged. A test can hand it to the server through the harness's `repository` option.
 */
#pragma once

#include <atomic>

#include "store/repository.hpp"

namespace velmora::test {

// The store as the client API sees it, with EndSession failing a given
// number of times first (a database that is restarting).
class FlakyEnds final : public store::Repository {
 public:
  // Keeps a reference and owns nothing, so `inner` must outlive this object.
  explicit FlakyEnds(store::Repository& inner) : s_(inner) {}
  // Failures still to come. Atomic, as are the attempts below, because a test may read or set them
  // while the server's worker threads make calls.
  std::atomic<int> failEnds{0};
  // Counts failed and forwarded attempts alike. With `failEnds` at 2, the first two calls fail and
  // the third reaches the store, which leaves this at 3.
  std::atomic<int> endCalls{0};

  Error endSession(const Ctx& ctx, const std::string& id, store::EndReason reason,
                   store::Millis now) override {
    ++endCalls;
    if (failEnds.load() > 0) {
      --failEnds;
      // Returned before the wrapped repository is called, so the session is still open there and a
      // later attempt can end it.
      return Error::database("server closed the connection unexpectedly", 57);
    }
    return s_.endSession(ctx, id, reason, now);
  }

  Result<store::Balance> balance(const Ctx& c, const std::string& u) override {
    return s_.balance(c, u);
  }
  Error cancelCode(const Ctx& c, const std::string& e, const std::string& h) override {
    return s_.cancelCode(c, e, h);
  }
  Result<store::Balance> chargeSession(const Ctx& c, const std::string& id, std::int64_t ms,
                                       store::Millis now) override {
    return s_.chargeSession(c, id, ms, now);
  }
  Error consumeCodeRequest(const Ctx& c, const std::string& e, const std::string& ip,
                           store::Millis now) override {
    return s_.consumeCodeRequest(c, e, ip, now);
  }
  Error logout(const Ctx& c, const std::string& u, const std::string& a,
               const std::string& r) override {
    return s_.logout(c, u, a, r);
  }
  Result<store::User> lookupAccess(const Ctx& c, const std::string& t, store::Millis now) override {
    return s_.lookupAccess(c, t, now);
  }
  Result<std::int64_t> pilotAudioRemaining(const Ctx& c) override {
    return s_.pilotAudioRemaining(c);
  }
  Error recordProviderUsage(const Ctx& c, const std::string& id, const ProviderUsage& u,
                            store::Millis now) override {
    return s_.recordProviderUsage(c, id, u, now);
  }
  Error refundCodeRequest(const Ctx& c, const std::string& e, store::Millis now) override {
    return s_.refundCodeRequest(c, e, now);
  }
  Result<store::Tokens> refresh(const Ctx& c, const std::string& t, store::Millis now) override {
    return s_.refresh(c, t, now);
  }
  Error requestCode(const Ctx& c, const std::string& e, const std::string& h,
                    store::Millis now) override {
    return s_.requestCode(c, e, h, now);
  }
  Error reserveServiceAudio(const Ctx& c, std::int64_t ms, store::Millis now) override {
    return s_.reserveServiceAudio(c, ms, now);
  }
  Result<store::StartedSession> startSession(const Ctx& c, const std::string& u,
                                             store::Millis now) override {
    return s_.startSession(c, u, now);
  }
  Result<store::Tokens> verifyCode(const Ctx& c, const std::string& e, const std::string& h,
                                   store::Millis now) override {
    return s_.verifyCode(c, e, h, now);
  }

 private:
  store::Repository& s_;
};

}  // namespace velmora::test
