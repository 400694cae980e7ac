// Deleted accounts: the address test of sign-in, the application of one
// recorded deletion, and the retirement of sessions into the per-day
// aggregates that keeps every total unchanged when their rows go.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <vector>

#include "store/admin_types.hpp"
#include "store/errors.hpp"
#include "store/statements.hpp"
#include "store/store.hpp"

namespace velmora::store {

namespace {

// The table holds one row per user, so this is the number of deletions recorded and not yet
// released.
constexpr std::string_view kCountDeletions = "SELECT COUNT(*) FROM privacy_deletions";
constexpr std::string_view kCountDeletionsOfMac =
    "SELECT COUNT(*) FROM privacy_deletions WHERE email_hmac=?";
constexpr std::string_view kSelectLastDeletedAt =
    "SELECT last_deleted_at FROM privacy_state WHERE id=1";
constexpr std::string_view kSelectUserIdByEmail = "SELECT id FROM users WHERE email=?";
constexpr std::string_view kSelectLastCleanupAt =
    "SELECT last_cleanup_at FROM privacy_state WHERE id=1";

// Retention cleanup, in batches: each statement removes at most a batch of
// expired rows, picked by key, so that no run holds the store lock for long.
constexpr std::string_view kDeleteExpiredChallenges =
    "DELETE FROM auth_challenges WHERE email IN "
    "(SELECT email FROM auth_challenges WHERE expires_at<=? LIMIT ?)";
// The inner SELECT carries the LIMIT because a plain DELETE takes none in PostgreSQL, nor in
// SQLite as usually built.
constexpr std::string_view kDeleteExpiredTokens =
    "DELETE FROM auth_tokens WHERE token_hash IN "
    "(SELECT token_hash FROM auth_tokens WHERE expires_at<=? LIMIT ?)";
constexpr std::string_view kDeleteOldRateLimits =
    "DELETE FROM auth_rate_limits WHERE key IN "
    "(SELECT key FROM auth_rate_limits WHERE window_start<=? LIMIT ?)";
constexpr std::string_view kDeleteExpiredAdminSessions =
    "DELETE FROM admin_sessions WHERE token_hash IN "
    "(SELECT token_hash FROM admin_sessions WHERE expires_at<=? LIMIT ?)";
constexpr std::string_view kDeleteOldAudit =
    "DELETE FROM entitlement_audit WHERE id IN "
    "(SELECT id FROM entitlement_audit WHERE changed_at<=? LIMIT ?)";
// The next sessions to retire, oldest first, with the ledger rows that go
// with each, so that a batch can be cut at a number of rows.
constexpr std::string_view kSelectRetirable =
    "SELECT s.id,(SELECT COUNT(*) FROM usage_ledger u WHERE u.session_id=s.id)+"
    "(SELECT COUNT(*) FROM provider_usage_ledger p WHERE p.session_id=s.id) "
    "FROM translation_sessions s WHERE s.ended_at IS NOT NULL AND s.ended_at<=? "
    "ORDER BY s.ended_at LIMIT ?";
// More sessions than a batch usually takes are not counted.
constexpr std::int64_t kMaxSessionsPerBatch = 64;
constexpr std::string_view kSetLastCleanupAt = "UPDATE privacy_state SET last_cleanup_at=? WHERE id=1";
// The bound is inclusive here and strict in kSelectDeletionsAfter. With the same mark, an entry
// deleted at exactly that time is released and not listed, so the two never overlap.
constexpr std::string_view kReleaseDeletions = "DELETE FROM privacy_deletions WHERE deleted_at<=?";
constexpr std::string_view kSelectDeletionsAfter =
    "SELECT user_id,email_hmac,deleted_at FROM privacy_deletions WHERE deleted_at>? "
    "ORDER BY deleted_at";
// Windows are dropped 86,400,000 ms after they start. Rate-limit rows have no expiry column, so
// their age is taken from window_start.
constexpr Millis kRateWindowKeptMs = 24 * 3'600'000;

// applyDeletion, in the order the enforced foreign keys need: ledger rows
// before their sessions; sessions, tokens, entitlement and audit rows before
// the user.
constexpr std::string_view kSelectUserEmail = "SELECT email FROM users WHERE id=?";
constexpr std::string_view kDisableUser = "UPDATE users SET disabled=1 WHERE id=?";
const std::string kEndOpenSessions = "UPDATE translation_sessions SET ended_at=?,end_reason=" +
                                     sql::quoted(EndReason::accountDeleted) +
                                     " WHERE user_id=? AND ended_at IS NULL";
// Completes the WHERE of the retirement statements and takes one argument, the user id.
constexpr std::string_view kUserSessions = "user_id=?";
constexpr std::string_view kDeleteUserTokens = "DELETE FROM auth_tokens WHERE user_id=?";
constexpr std::string_view kDeleteUserAudit = "DELETE FROM entitlement_audit WHERE user_id=?";
constexpr std::string_view kDeleteUserEntitlement = "DELETE FROM entitlements WHERE user_id=?";
constexpr std::string_view kDeleteUser = "DELETE FROM users WHERE id=?";
// A second record for the same user replaces the first as it is given, even when its time is
// earlier. Only the mark in privacy_state is kept from going back.
constexpr std::string_view kRecordDeletion =
    "INSERT INTO privacy_deletions(user_id,email_hmac,deleted_at) VALUES(?,?,?) "
    "ON CONFLICT(user_id) DO UPDATE SET email_hmac=excluded.email_hmac,"
    "deleted_at=excluded.deleted_at";
// Whether applying a deletion would change anything: no user row, the
// deletion recorded as it is, and the mark at least as late.
constexpr std::string_view kDeletionApplied =
    "SELECT (SELECT COUNT(*) FROM users WHERE id=?),"
    "(SELECT COUNT(*) FROM privacy_deletions WHERE user_id=? AND email_hmac=? AND deleted_at=?),"
    "(SELECT last_deleted_at FROM privacy_state WHERE id=1)";
// Raised, never lowered: events may be applied out of order.
constexpr std::string_view kRaiseLastDeletedAt =
    "UPDATE privacy_state SET last_deleted_at=? WHERE id=1 AND last_deleted_at<?";

// Retirement. These are the one place where a condition is passed in: each
// statement ends in the caller's condition on translation_sessions (or the
// subquery of its session ids), and every statement gets the same arguments.
constexpr std::string_view kSessionIds = "(SELECT id FROM translation_sessions WHERE ";
constexpr std::string_view kRetireLedger =
    "SELECT delta_ms,created_at FROM usage_ledger WHERE session_id IN ";
constexpr std::string_view kRetireSessions =
    "SELECT ended_at,end_reason,used_ms,(SELECT COUNT(*) FROM provider_usage_ledger p "
    "WHERE p.session_id=translation_sessions.id) FROM translation_sessions WHERE ";
constexpr std::string_view kRetireMissing =
    "SELECT created_at FROM provider_usage_ledger WHERE usage_present=0 AND session_id IN ";
constexpr std::string_view kRetireIncrements =
    "SELECT session_id,model,total_tokens,input_tokens,output_tokens,input_audio_tokens,"
    "input_text_tokens,output_audio_tokens,output_text_tokens,usage_present,details_present,"
    "created_at FROM provider_usage_ledger WHERE session_id IN ";
constexpr std::string_view kRetireIncrementsOrder =
    " ORDER BY session_id,model,created_at,response_id";
constexpr std::string_view kDeleteProviderRows =
    "DELETE FROM provider_usage_ledger WHERE session_id IN ";
constexpr std::string_view kDeleteLedgerRows = "DELETE FROM usage_ledger WHERE session_id IN ";
// The provider ledger's running totals of the sessions go with their rows.
constexpr std::string_view kDeleteProviderGroups =
    "DELETE FROM provider_usage_groups WHERE session_id IN ";
constexpr std::string_view kDeleteProviderDays =
    "DELETE FROM provider_usage_days WHERE session_id IN ";
constexpr std::string_view kDeleteSessions = "DELETE FROM translation_sessions WHERE ";
constexpr std::string_view kSelectRetiredDay =
    "SELECT payload FROM privacy_retired_days WHERE day=?";
constexpr std::string_view kUpsertRetiredDay =
    "INSERT INTO privacy_retired_days(day,payload) VALUES(?,?) "
    "ON CONFLICT(day) DO UPDATE SET payload=excluded.payload";

// Compact JSON in the member order readers expect; the cost in the shortest
// form that reads back to the same double.
std::string encodeRetiredDay(const RetiredDay& d) {
  std::string out = "{";
  forEachStoredCount(d, [&out](std::string_view name, std::int64_t value) {
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(value);
    out += ',';
  });
  char buf[64];
  // A cost that is not finite cannot be written as JSON; it never arises from
  // finite token counts and prices.
  const double yuan = std::isfinite(d.knownYuan) ? d.knownYuan : 0;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, yuan);
  out += '"';
  out += kStoredYuan;
  out += "\":";
  out.append(buf, ec == std::errc() ? end : buf);
  out += '}';
  return out;
}

// Statements of one retirement run inside the caller's transaction.
class Retirement {
 public:
  Retirement(db::Tx& tx, const Ctx& ctx, db::Dialect dialect, const PriceList& prices,
             std::string_view where, std::vector<db::Value> args)
      : tx_(tx),
        ctx_(ctx),
        dialect_(dialect),
        prices_(prices),
        where_(where),
        args_(std::move(args)) {}

