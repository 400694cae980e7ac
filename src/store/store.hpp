#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fair_mutex.hpp"
#include "store/admin_types.hpp"
#include "store/repository.hpp"
#include "db/database.hpp"

namespace velmora::store {

// How a warm standby waits for the one-instance lock of a PostgreSQL
// database while another backend holds it.
struct LockWait {
  // Cancelled when the wait must end (the process is stopping); the open
  // then fails with ErrCanceled.
  Ctx stop = Ctx::cancellable();
  // How often the lock is tried while it is held.
  std::chrono::milliseconds interval{500};
  // Once the database is back after it could not be reached (a restart
  // dropped every connection, the holder's lock with them), how long the
  // holder gets to take its lock back before this one tries: the holder
  // looks every second.
  std::chrono::milliseconds retakeGrace{3000};
  // Told once, when the first try finds the lock held.
  std::function<void()> onWaiting;
};

// The one persistence object of the service, over SQLite or PostgreSQL.
class Store final : public Repository {
 public:
  // SQLite by file path (or ":memory:"). The prices are those of the
  // provider usage in the ledger.
  static Result<std::unique_ptr<Store>> open(const std::string& path, PriceList prices);
  // PostgreSQL by connection string; ctx carries the caller's deadline.
  static Result<std::unique_ptr<Store>> openPostgres(const Ctx& ctx, const std::string& dsn,
                                                     PriceList prices);
  // As openPostgres, running the given statements in place of the schema and
  // its migrations when they are not empty (tests).
  static Result<std::unique_ptr<Store>> openPostgresWithSchema(const Ctx& ctx,
                                                               const std::string& dsn,
                                                               PriceList prices,
                                                               std::string_view schema);
  // As openPostgres, but where another backend holds the one-instance lock,
  // waits for it as `wait` says instead of failing, and goes on from the
  // schema and the sweep once it has it. The deadline bounds the first
  // contact with the database and, afresh, the steps after the lock; errors
  // while waiting (the database restarting) are waited out.
  static Result<std::unique_ptr<Store>> openPostgresStandby(std::chrono::milliseconds deadline,
                                                            const std::string& dsn,
                                                            PriceList prices,
                                                            const LockWait& wait);
  ~Store() override;

  // PostgreSQL: checks that the connection holding the one-instance lock is
  // still up, and takes the lock again when it dropped (a server restart).
  // ErrLockLost when another backend took it meanwhile; another error when
  // the server cannot be reached yet. Nothing to do on SQLite.
  Error keepLock(const Ctx& ctx);
  // Whether the store can serve: it answers a trivial query within the
  // context's deadline and, on PostgreSQL, the last look at the one-instance
  // lock found it held (ErrLockLost otherwise). Takes no store lock.
  Error checkReady(const Ctx& ctx);

  // Releases the advisory lock (PostgreSQL) and closes the pool. Call once,
  // when nothing can use the store any more.
  Error close();

  db::Dialect dialect() const { return dialect_; }
  // The clock of reads that take no time argument (Balance); system clock by default.
  void setClock(std::function<Millis()> now) { now_ = std::move(now); }

  // Sign-in records.
  Error requestCode(const Ctx& ctx, const std::string& email, const std::string& codeHash,
                    Millis now) override;
  Error cancelCode(const Ctx& ctx, const std::string& email, const std::string& codeHash) override;
  Error consumeCodeRequest(const Ctx& ctx, const std::string& email, const std::string& clientIp,
                           Millis now) override;
  Error refundCodeRequest(const Ctx& ctx, const std::string& email, Millis now) override;
  Result<Tokens> verifyCode(const Ctx& ctx, const std::string& email, const std::string& codeHash,
                            Millis now) override;
  Result<Tokens> refresh(const Ctx& ctx, const std::string& refreshToken, Millis now) override;
  Result<User> lookupAccess(const Ctx& ctx, const std::string& accessToken, Millis now) override;
  Error logout(const Ctx& ctx, const std::string& userId, const std::string& accessToken,
               const std::string& refreshToken) override;
  // Whether the address belongs to a deleted account; false while no deletion
  // journal is configured. Called with the store lock held.
  Result<bool> emailDeleted(const Ctx& ctx, const std::string& email);

  // Entitlements, sessions and charging.
  Result<Balance> balance(const Ctx& ctx, const std::string& userId) override;
  std::uint64_t allowanceChanges() const override {
    return allowanceChanges_.load(std::memory_order_acquire);
  }
  std::optional<Balance> balanceAfterCharge(const ChargedBalance& charged) const override;
  Result<StartedSession> startSession(const Ctx& ctx, const std::string& userId,
                                      Millis now) override;
  Result<Balance> chargeSession(const Ctx& ctx, const std::string& sessionId, std::int64_t ms,
                                Millis now) override;
  Error endSession(const Ctx& ctx, const std::string& sessionId, EndReason reason,
                   Millis now) override;
  Error ensurePilotAudioBudget(const Ctx& ctx, std::int64_t limitMs);
  Result<std::int64_t> pilotAudioRemaining(const Ctx& ctx) override;
  Error recordProviderUsage(const Ctx& ctx, const std::string& sessionId,
                            const ProviderUsage& usage, Millis now) override;

