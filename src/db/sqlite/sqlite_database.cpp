#include "db/sqlite/sqlite_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>

namespace velmora::db {

namespace {

using namespace std::chrono_literals;

const Error kErrClosed = Error::make("sql: database is closed");
const Error kErrTxDone = Error::make("sql: transaction has already been committed or rolled back");

// Statements are compiled once per SQL text; the store uses a fixed set of
// texts, so the cap only guards against a caller that builds texts freely.
constexpr std::size_t kMaxCachedStatements = 256;
// How often (in virtual machine steps) a running statement looks at its deadline.
constexpr int kProgressSteps = 1000;
// How often a thread waiting for the connection looks for cancellation.
constexpr auto kWaitSlice = 20ms;

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  return true;
}

// Lets the statement cache be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The one connection and everything that belongs to it. Tx objects share it,
// so a transaction that outlives the Database object still finds it.
class SqliteCore {
 public:
  // Held for one pool call or for a whole transaction.
  std::timed_mutex mu;

  ~SqliteCore() { closeLocked(); }

  // Waits for the connection until the context ends.
  Error lock(std::unique_lock<std::timed_mutex>& lk, const Ctx& ctx) {
    for (;;) {
      if (Error e = ctx.check()) {
        return e;
      }
      auto until = Ctx::Clock::now() + kWaitSlice;
      if (ctx.deadline() && *ctx.deadline() < until) {
        until = *ctx.deadline();
      }
      if (lk.try_lock_until(until)) {
        if (db_ == nullptr) {
          lk.unlock();
          return kErrClosed;
        }
        return {};
      }
    }
  }

  // Everything below requires mu to be held by the caller.

  Error open(const std::string& path, const SqliteOptions& opts) {
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      Error e = db_ != nullptr ? lastError() : Error::database(sqlite3_errstr(rc), rc & 0xff);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return e;
    }
    sqlite3_progress_handler(db_, kProgressSteps, &SqliteCore::onProgress, this);
    // Another process may hold the file briefly while the journal mode changes.
    sqlite3_busy_timeout(db_, 5000);
    if (opts.wal && path != ":memory:" && !path.empty()) {
      const Ctx ctx = Ctx::background();
      if (auto r = query(ctx, "PRAGMA journal_mode=WAL", {}); !r.ok()) {
        return r.error();
      }
      if (auto r = exec(ctx, "PRAGMA synchronous=FULL", {}); !r.ok()) {
        return r.error();
      }
    }
    return {};
  }

  Error closeLocked() {
    if (db_ == nullptr) {
      return {};
    }
    for (auto& [sql, stmt] : cache_) {
      sqlite3_finalize(stmt);
    }
    cache_.clear();
    int rc = sqlite3_close_v2(db_);
    Error e;
    if (rc != SQLITE_OK) {
      e = lastError();
    }
    db_ = nullptr;
    return e;
  }

  bool isOpen() const { return db_ != nullptr; }
  bool inTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

  Result<ExecResult> exec(const Ctx& ctx, std::string_view sql, Args args) {
    if (Error e = ctx.check()) {
      return e;
    }
    const sqlite3_int64 totalBefore = sqlite3_total_changes64(db_);
    // A text with several statements runs them in order; each takes as many
    // of the arguments as it has parameters.
    std::string_view rest = sql;
    bool whole = true;
    for (;;) {
      Lease lease;
      const char* tail = nullptr;
      if (Error e = prepare(rest, whole, lease, tail)) {
        return e;
      }
      whole = false;
      const std::string_view after = rest.substr(tail - rest.data());
      const bool last = onlySpace(after);
      const std::size_t n = lease.stmt != nullptr
                                ? static_cast<std::size_t>(sqlite3_bind_parameter_count(lease.stmt))
                                : 0;
      if (n > args.size() || (last && n != args.size())) {
        return argCountError(n, args.size());
      }
      if (lease.stmt != nullptr) {
        if (Error e = bind(lease.stmt, args.first(n))) {
          return e;
        }
        args = args.subspan(n);
        if (Error e = step(ctx, lease.stmt, nullptr)) {
          return e;
        }
      }
      if (last) {
        break;
      }
      rest = after;
    }
    // sqlite3_changes64 keeps the count of the last data change, which a
    // statement that changed nothing (DDL, PRAGMA) must not report.
    std::int64_t affected = 0;
    if (sqlite3_total_changes64(db_) != totalBefore) {
      affected = sqlite3_changes64(db_);
    }
    return ExecResult{affected};
  }