  Error run() {
    const std::string ids = std::string(kSessionIds) + std::string(where_) + ")";
    auto ledger = query(std::string(kRetireLedger) + ids);
    if (!ledger.ok()) {
      return ledger.error();
    }
    for (const auto& row : ledger.value()) {
      days_[serviceDay(row.int64(1))].chargedMs += row.int64(0);
    }
    auto sessions = query(std::string(kRetireSessions) + std::string(where_));
    if (!sessions.ok()) {
      return sessions.error();
    }
    for (const auto& row : sessions.value()) {
      RetiredDay& d = days_[serviceDay(row.int64(0))];
      // A text this build does not know (or none) is neither.
      const std::optional<EndReason> reason = parseEndReason(row.text(1));
      if (reason && isFailure(*reason)) {
        ++d.failures;
      }
      if (reason == EndReason::contentCheckBlocked) {
        ++d.blocks;
      }
      if (row.int64(2) > 0 && row.int64(3) == 0) {
        ++d.unmetered;
      }
    }
    auto missing = query(std::string(kRetireMissing) + ids);
    if (!missing.ok()) {
      return missing.error();
    }
    for (const auto& row : missing.value()) {
      ++days_[serviceDay(row.int64(0))].missing;
    }
    auto increments = query(std::string(kRetireIncrements) + ids + std::string(kRetireIncrementsOrder));
    if (!increments.ok()) {
      return increments.error();
    }
    std::size_t next = 0;
    const auto& rows = increments.value();
    Error walked = walkProviderIncrements(
        prices_,
        [&]() -> Result<std::optional<db::Row>> {
          if (next == rows.size()) {
            return std::optional<db::Row>();
          }
          return std::optional<db::Row>(rows[next++]);
        },
        [&](const ProviderIncrement& inc) { addIncrement(days_[serviceDay(inc.at)], inc); });
    if (walked) {
      return walked;
    }
    if (Error e = storeDays()) {
      return e;
    }
    for (const std::string& del : {std::string(kDeleteProviderRows) + ids,
                                   std::string(kDeleteProviderGroups) + ids,
                                   std::string(kDeleteProviderDays) + ids,
                                   std::string(kDeleteLedgerRows) + ids,
                                   std::string(kDeleteSessions) + std::string(where_)}) {
      if (auto r = tx_.exec(ctx_, db::bindPlaceholders(dialect_, del), db::Args(args_)); !r.ok()) {
        return r.error();
      }
    }
    return {};
  }