  // Service safety.
  Result<SafetySettings> safetySettings(const Ctx& ctx);
  Error setSafetySettings(const Ctx& ctx, const SafetySettings& settings, Millis now);
  Error reserveServiceAudio(const Ctx& ctx, std::int64_t ms, Millis now) override;
  // Service audio reserved today and this month, the limits and the pause,
  // read without the store lock (for the metrics).
  struct ServiceAudio {
    std::int64_t dayReservedMs = 0;
    std::int64_t monthReservedMs = 0;
    SafetySettings settings;
    // Pilot mode's whole budget; none outside it.
    std::optional<std::int64_t> pilotLimitMs, pilotReservedMs;
  };
  Result<ServiceAudio> serviceAudio(const Ctx& ctx, Millis now);

  // Admin console. Password derivation is slow: callers run these off the
  // I/O threads like every other store operation.
  Result<bool> adminPasswordConfigured(const Ctx& ctx);
  // False, without deriving a key, when no password is set or the text
  // breaks the form rule.
  Result<bool> verifyAdminPassword(const Ctx& ctx, const std::string& password);
  // Sets or replaces the password, ends every admin session and returns a
  // fresh session token, all in one transaction.
  Result<std::string> setAdminPassword(const Ctx& ctx, const std::string& password, Millis now);
  Result<std::string> newAdminSession(const Ctx& ctx, Millis now);
  Result<bool> lookupAdminSession(const Ctx& ctx, const std::string& token, Millis now);
  Error deleteAdminSession(const Ctx& ctx, const std::string& token);
  // Removes the admin password and every admin session in one transaction,
  // so that the bootstrap token signs in again. For an operator's offline
  // tool: the console has no way back to the bootstrap phase.
  Result<AdminReset> resetAdminPassword(const Ctx& ctx);
  // Under the store lock, so retirements never show a session twice or not at all.
  Result<AdminSummary> adminSummary(const Ctx& ctx, Millis now);
  // At most 200 users whose address matches "%search%" (wildcards in search
  // count), newest first.
  Result<std::vector<UserOverview>> adminUsers(const Ctx& ctx, const std::string& search,
                                               Millis now);
  // Charged audio per service day, newest first, at most 30 days.
  Result<std::vector<DailyUsage>> adminDailyUsage(const Ctx& ctx, const std::string& email);
  Result<AdminDefaults> adminDefaults(const Ctx& ctx);
  Error setAdminDefaults(const Ctx& ctx, std::int64_t grantMs,
                         std::optional<std::int64_t> dailyLimitMs);
  // Replaces the user's grant and daily limit and records the change; fails
  // with db::ErrNoRows for an unknown address.
  Error setUserQuota(const Ctx& ctx, const std::string& email, std::int64_t grantMs,
                     std::optional<std::int64_t> dailyLimitMs, Millis now);
  // Fails with db::ErrNoRows for an unknown address.
  Error setUserDisabled(const Ctx& ctx, const std::string& email, bool disabled);
  // Forgets the code requests counted against the user's address, so that it
  // may ask for codes at once, and records that in the user's audit trail;
  // fails with db::ErrNoRows for an unknown address.
  Error clearSignInLimits(const Ctx& ctx, const std::string& email, Millis now);
  // The following take no lock: callers that need one view of live and
  // retired usage hold the store lock (adminSummary does).
  // On an error, the overview filled so far comes back with it.
  Result<SafetyOverview> safetyOverview(const Ctx& ctx, Millis now);
  // Every retired-day aggregate by service day.
  Result<std::map<std::string, RetiredDay>> retiredDays(const Ctx& ctx);
  // Walks the whole provider usage ledger, one page at a time.
  Error walkProviderLedger(const Ctx& ctx,
                           const std::function<void(const ProviderIncrement&)>& visit);

  // Accounting export: one entry per service day from the midnight (UTC+8)
  // from up to the midnight until, live and retired usage read under the
  // store lock in one read-only transaction.
  Result<std::vector<AccountingDay>> accountingDays(const Ctx& ctx, Millis from, Millis until);

