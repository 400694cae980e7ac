#include "db/postgres/postgres_database.hpp"

#include <libpq-fe.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "db/postgres/pg_connection.hpp"

namespace velmora::db {

namespace {

using namespace std::chrono_literals;

const Error kErrClosed = Error::make("sql: database is closed");
const Error kErrTxDone = Error::make("sql: transaction has already been committed or rolled back");
const Error kErrConnDone = Error::make("sql: connection is already closed");

// How often a thread waiting for a free connection looks for cancellation.
constexpr auto kWaitSlice = 50ms;

// The server's end of a dedicated connection: it gives the connection up
// (and an advisory lock with it) within the keepalive figures when this
// process's host vanishes. Only settings nobody chose are set: a value from
// the server's configuration, the role, the database or the connection
// string's options stays.
constexpr std::string_view kServerKeepalives =
    "SELECT set_config(s.name, v.setting, false) FROM pg_settings s JOIN (VALUES "
    "('tcp_keepalives_idle', $1::text), ('tcp_keepalives_interval', $2::text), "
    "('tcp_keepalives_count', $3::text), ('tcp_user_timeout', $4::text)) AS v(name, setting) "
    "ON s.name = v.name WHERE s.source = 'default'";

using ConnPtr = std::unique_ptr<PgConnection>;

// The connections and the count of open ones. Transactions and dedicated
// connections share it, so they may outlive the Database object.
class PgPool {
 public:
  PgPool(std::string dsn, PostgresOptions opts) : dsn_(std::move(dsn)), opts_(opts) {}

  // An idle connection, a new one while fewer than maxOpen are open, or
  // the first one given back before the context ends.
  Result<ConnPtr> acquire(const Ctx& ctx) {
    std::vector<ConnPtr> stale;  // closed after the lock is released
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (Error e = ctx.check()) {
        return e;
      }
      if (closed_) {
        return kErrClosed;
      }
      while (!idle_.empty()) {
        ConnPtr c = std::move(idle_.back());
        idle_.pop_back();
        // A connection the server dropped meanwhile (a restart) is never
        // handed out: the caller would fail for a fault that is already over.
        if (expired(*c) || !c->alive()) {
          --open_;
          stale.push_back(std::move(c));
          continue;
        }
        return c;
      }
      if (open_ < opts_.maxOpen) {
        ++open_;
        lk.unlock();
        auto r = PgConnection::connect(dsn_, ctx);
        if (!r.ok()) {
          lk.lock();
          --open_;
          cv_.notify_one();
        }
        return r;
      }
      auto until = Ctx::Clock::now() + kWaitSlice;
      if (ctx.deadline() && *ctx.deadline() < until) {
        until = *ctx.deadline();
      }
      cv_.wait_until(lk, until);
    }
  }

  // Gives a connection back; one that is broken, too old, inside a
  // transaction or of a closed pool is closed instead.
  void release(ConnPtr c) {
    const bool keep = c->reusable() && !expired(*c);
    std::unique_lock<std::mutex> lk(mu_);
    if (keep && !closed_) {
      idle_.push_back(std::move(c));
      cv_.notify_one();
      return;
    }
    --open_;
    cv_.notify_one();
    lk.unlock();
    c.reset();
  }

  // Closes a connection for good and frees its place.
  void discard(ConnPtr c) {
    c.reset();
    std::lock_guard<std::mutex> lk(mu_);
    --open_;
    cv_.notify_one();
  }

  Error close() {
    std::vector<ConnPtr> idle;
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
      cv_.notify_all();
    }
    return {};
  }

 private:
  // A lifetime of zero or less means connections are kept regardless of age.
  bool expired(const PgConnection& c) const {
    return opts_.maxLifetime.count() > 0 &&
           PgConnection::Clock::now() - c.createdAt() >= opts_.maxLifetime;
  }

  const std::string dsn_;
  const PostgresOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;  // signalled when a connection or a place frees up
  std::vector<ConnPtr> idle_;   // guarded by mu_
  int open_ = 0;                // guarded by mu_; idle, in use, dedicated and connecting
  bool closed_ = false;         // guarded by mu_
};