 private:
  Result<std::vector<db::Row>> query(const std::string& sql) {
    return tx_.query(ctx_, db::bindPlaceholders(dialect_, sql), db::Args(args_));
  }

  // Merges the days of this run into the stored ones by read, add and write. A stored payload that
  // cannot be parsed stops the run before anything is deleted, rather than being overwritten.
  Error storeDays() {
    std::string select = db::bindPlaceholders(dialect_, kSelectRetiredDay);
    // The row lock keeps another transaction from changing the day between this read and the
    // write, which would lose one of the two additions. SQLite has no such clause.
    if (dialect_ == db::Dialect::postgres) {
      select += " FOR UPDATE";
    }
    const std::string upsert = db::bindPlaceholders(dialect_, kUpsertRetiredDay);
    // The map yields days in ascending order, so two retirements that share days lock them in the
    // same sequence and do not wait on each other in a circle.
    for (const auto& [day, run] : days_) {
      RetiredDay merged = run;
      auto rows = tx_.query(ctx_, select, {day});
      if (!rows.ok()) {
        return rows.error();
      }
      if (!rows->empty()) {
        auto stored = parseRetiredDay(rows->front().text(0));
        if (!stored.ok()) {
          // Recognisable, so that an operator learns which kind of fault stopped a cleanup.
          return Error::wrap(stored.error().text() + ": ", ErrRetiredDayInvalid);
        }
        // The stored day is the base and this run is added to it. Without a stored row the run
        // alone becomes the day.
        merged = stored.value();
        merged.add(run);
      }
      if (auto r = tx_.exec(ctx_, upsert, {day, encodeRetiredDay(merged)}); !r.ok()) {
        return r.error();
      }
    }
    return {};
  }