  Result<std::vector<Row>> query(const Ctx& ctx, std::string_view sql, Args args) {
    if (Error e = ctx.check()) {
      return e;
    }
    Lease lease;
    const char* tail = nullptr;
    if (Error e = prepare(sql, true, lease, tail)) {
      return e;
    }
    if (lease.stmt == nullptr) {
      return std::vector<Row>{};
    }
    if (!onlySpace(sql.substr(tail - sql.data()))) {
      return Error::make("sql: a query must be a single statement");
    }
    const int n = sqlite3_bind_parameter_count(lease.stmt);
    if (args.size() != static_cast<std::size_t>(n)) {
      return argCountError(n, args.size());
    }
    if (Error e = bind(lease.stmt, args)) {
      return e;
    }
    std::vector<Row> rows;
    if (Error e = step(ctx, lease.stmt, &rows)) {
      return e;
    }
    return rows;
  }

 private:
  // A statement borrowed for one run: reset and cleared (cached) or finalised.
  struct Lease {
    sqlite3_stmt* stmt = nullptr;
    bool cached = false;
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (stmt == nullptr) {
        return;
      }
      if (cached) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      } else {
        sqlite3_finalize(stmt);
      }
    }
  };

  static int onProgress(void* self) {
    const Ctx* ctx = static_cast<SqliteCore*>(self)->current_;
    return ctx != nullptr && ctx->check() ? 1 : 0;
  }

  Error lastError() const {
    return Error::database(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_) & 0xff);
  }

  static Error argCountError(std::size_t want, std::size_t got) {
    return Error::make("sql: expected " + std::to_string(want) + " arguments, got " +
                       std::to_string(got));
  }

  // Compiles the first statement of sql. Whole single-statement texts come
  // from (and go to) the cache; tail points after the compiled statement.
  Error prepare(std::string_view sql, bool whole, Lease& lease, const char*& tail) {
    if (whole) {
      if (auto it = cache_.find(sql); it != cache_.end()) {
        lease.stmt = it->second;
        lease.cached = true;
        tail = sql.data() + sql.size();
        return {};
      }
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) {
      return lastError();
    }
    lease.stmt = stmt;
    const bool single = onlySpace(sql.substr(tail - sql.data()));
    if (whole && single && stmt != nullptr && cache_.size() < kMaxCachedStatements) {
      cache_.emplace(std::string(sql), stmt);
      lease.cached = true;
    }
    return {};
  }

  Error bind(sqlite3_stmt* stmt, Args args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const int idx = static_cast<int>(i) + 1;
      const Value& v = args[i];
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::monostate>(v)) {
        rc = sqlite3_bind_null(stmt, idx);
      } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, idx, *n);
      } else if (const auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, idx, *d);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        // The argument outlives the run: bindings are cleared before returning.
        rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (const auto* b = std::get_if<Blob>(&v)) {
        rc = sqlite3_bind_blob64(stmt, idx, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
      }
      if (rc != SQLITE_OK) {
        return lastError();
      }
    }
    return {};
  }

  // Runs the statement to its end, collecting rows when asked to. The
  // progress handler stops it once the context ends.
  Error step(const Ctx& ctx, sqlite3_stmt* stmt, std::vector<Row>* rows) {
    current_ = &ctx;
    Error err;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        if (rows != nullptr) {
          rows->push_back(readRow(stmt));
        }
        continue;
      }
      if (rc == SQLITE_DONE) {
        break;
      }
      if (rc == SQLITE_INTERRUPT) {
        err = ctx.check();
      }
      if (!err) {
        err = lastError();
      }
      break;
    }
    current_ = nullptr;
    return err;
  }

  static Row readRow(sqlite3_stmt* stmt) {
    const int n = sqlite3_column_count(stmt);
    std::vector<Value> values;
    values.reserve(n);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
          break;
        case SQLITE_FLOAT:
          values.emplace_back(sqlite3_column_double(stmt, i));
          break;
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          const int len = sqlite3_column_bytes(stmt, i);
          values.emplace_back(std::string(p != nullptr ? p : "", p != nullptr ? len : 0));
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
          const int len = sqlite3_column_bytes(stmt, i);
          values.emplace_back(Blob{std::string(p != nullptr ? p : "", p != nullptr ? len : 0)});
          break;
        }
        default:
          values.emplace_back(std::monostate{});
          break;
      }
    }
    return Row(std::move(values));
  }

  sqlite3* db_ = nullptr;  // guarded by mu
  // guarded by mu
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
  const Ctx* current_ = nullptr;  // guarded by mu; context of the running statement
};

