#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/provider_usage.hpp"
#include "db/database.hpp"
#include "store/types.hpp"

// Records of the admin console and of the provider cost accounting.
namespace velmora::store {

// The growth of one provider usage report over the reports before it in the
// same provider session and model, and what it is estimated to cost.
struct ProviderIncrement {
  Millis at = 0;  // the report's created_at
  TokenCounts tokens;
  double knownYuan = 0;
  bool complete = false;  // the cost of this row is fully priced
  bool verified = false;  // the row's numbers can be trusted
};

// The next ledger row, or no row after the last. The columns, in order:
// session_id, model, total_tokens, input_tokens, output_tokens,
// input_audio_tokens, input_text_tokens, output_audio_tokens,
// output_text_tokens, usage_present, details_present, created_at (more
// columns may follow); rows sorted by session_id, model, created_at,
// response_id.
using LedgerRowSource = std::function<Result<std::optional<db::Row>>()>;

// Turns the ledger's running totals into per-row increments priced from the
// list, visiting every row in order. Keeps only the current group's maxima.
// Stops at the first error of the source (that row is not visited) and
// returns it.
Error walkProviderIncrements(const PriceList& prices, const LedgerRowSource& rows,
                             const std::function<void(const ProviderIncrement&)>& visit);

// Counts one increment into a day's figures: a RetiredDay or an AccountingDay,
// which name these fields alike.
template <class Day>
void addIncrement(Day& d, const ProviderIncrement& inc) {
  ++d.responses;
  d.tokens += inc.tokens;
  d.knownYuan += inc.knownYuan;
  if (!inc.complete) {
    ++d.incomplete;
  }
  if (!inc.verified) {
    ++d.unverified;
  }
}

// Usage of retired sessions on one service day; stored as JSON whose member
// names are those of forEachStoredCount, and kStoredYuan for the cost.
struct RetiredDay {
  std::int64_t chargedMs = 0;
  std::int64_t responses = 0;
  std::int64_t missing = 0;
  std::int64_t failures = 0;
  std::int64_t blocks = 0;
  std::int64_t unmetered = 0;
  TokenCounts tokens;
  std::int64_t incomplete = 0;
  std::int64_t unverified = 0;
  double knownYuan = 0;

  // Adds another day's figures.
  void add(const RetiredDay& other);
};

// The stored form's member for the cost, a number.
inline constexpr std::string_view kStoredYuan = "KnownYuan";

// Calls f(member name, counter) for every integer of a retired day's stored
// form, in the order it is written. Day is RetiredDay or const RetiredDay.
template <class Day, class F>
void forEachStoredCount(Day& d, F&& f) {
  f("ChargedMS", d.chargedMs);
  f("Responses", d.responses);
  f("Missing", d.missing);
  f("Failures", d.failures);
  f("Blocks", d.blocks);
  f("Unmetered", d.unmetered);
  f("Total", d.tokens.total);
  f("Input", d.tokens.input);
  f("Output", d.tokens.output);
  f("AI", d.tokens.inputAudio);
  f("TI", d.tokens.inputText);
  f("AO", d.tokens.outputAudio);
  f("TO", d.tokens.outputText);
  f("Incomplete", d.incomplete);
  f("Unverified", d.unverified);
}

// Reads a stored payload: unknown members are ignored, missing ones read 0.
Result<RetiredDay> parseRetiredDay(std::string_view json);

// Live limits, failure counts, metering gaps and the cost estimate.
struct SafetyOverview {
  SafetySettings settings;                // "settings"
  std::int64_t active = 0;                // "active"
  std::int64_t dailyReservedMs = 0;       // "daily_reserved_ms"
  std::int64_t monthlyReservedMs = 0;     // "monthly_reserved_ms"
  std::int64_t failures = 0;              // "failures"
  std::int64_t contentBlocks = 0;         // "content_blocks"
  std::int64_t unmeteredSessions = 0;     // "unmetered_sessions"
  std::int64_t unpricedResponses = 0;     // "unpriced_responses"
  std::int64_t unverifiedResponses = 0;   // "unverified_responses"
  double estimatedYuan = 0;               // "estimated_yuan"
  double todayEstimatedYuan = 0;          // "today_estimated_yuan"
  bool warning = false;                   // "warning"
};

// Whether the overview's figures call for the operator's attention:
// today's cost at or above the threshold, or any unmetered session or
// unpriced response.
bool overviewWarning(const SafetyOverview& o);

// The allowance given to new users.
struct AdminDefaults {
  std::int64_t grantMs = 0;                 // "grant_ms"
  std::optional<std::int64_t> dailyLimitMs; // "daily_limit_ms", null: no daily limit
};

// The state of deletion protection and retention cleanup, as the console shows it.
struct PrivacyStatus {
  bool enabled = false;                   // "enabled": the cleanup switch
  bool journalReady = false;              // "journal_ready"
  std::int64_t historyDays = 90;          // "history_days"
  std::int64_t backupDays = 14;           // "backup_days"
  std::int64_t pendingBackupDeletions = 0;  // "pending_backup_deletions"
  Millis lastCleanupAt = 0;               // "last_cleanup_at"
  Millis lastDeletedAt = 0;               // "last_deleted_at"
};

// One line of the accounting export: a service day's charged, reserved and
// metered usage, live and retired together.
struct AccountingDay {
  std::string day;  // YYYY-MM-DD
  std::int64_t chargedMs = 0;
  std::int64_t reservedMs = 0;
  std::int64_t responses = 0;
  TokenCounts tokens;
  std::int64_t incomplete = 0;
  std::int64_t unmetered = 0;
  double knownYuan = 0;
  std::int64_t unverified = 0;
};

// The dashboard figures.
struct AdminSummary {
  SafetyOverview safety;                 // "safety"
  bool passwordConfigured = false;       // "password_configured"
  std::int64_t users = 0;                // "users"
  std::int64_t usedMs = 0;               // "used_ms"
  std::int64_t todayMs = 0;              // "today_ms"
  std::int64_t pilotLimitMs = 0;         // "pilot_limit_ms"
  std::int64_t pilotReservedMs = 0;      // "pilot_reserved_ms"
  std::int64_t providerResponses = 0;    // "provider_responses"
  std::int64_t missingUsageResponses = 0;  // "missing_usage_responses"
  AdminDefaults defaults;                // "defaults"
};

// One row of the user list.
struct UserOverview {
  std::string id;                     // "id"
  std::string email;                  // "email"
  Millis createdAt = 0;               // "created_at"
  std::optional<Millis> lastUsedAt;   // "last_used_at", null: no session on record
  bool disabled = false;              // "disabled"
  std::int64_t sessionCount = 0;      // "session_count"
  Balance balance;                    // "balance"
};

// Charged audio of one user on one service day.
struct DailyUsage {
  std::string day;         // "day"
  std::int64_t usedMs = 0; // "used_ms"
};

// What an offline password reset removed.
struct AdminReset {
  bool passwordRemoved = false;
  std::int64_t sessionsEnded = 0;
};

// How long an admin session lasts from its sign-in.
inline constexpr Millis kAdminSessionLifeMs = 2'592'000'000;

// The form rule of admin passwords: 12 to 128 code points (each byte of
// invalid UTF-8 counting as one), no white space at either end, and no
// carriage return, line feed or zero character.
bool validAdminPassword(std::string_view password);

}  // namespace velmora::store
