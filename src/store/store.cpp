#include "store/store.hpp"

#include "base/metrics.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "base/crypto.hpp"
#include "db/postgres/postgres_database.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "store/errors.hpp"
#include "store/schema.hpp"
#include "store/statements.hpp"

namespace velmora::store {

namespace {

const std::string kSweep = "UPDATE translation_sessions SET ended_at=?, end_reason=" +
                           sql::quoted(EndReason::interrupted) + " WHERE ended_at IS NULL";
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
  if (shifted % kDayMs < 0) {
    --days;
  }
  return days * kDayMs - kServiceOffsetMs;
}

std::string serviceDay(Millis t) {
  std::int64_t secs = (t + kServiceOffsetMs) / 1000;
  if ((t + kServiceOffsetMs) % 1000 < 0) {
    --secs;
  }
  std::time_t shifted = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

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
  std::unique_ptr<Store> store(
      new Store(std::move(db), db::Dialect::sqlite, nullptr, std::move(prices)));
  if (Error e = store->initializeSafety(ctx)) {
    return e;
  }
  return store;
}

Result<std::unique_ptr<Store>> Store::openPostgres(const Ctx& ctx, const std::string& dsn,
                                                   PriceList prices) {
  return openPostgresWithSchema(ctx, dsn, std::move(prices), {});
}

Result<std::unique_ptr<Store>> Store::openPostgresWithSchema(const Ctx& ctx, const std::string& dsn,
                                                             PriceList prices,
                                                             std::string_view schemaText) {
  if (dsn.empty()) {
    return Error::make("missing PostgreSQL DSN");
  }
  auto opened = db::openPostgres(dsn);
  if (!opened.ok()) {
    return opened.error();
  }
  std::unique_ptr<db::Database> db = std::move(opened.value());
  std::unique_ptr<db::Connection> lockConn;
  auto fail = [&](Error e) -> Result<std::unique_ptr<Store>> {
    if (lockConn) {
      lockConn->close();
    }
    db->close();
    return e;
  };
  if (Error e = db->ping(ctx)) {
    return fail(e);
  }
  auto dedicated = db->dedicate(ctx);
  if (!dedicated.ok()) {
    return fail(dedicated.error());
  }
  lockConn = std::move(dedicated.value());
  auto locked = lockConn->queryRow(ctx, kTryAdvisoryLock);
  if (!locked.ok()) {
    return fail(locked.error());
  }
  if (locked->int64(0) == 0) {
    return fail(ErrLockLost);
  }
  if (Error e = prepare(*db, ctx, db::Dialect::postgres, schemaText,
                        "initialize PostgreSQL schema: ")) {
    return fail(e);
  }
  std::unique_ptr<Store> store(
      new Store(std::move(db), db::Dialect::postgres, std::move(lockConn), std::move(prices)));
  if (Error e = store->initializeSafety(ctx)) {
    return e;
  }
  return store;
}

Error Store::keepLock(const Ctx& ctx) {
  std::lock_guard<std::mutex> guard(lockConnMu_);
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
  auto dedicated = db_->dedicate(ctx);
  if (!dedicated.ok()) {
    return dedicated.error();
  }
  auto locked = dedicated.value()->queryRow(ctx, kTryAdvisoryLock);
  if (!locked.ok()) {
    return locked.error();
  }
  if (locked->int64(0) == 0) {
    return ErrLockLost;
  }
  lockConn_ = std::move(dedicated.value());
  lockHeld_ = true;
  return {};
}

Error Store::checkReady(const Ctx& ctx) {
  if (auto row = queryRow(ctx, "SELECT 1"); !row.ok()) {
    return row.error();
  }
  if (dialect_ == db::Dialect::postgres && !lockHeld_) {
    return ErrLockLost;
  }
  return {};
}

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
  if (Error e = ctx.check()) {
    return e;
  }
  return lock;
}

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