class SqliteTx final : public Tx {
 public:
  SqliteTx(std::shared_ptr<SqliteCore> core, std::unique_lock<std::timed_mutex> lk)
      : core_(std::move(core)), lk_(std::move(lk)) {}
  ~SqliteTx() override { rollback(); }

  Result<ExecResult> exec(const Ctx& ctx, std::string_view sql, Args args) override {
    if (!lk_.owns_lock()) {
      return kErrTxDone;
    }
    return core_->exec(ctx, sql, args);
  }
  Result<std::vector<Row>> query(const Ctx& ctx, std::string_view sql, Args args) override {
    if (!lk_.owns_lock()) {
      return kErrTxDone;
    }
    return core_->query(ctx, sql, args);
  }

  Error commit() override {
    if (!lk_.owns_lock()) {
      return kErrTxDone;
    }
    auto r = core_->exec(Ctx::background(), "COMMIT", {});
    // A failed COMMIT leaves the transaction open; end it before the
    // connection goes back to the other threads.
    if (!r.ok() && core_->inTransaction()) {
      core_->exec(Ctx::background(), "ROLLBACK", {});
    }
    lk_.unlock();
    return r.error();
  }

  Error rollback() override {
    if (!lk_.owns_lock()) {
      return kErrTxDone;
    }
    Error err;
    // An interrupted statement may already have rolled the transaction back.
    if (core_->inTransaction()) {
      err = core_->exec(Ctx::background(), "ROLLBACK", {}).error();
    }
    lk_.unlock();
    return err;
  }

 private:
  std::shared_ptr<SqliteCore> core_;
  std::unique_lock<std::timed_mutex> lk_;  // held until commit or rollback
};

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(std::shared_ptr<SqliteCore> core) : core_(std::move(core)) {}
  ~SqliteDatabase() override { close(); }

  Dialect dialect() const override { return Dialect::sqlite; }

  Result<ExecResult> exec(const Ctx& ctx, std::string_view sql, Args args) override {
    std::unique_lock<std::timed_mutex> lk(core_->mu, std::defer_lock);
    if (Error e = core_->lock(lk, ctx)) {
      return e;
    }
    return core_->exec(ctx, sql, args);
  }

  Result<std::vector<Row>> query(const Ctx& ctx, std::string_view sql, Args args) override {
    std::unique_lock<std::timed_mutex> lk(core_->mu, std::defer_lock);
    if (Error e = core_->lock(lk, ctx)) {
      return e;
    }
    return core_->query(ctx, sql, args);
  }

  Error ping(const Ctx& ctx) override { return query(ctx, "SELECT 1", {}).error(); }

  Result<std::unique_ptr<Tx>> begin(const Ctx& ctx) override {
    std::unique_lock<std::timed_mutex> lk(core_->mu, std::defer_lock);
    if (Error e = core_->lock(lk, ctx)) {
      return e;
    }
    if (auto r = core_->exec(ctx, "BEGIN IMMEDIATE", {}); !r.ok()) {
      return r.error();
    }
    return std::unique_ptr<Tx>(std::make_unique<SqliteTx>(core_, std::move(lk)));
  }

  Result<std::unique_ptr<Connection>> dedicate(const Ctx&) override {
    return Error::make("dedicated connections are not supported by SQLite");
  }

  Error close() override {
    std::lock_guard<std::timed_mutex> lk(core_->mu);
    return core_->closeLocked();
  }

 private:
  std::shared_ptr<SqliteCore> core_;
};

// A new database file gets owner-only permissions from the start, so that
// its journal and WAL files (which SQLite creates with the file's mode) are
// never readable by others, not even before the caller tightens the mode.
void createPrivateFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace

Result<std::unique_ptr<Database>> openSqlite(const std::string& path, SqliteOptions opts) {
  if (path != ":memory:" && !path.empty()) {
    createPrivateFile(path);
  }
  auto core = std::make_shared<SqliteCore>();
  std::lock_guard<std::timed_mutex> lk(core->mu);
  if (Error e = core->open(path, opts)) {
    core->closeLocked();
    return e;
  }
  return std::unique_ptr<Database>(std::make_unique<SqliteDatabase>(core));
}

}  // namespace velmora::db
