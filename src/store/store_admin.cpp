// The admin password and sessions, and the operator's reads and changes of
// users, allowances and defaults.
#include <mutex>

#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "store/admin_types.hpp"
#include "store/statements.hpp"
#include "store/store.hpp"

namespace velmora::store {

namespace {

// Counted in code points, not bytes: twelve three-byte characters take 36 bytes and just meet the
// minimum. The error text in setAdminPassword repeats both bounds as plain text, so it has to
// change with them.
constexpr std::size_t kMinPasswordCodePoints = 12;
constexpr std::size_t kMaxPasswordCodePoints = 128;
// Used when a password is set. Verification takes the salt from the stored row, so another size
// here affects new passwords and leaves the stored one valid.
constexpr std::size_t kSaltBytes = 32;
constexpr std::size_t kPasswordHashBytes = 32;
// The count is not stored beside the hash. Changing it, or the hash length, makes the stored
// password stop matching until a new one is set.
constexpr int kPbkdf2Iterations = 600'000;

constexpr int kMaxListedUsers = 200;

// One key derivation at a time: each keeps a core busy for a good part of a
// second, and several at once would starve the service's I/O threads.
Result<std::string> deriveAdminKey(std::string_view password, std::string_view salt) {
  static std::mutex oneAtATime;
  std::lock_guard<std::mutex> lock(oneAtATime);
  return pbkdf2HmacSha256(password, salt, kPbkdf2Iterations, kPasswordHashBytes);
}

constexpr std::string_view kCountAdminAuth = "SELECT COUNT(*) FROM admin_auth WHERE id=1";
constexpr std::string_view kSelectAdminAuth =
    "SELECT salt,password_hash FROM admin_auth WHERE id=1";
// The fixed id keeps the table at one row: the first password inserts it, a later one replaces
// salt, hash and time together.
constexpr std::string_view kUpsertAdminAuth =
    "INSERT INTO admin_auth(id,salt,password_hash,updated_at) VALUES(1,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET salt=excluded.salt,password_hash=excluded.password_hash,"
    "updated_at=excluded.updated_at";
constexpr std::string_view kDeleteAdminSessions = "DELETE FROM admin_sessions";
constexpr std::string_view kDeleteAdminAuth = "DELETE FROM admin_auth";
constexpr std::string_view kInsertAdminSession =
    "INSERT INTO admin_sessions(token_hash,expires_at) VALUES(?,?)";
// The comparison is strict, so a session whose expires_at equals the given time is already over.
// The retention cleanup in store_privacy.cpp deletes at expires_at<=?, which is the exact
// complement.
constexpr std::string_view kCountAdminSession =
    "SELECT COUNT(*) FROM admin_sessions WHERE token_hash=? AND expires_at>?";
constexpr std::string_view kDeleteAdminSession = "DELETE FROM admin_sessions WHERE token_hash=?";

constexpr std::string_view kSelectDefaults =
    "SELECT default_grant_ms,default_daily_limit_ms FROM service_config WHERE id=1";
constexpr std::string_view kUpdateDefaults =
    "UPDATE service_config SET default_grant_ms=?,default_daily_limit_ms=? WHERE id=1";
constexpr std::string_view kCountUsers = "SELECT COUNT(*) FROM users";
// SUM over no rows is NULL; COALESCE turns that into 0, so the result can be read as a plain
// integer on an empty ledger.
constexpr std::string_view kSumUsage = "SELECT COALESCE(SUM(delta_ms),0) FROM usage_ledger";
constexpr std::string_view kSumUsageSince =
    "SELECT COALESCE(SUM(delta_ms),0) FROM usage_ledger WHERE created_at>=?";

// The search text is matched as given: "%" and "_" in it are wildcards.
constexpr std::string_view kSelectUsers =
    "SELECT u.id,u.email,u.created_at,u.disabled,e.granted_ms,e.used_ms,e.daily_limit_ms,"
    "e.daily_used_ms,e.daily_day,"
    "(SELECT COUNT(*) FROM translation_sessions t WHERE t.user_id=u.id),"
    "(SELECT MAX(t.started_at) FROM translation_sessions t WHERE t.user_id=u.id) "
    "FROM users u JOIN entitlements e ON e.user_id=u.id WHERE u.email LIKE ? "
    "ORDER BY u.created_at DESC,u.id LIMIT ?";
// The service day is computed by the database, each in its own terms.
constexpr std::string_view kSqliteDailyUsage =
    "SELECT substr(datetime(l.created_at / 1000, 'unixepoch', '+8 hours'), 1, 10),"
    "SUM(l.delta_ms) FROM usage_ledger l JOIN users u ON u.id=l.user_id WHERE u.email=? "
    "GROUP BY 1 ORDER BY 1 DESC LIMIT 30";
// Both variants cut days at midnight UTC+8: created_at 57600000 is 16:00 UTC on 1 January 1970 and
// is listed under 1970-01-02. LIMIT 30 counts days that have ledger rows, so the list can reach
// back further than 30 calendar days.
constexpr std::string_view kPostgresDailyUsage =
    "SELECT to_char(to_timestamp(l.created_at / 1000.0) AT TIME ZONE 'Asia/Shanghai', "
    "'YYYY-MM-DD'),SUM(l.delta_ms) FROM usage_ledger l JOIN users u ON u.id=l.user_id "
    "WHERE u.email=? GROUP BY 1 ORDER BY 1 DESC LIMIT 30";

// Read by position in setUserQuota and clearSignInLimits: 0 is the user id, 1 the grant, 2 the
// used time, 3 the daily limit. The inner join means that a user without an entitlements row is
// not found.
constexpr std::string_view kSelectQuota =
    "SELECT u.id,e.granted_ms,e.used_ms,e.daily_limit_ms FROM users u "
    "JOIN entitlements e ON e.user_id=u.id WHERE u.email=?";
constexpr std::string_view kUpdateQuota =
    "UPDATE entitlements SET granted_ms=?,daily_limit_ms=? WHERE user_id=?";
// One row per change the operator makes to an account; kind says which.
constexpr std::string_view kInsertAudit =
    "INSERT INTO entitlement_audit(user_id,old_grant_ms,new_grant_ms,old_daily_limit_ms,"
    "new_daily_limit_ms,changed_at,kind) VALUES(?,?,?,?,?,?,?)";
constexpr std::string_view kAuditQuota = "quota";
// The allowance stays as it was: old and new values are the same.
constexpr std::string_view kAuditLimitsCleared = "sign_in_limits_cleared";
constexpr std::string_view kUpdateDisabled = "UPDATE users SET disabled=? WHERE email=?";

// An absent limit is bound as NULL, which stays distinct from a limit of 0.
db::Value nullable(const std::optional<std::int64_t>& v) {
  return v ? db::Value(*v) : db::Value();
}

}  // namespace


// Shared by setting and verifying, so a tightened rule here also locks out a stored password that
// no longer meets it.
bool validAdminPassword(std::string_view password) {
  std::size_t codePoints = 0;
  char32_t cp = 0;
  for (std::size_t i = 0; i < password.size(); ++codePoints) {
    std::size_t n = utf8SequenceAt(password, i, cp);
    // When no sequence is found the scan moves on by one byte and counts it as one code point, so
    // the loop advances on malformed text too.
    i += n == 0 ? 1 : n;
  }
  if (codePoints < kMinPasswordCodePoints || codePoints > kMaxPasswordCodePoints) {
    return false;
  }
  // Space at either end is refused rather than trimmed, so the text that is hashed is exactly the
  // text that was typed.
  if (trimUnicodeSpace(password).size() != password.size()) {
    return false;
  }
  // The explicit length of 3 keeps the NUL in the search set; without it the literal would end
  // before the NUL.
  return password.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<bool> Store::adminPasswordConfigured(const Ctx& ctx) {
  auto row = queryRow(ctx, kCountAdminAuth);
  if (!row.ok()) {
    return row.error();
  }
  return row->int64(0) == 1;
}

Result<bool> Store::verifyAdminPassword(const Ctx& ctx, const std::string& password) {
  // With no password configured the answer is false, not an error, so the caller can tell a
  // refused login from a failing database.
  auto row = queryRow(ctx, kSelectAdminAuth);
  if (!row.ok()) {
    if (row.error().is(db::ErrNoRows)) {
      return false;
    }
    return row.error();
  }
  // A text that could never have been set costs no key derivation.
  if (!validAdminPassword(password)) {
    return false;
  }
  auto derived = deriveAdminKey(password, row->blob(0));
  if (!derived.ok()) {
    return derived.error();
  }
  // Compared in constant time, so the duration does not tell how many leading bytes agree.
  return constantTimeEqual(derived.value(), row->blob(1));
}

Result<std::string> Store::setAdminPassword(const Ctx& ctx, const std::string& password,
                                            Millis now) {
  if (!validAdminPassword(password)) {
    return Error::make("admin password must be 12-128 characters");
  }
  auto salt = randomBytes(kSaltBytes);
  if (!salt.ok()) {
    return salt.error();
  }
  // Derived before the transaction begins, so the slow part holds no connection.
  auto hash = deriveAdminKey(password, salt.value());
  if (!hash.ok()) {
    return hash.error();
  }
  // Drawn before the transaction begins, so a failure of the random source leaves the old password
  // and its sessions as they were.
  auto token = randomString("admin_");
  if (!token.ok()) {
    return token.error();
  }
  auto begun = db_->begin(ctx);
  if (!begun.ok()) {
    return begun.error();
  }
  db::Tx& tx = *begun.value();
  // The new password and the end of every older session become visible together.
  if (auto r = txExec(tx, ctx, kUpsertAdminAuth,
                      {db::Blob{salt.value()}, db::Blob{hash.value()}, now});
      !r.ok()) {
    return r.error();
  }
  // This has to run before the insert below, or the new session would be deleted with the old
  // ones.
  if (auto r = txExec(tx, ctx, kDeleteAdminSessions); !r.ok()) {
    return r.error();
  }
  // The table holds the hash of the token. The plain token exists just in the return value, so it
  // cannot be read back later.
  if (auto r = txExec(tx, ctx, kInsertAdminSession,
                      {db::Blob{tokenHash(token.value())}, now + kAdminSessionLifeMs});
      !r.ok()) {
    return r.error();
  }
  if (Error e = tx.commit()) {
    return e;
  }
  // Handed out after the commit, so the caller does not receive a token whose session was not
  // stored.
  return token.value();
}

Result<std::string> Store::newAdminSession(const Ctx& ctx, Millis now) {
  auto token = randomString("admin_");
  if (!token.ok()) {
    return token.error();
  }
  if (auto r = exec(ctx, kInsertAdminSession,
                    {db::Blob{tokenHash(token.value())}, now + kAdminSessionLifeMs});
      !r.ok()) {
    return r.error();
  }
  return token.value();
}

Result<bool> Store::lookupAdminSession(const Ctx& ctx, const std::string& token, Millis now) {
  if (token.empty()) {
    return false;
  }
  auto row = queryRow(ctx, kCountAdminSession, {db::Blob{tokenHash(token)}, now});
  if (!row.ok()) {
    return row.error();
  }
  return row->int64(0) == 1;
}

Error Store::deleteAdminSession(const Ctx& ctx, const std::string& token) {
  // Ending a session that does not exist is no error: an empty token returns at once, and an
  // unknown one deletes no row.
  if (token.empty()) {
    return {};
  }
  return exec(ctx, kDeleteAdminSession, {db::Blob{tokenHash(token)}}).error();
}

// Removes the password and the sessions in one transaction. Afterwards adminPasswordConfigured
// answers false and verifyAdminPassword refuses any text until setAdminPassword runs.
Result<AdminReset> Store::resetAdminPassword(const Ctx& ctx) {
  auto begun = db_->begin(ctx);
  if (!begun.ok()) {
    return begun.error();
  }
  db::Tx& tx = *begun.value();
  AdminReset reset;
  auto auth = txExec(tx, ctx, kDeleteAdminAuth);
  if (!auth.ok()) {
    return auth.error();
  }
  // False when there was no password to remove; the reset still succeeds and still ends the
  // sessions.
  reset.passwordRemoved = auth->rowsAffected > 0;
  auto sessions = txExec(tx, ctx, kDeleteAdminSessions);
  if (!sessions.ok()) {
    return sessions.error();
  }
  reset.sessionsEnded = sessions->rowsAffected;
  if (Error e = tx.commit()) {
    return e;
  }
  return reset;
}

Result<AdminDefaults> Store::adminDefaults(const Ctx& ctx) {
  auto row = queryRow(ctx, kSelectDefaults);
  if (!row.ok()) {
    return row.error();
  }
  return AdminDefaults{row->int64(0), row->optInt64(1)};
}

Error Store::setAdminDefaults(const Ctx& ctx, std::int64_t grantMs,
                              std::optional<std::int64_t> dailyLimitMs) {
  // Zero is accepted for both values, and a missing daily limit skips the second test.
  if (grantMs < 0 || (dailyLimitMs && *dailyLimitMs < 0)) {
    return Error::make("negative quota");
  }
  return exec(ctx, kUpdateDefaults, {grantMs, nullable(dailyLimitMs)}).error();
}

Result<AdminSummary> Store::adminSummary(const Ctx& ctx, Millis now) {
  // Held across all the reads. Retirement moves usage from the ledger into the retired days under
  // the same lock; between two of these reads it would be counted twice or not at all.
  auto lock = lockStore(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  AdminSummary s;
  auto configured = adminPasswordConfigured(ctx);
  if (!configured.ok()) {
    return configured.error();
  }
  s.passwordConfigured = configured.value();
  auto defaults = adminDefaults(ctx);
  if (!defaults.ok()) {
    return defaults.error();
  }
  s.defaults = defaults.value();
  auto users = queryRow(ctx, kCountUsers);
  if (!users.ok()) {
    return users.error();
  }
  s.users = users->int64(0);
  auto used = queryRow(ctx, kSumUsage);
  if (!used.ok()) {
    return used.error();
  }
  s.usedMs = used->int64(0);
  auto today = queryRow(ctx, kSumUsageSince, {serviceDayStart(now)});
  if (!today.ok()) {
    return today.error();
  }
  s.todayMs = today->int64(0);
  // A missing budget row is normal and leaves both pilot fields as AdminSummary initialises them;
  // any other error ends the summary.
  auto budget = queryRow(ctx, sql::kSelectPilotBudget);
  if (budget.ok()) {
    s.pilotLimitMs = budget->int64(0);
    s.pilotReservedMs = budget->int64(1);
  } else if (!budget.error().is(db::ErrNoRows)) {
    return budget.error();
  }
  auto responses = providerResponseCounts(ctx);
  if (!responses.ok()) {
    return responses.error();
  }
  s.providerResponses = responses->responses;
  s.missingUsageResponses = responses->missingUsage;
  auto days = retiredDays(ctx);
  if (!days.ok()) {
    return days.error();
  }
  const std::string todayName = serviceDay(now);
  // Retired sessions have no ledger rows left, so their totals are added to the live figures set
  // above. With 50000 ms in the ledger and 20000 ms in retired days, usedMs becomes 70000.
  for (const auto& [day, d] : days.value()) {
    s.usedMs += d.chargedMs;
    s.providerResponses += d.responses;
    s.missingUsageResponses += d.missing;
    // Today can be among the retired days, because deleting an account retires its sessions
    // whatever their age.
    if (day == todayName) {
      s.todayMs += d.chargedMs;
    }
  }
  auto safety = safetyOverview(ctx, now, days.value());
  if (!safety.ok()) {
    return safety.error();
  }
  s.safety = safety.value();
  return s;
}

Result<std::vector<UserOverview>> Store::adminUsers(const Ctx& ctx, const std::string& search,
                                                    Millis now) {
  // The surrounding wildcards make this a substring match, and an empty search becomes "%%", which
  // lists the newest users up to the limit.
  auto rows = query(ctx, kSelectUsers,
                    {"%" + search + "%", static_cast<std::int64_t>(kMaxListedUsers)});
  if (!rows.ok()) {
    return rows.error();
  }
  std::vector<UserOverview> out;
  out.reserve(rows->size());
  for (const auto& row : rows.value()) {
    UserOverview u;
    u.id = row.text(0);
    u.email = row.text(1);
    u.createdAt = row.int64(2);
    u.disabled = row.int64(3) != 0;
    Balance b;
    b.grantedMilliseconds = row.int64(4);
    b.usedMilliseconds = row.int64(5);
    b.dailyLimitMilliseconds = row.optInt64(6);
    b.dailyUsedMilliseconds = row.int64(7);
    // The daily usage read above belongs to the day in column 8, which may be an earlier one, so
    // that day and the current time go along with it.
    u.balance = finishBalance(b, row.text(8), now);
    u.sessionCount = row.int64(9);
    // Empty for a user without sessions, since MAX over no rows is NULL.
    u.lastUsedAt = row.optInt64(10);
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::vector<DailyUsage>> Store::adminDailyUsage(const Ctx& ctx, const std::string& email) {
  // Reads live ledger rows; the days of retired sessions are kept without a user and cannot be
  // listed here.
  auto rows = query(
      ctx, dialect_ == db::Dialect::sqlite ? kSqliteDailyUsage : kPostgresDailyUsage, {email});
  if (!rows.ok()) {
    return rows.error();
  }
  std::vector<DailyUsage> out;
  out.reserve(rows->size());
  for (const auto& row : rows.value()) {
    out.push_back(DailyUsage{row.text(0), row.int64(1)});
  }
  return out;
}

Error Store::setUserQuota(const Ctx& ctx, const std::string& email, std::int64_t grantMs,
                          std::optional<std::int64_t> dailyLimitMs, Millis now) {
  if (grantMs < 0 || (dailyLimitMs && *dailyLimitMs < 0)) {
    return Error::make("negative quota");
  }
  auto locked = beginLocked(ctx);
  if (!locked.ok()) {
    return locked.error();
  }
  db::Tx& tx = *locked->tx;
  // The row is read for update inside the transaction, so the used time tested below and the old
  // values in the audit row are still current at the update.
  auto row = txQueryRow(tx, ctx, forUpdate(kSelectQuota), {email});
  if (!row.ok()) {
    return row.error();
  }
  const std::string userId = row->text(0);
  const std::int64_t oldGrant = row->int64(1);
  const std::optional<std::int64_t> oldDaily = row->optInt64(3);
  // A grant equal to the used time passes: with 90000 ms used, 90000 is accepted and 89999
  // refused. The daily limit is not measured against today's usage.
  if (grantMs < row->int64(2)) {
    return Error::make("total grant cannot be below already used time");
  }
  if (auto r = txExec(tx, ctx, kUpdateQuota, {grantMs, nullable(dailyLimitMs), userId}); !r.ok()) {
    return r.error();
  }
  // Same transaction as the update, so a changed allowance and its audit row are stored together
  // or not at all.
  if (auto r = txExec(tx, ctx, kInsertAudit,
                      {userId, oldGrant, grantMs, nullable(oldDaily), nullable(dailyLimitMs), now,
                       std::string(kAuditQuota)});
      !r.ok()) {
    return r.error();
  }
  Error committed = tx.commit();
  // Called whatever the commit answered, because a commit that reports an error may still have
  // taken effect in the database.
  allowanceChanged();
  return committed;
}

Error Store::setUserDisabled(const Ctx& ctx, const std::string& email, bool disabled) {
  auto lock = lockStore(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  auto r = exec(ctx, kUpdateDisabled, {std::int64_t{disabled ? 1 : 0}, email});
  if (!r.ok()) {
    return r.error();
  }
  // Both databases count a matched row even if the flag already had this value, so zero means that
  // no user has this address.
  if (r->rowsAffected == 0) {
    return db::ErrNoRows;
  }
  return {};
}

Error Store::clearSignInLimits(const Ctx& ctx, const std::string& email, Millis now) {
  auto locked = beginLocked(ctx);
  if (!locked.ok()) {
    return locked.error();
  }
  db::Tx& tx = *locked->tx;
  // Establishes that the account exists and supplies the id and allowance that the audit row
  // needs.
  auto row = txQueryRow(tx, ctx, forUpdate(kSelectQuota), {email});
  if (!row.ok()) {
    return row.error();
  }
  // The key must be built as it is here, from "email" and the address, to hit the right counter.
  // If there is none, nothing is deleted and the audit row is still written.
  if (auto r = txExec(tx, ctx, sql::kDeleteRateLimit, {rateKey("email", email)}); !r.ok()) {
    return r.error();
  }
  const std::int64_t grant = row->int64(1);
  const std::optional<std::int64_t> daily = row->optInt64(3);
  if (auto r = txExec(tx, ctx, kInsertAudit,
                      {row->text(0), grant, grant, nullable(daily), nullable(daily), now,
                       std::string(kAuditLimitsCleared)});
      !r.ok()) {
    return r.error();
  }
  // No allowanceChanged here, unlike setUserQuota: grant and daily limit are untouched.
  return tx.commit();
}

}  // namespace velmora::store