  db::Tx& tx_;
  const Ctx& ctx_;
  db::Dialect dialect_;
  const PriceList& prices_;
  std::string_view where_;
  std::vector<db::Value> args_;
  // Keyed by service day and filled by all four reads of run(). A day appears as soon as one of
  // them touches it.
  std::map<std::string, RetiredDay> days_;
};

}  // namespace

// Compares keyed digests and never the address itself. Without a digest function in the guard no
// address counts as deleted, so setGuard has to come before this test can find anything.
Result<bool> Store::emailDeleted(const Ctx& ctx, const std::string& email) {
  if (!guard_.emailMac) {
    return false;
  }
  const std::string mac = guard_.emailMac(email);
  // The journal first: it also covers a deletion the database has not applied yet.
  if (guard_.journalMacs.count(mac) != 0) {
    return true;
  }
  auto row = queryRow(ctx, kCountDeletionsOfMac, {mac});
  if (!row.ok()) {
    return row.error();
  }
  return row->int64(0) > 0;
}

// The store lock moves into the returned object, whose methods then work on the store without
// locking again.
Result<Store::PrivacyLock> Store::lockPrivacy(const Ctx& ctx) {
  auto lock = lockStore(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  return PrivacyLock(*this, std::move(lock.value()));
}

Result<std::int64_t> Store::PrivacyLock::countDeletions(const Ctx& ctx) {
  auto row = store_->queryRow(ctx, kCountDeletions);
  if (!row.ok()) {
    return row.error();
  }
  return row->int64(0);
}

Result<Millis> Store::PrivacyLock::lastDeletedAt(const Ctx& ctx) {
  auto row = store_->queryRow(ctx, kSelectLastDeletedAt);
  if (!row.ok()) {
    return row.error();
  }
  return row->int64(0);
}

// An unknown address comes back as the error of a query without rows, not as an empty id.
Result<std::string> Store::PrivacyLock::userIdByEmail(const Ctx& ctx, const std::string& email) {
  auto row = store_->queryRow(ctx, kSelectUserIdByEmail, {email});
  if (!row.ok()) {
    return row.error();
  }
  return row->text(0);
}

Result<Millis> Store::PrivacyLock::lastCleanupAt(const Ctx& ctx) {
  auto row = store_->queryRow(ctx, kSelectLastCleanupAt);
  if (!row.ok()) {
    return row.error();
  }
  return row->int64(0);
}

// Runs one batch of one step. The caller repeats the step while the result says there is more.
// Rows with an expiry of their own are cut at now; the others are cut at an age.
Result<Store::CleanupBatch> Store::PrivacyLock::cleanupBatch(const Ctx& ctx, CleanupStep step,
                                                             Millis now, std::int64_t maxRows) {
  Store& s = *store_;
  const Millis historyCut = now - kHistoryDays * kDayMs;
  // A limit of 0 would delete nothing and still report more, since 0 >= 0, so a caller's loop
  // would not end. SQLite takes a negative LIMIT as no limit at all.
  maxRows = std::max<std::int64_t>(maxRows, 1);
  std::string_view del;
  Millis cut = now;
  switch (step) {
    case CleanupStep::challenges:
      del = kDeleteExpiredChallenges;
      break;
    case CleanupStep::tokens:
      del = kDeleteExpiredTokens;
      break;
    case CleanupStep::rateLimits:
      del = kDeleteOldRateLimits;
      cut = now - kRateWindowKeptMs;
      break;
    case CleanupStep::adminSessions:
      del = kDeleteExpiredAdminSessions;
      break;
    case CleanupStep::audit:
      del = kDeleteOldAudit;
      cut = historyCut;
      break;
    case CleanupStep::sessions:
      // Sessions need reads, merges and deletes in one transaction, so they do not fit the single
      // statement below.
      return retireBatch(ctx, historyCut, maxRows);
  }
  // One statement is one transaction of its own.
  auto r = s.exec(ctx, del, {cut, maxRows});
  if (!r.ok()) {
    return r.error();
  }
  // A full batch only suggests that more is left. With a limit of 100 and exactly 100 expired
  // rows, the next call deletes 0 and ends the loop.
  return CleanupBatch{r->rowsAffected, r->rowsAffected >= maxRows};
}

Result<Store::CleanupBatch> Store::PrivacyLock::retireBatch(const Ctx& ctx, Millis historyCut,
                                                            std::int64_t maxRows) {
  Store& s = *store_;
  auto begun = s.db_->begin(ctx);
  if (!begun.ok()) {
    return begun.error();
  }
  db::Tx& tx = *begun.value();
  auto candidates = s.txQuery(tx, ctx, kSelectRetirable, {historyCut, kMaxSessionsPerBatch});
  if (!candidates.ok()) {
    return candidates.error();
  }
  // A session always moves whole, with its ledger rows and its share of the
  // day aggregates: the batch ends before the session that would pass the
  // limit, unless it is the first.
  std::vector<db::Value> ids;
  CleanupBatch batch;
  for (const auto& row : candidates.value()) {
    const std::int64_t rows = 1 + row.int64(1);
    if (!ids.empty() && batch.rows + rows > maxRows) {
      break;
    }
    ids.emplace_back(row.text(0));
    batch.rows += rows;
  }
  if (ids.empty()) {
    return batch;
  }
  batch.more = ids.size() < candidates->size() ||
               static_cast<std::int64_t>(candidates->size()) == kMaxSessionsPerBatch;
  std::string where = "id IN (?";
  for (std::size_t i = 1; i < ids.size(); ++i) {
    where += ",?";
  }
  where += ')';
  if (Error e = Retirement(tx, ctx, s.dialect_, s.prices_, where, std::move(ids)).run()) {
    return e;
  }
  if (Error e = tx.commit()) {
    return e;
  }
  return batch;
}

Error Store::PrivacyLock::setLastCleanupAt(const Ctx& ctx, Millis now) {
  if (auto r = store_->exec(ctx, kSetLastCleanupAt, {now}); !r.ok()) {
    return r.error();
  }
  return {};
}

Result<std::vector<Store::Deletion>> Store::PrivacyLock::deletionsAfter(const Ctx& ctx,
                                                                        Millis after) {
  auto rows = store_->query(ctx, kSelectDeletionsAfter, {after});
  if (!rows.ok()) {
    return rows.error();
  }
  std::vector<Deletion> out;
  out.reserve(rows->size());
  for (const auto& row : rows.value()) {
    out.push_back(Deletion{row.text(0), row.text(1), row.int64(2)});
  }
  return out;
}

// Leaves last_deleted_at alone, so the latest deletion time survives the release. From then on
// emailDeleted finds a released address only through the guard's journal.
Error Store::PrivacyLock::releaseDeletions(const Ctx& ctx, Millis upTo) {
  if (auto r = store_->exec(ctx, kReleaseDeletions, {upTo}); !r.ok()) {
    return r.error();
  }
  return {};
}

// Replaces the digest function and the journal digests together, so that emailDeleted never tests
// digests of one guard against the function of another.
void Store::PrivacyLock::setGuard(DeletionGuard guard) { store_->guard_ = std::move(guard); }

Error Store::PrivacyLock::applyDeletion(const Ctx& ctx, const Deletion& d) {
  Store& s = *store_;
  // Every replay applies every held entry again: one already in force costs
  // a read, not a transaction.
  auto applied = s.queryRow(ctx, kDeletionApplied, {d.userId, d.userId, d.emailHmac, d.deletedAt});
  if (!applied.ok()) {
    return applied.error();
  }
  if (applied->int64(0) == 0 && applied->int64(1) == 1 && applied->int64(2) >= d.deletedAt) {
    return {};
  }
  auto begun = s.db_->begin(ctx);
  if (!begun.ok()) {
    return begun.error();
  }
  db::Tx& tx = *begun.value();
  auto fail = [&tx](Error e) {
    tx.rollback();
    return e;
  };
  auto user = s.txQueryRow(tx, ctx, s.forUpdate(kSelectUserEmail), {d.userId});
  if (!user.ok() && !user.error().is(db::ErrNoRows)) {
    return fail(user.error());
  }
  if (user.ok()) {
    const std::string email = user->text(0);
    if (auto r = s.txExec(tx, ctx, kDisableUser, {d.userId}); !r.ok()) {
      return fail(r.error());
    }
    if (auto r = s.txExec(tx, ctx, kEndOpenSessions, {d.deletedAt, d.userId}); !r.ok()) {
      return fail(r.error());
    }
    if (Error e = Retirement(tx, ctx, s.dialect_, s.prices_, kUserSessions, {d.userId}).run()) {
      return fail(e);
    }
    const struct {
      std::string_view sql;
      std::string arg;
    } deletes[] = {{kDeleteUserTokens, d.userId},      {kDeleteUserAudit, d.userId},
                   {kDeleteUserEntitlement, d.userId}, {kDeleteUser, d.userId},
                   {sql::kDeleteChallenge, email},          {sql::kDeleteRateLimit, rateKey("email", email)}};
    for (const auto& del : deletes) {
      if (auto r = s.txExec(tx, ctx, del.sql, {del.arg}); !r.ok()) {
        return fail(r.error());
      }
    }
  }
  if (auto r = s.txExec(tx, ctx, kRecordDeletion, {d.userId, d.emailHmac, d.deletedAt}); !r.ok()) {
    return fail(r.error());
  }
  if (auto r = s.txExec(tx, ctx, kRaiseLastDeletedAt, {d.deletedAt, d.deletedAt}); !r.ok()) {
    return fail(r.error());
  }
  Error committed = tx.commit();
  s.allowanceChanged();
  return committed;
}

}  // namespace velmora::store
