/*
 * Opens, guards and closes the store's database on SQLite or PostgreSQL, and supplies the helpers
 * that bind, run and lock its statements. Both ways of opening prepare the schema and end leftover
 * sessions in one transaction, then build the Store and run its two initialize steps. On
 * PostgreSQL an advisory lock on a dedicated connection comes before that work; keepLock() later
 * renews the lock and checkReady() reports its loss. Inside the process, beginLocked() takes a
 * mutex first and then opens a transaction.
 */
#include "store/store.hpp"

#include "base/metrics.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/crypto.hpp"
#include "db/postgres/postgres_database.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "store/errors.hpp"
#include "store/schema.hpp"
#include "store/statements.hpp"

namespace velmora::store {

namespace {

// Built at program start from the constexpr table of reasons, so it does not depend on the
// initialization order of other source files.
const std::string kSweep = "UPDATE translation_sessions SET ended_at=?, end_reason=" +
                           sql::quoted(EndReason::interrupted) + " WHERE ended_at IS NULL";
// The try answers at once instead of waiting for the holder. PostgreSQL ties the lock to the
// session that took it, so it lasts until that session unlocks it or ends. The unlock below must
// name the same two keys.
constexpr std::string_view kTryAdvisoryLock =
    "SELECT pg_try_advisory_lock(hashtext('velmora'), hashtext(current_database()))";
constexpr std::string_view kAdvisoryUnlock =
    "SELECT pg_advisory_unlock(hashtext('velmora'), hashtext(current_database()))";

}  // namespace

Millis systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Millis serviceDayStart(Millis t) {
  Millis shifted = t + kServiceOffsetMs;
  Millis days = shifted / kDayMs;
  // Division truncates towards zero, so a time before the shifted epoch needs one day less: for
  // shifted = -1 the quotient is 0, the remainder is negative, and days becomes -1.
  if (shifted % kDayMs < 0) {
    --days;
  }
  return days * kDayMs - kServiceOffsetMs;
}

std::string serviceDay(Millis t) {
  std::int64_t secs = (t + kServiceOffsetMs) / 1000;
  // Rounds down as serviceDayStart() does, so that both agree on the day: -500 ms gives 0 and then
  // -1 second, which is still 1969-12-31 and not 1970-01-01.
  if ((t + kServiceOffsetMs) % 1000 < 0) {
    --secs;
  }
  std::time_t shifted = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The service offset is already added, so the time is broken down as UTC; the machine's own time
  // zone would shift it a second time.
  gmtime_r(&shifted, &tm);
  char buf[16];
  // The zero-padded form lets a month be matched by its prefix, as kSumMonthAudio does with LIKE.
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The prefix stays readable in front of 32 random bytes in URL-safe base64. When the random source
// fails, the caller gets the error and no string.
Result<std::string> randomString(std::string_view prefix) {
  auto bytes = randomBytes(32);
  if (!bytes.ok()) {
    return bytes.error();
  }
  std::string out(prefix);
  out += base64UrlEncode(bytes.value());
  return out;
}

std::string tokenHash(std::string_view token) { return sha256(token); }

std::string rateKey(std::string_view kind, std::string_view value) {
  std::string data(kind);
  // The zero byte keeps the two parts apart: without it, ("ab", "c") and ("a", "bc") would give
  // the same key. This holds as long as kind contains no zero byte itself.
  data.push_back('\0');
  data.append(value);
  return hexEncode(sha256(data));
}

namespace {

// In one transaction: the schema and its migrations (or, in tests, other
// statements in their place), then the sweep of sessions a previous run left
// open. The transaction rolls back on every way out that does not commit.
Error prepare(db::Database& db, const Ctx& ctx, db::Dialect dialect, std::string_view schemaText,
              std::string_view schemaFailure) {
  auto begun = db.begin(ctx);
  if (!begun.ok()) {
    return begun.error();
  }
  db::Tx& tx = *begun.value();
  Error e;
  if (schemaText.empty()) {
    e = schema::migrate(tx, ctx, dialect);
  } else {
    for (const std::string& stmt : schema::splitStatements(schemaText)) {
      if ((e = tx.exec(ctx, stmt).error())) {
        break;
      }
    }
  }
  if (e) {
    return Error::wrap(std::string(schemaFailure), e);
  }
  // On PostgreSQL the callers already hold the one-instance lock, so a session still open here is
  // not one that another lock-holding backend is serving. Run without the lock, this would end
  // that backend's live sessions.
  if (auto r = tx.exec(ctx, db::bindPlaceholders(dialect, kSweep), {systemNowMs()}); !r.ok()) {
    return r.error();
  }
  return tx.commit();
}

}  // namespace

Store::Store(std::unique_ptr<db::Database> db, db::Dialect dialect,
             std::unique_ptr<db::Connection> lockConn, PriceList prices)
    : db_(std::move(db)),
      dialect_(dialect),
      lockConn_(std::move(lockConn)),
      now_(systemNowMs),
      prices_(std::move(prices)) {}

// Also cleans up when opening fails after the Store was built: dropping the unique_ptr gives up
// the lock and closes the database.
Store::~Store() { close(); }

Result<std::unique_ptr<Store>> Store::open(const std::string& path, PriceList prices) {
  auto opened = db::openSqlite(path);
  if (!opened.ok()) {
    return opened.error();
  }
  std::unique_ptr<db::Database> db = std::move(opened.value());
  auto fail = [&](Error e) -> Result<std::unique_ptr<Store>> {
    db->close();
    return e;
  };
  const Ctx ctx = Ctx::background();
  // An in-memory database has no file whose mode could be set. For a real path the ping comes
  // before the chmod, which needs an existing file; 0600 leaves reading and writing to the owner
  // alone.
  if (path != ":memory:") {
    if (Error e = db->ping(ctx)) {
      return fail(e);
    }
    if (::chmod(path.c_str(), 0600) != 0) {
      return fail(Error::make("chmod " + path + ": " + std::strerror(errno)));
    }
  }
  // Connection settings: they take no effect inside a transaction.
  for (std::string_view pragma : {"PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000"}) {
    if (auto r = db->exec(ctx, pragma); !r.ok()) {
      return fail(Error::wrap("initialize local database: ", r.error()));
    }
  }
  if (Error e = prepare(*db, ctx, db::Dialect::sqlite, {}, "initialize local database: ")) {
    return fail(e);
  }
  // From here on db is moved from, so fail() would dereference a null pointer. The returns below
  // leave the closing to the Store's destructor.
  std::unique_ptr<Store> store(
      new Store(std::move(db), db::Dialect::sqlite, nullptr, std::move(prices)));
  if (Error e = store->initializeSafety(ctx)) {
    return e;
  }
  if (Error e = store->initializeProviderTotals(ctx)) {
    return e;
  }
  return store;
}

Result<std::unique_ptr<Store>> Store::openPostgres(const Ctx& ctx, const std::string& dsn,
                                                   PriceList prices) {
  return openPostgresWithSchema(ctx, dsn, std::move(prices), {});
}

namespace {

// How often a standby's pause looks for its stop.
constexpr auto kPauseSlice = std::chrono::milliseconds(50);

// Opens the pool and checks that the database answers.
Result<std::unique_ptr<db::Database>> connectPostgres(const Ctx& ctx, const std::string& dsn) {
  if (dsn.empty()) {
    return Error::make("missing PostgreSQL DSN");
  }
  auto opened = db::openPostgres(dsn);
  if (!opened.ok()) {
    return opened.error();
  }
  if (Error e = opened.value()->ping(ctx)) {
    opened.value()->close();
    return e;
  }
  return std::move(opened.value());
}

// Tries the one-instance lock on the connection: true when it now holds it.
Result<bool> tryLock(db::Connection& conn, const Ctx& ctx) {
  auto locked = conn.queryRow(ctx, kTryAdvisoryLock);
  if (!locked.ok()) {
    return locked.error();
  }
  return locked->int64(0) != 0;
}

// A connection of its own holding the one-instance lock; ErrLockLost when
// another backend holds it.
Result<std::unique_ptr<db::Connection>> takeLock(db::Database& db, const Ctx& ctx) {
  // The lock belongs to the session that takes it, so it needs a connection kept apart from the
  // ones that serve ordinary statements.
  auto dedicated = db.dedicate(ctx);
  if (!dedicated.ok()) {
    return dedicated.error();
  }
  auto locked = tryLock(*dedicated.value(), ctx);
  if (!locked.ok()) {
    return locked.error();
  }
  if (!locked.value()) {
    return ErrLockLost;
  }
  return std::move(dedicated.value());
}

// Sleeps for d, or less once stop is cancelled (then ErrCanceled).
Error pause(const Ctx& stop, std::chrono::milliseconds d) {
  const auto until = Ctx::Clock::now() + d;
  for (;;) {
    if (Error e = stop.check()) {
      return e;
    }
    const auto now = Ctx::Clock::now();
    if (now >= until) {
      return {};
    }
    // Short slices let a cancelled stop be noticed after about 50 ms, and the minimum keeps the
    // last one from overshooting: a pause of 120 ms sleeps about 50, 50 and 20.
    std::this_thread::sleep_for(std::min<Ctx::Clock::duration>(until - now, kPauseSlice));
  }
}

// Tries the lock every interval, starting on the connection that found it
// held, until it is taken or the wait is stopped. A failed try drops its
// connection (the server restarted): the next one connects again and gives
// the holder its grace first.
Result<std::unique_ptr<db::Connection>> waitForLock(db::Database& db,
                                                    std::unique_ptr<db::Connection> conn,
                                                    const LockWait& wait) {
  std::chrono::milliseconds next = wait.interval;
  // Database errors do not end this loop; it is left when pause() reports the stop or when the
  // lock is taken.
  for (;;) {
    if (Error e = pause(wait.stop, next)) {
      return e;
    }
    next = wait.interval;
    // A round that reconnects does not try the lock. It goes back to pause() with retakeGrace,
    // during which the former holder can take its lock again through keepLock(). If connecting
    // fails, the next attempt follows after the normal interval.
    if (!conn) {
      if (auto dedicated = db.dedicate(wait.stop); dedicated.ok()) {
        conn = std::move(dedicated.value());
        next = wait.retakeGrace;
      }
      continue;
    }
    auto locked = tryLock(*conn, wait.stop);
    if (!locked.ok()) {
      conn.reset();
    } else if (locked.value()) {
      return conn;
    }
  }
}

}  // namespace

// Gives up at once with ErrLockLost when the lock is held elsewhere, where openPostgresStandby()
// would wait. The lock is taken before finishPostgres() touches the schema, so migrations run
// under it.
Result<std::unique_ptr<Store>> Store::openPostgresWithSchema(const Ctx& ctx, const std::string& dsn,
                                                             PriceList prices,
                                                             std::string_view schemaText) {
  auto db = connectPostgres(ctx, dsn);
  if (!db.ok()) {
    return db.error();
  }
  auto lockConn = takeLock(*db.value(), ctx);
  if (!lockConn.ok()) {
    db.value()->close();
    return lockConn.error();
  }
  return finishPostgres(ctx, std::move(db.value()), std::move(lockConn.value()), std::move(prices),
                        schemaText);
}

Result<std::unique_ptr<Store>> Store::openPostgresStandby(std::chrono::milliseconds deadline,
                                                          const std::string& dsn,
                                                          PriceList prices,
                                                          const LockWait& wait) {
  // This deadline covers connecting and the first try at the lock. The wait that may follow is
  // bounded by wait.stop alone.
  const Ctx first = Ctx::withTimeout(deadline);
  auto db = connectPostgres(first, dsn);
  if (!db.ok()) {
    return db.error();
  }
  std::unique_ptr<db::Connection> lockConn;
  auto fail = [&](Error e) -> Result<std::unique_ptr<Store>> {
    // The pointer is null until a connection has been dedicated, and again once it has been moved
    // into waitForLock().
    if (lockConn) {
      lockConn->close();
    }
    db.value()->close();
    return e;
  };
  auto dedicated = db.value()->dedicate(first);
  if (!dedicated.ok()) {
    return fail(dedicated.error());
  }
  lockConn = std::move(dedicated.value());
  auto locked = tryLock(*lockConn, first);
  if (!locked.ok()) {
    return fail(locked.error());
  }
  if (!locked.value()) {
    if (wait.onWaiting) {
      wait.onWaiting();
    }
    auto held = waitForLock(*db.value(), std::move(lockConn), wait);
    if (!held.ok()) {
      return fail(held.error());
    }
    lockConn = std::move(held.value());
  }
  // A fresh deadline is needed because the wait may have outlasted the first one, and the
  // preparation would then fail before it began.
  return finishPostgres(Ctx::withTimeout(deadline), std::move(db.value()), std::move(lockConn),
                        std::move(prices), {});
}

// Takes over the pool and a connection that must already hold the lock. Until the Store exists a
// failure has to close both by hand; afterwards its destructor does so.
Result<std::unique_ptr<Store>> Store::finishPostgres(const Ctx& ctx,
                                                     std::unique_ptr<db::Database> db,
                                                     std::unique_ptr<db::Connection> lockConn,
                                                     PriceList prices,
                                                     std::string_view schemaText) {
  if (Error e = prepare(*db, ctx, db::Dialect::postgres, schemaText,
                        "initialize PostgreSQL schema: ")) {
    lockConn->close();
    db->close();
    return e;
  }
  std::unique_ptr<Store> store(
      new Store(std::move(db), db::Dialect::postgres, std::move(lockConn), std::move(prices)));
  if (Error e = store->initializeSafety(ctx)) {
    return e;
  }
  if (Error e = store->initializeProviderTotals(ctx)) {
    return e;
  }
  return store;
}

// Probes the connection that holds the lock: as long as that session answers, the lock is still
// held. Otherwise lockHeld_ turns false, and checkReady() reports ErrLockLost until this call or a
// later one succeeds.
Error Store::keepLock(const Ctx& ctx) {
  // close() takes the same mutex, so the connection cannot be released in the middle of a probe.
  std::lock_guard<std::mutex> guard(lockConnMu_);
  // There is no lock connection on SQLite, nor after close(), and so nothing to keep.
  if (!lockConn_) {
    return {};
  }
  if (lockConn_->queryRow(ctx, "SELECT 1").ok()) {
    lockHeld_ = true;
    return {};
  }
  lockHeld_ = false;
  // The connection that held the lock is gone, and the lock with it: take it
  // again on a fresh connection before anyone else can.
  auto taken = takeLock(*db_, ctx);
  // lockConn_ still has the old connection here, so the next call probes that one again and, if it
  // does not answer, makes another attempt at the lock.
  if (!taken.ok()) {
    return taken.error();
  }
  lockConn_ = std::move(taken.value());
  lockHeld_ = true;
  return {};
}

Error Store::checkReady(const Ctx& ctx) {
  if (auto row = queryRow(ctx, "SELECT 1"); !row.ok()) {
    return row.error();
  }
  // An answering pool is not enough, since the lock lives on a connection of its own. The flag
  // tells what keepLock() last found; the lock's connection is not asked here.
  if (dialect_ == db::Dialect::postgres && !lockHeld_) {
    return ErrLockLost;
  }
  return {};
}

// A repeated call returns without error, which lets the destructor run after an explicit close.
Error Store::close() {
  if (closed_) {
    return {};
  }
  closed_ = true;
  std::lock_guard<std::mutex> guard(lockConnMu_);
  if (lockConn_) {
    // The unlock's outcome does not matter: closing the connection drops the lock anyway.
    lockConn_->queryRow(Ctx::withTimeout(std::chrono::seconds(3)), kAdvisoryUnlock);
    lockConn_->close();
    lockConn_.reset();
  }
  return db_->close();
}

std::string Store::bind(std::string_view query) const {
  return db::bindPlaceholders(dialect_, query);
}

// The clause is added at the very end, so the query must be a SELECT that can take it there.
// SQLite has no such clause and gets the query unchanged.
std::string Store::forUpdate(std::string_view query) const {
  std::string q(query);
  if (dialect_ == db::Dialect::postgres) {
    q += " FOR UPDATE";
  }
  return q;
}

Result<db::ExecResult> Store::exec(const Ctx& ctx, std::string_view query,
                                   std::initializer_list<db::Value> args) {
  return db_->exec(ctx, bind(query), args);
}

Result<db::Row> Store::queryRow(const Ctx& ctx, std::string_view query,
                                std::initializer_list<db::Value> args) {
  return db_->queryRow(ctx, bind(query), args);
}

Result<std::vector<db::Row>> Store::query(const Ctx& ctx, std::string_view query,
                                          std::initializer_list<db::Value> args) {
  return db_->query(ctx, bind(query), args);
}

// The tx helpers run inside the caller's transaction. exec(), query() and queryRow() go through
// db_ instead and are not part of it.
Result<db::ExecResult> Store::txExec(db::Tx& tx, const Ctx& ctx, std::string_view query,
                                     std::initializer_list<db::Value> args) {
  return tx.exec(ctx, bind(query), args);
}

Result<std::vector<db::Row>> Store::txQuery(db::Tx& tx, const Ctx& ctx, std::string_view query,
                                            std::initializer_list<db::Value> args) {
  return tx.query(ctx, bind(query), args);
}

Result<db::Row> Store::txQueryRow(db::Tx& tx, const Ctx& ctx, std::string_view query,
                                  std::initializer_list<db::Value> args) {
  return tx.queryRow(ctx, bind(query), args);
}

// Runs work until it has succeeded once. The flag is read, the work done and the flag marked in
// one transaction, so a failure leaves the flag at 0 and the next call starts over. On PostgreSQL
// the locked row makes a second caller wait and then see the mark. work must write through the
// transaction it is given, and markFlag must make the first column of selectFlag nonzero.
Error Store::onceUnderFlag(const Ctx& ctx, std::string_view selectFlag,
                           std::string_view markFlag,
                           const std::function<Error(db::Tx&)>& work) {
  auto begun = db_->begin(ctx);
  if (!begun.ok()) {
    return begun.error();
  }
  db::Tx& tx = *begun.value();
  auto flag = txQueryRow(tx, ctx, forUpdate(selectFlag));
  if (!flag.ok()) {
    return flag.error();
  }
  if (flag->int64(0) == 0) {
    if (Error e = work(tx)) {
      return e;
    }
    if (auto r = txExec(tx, ctx, markFlag); !r.ok()) {
      return r.error();
    }
  }
  return tx.commit();
}

// Waits for the store's mutex until the context's deadline, or without limit if it has none. The
// time waited is recorded whether or not the mutex was obtained.
Result<std::unique_lock<FairTimedMutex>> Store::lockStore(const Ctx& ctx) {
  std::unique_lock<FairTimedMutex> lock(storeMu_, std::defer_lock);
  const auto from = std::chrono::steady_clock::now();
  if (ctx.deadline()) {
    if (!lock.try_lock_until(*ctx.deadline())) {
      metrics::metrics().storeLockWait.observe(std::chrono::steady_clock::now() - from);
      return ErrDeadlineExceeded;
    }
  } else {
    lock.lock();
  }
  metrics::metrics().storeLockWait.observe(std::chrono::steady_clock::now() - from);
  // The context may have ended during the wait. Returning the error destroys the local lock, which
  // releases the mutex.
  if (Error e = ctx.check()) {
    return e;
  }
  return lock;
}

// The mutex comes before the transaction, so a caller waiting its turn does not hold a transaction
// open. With an email the lock comes from lockForAddress(), otherwise from lockStore(). If begin
// fails, the return releases the mutex; on success both pass to the caller together.
Result<Store::LockedTx> Store::beginLocked(const Ctx& ctx, const std::string* email) {
  auto lock = email != nullptr ? lockForAddress(ctx, *email) : lockStore(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  auto begun = db_->begin(ctx);
  if (!begun.ok()) {
    return begun.error();
  }
  return LockedTx{std::move(lock.value()), std::move(begun.value())};
}

}  // namespace velmora::store
