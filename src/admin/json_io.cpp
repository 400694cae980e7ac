/*
 * Turns the store's admin records into JSON for the console's answers. Each function writes one
 * complete object into a writer the caller owns, so the result can be a whole answer, an array
 * element or the value after a key. The summary nests the safety overview, which in turn nests the
 * settings, while a user's balance is left to the encoder in store. Nothing is computed or checked
 * on the way.
 */
#include "admin/json_io.hpp"

namespace velmora::admin {

void writeSafetySettings(net::JsonWriter& w, const store::SafetySettings& s) {
  w.beginObject();
  w.key("test_total_audio_ms").int64(s.testTotalAudioMs);
  w.key("max_sessions").int64(s.maxSessions);
  w.key("daily_audio_ms").int64(s.dailyAudioMs);
  w.key("monthly_audio_ms").int64(s.monthlyAudioMs);
  w.key("warning_fen").int64(s.warningFen);
  w.key("paused").boolean(s.paused);
  w.endObject();
}

void writeSafetyOverview(net::JsonWriter& w, const store::SafetyOverview& o) {
  w.beginObject();
  w.key("settings");
  // Supplies the value for the key just written, so the two calls must stay together; anything
  // written between them would break the object.
  writeSafetySettings(w, o.settings);
  w.key("active").int64(o.active);
  w.key("daily_reserved_ms").int64(o.dailyReservedMs);
  w.key("monthly_reserved_ms").int64(o.monthlyReservedMs);
  w.key("failures").int64(o.failures);
  w.key("content_blocks").int64(o.contentBlocks);
  w.key("unmetered_sessions").int64(o.unmeteredSessions);
  w.key("unpriced_responses").int64(o.unpricedResponses);
  w.key("unverified_responses").int64(o.unverifiedResponses);
  // Estimates go out as real numbers in yuan, whereas warning_fen in the settings is an integer in
  // fen: a threshold of 5000 fen stands for 50 yuan. The warning flag below is copied from the
  // record, not worked out here.
  w.key("estimated_yuan").real(o.estimatedYuan);
  w.key("today_estimated_yuan").real(o.todayEstimatedYuan);
  w.key("warning").boolean(o.warning);
  w.endObject();
}

void writeAdminDefaults(net::JsonWriter& w, const store::AdminDefaults& d) {
  w.beginObject();
  w.key("grant_ms").int64(d.grantMs);
  w.key("daily_limit_ms").int64(d.dailyLimitMs);
  w.endObject();
}

void writeAdminSummary(net::JsonWriter& w, const store::AdminSummary& s) {
  w.beginObject();
  w.key("safety");
  writeSafetyOverview(w, s.safety);
  w.key("password_configured").boolean(s.passwordConfigured);
  w.key("users").int64(s.users);
  w.key("used_ms").int64(s.usedMs);
  w.key("today_ms").int64(s.todayMs);
  w.key("pilot_limit_ms").int64(s.pilotLimitMs);
  w.key("pilot_reserved_ms").int64(s.pilotReservedMs);
  w.key("provider_responses").int64(s.providerResponses);
  w.key("missing_usage_responses").int64(s.missingUsageResponses);
  w.key("defaults");
  writeAdminDefaults(w, s.defaults);
  w.endObject();
}

void writeUserOverview(net::JsonWriter& w, const store::UserOverview& u) {
  w.beginObject();
  w.key("id").string(u.id);
  w.key("email").string(u.email);
  w.key("created_at").int64(u.createdAt);
  w.key("last_used_at").int64(u.lastUsedAt);
  w.key("disabled").boolean(u.disabled);
  w.key("session_count").int64(u.sessionCount);
  w.key("balance");
  // The client API uses this same encoder, so a change to the balance's form reaches both APIs.
  store::writeBalance(w, u.balance);
  w.endObject();
}

void writeDailyUsage(net::JsonWriter& w, const store::DailyUsage& d) {
  // The calls chain because each returns the writer, and the order of the chain is the order of
  // the members.
  w.beginObject().key("day").string(d.day).key("used_ms").int64(d.usedMs).endObject();
}

void writePrivacyStatus(net::JsonWriter& w, const store::PrivacyStatus& s) {
  w.beginObject();
  w.key("enabled").boolean(s.enabled);
  w.key("journal_ready").boolean(s.journalReady);
  w.key("history_days").int64(s.historyDays);
  w.key("backup_days").int64(s.backupDays);
  w.key("pending_backup_deletions").int64(s.pendingBackupDeletions);
  w.key("last_cleanup_at").int64(s.lastCleanupAt);
  w.key("last_deleted_at").int64(s.lastDeletedAt);
  w.endObject();
}

}  // namespace velmora::admin
