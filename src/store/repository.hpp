#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/provider_usage.hpp"
#include "store/end_reason.hpp"
#include "store/types.hpp"

namespace velmora::store {

// The store operations the client API calls. Blocking: callers run them off
// the I/O threads.
class Repository {
 public:
  // Virtual, so that an implementation can be destroyed through a Repository pointer.
  virtual ~Repository() = default;

  virtual Result<Balance> balance(const Ctx& ctx, const std::string& userId) = 0;
  // How often an existing allowance was written other than by a charge (a
  // grant set, an account deleted). Never blocks.
  virtual std::uint64_t allowanceChanges() const { return 0; }
  // What balance() would read now for the user of the charge that left
  // `charged`, answered without the database while no allowance changed
  // since that charge began: its row completed at the current time, so a
  // new service day is seen as balance() sees it. Nothing when that cannot
  // be told; the caller then reads the balance. Never blocks.
  virtual std::optional<Balance> balanceAfterCharge(const ChargedBalance& /*charged*/) const {
    return std::nullopt;
  }
  virtual Error cancelCode(const Ctx& ctx, const std::string& email,
                           const std::string& codeHash) = 0;
  virtual Result<Balance> chargeSession(const Ctx& ctx, const std::string& sessionId,
                                        std::int64_t ms, Millis now) = 0;
  virtual Error consumeCodeRequest(const Ctx& ctx, const std::string& email,
                                   const std::string& clientIp, Millis now) = 0;
  virtual Error endSession(const Ctx& ctx, const std::string& sessionId, EndReason reason,
                           Millis now) = 0;
  virtual Error logout(const Ctx& ctx, const std::string& userId, const std::string& accessToken,
                       const std::string& refreshToken) = 0;
  virtual Result<User> lookupAccess(const Ctx& ctx, const std::string& accessToken,
                                    Millis now) = 0;
  virtual Result<std::int64_t> pilotAudioRemaining(const Ctx& ctx) = 0;
  // Gives back what consumeCodeRequest counted for a request that then sent
  // nothing (refused by the cooldown), on the address's limit only.
  virtual Error refundCodeRequest(const Ctx& ctx, const std::string& email, Millis now) = 0;
  virtual Error recordProviderUsage(const Ctx& ctx, const std::string& sessionId,
                                    const ProviderUsage& usage, Millis now) = 0;
  virtual Result<Tokens> refresh(const Ctx& ctx, const std::string& refreshToken,
                                 Millis now) = 0;
  virtual Error requestCode(const Ctx& ctx, const std::string& email,
                            const std::string& codeHash, Millis now) = 0;
  virtual Error reserveServiceAudio(const Ctx& ctx, std::int64_t ms, Millis now) = 0;
  virtual Result<StartedSession> startSession(const Ctx& ctx, const std::string& userId,
                                              Millis now) = 0;
  virtual Result<Tokens> verifyCode(const Ctx& ctx, const std::string& email,
                                    const std::string& codeHash, Millis now) = 0;
};

}  // namespace velmora::store
