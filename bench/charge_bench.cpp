// ChargeSession through the Store against the same transaction run straight
// through the database's own client library, on the same database.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "store/statements.hpp"
#include "bench_support.hpp"
#include "db/database.hpp"

namespace velmora::bench {

namespace {

// Both sides charge this same amount on every call, so the two rates compare transactions of equal
// size.
constexpr std::int64_t kPacketMs = 20;
// runCharge gives sessions[0] to the Store and sessions[1] to the raw connection, so this must
// stay at least 2. The printed note and the charge.store10 key spell out ten themselves and do not
// follow this value.
constexpr int kConcurrentSessions = 10;

// The raw runs use the store's own statements (api/store_sql.hpp).
using namespace store::sql;

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a run cannot distort a rate.
double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string startSession(store::Store& store, const std::string& userId) {
  auto started = store.startSession(Ctx::background(), userId, store::systemNowMs());
  if (!started.ok()) {
    throw std::runtime_error("startSession: " + started.error().text());
  }
  return started->id;
}

// Charges one packet at a time on each session, one thread per session.
double storeRate(store::Store& store, const std::vector<std::string>& sessions, double seconds) {
  // Each thread counts in its own n and adds it here once when it ends, so the threads do not
  // contend for the counter on every charge.
  std::atomic<std::int64_t> calls{0};
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (const std::string& sid : sessions) {
    // The id is copied into the thread. Everything else is captured by reference, which holds
    // because every thread is joined before this function returns.
    threads.emplace_back([&, sid] {
      const Ctx ctx = Ctx::background();
      std::int64_t n = 0;
      while (Clock::now() < until) {
        // A failed charge ends its own thread; the others run on until the time is up, and the
        // failure is raised after the joins.
        if (!store.chargeSession(ctx, sid, kPacketMs, store::systemNowMs()).ok()) {
          failed = true;
          break;
        }
        ++n;
      }
      calls += n;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  if (failed) {
    throw std::runtime_error("chargeSession failed");
  }
  // The elapsed time is read after the joins, so a call that starts before the limit and ends
  // after it counts with its full time. A 0.5 s run whose last call ends at 0.52 s is divided by
  // 0.52.
  return static_cast<double>(calls.load()) / secondsSince(t0);
}

class SqliteRaw {
 public:
  explicit SqliteRaw(const std::string& path) {
    // Without the create flag a missing file is an error, not a new empty database. NOMUTEX turns
    // off SQLite's own locking of the connection, so one thread at a time may use this object.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("sqlite3_open_v2 failed");
    }
    // The store's connection settings: foreign keys, write-ahead log, full sync.
    for (const char* pragma : {"PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=5000",
                               "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
      if (sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
      }
    }
    // IMMEDIATE takes the write lock at the start, so waiting for the other connection happens
    // here and not halfway through the transaction. All five statements are prepared once, which
    // keeps parsing out of the measured loop.
    begin_ = prepare("BEGIN IMMEDIATE");
    session_ = prepare(kChargeOpenSession);
    charge_ = prepare(kChargeEntitlement);
    ledger_ = prepare(kInsertLedger);
    commit_ = prepare("COMMIT");
  }

  ~SqliteRaw() {
    // Statements are finalized before the connection is closed, because an open statement would
    // keep the connection alive. Finalizing a null pointer does nothing.
    for (sqlite3_stmt* s : {begin_, session_, charge_, ledger_, commit_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close_v2(db_);
  }

  void charge(const std::string& sid, std::int64_t ms, store::Millis now) {
    const std::string day = store::serviceDay(now);
    step(begin_, SQLITE_DONE);
    sqlite3_bind_int64(session_, 1, ms);
    bindText(session_, 2, sid);
    // The statement is left on its row so that the user id can be read from it. No matching
    // session gives DONE instead of ROW, and step throws.
    step(session_, SQLITE_ROW, false);
    // SQLite owns the column text and may free it at the reset below, so it is copied first.
    const std::string userId(reinterpret_cast<const char*>(sqlite3_column_text(session_, 0)));
    sqlite3_reset(session_);
    // The ten values follow the placeholders of kChargeEntitlement in order: ms, day, ms, ms, day,
    // user, ms, day, ms, user. PgRaw passes the same sequence, so a change to the SQL needs both
    // lists changed.
    int i = 1;
    sqlite3_bind_int64(charge_, i++, ms);
    bindText(charge_, i++, day);
    sqlite3_bind_int64(charge_, i++, ms);
    sqlite3_bind_int64(charge_, i++, ms);
    bindText(charge_, i++, day);
    bindText(charge_, i++, userId);
    sqlite3_bind_int64(charge_, i++, ms);
    bindText(charge_, i++, day);
    sqlite3_bind_int64(charge_, i++, ms);
    bindText(charge_, i++, userId);
    step(charge_, SQLITE_ROW, false);
    // Read the balance as the store does, so the row is really materialised.
    volatile std::int64_t sink =
        sqlite3_column_int64(charge_, 0) - sqlite3_column_int64(charge_, 1);
    (void)sink;
    const std::string storedDay(reinterpret_cast<const char*>(sqlite3_column_text(charge_, 4)));
    sqlite3_reset(charge_);
    bindText(ledger_, 1, sid);
    bindText(ledger_, 2, userId);
    sqlite3_bind_int64(ledger_, 3, ms);
    sqlite3_bind_int64(ledger_, 4, now);
    step(ledger_, SQLITE_DONE);
    // With synchronous=FULL the commit waits for the log to reach the disk, so the sync latency is
    // part of every measured call.
    step(commit_, SQLITE_DONE);
  }

 private:
  sqlite3_stmt* prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    // The length is passed because a string_view need not end in a zero byte.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
    }
    return s;
  }
  static void bindText(sqlite3_stmt* s, int i, const std::string& v) {
    // TRANSIENT makes SQLite copy the text at once, so the caller's string may go away before the
    // statement runs.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // A result other than the wanted one throws, also a row where none was expected. With
  // reset=false the caller reads the current row and must reset the statement itself.
  void step(sqlite3_stmt* s, int want, bool reset = true) {
    const int rc = sqlite3_step(s);
    if (rc != want) {
      throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(db_));
    }
    if (reset) {
      sqlite3_reset(s);
    }
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* session_ = nullptr;
  sqlite3_stmt* charge_ = nullptr;
  sqlite3_stmt* ledger_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

class PgRaw {
 public:
  // PQconnectdb blocks until the attempt is over and reports failure through the status, not
  // through an exception.
  explicit PgRaw(const std::string& dsn) : conn_(PQconnectdb(dsn.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      throw std::runtime_error(std::string("libpq: ") + PQerrorMessage(conn_));
    }
    // The counts 2, 10 and 4 must match the placeholders in each statement and the length of the
    // list that charge passes to run.
    prepare("session", kChargeOpenSession, 2);
    prepare("charge", kChargeEntitlement, 10);
    prepare("ledger", kInsertLedger, 4);
  }
  ~PgRaw() { PQfinish(conn_); }

  // Five round trips to the server make up one charge: BEGIN, three prepared statements and
  // COMMIT.
  void charge(const std::string& sid, std::int64_t ms, store::Millis now) {
    const std::string day = store::serviceDay(now);
    // Parameters travel as text. These strings own the bytes that the pointers below refer to, so
    // they must live until the last statement has run.
    const std::string msText = std::to_string(ms);
    const std::string nowText = std::to_string(now);
    command("BEGIN");
    std::string userId;
    {
      PGresult* r = run("session", {msText.c_str(), sid.c_str()}, PGRES_TUPLES_OK);
      // TUPLES_OK also covers an empty result, so the row count decides whether the session was
      // found.
      if (PQntuples(r) != 1) {
        PQclear(r);
        throw std::runtime_error("raw postgres: session not open");
      }
      userId = PQgetvalue(r, 0, 0);
      PQclear(r);
    }
    {
      const char* m = msText.c_str();
      const char* d = day.c_str();
      const char* u = userId.c_str();
      PGresult* r = run("charge", {m, d, m, m, d, u, m, d, m, u}, PGRES_TUPLES_OK);
      // The outcome is kept in a flag so that the result is freed on both paths before anything is
      // thrown.
      const bool one = PQntuples(r) == 1;
      if (one) {
        volatile std::int64_t sink =
            std::atoll(PQgetvalue(r, 0, 0)) - std::atoll(PQgetvalue(r, 0, 1));
        (void)sink;
      }
      PQclear(r);
      if (!one) {
        throw std::runtime_error("raw postgres: charge changed nothing");
      }
    }
    PQclear(run("ledger", {sid.c_str(), userId.c_str(), msText.c_str(), nowText.c_str()},
                PGRES_COMMAND_OK));
    command("COMMIT");
  }

 private:
  void prepare(const char* name, std::string_view sql, int params) {
    // The shared SQL is turned into PostgreSQL's placeholder form first. The null type list below
    // lets the server infer the parameter types.
    const std::string text = db::bindPlaceholders(db::Dialect::postgres, sql);
    PGresult* r = PQprepare(conn_, name, text.c_str(), params, nullptr);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) {
      throw std::runtime_error(std::string("libpq prepare: ") + PQerrorMessage(conn_));
    }
  }
  // The caller owns the returned result and must PQclear it; on an unexpected status run frees it
  // itself and throws. Null lengths and formats mean zero-terminated text values.
  PGresult* run(const char* name, std::initializer_list<const char*> params, ExecStatusType want) {
    std::vector<const char*> values(params);
    PGresult* r = PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(),
                                 nullptr, nullptr, 0);
    if (PQresultStatus(r) != want) {
      const std::string err = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error("libpq " + std::string(name) + ": " + err);
    }
    return r;
  }
  void command(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) {
      throw std::runtime_error(std::string("libpq: ") + PQerrorMessage(conn_));
    }
  }

  PGconn* conn_;
};

template <class Raw>
double rawRate(Raw& raw, const std::string& sid, double seconds) {
  std::int64_t calls = 0;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    raw.charge(sid, kPacketMs, store::systemNowMs());
    ++calls;
  }
  return static_cast<double>(calls) / secondsSince(t0);
}

// The Store and the raw transaction in alternating slices, so that both see
// the same machine: the disk's sync latency and other load drift over seconds.
template <class Raw>
std::pair<double, double> alternate(store::Store& store, Raw& raw, const std::string& storeSession,
                                    const std::string& rawSession, double seconds) {
  // Each side runs for the full time in total: with 3 s that is six slices of 0.5 s each, 6 s
  // together. The mean of the slice rates gives every slice the same weight.
  constexpr int kSlices = 6;
  double storeSum = 0;
  double rawSum = 0;
  for (int i = 0; i < kSlices; ++i) {
    storeSum += storeRate(store, {storeSession}, seconds / kSlices);
    rawSum += rawRate(raw, rawSession, seconds / kSlices);
  }
  return {storeSum / kSlices, rawSum / kSlices};
}

}  // namespace

int runCharge(Backend backend, double seconds) {
  const std::string name(backendName(backend));
  TempDir dir;
  std::string location;
  auto store = openStore(backend, dir, &location);
  openTheTaps(*store);
  std::vector<std::string> sessions;
  for (int i = 0; i < kConcurrentSessions; ++i) {
    // Each session gets a user of its own, so the Store's session and the raw one charge different
    // users.
    const std::string userId = createUser(*store, "charge" + std::to_string(i) + "@bench.example");
    sessions.push_back(startSession(*store, userId));
  }

  // A short warm-up fills statement caches and the page cache for both sides.
  storeRate(*store, {sessions[0]}, seconds / 10);
  std::pair<double, double> rates;
  if (backend == Backend::sqlite) {
    // A second connection to the same file; the write-ahead log lets it in
    // whenever the store's connection is between transactions.
    SqliteRaw conn(location);
    // The rate is discarded: this run warms up the raw connection before the slices that count.
    rawRate(conn, sessions[1], seconds / 10);
    rates = alternate(*store, conn, sessions[0], sessions[1], seconds);
  } else {
    PgRaw conn(location);
    rawRate(conn, sessions[1], seconds / 10);
    rates = alternate(*store, conn, sessions[0], sessions[1], seconds);
  }
  const auto [single, raw] = rates;
  note(name + ": Store.chargeSession, 1 thread: " + std::to_string(single) + "/s");
  // The raw connection was closed at the end of its branch, so it takes no part in the run with
  // ten threads.
  const double concurrent = storeRate(*store, sessions, seconds / 2);
  note(name + ": Store.chargeSession, 10 threads: " + std::to_string(concurrent) + "/s");
  store->close();
  note(name + ": raw transaction, 1 connection: " + std::to_string(raw) + "/s");
  result("charge.store." + name, single);
  result("charge.store10." + name, concurrent);
  result("charge.raw." + name, raw);
  return 0;
}

}  // namespace velmora::bench
