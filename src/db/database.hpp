#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

// A thin SQL layer with one interface over SQLite and PostgreSQL. Statements
// reach it already in the backend's placeholder style ("?" for SQLite, "$n"
// for PostgreSQL; see bindPlaceholders). Results are materialised rows.
namespace velmora::db {

enum class Dialect { sqlite, postgres };

// Raw bytes (BLOB / bytea), kept apart from text so the backends bind them right.
struct Blob {
  std::string bytes;
};

// NULL, integer, real, text or bytes.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// The "no rows" condition of queryRow.
extern const Error ErrNoRows;  // "sql: no rows in result set"

// One result row. Getters convert leniently: PostgreSQL delivers every column
// as text, so int64() parses text, and blob() of a bytea column gives raw bytes.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  bool isNull(std::size_t i) const;
  std::int64_t int64(std::size_t i) const;                 // NULL reads 0
  std::optional<std::int64_t> optInt64(std::size_t i) const;  // NULL reads nullopt
  double real(std::size_t i) const;
  std::string text(std::size_t i) const;  // NULL reads ""
  std::string blob(std::size_t i) const;  // raw bytes; NULL reads ""
  const Value& at(std::size_t i) const { return values_.at(i); }

 private:
  std::vector<Value> values_;
};

struct ExecResult {
  std::int64_t rowsAffected = 0;
};

using Args = std::span<const Value>;

// Something that runs statements: the pool, an open transaction, or a
// dedicated connection.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<ExecResult> exec(const Ctx& ctx, std::string_view sql, Args args) = 0;
  virtual Result<std::vector<Row>> query(const Ctx& ctx, std::string_view sql, Args args) = 0;

  Result<ExecResult> exec(const Ctx& ctx, std::string_view sql,
                          std::initializer_list<Value> args = {}) {
    return exec(ctx, sql, Args(args.begin(), args.size()));
  }
  Result<std::vector<Row>> query(const Ctx& ctx, std::string_view sql,
                                 std::initializer_list<Value> args = {}) {
    return query(ctx, sql, Args(args.begin(), args.size()));
  }
  // The first row, or ErrNoRows when the result is empty.
  Result<Row> queryRow(const Ctx& ctx, std::string_view sql, Args args);
  Result<Row> queryRow(const Ctx& ctx, std::string_view sql,
                       std::initializer_list<Value> args = {}) {
    return queryRow(ctx, sql, Args(args.begin(), args.size()));
  }
};

// An open transaction. Destroying it without commit rolls it back.
class Tx : public Executor {
 public:
  virtual Error commit() = 0;
  virtual Error rollback() = 0;
};

// A connection taken out of the pool for good (PostgreSQL's advisory-lock
// connection). close() is idempotent; the destructor closes it too.
class Connection : public Executor {
 public:
  virtual void close() = 0;
};

// A pool of connections.
class Database : public Executor {
 public:
  virtual Dialect dialect() const = 0;
  // Makes sure a connection can be established (SQLite: creates the file).
  virtual Error ping(const Ctx& ctx) = 0;
  // Begins a transaction; the connection stays with it until commit or rollback.
  virtual Result<std::unique_ptr<Tx>> begin(const Ctx& ctx) = 0;
  // Takes one connection out of the pool for good; it still counts towards
  // the pool's limit of open connections until closed.
  virtual Result<std::unique_ptr<Connection>> dedicate(const Ctx& ctx) = 0;
  // Closes the pool. Must not be called while another thread still uses it.
  virtual Error close() = 0;
};

// Rewrites "?" placeholders into the dialect's style: unchanged for SQLite,
// "$1", "$2", ... left to right for PostgreSQL.
std::string bindPlaceholders(Dialect dialect, std::string_view sql);

}  // namespace velmora::db
