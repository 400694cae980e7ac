// Sign-in challenges, rate limits and bearer tokens.
#include "store/errors.hpp"
#include "store/statements.hpp"
#include "store/store.hpp"
#include "base/crypto.hpp"

namespace velmora::store {

namespace {

// Signs users in by a mailed code and then keeps them signed in with a pair of bearer tokens.
// consumeCodeRequest counts a request against its limits, requestCode stores the code's hash, and
// verifyCode trades a matching code for an account, an entitlement and tokens. From then on
// lookupAccess resolves access tokens, refresh swaps a refresh token for a new pair, and logout
// deletes both. Codes and tokens are held only as hashes. Steps that belong together share one
// transaction under the store lock, so a failure midway leaves the earlier state.
constexpr Millis kCodeLifetimeMs = 600'000;
// Five wrong guesses are allowed. The fifth raises attempts from 4 to 5, and the next call is
// refused even with the right code.
constexpr std::int64_t kMaxCodeAttempts = 5;
constexpr std::int64_t kIpLimit = 20;
constexpr Millis kEmailWindowMs = 86'400'000;
constexpr std::int64_t kEmailLimit = 8;
constexpr Millis kAccessLifeMs = 900'000;
constexpr Millis kRefreshLifeMs = 2'592'000'000;

// One statement: insert the challenge, or replace it only once the pending
// code is at least a cooldown old.
constexpr std::string_view kUpsertChallenge =
    "INSERT INTO auth_challenges(email,code_hash,issued_at,expires_at,attempts) "
    "VALUES(?,?,?,?,0) ON CONFLICT(email) DO UPDATE SET code_hash=excluded.code_hash,"
    "issued_at=excluded.issued_at,expires_at=excluded.expires_at,attempts=0 "
    "WHERE auth_challenges.issued_at<=?";
// Matching the hash as well as the address spares a newer code that has replaced the one being
// cancelled.
constexpr std::string_view kCancelChallenge =
    "DELETE FROM auth_challenges WHERE email=? AND code_hash=?";
// Counts one request in a fixed window; an expired window starts anew.
constexpr std::string_view kCountRequest =
    "INSERT INTO auth_rate_limits(key,window_start,attempts) VALUES(?,?,1) "
    "ON CONFLICT(key) DO UPDATE SET "
    "attempts=CASE WHEN auth_rate_limits.window_start<=? THEN 1 "
    "ELSE auth_rate_limits.attempts+1 END,"
    "window_start=CASE WHEN auth_rate_limits.window_start<=? THEN ? "
    "ELSE auth_rate_limits.window_start END "
    "RETURNING attempts";
// Takes one count back from the window that counted it: a window that has
// ended since, or a newer one, is left alone.
constexpr std::string_view kUncountRequest =
    "UPDATE auth_rate_limits SET attempts=attempts-1 "
    "WHERE key=? AND attempts>0 AND window_start<=? AND window_start>?";
constexpr std::string_view kSelectChallenge =
    "SELECT code_hash,expires_at,attempts FROM auth_challenges WHERE email=?";
constexpr std::string_view kCountAttempt =
    "UPDATE auth_challenges SET attempts=attempts+1 WHERE email=?";
// For a known address this does nothing and the freshly made id is discarded, which is why
// verifyCode reads the id back afterwards.
constexpr std::string_view kInsertUser =
    "INSERT INTO users(id,email,created_at) VALUES(?,?,?) ON CONFLICT(email) DO NOTHING";
constexpr std::string_view kSelectActiveUser =
    "SELECT id FROM users WHERE email=? AND disabled=0";
// Copies the defaults in force at the first sign-in; an existing entitlement is kept with its used
// time and any quota set by the operator.
constexpr std::string_view kInsertEntitlement =
    "INSERT INTO entitlements(user_id,granted_ms,daily_limit_ms) "
    "SELECT ?,default_grant_ms,default_daily_limit_ms FROM service_config WHERE id=1 "
    "ON CONFLICT(user_id) DO NOTHING";
constexpr std::string_view kInsertToken =
    "INSERT INTO auth_tokens(token_hash,user_id,kind,expires_at) VALUES(?,?,?,?)";
constexpr std::string_view kSelectRefreshUser =
    "SELECT u.id,u.email FROM auth_tokens t JOIN users u ON u.id=t.user_id "
    "WHERE t.token_hash=? AND t.kind='refresh' AND t.expires_at>? AND u.disabled=0";
// The kind test keeps a refresh token from being used as an access token. Joining users on
// disabled=0 makes disabling an account take effect without deleting its tokens.
constexpr std::string_view kSelectAccessUser =
    "SELECT u.id,u.email FROM auth_tokens t JOIN users u ON u.id=t.user_id "
    "WHERE t.token_hash=? AND t.kind='access' AND t.expires_at>? AND u.disabled=0";
constexpr std::string_view kDeleteToken = "DELETE FROM auth_tokens WHERE token_hash=?";
constexpr std::string_view kDeleteUserToken =
    "DELETE FROM auth_tokens WHERE token_hash=? AND user_id=?";

db::Blob blob(const std::string& bytes) { return db::Blob{bytes}; }

}  // namespace

// Returns the held lock, so the answer about a deleted address stays true while the caller writes.
// The caller must keep it until its own statement is done.
Result<std::unique_lock<FairTimedMutex>> Store::lockForAddress(const Ctx& ctx,
                                                                 const std::string& email) {
  auto lock = lockStore(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  // A deleted address, or one whose status cannot be told, may not sign in.
  if (auto deleted = emailDeleted(ctx, email); !deleted.ok() || deleted.value()) {
    return ErrUnauthorized;
  }
  return lock;
}

// A new code resets attempts to 0 and replaces the old hash, so the earlier code stops working at
// once.
Error Store::requestCode(const Ctx& ctx, const std::string& email, const std::string& codeHash,
                         Millis now) {
  auto lock = lockForAddress(ctx, email);
  if (!lock.ok()) {
    return lock.error();
  }
  auto r = exec(ctx, kUpsertChallenge,
                {email, blob(codeHash), now, now + kCodeLifetimeMs, now - kCodeCooldownMs});
  if (!r.ok()) {
    return r.error();
  }
  // The conflict clause updates nothing while the pending code is too recent, so zero rows can
  // only mean the cooldown. A code exactly one cooldown old is replaced.
  if (r->rowsAffected == 0) {
    return ErrCooldown;
  }
  return {};
}

// Finding nothing to delete is a success. The request count is separate and is given back by
// refundCodeRequest.
Error Store::cancelCode(const Ctx& ctx, const std::string& email, const std::string& codeHash) {
  return exec(ctx, kCancelChallenge, {email, blob(codeHash)}).error();
}

// Counts the request against both the client IP and the address, and lets it through only if both
// stay within their limits.
Error Store::consumeCodeRequest(const Ctx& ctx, const std::string& email,
                                const std::string& clientIp, Millis now) {
  auto locked = beginLocked(ctx, &email);
  if (!locked.ok()) {
    return locked.error();
  }
  db::Tx& tx = *locked->tx;
  struct Limit {
    std::string key;
    Millis window;
    std::int64_t limit;
  } limits[] = {{rateKey("ip", clientIp), kIpWindowMs, kIpLimit},
                {rateKey("email", email), kEmailWindowMs, kEmailLimit}};
  for (const auto& l : limits) {
    // The cutoff is passed twice, once for each CASE, so count and window start change together.
    // For the address, the eighth request in a window returns 8 and passes; the ninth returns 9
    // and is refused.
    auto row = txQueryRow(tx, ctx, kCountRequest,
                          {l.key, now, now - l.window, now - l.window, now});
    if (!row.ok()) {
      return row.error();
    }
    // A refused request counts nothing: the rollback undoes both increments.
    if (row->int64(0) > l.limit) {
      tx.rollback();
      return ErrRateLimited;
    }
  }
  return tx.commit();
}

// Gives back the count for the address only; the one for the client IP stays. With a window begun
// at 1000 and now at 5000, the window holds that time and loses one count; one begun at 6000 is
// untouched.
Error Store::refundCodeRequest(const Ctx& ctx, const std::string& email, Millis now) {
  auto lock = lockStore(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  return exec(ctx, kUncountRequest, {rateKey("email", email), now, now - kEmailWindowMs}).error();
}

// Unknown, expired, exhausted and wrong codes all give ErrInvalidCode, so the caller cannot tell
// them apart. The first successful code for an address also creates its account.
Result<Tokens> Store::verifyCode(const Ctx& ctx, const std::string& email,
                                 const std::string& codeHash, Millis now) {
  auto locked = beginLocked(ctx, &email);
  if (!locked.ok()) {
    return locked.error();
  }
  db::Tx& tx = *locked->tx;
  auto challenge = txQueryRow(tx, ctx, forUpdate(kSelectChallenge), {email});
  if (!challenge.ok()) {
    if (challenge.error().is(db::ErrNoRows)) {
      return ErrInvalidCode;
    }
    return challenge.error();
  }
  const std::string stored = challenge->blob(0);
  const Millis expiresAt = challenge->int64(1);
  const std::int64_t attempts = challenge->int64(2);
  // The code is already expired in the millisecond equal to expires_at.
  if (now >= expiresAt || attempts >= kMaxCodeAttempts) {
    // A spent code goes; failing to delete it changes nothing for the caller.
    txExec(tx, ctx, sql::kDeleteChallenge, {email});
    if (Error e = tx.commit()) {
      return e;
    }
    return ErrInvalidCode;
  }
  if (!constantTimeEqual(codeHash, stored)) {
    if (auto r = txExec(tx, ctx, kCountAttempt, {email}); !r.ok()) {
      return r.error();
    }
    // The commit is essential on this failing path: without it the count would roll back and
    // guesses would be unlimited.
    if (Error e = tx.commit()) {
      return e;
    }
    return ErrInvalidCode;
  }
  // The code is used up in the same transaction that issues the tokens, so it works once, yet
  // survives if a later step fails.
  if (auto r = txExec(tx, ctx, sql::kDeleteChallenge, {email}); !r.ok()) {
    return r.error();
  }
  auto id = randomString("u_");
  if (!id.ok()) {
    return id.error();
  }
  if (auto r = txExec(tx, ctx, kInsertUser, {id.value(), email, now}); !r.ok()) {
    return r.error();
  }
  auto user = txQueryRow(tx, ctx, kSelectActiveUser, {email});
  if (!user.ok()) {
    // Disabled account: the rollback keeps the challenge as it was.
    tx.rollback();
    return ErrUnauthorized;
  }
  const std::string userId = user->text(0);
  if (auto r = txExec(tx, ctx, kInsertEntitlement, {userId}); !r.ok()) {
    return r.error();
  }
  auto tokens = insertTokens(tx, ctx, userId, email, now);
  if (!tokens.ok()) {
    return tokens.error();
  }
  if (Error e = tx.commit()) {
    return e;
  }
  return tokens;
}

// Works inside the caller's transaction and does not commit, so the tokens become valid only once
// the caller does. The plain values exist only in the result.
Result<Tokens> Store::insertTokens(db::Tx& tx, const Ctx& ctx, const std::string& userId,
                                   const std::string& email, Millis now) {
  auto access = randomString("");
  if (!access.ok()) {
    return access.error();
  }
  auto refreshToken = randomString("");
  if (!refreshToken.ok()) {
    return refreshToken.error();
  }
  if (auto r = txExec(tx, ctx, kInsertToken,
                      {blob(tokenHash(access.value())), userId, std::string("access"),
                       now + kAccessLifeMs});
      !r.ok()) {
    return r.error();
  }
  if (auto r = txExec(tx, ctx, kInsertToken,
                      {blob(tokenHash(refreshToken.value())), userId, std::string("refresh"),
                       now + kRefreshLifeMs});
      !r.ok()) {
    return r.error();
  }
  // The 900 is the access lifetime in seconds, 900000 ms divided by 1000, and must be changed
  // together with kAccessLifeMs.
  return Tokens{access.value(), refreshToken.value(), "Bearer", 900, User{userId, email}};
}

// A refresh token works once: it is deleted in the transaction that inserts its successors. If
// that fails, the old one remains usable. Access tokens issued earlier run on until they expire.
Result<Tokens> Store::refresh(const Ctx& ctx, const std::string& refreshToken, Millis now) {
  auto locked = beginLocked(ctx);
  if (!locked.ok()) {
    return locked.error();
  }
  db::Tx& tx = *locked->tx;
  const std::string hash = tokenHash(refreshToken);
  auto user = txQueryRow(tx, ctx, forUpdate(kSelectRefreshUser), {blob(hash), now});
  if (!user.ok()) {
    if (user.error().is(db::ErrNoRows)) {
      return ErrUnauthorized;
    }
    return user.error();
  }
  if (auto r = txExec(tx, ctx, kDeleteToken, {blob(hash)}); !r.ok()) {
    return r.error();
  }
  auto tokens = insertTokens(tx, ctx, user->text(0), user->text(1), now);
  if (!tokens.ok()) {
    return tokens.error();
  }
  if (Error e = tx.commit()) {
    return e;
  }
  return tokens;
}

// Only a missing row becomes ErrUnauthorized; database failures pass through unchanged, so an
// outage does not look like a bad token.
Result<User> Store::lookupAccess(const Ctx& ctx, const std::string& accessToken, Millis now) {
  auto row = queryRow(ctx, kSelectAccessUser, {blob(tokenHash(accessToken)), now});
  if (!row.ok()) {
    if (row.error().is(db::ErrNoRows)) {
      return ErrUnauthorized;
    }
    return row.error();
  }
  return User{row->text(0), row->text(1)};
}

// Either token may be empty and is then skipped. The delete also requires the user id, so a token
// of another user is left alone, and one already gone is no error.
Error Store::logout(const Ctx& ctx, const std::string& userId, const std::string& accessToken,
                    const std::string& refreshToken) {
  auto locked = beginLocked(ctx);
  if (!locked.ok()) {
    return locked.error();
  }
  db::Tx& tx = *locked->tx;
  for (const std::string* token : {&accessToken, &refreshToken}) {
    if (token->empty()) {
      continue;
    }
    if (auto r = txExec(tx, ctx, kDeleteUserToken, {blob(tokenHash(*token)), userId}); !r.ok()) {
      return r.error();
    }
  }
  return tx.commit();
}

}  // namespace velmora::store