  // Privacy.
  // One account deletion, as the deletion journal and privacy_deletions keep it.
  struct Deletion {
    std::string userId;
    std::string emailHmac;  // keyed digest of the normalised address, 64 hex digits
    Millis deletedAt = 0;
  };
  // What sign-in consults to refuse a deleted address: the keyed digest of an
  // address, and the digests of the deletions the journal still holds. Without
  // a digest function no address counts as deleted.
  struct DeletionGuard {
    std::function<std::string(const std::string& email)> emailMac;
    std::set<std::string> journalMacs;
  };
  // The steps of a retention cleanup, in the order they run: expired
  // challenges, tokens, rate-limit windows older than a day and admin
  // sessions; sessions ended at least kHistoryDays ago (retired into the
  // daily aggregates); entitlement audit rows as old.
  enum class CleanupStep { challenges, tokens, rateLimits, adminSessions, sessions, audit };
  struct CleanupBatch {
    std::int64_t rows = 0;  // rows removed, ledger rows of retired sessions included
    bool more = false;      // the step may have rows left
  };
  class PrivacyLock;
  // How many wait for the store lock now.
  std::size_t lockWaiters() { return storeMu_.waiters(); }
  // Takes the store lock for a privacy operation, waiting no longer than the
  // context allows. The journal file, the database and the live relays change
  // together under it, so it is held across file writes as well.
  Result<PrivacyLock> lockPrivacy(const Ctx& ctx);

 private:
  friend class StoreTestPeer;

  // The overview over retired days already read (the admin summary reads
  // them once for both).
  Result<SafetyOverview> safetyOverview(const Ctx& ctx, Millis now,
                                        const std::map<std::string, RetiredDay>& days);

  // Statement helpers: queries are written with "?" placeholders.
  std::string bind(std::string_view query) const;
  std::string forUpdate(std::string_view query) const;
  Result<db::ExecResult> exec(const Ctx& ctx, std::string_view query,
                              std::initializer_list<db::Value> args = {});
  Result<db::Row> queryRow(const Ctx& ctx, std::string_view query,
                           std::initializer_list<db::Value> args = {});
  Result<db::ExecResult> txExec(db::Tx& tx, const Ctx& ctx, std::string_view query,
                                std::initializer_list<db::Value> args = {});
  Result<std::vector<db::Row>> txQuery(db::Tx& tx, const Ctx& ctx, std::string_view query,
                                       std::initializer_list<db::Value> args = {});
  Result<db::Row> txQueryRow(db::Tx& tx, const Ctx& ctx, std::string_view query,
                             std::initializer_list<db::Value> args = {});
  Result<std::vector<db::Row>> query(const Ctx& ctx, std::string_view query,
                                     std::initializer_list<db::Value> args = {});

  Store(std::unique_ptr<db::Database> db, db::Dialect dialect,
        std::unique_ptr<db::Connection> lockConn, PriceList prices);

  // The open after the lock is held: schema (or the given statements), the
  // sweep, the set-up. Any failure closes the lock connection and the pool.
  static Result<std::unique_ptr<Store>> finishPostgres(const Ctx& ctx,
                                                       std::unique_ptr<db::Database> db,
                                                       std::unique_ptr<db::Connection> lockConn,
                                                       PriceList prices,
                                                       std::string_view schema);

  // Runs `work` once in the database's life, in one transaction with the
  // flag that `selectFlag` reads (locked) and `markFlag` then sets.
  Error onceUnderFlag(const Ctx& ctx, std::string_view selectFlag, std::string_view markFlag,
                      const std::function<Error(db::Tx&)>& work);
  Error initializeSafety(const Ctx& ctx);
  // Sets up the provider ledger's running totals once: folds the rows
  // already there and adds the triggers that fold each new one.
  Error initializeProviderTotals(const Ctx& ctx);
  // Adds the provider ledger's cost and trust counts to an overview, from
  // the running totals and the walk of stale groups.
  Error addProviderTotals(const Ctx& ctx, Millis now, SafetyOverview& o);
  // The provider ledger's rows, and those of them without usage.
  struct ResponseCounts {
    std::int64_t responses = 0;
    std::int64_t missingUsage = 0;
  };
  Result<ResponseCounts> providerResponseCounts(const Ctx& ctx);
  // PostgreSQL's charge: one statement, one round trip in the common case.
  Result<Balance> chargeInOneStatement(const Ctx& ctx, const std::string& sessionId,
                                       std::int64_t ms, Millis now, const std::string& day);
  Result<Tokens> insertTokens(db::Tx& tx, const Ctx& ctx, const std::string& userId,
                              const std::string& email, Millis now);
  // Takes the store lock, waiting no longer than the context allows.
  Result<std::unique_lock<FairTimedMutex>> lockStore(const Ctx& ctx);
  // The store lock for a sign-in step of an address; ErrUnauthorized when the
  // address belongs to a deleted account.
  Result<std::unique_lock<FairTimedMutex>> lockForAddress(const Ctx& ctx,
                                                            const std::string& email);
  // A transaction begun under the store lock (taken first, as always).
  struct LockedTx {
    std::unique_lock<FairTimedMutex> lock;
    std::unique_ptr<db::Tx> tx;
  };
  // Takes the store lock (for the address's sign-in step when email is given)
  // and begins a transaction under it.
  Result<LockedTx> beginLocked(const Ctx& ctx, const std::string* email = nullptr);

