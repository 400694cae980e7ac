// Service-wide safety limits and the per-packet reservation of service audio.
#include <map>

#include "store/errors.hpp"
#include "store/store.hpp"
#include "store/statements.hpp"
#include "store/schema.hpp"

namespace velmora::store {

namespace {

// Upper bound shared by the daily, monthly and pilot limits in validSettings: 600,000,000,000 ms
// is ten million minutes.
constexpr std::int64_t kMaxAudioMs = 600'000'000'000;

constexpr std::string_view kSelectInitialized = "SELECT initialized FROM service_safety WHERE id=1";
constexpr std::string_view kSelectLedger = "SELECT delta_ms,created_at FROM usage_ledger";
// A day that already has a row keeps its figure; the backfill neither adds to it nor replaces it.
constexpr std::string_view kBackfillDay =
    "INSERT INTO service_audio_days(day,reserved_ms) VALUES(?,?) ON CONFLICT(day) DO NOTHING";
constexpr std::string_view kMarkInitialized =
    "UPDATE service_safety SET initialized=1 WHERE id=1";
// Without a pilot budget row the last column reads 0, the value setSafetySettings takes as "leave
// the cap alone", so settings read here can be written back unchanged.
constexpr std::string_view kSelectSettings =
    "SELECT max_sessions,daily_audio_ms,monthly_audio_ms,warning_fen,paused,"
    "COALESCE((SELECT limit_ms FROM pilot_audio_budget WHERE id=1),0) FROM service_safety "
    "WHERE id=1";
constexpr std::string_view kLockSettings = "SELECT id FROM service_safety WHERE id=1";
constexpr std::string_view kSelectBudget =
    "SELECT limit_ms,reserved_ms FROM pilot_audio_budget WHERE id=1";
constexpr std::string_view kUpdateBudgetLimit = "UPDATE pilot_audio_budget SET limit_ms=? WHERE id=1";
constexpr std::string_view kInsertBudgetAudit =
    "INSERT INTO safety_budget_audit(id,changed_at,old_limit_ms,new_limit_ms) VALUES(?,?,?,?)";
constexpr std::string_view kUpdateSettings =
    "UPDATE service_safety SET max_sessions=?,daily_audio_ms=?,monthly_audio_ms=?,warning_fen=?,"
    "paused=? WHERE id=1";
constexpr std::string_view kInsertSafetyAudit =
    "INSERT INTO safety_audit(id,changed_at,max_sessions,daily_audio_ms,monthly_audio_ms,"
    "warning_fen,paused) VALUES(?,?,?,?,?,?,?)";
constexpr std::string_view kSelectReserveLimits =
    "SELECT daily_audio_ms,monthly_audio_ms,paused FROM service_safety WHERE id=1";
// Guarded so that the pilot total can never be overdrawn.
constexpr std::string_view kReserveBudget =
    "UPDATE pilot_audio_budget SET reserved_ms=reserved_ms+? WHERE id=1 AND limit_ms-reserved_ms>=?";
// Adds to the day's row or creates it: 5000 already reserved plus 200 gives 5200.
constexpr std::string_view kAddDayAudio =
    "INSERT INTO service_audio_days(day,reserved_ms) VALUES(?,?) ON CONFLICT(day) DO UPDATE SET "
    "reserved_ms=service_audio_days.reserved_ms+excluded.reserved_ms";

// The monthly limit has no minimum of its own: it must reach the daily one, which is at least
// 60000. A pilot total of 0 is valid and means no change, while 1 to 59999 is refused.
bool validSettings(const SafetySettings& s) {
  return s.maxSessions >= 1 && s.maxSessions <= 10 && s.dailyAudioMs >= 60000 &&
         s.dailyAudioMs <= kMaxAudioMs && s.monthlyAudioMs >= s.dailyAudioMs &&
         s.monthlyAudioMs <= kMaxAudioMs && s.warningFen >= 1 && s.warningFen <= 1000000 &&
         (s.testTotalAudioMs == 0 ||
          (s.testTotalAudioMs >= 60000 && s.testTotalAudioMs <= kMaxAudioMs));
}

}  // namespace

Error Store::initializeSafety(const Ctx& ctx) {
  // A database that held usage before the safety tables existed gets its
  // service audio per day once, from the usage ledger.
  return onceUnderFlag(ctx, kSelectInitialized, kMarkInitialized, [&](db::Tx& tx) -> Error {
    auto rows = tx.query(ctx, bind(kSelectLedger), db::Args{});
    if (!rows.ok()) {
      return rows.error();
    }
    std::map<std::string, std::int64_t> perDay;
    for (const auto& row : rows.value()) {
      // Each delta counts towards the service day on which its ledger row was created, so the sums
      // line up with the days reserveServiceAudio writes.
      perDay[serviceDay(row.int64(1))] += row.int64(0);
    }
    for (const auto& [day, ms] : perDay) {
      if (auto r = txExec(tx, ctx, kBackfillDay, {day, ms}); !r.ok()) {
        return r.error();
      }
    }
    return {};
  });
}

Result<SafetySettings> Store::safetySettings(const Ctx& ctx) {
  auto row = queryRow(ctx, kSelectSettings);
  if (!row.ok()) {
    return row.error();
  }
  SafetySettings s;
  s.maxSessions = row->int64(0);
  s.dailyAudioMs = row->int64(1);
  s.monthlyAudioMs = row->int64(2);
  s.warningFen = row->int64(3);
  s.paused = row->int64(4) != 0;
  s.testTotalAudioMs = row->int64(5);
  return s;
}

// Settings, pilot cap and audit rows are written in one transaction. Each early return leaves
// before the commit, so a refused cap also leaves the other settings as they were.
Error Store::setSafetySettings(const Ctx& ctx, const SafetySettings& s, Millis now) {
  if (!validSettings(s)) {
    return Error::make("invalid safety settings");
  }
  auto begun = db_->begin(ctx);
  if (!begun.ok()) {
    return begun.error();
  }
  db::Tx& tx = *begun.value();
  // The selected id is not used; the read comes first to claim the settings row and to fail if it
  // is missing. reserveServiceAudio also starts with this row and reaches the pilot budget
  // afterwards; keep that order in both.
  if (auto r = txQueryRow(tx, ctx, forUpdate(kLockSettings)); !r.ok()) {
    return r.error();
  }
  if (s.testTotalAudioMs > 0) {
    auto budget = txQueryRow(tx, ctx, forUpdate(kSelectBudget));
    if (!budget.ok()) {
      if (budget.error().is(db::ErrNoRows)) {
        return Error::wrap("pilot audio budget not configured: ", budget.error());
      }
      return budget.error();
    }
    const std::int64_t oldLimit = budget->int64(0);
    // A cap equal to the reserved amount is accepted and leaves nothing more to reserve: with
    // 90000 reserved, 90000 passes and 89999 fails.
    if (s.testTotalAudioMs < budget->int64(1)) {
      return Error::make("total cap below already reserved audio");
    }
    // An unchanged cap gets neither an update nor a budget audit row.
    if (s.testTotalAudioMs != oldLimit) {
      if (auto r = txExec(tx, ctx, kUpdateBudgetLimit, {s.testTotalAudioMs}); !r.ok()) {
        return r.error();
      }
      auto id = randomString("b_");
      if (!id.ok()) {
        return id.error();
      }
      if (auto r = txExec(tx, ctx, kInsertBudgetAudit,
                          {id.value(), now, oldLimit, s.testTotalAudioMs});
          !r.ok()) {
        return r.error();
      }
    }
  }
  const std::int64_t paused = s.paused ? 1 : 0;
  if (auto r = txExec(tx, ctx, kUpdateSettings,
                      {s.maxSessions, s.dailyAudioMs, s.monthlyAudioMs, s.warningFen, paused});
      !r.ok()) {
    return r.error();
  }
  auto id = randomString("a_");
  if (!id.ok()) {
    return id.error();
  }
  // Written on every successful call, even if no value changed. The pilot cap is not part of this
  // row; its changes go to safety_budget_audit.
  if (auto r = txExec(tx, ctx, kInsertSafetyAudit,
                      {id.value(), now, s.maxSessions, s.dailyAudioMs, s.monthlyAudioMs,
                       s.warningFen, paused});
      !r.ok()) {
    return r.error();
  }
  return tx.commit();
}

// A reservation must fit the day, the month and the pilot total at once. A pause is reported as
// ErrServicePaused, and running out of any of the three as ErrPilotBudget.
Error Store::reserveServiceAudio(const Ctx& ctx, std::int64_t ms, Millis now) {
  if (ms <= 0) {
    return Error::make("invalid audio reservation");
  }
  auto begun = db_->begin(ctx);
  if (!begun.ok()) {
    return begun.error();
  }
  db::Tx& tx = *begun.value();
  auto limits = txQueryRow(tx, ctx, forUpdate(kSelectReserveLimits));
  if (!limits.ok()) {
    return limits.error();
  }
  if (limits->int64(2) != 0) {
    return ErrServicePaused;
  }
  const std::string day = serviceDay(now);
  auto daySum = txQueryRow(tx, ctx, sql::kSumDayAudio, {day});
  if (!daySum.ok()) {
    return daySum.error();
  }
  // The first seven characters of the day key form the month's prefix, so the month is summed from
  // the same per-day rows.
  auto monthSum = txQueryRow(tx, ctx, sql::kSumMonthAudio, {day.substr(0, 7) + "%"});
  if (!monthSum.ok()) {
    return monthSum.error();
  }
  // Comparing with what is left avoids adding a large ms to a sum, and a limit lowered below the
  // amount already used refuses everything. With a limit of 60000 and 59900 used, 100 passes and
  // 101 does not.
  if (ms > limits->int64(0) - daySum->int64(0) || ms > limits->int64(1) - monthSum->int64(0)) {
    return ErrPilotBudget;
  }
  // The first ms is the amount added, the second the amount the guard requires to be left.
  auto reserved = txExec(tx, ctx, kReserveBudget, {ms, ms});
  if (!reserved.ok()) {
    return reserved.error();
  }
  // No row changes when too little is left or when no pilot budget row exists, so nothing can be
  // reserved until that row is there.
  if (reserved->rowsAffected != 1) {
    return ErrPilotBudget;
  }
  if (auto r = txExec(tx, ctx, kAddDayAudio, {day, ms}); !r.ok()) {
    return r.error();
  }
  return tx.commit();
}

Result<Store::ServiceAudio> Store::serviceAudio(const Ctx& ctx, Millis now) {
  ServiceAudio a;
  auto settings = safetySettings(ctx);
  if (!settings.ok()) {
    return settings.error();
  }
  a.settings = settings.value();
  const std::string today = serviceDay(now);
  auto day = queryRow(ctx, sql::kSumDayAudio, {today});
  if (!day.ok()) {
    return day.error();
  }
  a.dayReservedMs = day->int64(0);
  auto month = queryRow(ctx, sql::kSumMonthAudio, {today.substr(0, 7) + "%"});
  if (!month.ok()) {
    return month.error();
  }
  a.monthReservedMs = month->int64(0);
  // Here a missing pilot budget is not an error: the two pilot fields keep their initial values.
  auto budget = queryRow(ctx, sql::kSelectPilotBudget);
  if (budget.ok()) {
    a.pilotLimitMs = budget->int64(0);
    a.pilotReservedMs = budget->int64(1);
  } else if (!budget.error().is(db::ErrNoRows)) {
    return budget.error();
  }
  return a;
}

}  // namespace velmora::store