class PgTx final : public Tx {
 public:
  PgTx(std::shared_ptr<PgPool> pool, ConnPtr conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~PgTx() override { rollback(); }

  Result<ExecResult> exec(const Ctx& ctx, std::string_view sql, Args args) override {
    if (!conn_) {
      return kErrTxDone;
    }
    return conn_->exec(ctx, sql, args);
  }
  Result<std::vector<Row>> query(const Ctx& ctx, std::string_view sql, Args args) override {
    if (!conn_) {
      return kErrTxDone;
    }
    return conn_->query(ctx, sql, args);
  }

  Error commit() override {
    if (!conn_) {
      return kErrTxDone;
    }
    auto r = conn_->command(Ctx::background(), "COMMIT");
    pool_->release(std::move(conn_));
    if (!r.ok()) {
      return r.error();
    }
    // The server answers COMMIT of a transaction that a failed statement
    // aborted with ROLLBACK and no error; that is not a success.
    if (*r == "ROLLBACK") {
      return Error::make("commit unexpectedly resulted in rollback");
    }
    return {};
  }

  Error rollback() override {
    if (!conn_) {
      return kErrTxDone;
    }
    auto r = conn_->command(Ctx::background(), "ROLLBACK");
    pool_->release(std::move(conn_));
    return r.error();
  }

 private:
  std::shared_ptr<PgPool> pool_;
  ConnPtr conn_;  // null once committed or rolled back
};

class PgDedicated final : public Connection {
 public:
  PgDedicated(std::shared_ptr<PgPool> pool, ConnPtr conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~PgDedicated() override { close(); }

  Result<ExecResult> exec(const Ctx& ctx, std::string_view sql, Args args) override {
    if (!conn_) {
      return kErrConnDone;
    }
    return conn_->exec(ctx, sql, args);
  }
  Result<std::vector<Row>> query(const Ctx& ctx, std::string_view sql, Args args) override {
    if (!conn_) {
      return kErrConnDone;
    }
    return conn_->query(ctx, sql, args);
  }
  void close() override {
    if (conn_) {
      pool_->discard(std::move(conn_));
    }
  }

 private:
  std::shared_ptr<PgPool> pool_;
  ConnPtr conn_;
};

class PostgresDatabase final : public Database {
 public:
  explicit PostgresDatabase(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}
  ~PostgresDatabase() override { close(); }

  Dialect dialect() const override { return Dialect::postgres; }

  Result<ExecResult> exec(const Ctx& ctx, std::string_view sql, Args args) override {
    auto c = pool_->acquire(ctx);
    if (!c.ok()) {
      return c.error();
    }
    auto r = (*c)->exec(ctx, sql, args);
    pool_->release(std::move(*c));
    return r;
  }

  Result<std::vector<Row>> query(const Ctx& ctx, std::string_view sql, Args args) override {
    auto c = pool_->acquire(ctx);
    if (!c.ok()) {
      return c.error();
    }
    auto r = (*c)->query(ctx, sql, args);
    pool_->release(std::move(*c));
    return r;
  }

  Error ping(const Ctx& ctx) override { return exec(ctx, "SELECT 1", {}).error(); }

  Result<std::unique_ptr<Tx>> begin(const Ctx& ctx) override {
    auto c = pool_->acquire(ctx);
    if (!c.ok()) {
      return c.error();
    }
    if (auto r = (*c)->command(ctx, "BEGIN"); !r.ok()) {
      pool_->release(std::move(*c));
      return r.error();
    }
    return std::unique_ptr<Tx>(std::make_unique<PgTx>(pool_, std::move(*c)));
  }

  Result<std::unique_ptr<Connection>> dedicate(const Ctx& ctx) override {
    auto c = pool_->acquire(ctx);
    if (!c.ok()) {
      return c.error();
    }
    auto conn = std::make_unique<PgDedicated>(pool_, std::move(*c));
    const Value settings[] = {std::int64_t{kKeepaliveIdleSeconds},
                              std::int64_t{kKeepaliveIntervalSeconds},
                              std::int64_t{kKeepaliveCount}, std::int64_t{kUserTimeoutMs}};
    if (auto r = conn->query(ctx, kServerKeepalives, settings); !r.ok()) {
      return r.error();
    }
    return std::unique_ptr<Connection>(std::move(conn));
  }

  Error close() override { return pool_->close(); }

 private:
  std::shared_ptr<PgPool> pool_;
};

}  // namespace

Result<std::unique_ptr<Database>> openPostgres(const std::string& dsn, PostgresOptions opts) {
  // Refuse a malformed connection string now rather than at first use.
  char* errmsg = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &errmsg);
  if (parsed == nullptr) {
    std::string text = errmsg != nullptr ? errmsg : "invalid connection string";
    PQfreemem(errmsg);
    while (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return Error::make(text);
  }
  PQconninfoFree(parsed);
  if (opts.maxOpen < 1) {
    opts.maxOpen = 1;
  }
  return std::unique_ptr<Database>(
      std::make_unique<PostgresDatabase>(std::make_shared<PgPool>(dsn, opts)));
}

}  // namespace velmora::db