  std::unique_ptr<db::Database> db_;
  db::Dialect dialect_;
  std::mutex lockConnMu_;
  std::unique_ptr<db::Connection> lockConn_;  // PostgreSQL: holds the advisory lock; lockConnMu_
  std::atomic<bool> lockHeld_{true};          // as keepLock last found it
  FairTimedMutex storeMu_;                    // the store lock, first come first served
  std::function<Millis()> now_;
  // Counts writes to allowances other than charges, each once its
  // transaction has ended (balanceAfterCharge).
  std::atomic<std::uint64_t> allowanceChanges_{0};
  void allowanceChanged() { allowanceChanges_.fetch_add(1, std::memory_order_acq_rel); }
  const PriceList prices_;
  bool closed_ = false;
  // Privacy.
  DeletionGuard guard_;  // storeMu_
};

// The store lock held for a privacy operation; the operations that need it are
// reachable only through it. None of them takes the lock again.
class Store::PrivacyLock {
 public:
  PrivacyLock(PrivacyLock&&) noexcept = default;
  PrivacyLock& operator=(PrivacyLock&&) noexcept = default;

  // Rows of privacy_deletions.
  Result<std::int64_t> countDeletions(const Ctx& ctx);
  // privacy_state.last_deleted_at: the latest deletion the database has applied.
  Result<Millis> lastDeletedAt(const Ctx& ctx);
  // The id of the user with this normalised address; db::ErrNoRows when none.
  Result<std::string> userIdByEmail(const Ctx& ctx, const std::string& email);
  // One bounded batch of a retention cleanup step, in a transaction of its
  // own: at most maxRows expired rows of the step go (a session's ledger
  // rows are retired with it, so a single session larger than maxRows makes
  // a batch of its own). more tells whether the step may have rows left.
  Result<CleanupBatch> cleanupBatch(const Ctx& ctx, CleanupStep step, Millis now,
                                    std::int64_t maxRows);
  // privacy_state.last_cleanup_at becomes now.
  Error setLastCleanupAt(const Ctx& ctx, Millis now);
  // Deletes the privacy_deletions rows with deleted_at at or before upTo.
  Error releaseDeletions(const Ctx& ctx, Millis upTo);
  // The privacy_deletions rows with deleted_at after the given time.
  Result<std::vector<Deletion>> deletionsAfter(const Ctx& ctx, Millis after);
  // privacy_state.last_cleanup_at: 0 before the first cleanup.
  Result<Millis> lastCleanupAt(const Ctx& ctx);
  // Applies one recorded deletion in one transaction: the user's rows go
  // (sessions retired into the daily aggregates first), the deletion is
  // recorded and last_deleted_at raised. Applying it again only records it.
  Error applyDeletion(const Ctx& ctx, const Deletion& d);
  // Replaces what sign-in consults.
  void setGuard(DeletionGuard guard);

 private:
  Result<CleanupBatch> retireBatch(const Ctx& ctx, Millis historyCut, std::int64_t maxRows);
  friend class Store;
  // Only as the empty value of a failed Result.
  template <class T>
  friend class velmora::Result;
  PrivacyLock() = default;
  PrivacyLock(Store& store, std::unique_lock<FairTimedMutex> lock)
      : store_(&store), lock_(std::move(lock)) {}
  Store* store_ = nullptr;
  std::unique_lock<FairTimedMutex> lock_;
};

// Service days are calendar days at the fixed offset UTC+8, no daylight saving.
inline constexpr Millis kServiceOffsetMs = 8 * 3'600'000;
inline constexpr Millis kDayMs = 86'400'000;
// How long ended sessions and entitlement audit rows are kept.
inline constexpr std::int64_t kHistoryDays = 90;
// Service day (YYYY-MM-DD) of an instant in epoch ms.
std::string serviceDay(Millis t);
// The start (midnight at UTC+8) of the service day of an instant, epoch ms.
Millis serviceDayStart(Millis t);
// Completes a balance read from entitlements (granted, used, daily limit, daily used).
Balance finishBalance(Balance b, const std::string& storedDay, Millis t);
// "prefix" + 43 URL-safe base64 characters from 32 random bytes.
Result<std::string> randomString(std::string_view prefix);
// SHA-256 of a bearer token, as stored.
std::string tokenHash(std::string_view token);
// Rate-limit key of kind and value: 64 lower-case hex digits.
std::string rateKey(std::string_view kind, std::string_view value);

}  // namespace velmora::store
