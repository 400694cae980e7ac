// Entitlements, translation sessions, charging and provider usage.
#include "store/errors.hpp"
#include "store/store.hpp"
#include "store/statements.hpp"

#include "base/metrics.hpp"

namespace velmora::store {

namespace {

// Checks and opens translation sessions, charges audio time to the session and to its user's
// entitlement, and records what the provider reports it used. A session is open while its ended_at
// is NULL; starting inserts such a row, charging needs one, and a charge that does not fit closes
// it. Starting, charging, ending and recording usage run under the store lock, so their reads
// still hold when they write. Entitlement rows become balances through one helper, which resets
// the daily count when the day has changed. The SQL not written out here comes from the sql
// namespace.
constexpr std::string_view kCountUserOpenSessions =
    "SELECT COUNT(*) FROM translation_sessions WHERE user_id=? AND ended_at IS NULL";
// startSession reads these columns by position: 0 is the session limit, 1 the pause flag, 2 and 3
// the daily and monthly audio limits. Reordering them changes the checks without an error.
constexpr std::string_view kSelectSessionLimits =
    "SELECT max_sessions,paused,daily_audio_ms,monthly_audio_ms FROM service_safety WHERE id=1";
constexpr std::string_view kCountOpenSessions =
    "SELECT COUNT(*) FROM translation_sessions WHERE ended_at IS NULL";
constexpr std::string_view kInsertSession =
    "INSERT INTO translation_sessions(id,user_id,started_at) VALUES(?,?,?)";
// Takes back the session's count of a charge that did not fit, and ends it.
const std::string kEndSessionUncharged =
    "UPDATE translation_sessions SET used_ms=used_ms-?,ended_at=?,end_reason=" +
    sql::quoted(EndReason::quotaExhausted) + " WHERE id=?";
// Ends a session whose charge was never counted.
const std::string kEndSessionNoQuota = "UPDATE translation_sessions SET ended_at=?,end_reason=" +
                                       sql::quoted(EndReason::quotaExhausted) + " WHERE id=?";
constexpr std::string_view kSessionOpen =
    "SELECT 1 FROM translation_sessions WHERE id=? AND ended_at IS NULL";
// The ended_at condition lets the first ending stand: ending a session again matches no row and
// keeps its time and reason.
constexpr std::string_view kEndSession =
    "UPDATE translation_sessions SET ended_at=?,end_reason=? WHERE id=? AND ended_at IS NULL";
// Creates the single budget row, starting from what the entitlements have already used; COALESCE
// gives 0 when there are none. An existing row wins, so a later call with another limit changes
// nothing. SQLite needs the WHERE 1=1 to parse ON CONFLICT after a SELECT.
constexpr std::string_view kEnsurePilotBudget =
    "INSERT INTO pilot_audio_budget(id,limit_ms,reserved_ms) "
    "SELECT 1,CAST(? AS BIGINT),COALESCE(SUM(used_ms),0) FROM entitlements WHERE 1=1 "
    "ON CONFLICT(id) DO NOTHING";
constexpr std::string_view kPilotRemaining =
    "SELECT limit_ms-reserved_ms FROM pilot_audio_budget WHERE id=1";
constexpr std::string_view kInsertProviderUsage =
    "INSERT INTO provider_usage_ledger(session_id,response_id,model,total_tokens,input_tokens,"
    "output_tokens,input_audio_tokens,input_text_tokens,output_audio_tokens,output_text_tokens,"
    "details_present,usage_present,created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(session_id,response_id) DO NOTHING";

// What the metrics count of one recorded response.
static_assert(std::size(metrics::known::kTokenKinds) == std::size(kTokenCounters) - kTokenTotals);

void countProviderUsage(const ProviderUsage& u, const PriceList& prices) {
  auto& m = metrics::metrics();
  // The detail counters follow the totals, in the order of the kinds' labels.
  for (std::size_t i = 0; i < std::size(metrics::known::kTokenKinds); ++i) {
    // Skips the leading totals: kind i is counter kTokenTotals + i, a pairing the static_assert
    // above can check by length only, not by order.
    const std::int64_t count = u.tokens.*kTokenCounters[kTokenTotals + i];
    if (count > 0) {
      m.providerTokens.at({u.model, metrics::known::kTokenKinds[i]})
          .inc(static_cast<double>(count));
    }
  }
  // For a model not in the list find gives null, and that null is passed on as the price.
  m.estimatedCostYuan.inc(knownProviderCost(prices.find(u.model), u.tokens));
}

// Expects the columns granted, used, daily limit, daily used and stored day in this order, from
// the plain select and from both charging statements. A NULL daily limit means that no daily limit
// applies.
Balance balanceFromRow(const db::Row& row, Millis now) {
  Balance b;
  b.grantedMilliseconds = row.int64(0);
  b.usedMilliseconds = row.int64(1);
  b.dailyLimitMilliseconds = row.optInt64(2);
  b.dailyUsedMilliseconds = row.int64(3);
  return finishBalance(b, row.text(4), now);
}

}  // namespace

// Derives the remaining and available time. With 1,800,000 granted, 600,000 used, a daily limit of
// 900,000 and 300,000 used today, 1,200,000 remain and 600,000 are available. If the stored day is
// not the day of t, the daily count becomes 0 and 900,000 are available.
Balance finishBalance(Balance b, const std::string& storedDay, Millis t) {
  if (storedDay != serviceDay(t)) {
    b.dailyUsedMilliseconds = 0;
  }
  // Usage above the grant shows as 0 remaining, not as a negative number.
  b.remainingMilliseconds = std::max<std::int64_t>(0, b.grantedMilliseconds - b.usedMilliseconds);
  b.availableMilliseconds = b.remainingMilliseconds;
  if (b.dailyLimitMilliseconds) {
    std::int64_t leftToday =
        std::max<std::int64_t>(0, *b.dailyLimitMilliseconds - b.dailyUsedMilliseconds);
    b.availableMilliseconds = std::min(b.availableMilliseconds, leftToday);
  }
  return b;
}

Result<Balance> Store::balance(const Ctx& ctx, const std::string& userId) {
  auto row = queryRow(ctx, sql::kSelectEntitlement, {userId});
  if (!row.ok()) {
    return row.error();
  }
  return balanceFromRow(row.value(), now_());
}

std::optional<Balance> Store::balanceAfterCharge(const ChargedBalance& charged) const {
  // A charge leaves the row as it returned it, its daily count on the day it
  // charged: while nothing else wrote an allowance, balance() would read
  // that row and complete it at its clock.
  if (allowanceChanges() != charged.allowanceChanges) {
    // The kept balance may be outdated, so the caller gets none and has to read the row.
    return std::nullopt;
  }
  const Millis now = now_();
  const Millis dayStart = serviceDayStart(charged.chargedAt);
  // The day includes its start and excludes its end. A clock set back to before the start also
  // falls through to the recalculation.
  if (now >= dayStart && now < dayStart + kDayMs) {
    return charged.balance;  // completed on the same day already
  }
  // Passing the day of the charge as the stored day makes finishBalance drop the daily count, as
  // it would for the row itself.
  return finishBalance(charged.balance, serviceDay(charged.chargedAt), now);
}

// Refuses in a fixed order: inactive user, no allowance, a session already open for the user,
// service paused, too many open sessions, audio budget reached. The session row is inserted only
// after these checks pass, in the transaction that made them, except for the user check.
Result<StartedSession> Store::startSession(const Ctx& ctx, const std::string& userId,
                                           Millis now) {
  auto lock = lockStore(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  // Read before the transaction: the single SQLite connection allows no pool
  // call while a transaction is open.
  auto active = queryRow(ctx, sql::kCountActiveUser, {userId});
  if (!active.ok() || active->int64(0) != 1) {
    return ErrUnauthorized;
  }
  auto begun = db_->begin(ctx);
  if (!begun.ok()) {
    return begun.error();
  }
  db::Tx& tx = *begun.value();
  auto ent = txQueryRow(tx, ctx, forUpdate(sql::kSelectEntitlement), {userId});
  if (!ent.ok()) {
    return ent.error();
  }
  const Balance bal = balanceFromRow(ent.value(), now);
  if (bal.availableMilliseconds < 1) {
    // This refusal carries the balance along with the error, with an empty session id.
    return Result<StartedSession>(StartedSession{{}, bal}, ErrNoQuota);
  }
  auto open = txQueryRow(tx, ctx, kCountUserOpenSessions, {userId});
  if (!open.ok()) {
    return open.error();
  }
  if (open->int64(0) != 0) {
    return ErrSessionActive;
  }
  auto limits = txQueryRow(tx, ctx, forUpdate(kSelectSessionLimits));
  if (!limits.ok()) {
    return limits.error();
  }
  if (limits->int64(1) != 0) {
    return ErrServicePaused;
  }
  auto all = txQueryRow(tx, ctx, kCountOpenSessions);
  if (!all.ok()) {
    return all.error();
  }
  // The limit counts sessions already open: with a limit of 3, two open ones admit a third, and
  // three refuse the next.
  if (all->int64(0) >= limits->int64(0)) {
    return ErrServiceBusy;
  }
  const std::string day = serviceDay(now);
  auto daySum = txQueryRow(tx, ctx, sql::kSumDayAudio, {day});
  if (!daySum.ok()) {
    return daySum.error();
  }
  // The first seven characters of the day plus a wildcard select its whole month.
  auto monthSum = txQueryRow(tx, ctx, sql::kSumMonthAudio, {day.substr(0, 7) + "%"});
  if (!monthSum.ok()) {
    return monthSum.error();
  }
  if (daySum->int64(0) >= limits->int64(2) || monthSum->int64(0) >= limits->int64(3)) {
    return ErrPilotBudget;
  }
  auto id = randomString("s_");
  if (!id.ok()) {
    return id.error();
  }
  if (auto r = txExec(tx, ctx, kInsertSession, {id.value(), userId, now}); !r.ok()) {
    return r.error();
  }
  if (Error e = tx.commit()) {
    return e;
  }
  // The balance read before the insert still holds, since starting charges nothing.
  return StartedSession{id.value(), bal};
}

// Charges the whole of ms or nothing. PostgreSQL does it in one statement; otherwise a transaction
// first counts ms on the open session, then on the entitlement, then writes the ledger row, and
// commits them together.
Result<Balance> Store::chargeSession(const Ctx& ctx, const std::string& sessionId,
                                     std::int64_t ms, Millis now) {
  if (ms <= 0) {
    return Error::make("charge must be positive");
  }
  const std::string day = serviceDay(now);
  if (dialect_ == db::Dialect::postgres) {
    return chargeInOneStatement(ctx, sessionId, ms, now, day);
  }
  auto locked = beginLocked(ctx);
  if (!locked.ok()) {
    return locked.error();
  }
  db::Tx& tx = *locked->tx;
  auto session = txQueryRow(tx, ctx, sql::kChargeOpenSession, {ms, sessionId});
  if (!session.ok()) {
    // No row came back, so there is no open session with this id, and nothing has been changed
    // yet.
    if (session.error().is(db::ErrNoRows)) {
      return ErrSessionClosed;
    }
    return session.error();
  }
  const std::string userId = session->text(0);
  auto charged = txQueryRow(tx, ctx, sql::kChargeEntitlement,
                            {ms, day, ms, ms, day, userId, ms, day, ms, userId});
  if (!charged.ok()) {
    if (!charged.error().is(db::ErrNoRows)) {
      return charged.error();
    }
    // Never split a charge: the session ends and nothing is charged.
    if (auto r = txExec(tx, ctx, kEndSessionUncharged, {ms, now, sessionId}); !r.ok()) {
      return r.error();
    }
    // Commits although the call reports ErrNoQuota, because the ending of the session has to last.
    if (Error e = tx.commit()) {
      return e;
    }
    return ErrNoQuota;
  }
  if (auto r = txExec(tx, ctx, sql::kInsertLedger, {sessionId, userId, ms, now}); !r.ok()) {
    return r.error();
  }
  Balance bal = balanceFromRow(charged.value(), now);
  if (Error e = tx.commit()) {
    return e;
  }
  return bal;
}

Result<Balance> Store::chargeInOneStatement(const Ctx& ctx, const std::string& sessionId,
                                            std::int64_t ms, Millis now, const std::string& day) {
  auto lock = lockStore(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  auto charged = queryRow(ctx, sql::kChargeInOneStatement,
                          {sessionId, ms, day, ms, ms, day, ms, day, ms, ms, sessionId, sessionId,
                           ms, now});
  if (charged.ok()) {
    return balanceFromRow(charged.value(), now);
  }
  if (!charged.error().is(db::ErrNoRows)) {
    return charged.error();
  }
  // Nothing changed. Still under the lock: tell a closed session from a
  // charge that does not fit, which ends the session uncharged.
  auto open = queryRow(ctx, kSessionOpen, {sessionId});
  if (!open.ok()) {
    return open.error().is(db::ErrNoRows) ? ErrSessionClosed : open.error();
  }
  // Unlike the transaction path, nothing was added to used_ms here, so there is nothing to
  // subtract.
  if (auto r = exec(ctx, kEndSessionNoQuota, {now, sessionId}); !r.ok()) {
    return r.error();
  }
  return ErrNoQuota;
}

Error Store::endSession(const Ctx& ctx, const std::string& sessionId, EndReason reason,
                        Millis now) {
  auto lock = lockStore(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  // The number of changed rows is not looked at, so ending a closed or unknown session is not
  // reported as an error.
  return exec(ctx, kEndSession, {now, std::string(text(reason)), sessionId}).error();
}

Error Store::ensurePilotAudioBudget(const Ctx& ctx, std::int64_t limitMs) {
  if (limitMs <= 0) {
    return Error::make("pilot audio budget must be positive");
  }
  return exec(ctx, kEnsurePilotBudget, {limitMs}).error();
}

Result<std::int64_t> Store::pilotAudioRemaining(const Ctx& ctx) {
  auto row = queryRow(ctx, kPilotRemaining);
  if (!row.ok()) {
    if (row.error().is(db::ErrNoRows)) {
      // A missing row means the budget was never set up, which callers can tell from a budget of 0
      // left.
      return Result<std::int64_t>(0, ErrBudgetMissing);
    }
    return row.error();
  }
  // Not clamped: if more was reserved than the limit allows, the result is negative.
  return row->int64(0);
}

Error Store::recordProviderUsage(const Ctx& ctx, const std::string& sessionId,
                                 const ProviderUsage& u, Millis now) {
  // Session and response id together form the ledger's conflict key, so neither may be empty.
  // Response id and model may have up to 128 bytes; 129 are refused.
  if (sessionId.empty() || u.responseId.empty() || u.responseId.size() > 128 ||
      u.model.empty() || u.model.size() > 128) {
    return Error::make("invalid provider usage identity");
  }
  // Checks the counters before the lock is taken, so a refused report writes nothing and reaches
  // no metric.
  for (auto member : kTokenCounters) {
    if (u.tokens.*member < 0) {
      return Error::make("negative provider usage");
    }
  }
  auto lock = lockStore(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  auto r = exec(ctx, kInsertProviderUsage,
                {sessionId, u.responseId, u.model, u.tokens.total, u.tokens.input, u.tokens.output,
                 u.tokens.inputAudio, u.tokens.inputText, u.tokens.outputAudio, u.tokens.outputText,
                 std::int64_t{u.detailsPresent ? 1 : 0}, std::int64_t{u.usagePresent ? 1 : 0},
                 now});
  if (!r.ok()) {
    return r.error();
  }
  // A response reported again is recorded once, and counted once.
  if (r->rowsAffected == 1) {
    countProviderUsage(u, prices_);
  }
  return {};
}

}  // namespace velmora::store
