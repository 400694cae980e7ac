#pragma once

#include <span>
#include <string>
#include <string_view>

#include "store/end_reason.hpp"

// Statements that more than one topic of the store (or the benchmarks) runs.
namespace velmora::store::sql {

// An end reason as an SQL string literal (no stored text holds a quote), so
// that statements name the reasons by their one table.
inline std::string quoted(EndReason reason) {
  // Appended piece by piece: GCC 12 takes "'" + std::string for an overlapping copy.
  std::string out(1, '\'');
  out += text(reason);
  out += '\'';
  return out;
}
// "('a','b',...)": the reasons as the list of an IN condition.
inline std::string quotedList(std::span<const EndReason> reasons) {
  std::string out = "(";
  for (EndReason r : reasons) {
    out += out.size() > 1 ? "," : "";
    out += quoted(r);
  }
  return out + ")";
}

inline constexpr std::string_view kCountActiveUser =
    "SELECT COUNT(*) FROM users WHERE id=? AND disabled=0";
inline constexpr std::string_view kDeleteChallenge = "DELETE FROM auth_challenges WHERE email=?";
// The argument is a rateKey.
inline constexpr std::string_view kDeleteRateLimit = "DELETE FROM auth_rate_limits WHERE key=?";
// The pilot's whole audio budget and what has been reserved of it; no row
// outside pilot mode.
inline constexpr std::string_view kSelectPilotBudget =
    "SELECT limit_ms,reserved_ms FROM pilot_audio_budget WHERE id=1";
inline constexpr std::string_view kSumDayAudio =
    "SELECT COALESCE(SUM(reserved_ms),0) FROM service_audio_days WHERE day=?";
// The argument is the service month followed by "%".
inline constexpr std::string_view kSumMonthAudio =
    "SELECT COALESCE(SUM(reserved_ms),0) FROM service_audio_days WHERE day LIKE ?";

// The charge of one audio packet, in the order the transaction runs them:
// four round trips with BEGIN and COMMIT around them.
// The session's own count first: the row names the user and proves the
// session is still open.
inline constexpr std::string_view kChargeOpenSession =
    "UPDATE translation_sessions SET used_ms=used_ms+? WHERE id=? AND ended_at IS NULL "
    "RETURNING user_id";
// The guard re-checks the allowance, the daily cap and the account inside the
// database, so a charge never overdraws whatever the caller read before. It
// returns the new balance's columns (those of kSelectEntitlement).
inline constexpr std::string_view kChargeEntitlement =
    "UPDATE entitlements SET used_ms=used_ms+?,"
    "daily_used_ms=CASE WHEN daily_day=? THEN daily_used_ms+? ELSE ? END,daily_day=? "
    "WHERE user_id=? AND granted_ms-used_ms>=? AND (daily_limit_ms IS NULL OR "
    "(CASE WHEN daily_day=? THEN daily_used_ms ELSE 0 END)+?<=daily_limit_ms) "
    "AND EXISTS(SELECT 1 FROM users WHERE id=? AND disabled=0) "
    "RETURNING granted_ms,used_ms,daily_limit_ms,daily_used_ms,daily_day";
inline constexpr std::string_view kInsertLedger =
    "INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at) VALUES(?,?,?,?)";
// PostgreSQL: the whole charge as one statement, one round trip without
// BEGIN and COMMIT. The same guard as kChargeEntitlement; the session's count
// and the ledger row change only when the entitlement did. No row back: the
// session is not open, or the charge does not fit.
inline constexpr std::string_view kChargeInOneStatement =
    "WITH s AS (SELECT user_id FROM translation_sessions WHERE id=? AND ended_at IS NULL),"
    "e AS (UPDATE entitlements SET used_ms=used_ms+?,"
    "daily_used_ms=CASE WHEN daily_day=? THEN daily_used_ms+? ELSE ? END,daily_day=? "
    "WHERE user_id=(SELECT user_id FROM s) AND granted_ms-used_ms>=? AND (daily_limit_ms IS NULL "
    "OR (CASE WHEN daily_day=? THEN daily_used_ms ELSE 0 END)+?<=daily_limit_ms) "
    "AND EXISTS(SELECT 1 FROM users u WHERE u.id=entitlements.user_id AND u.disabled=0) "
    "RETURNING user_id,granted_ms,used_ms,daily_limit_ms,daily_used_ms,daily_day),"
    "t AS (UPDATE translation_sessions SET used_ms=used_ms+? WHERE id=? "
    "AND EXISTS(SELECT 1 FROM e)),"
    "l AS (INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at) "
    "SELECT ?,user_id,?,? FROM e) "
    "SELECT granted_ms,used_ms,daily_limit_ms,daily_used_ms,daily_day FROM e";
inline constexpr std::string_view kSelectEntitlement =
    "SELECT granted_ms,used_ms,daily_limit_ms,daily_used_ms,daily_day FROM entitlements "
    "WHERE user_id=?";

}  // namespace velmora::store::sql
