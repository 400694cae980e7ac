/*
 * Runs one set of expectations against SQLite and PostgreSQL, so callers can rely on the same
 * behaviour from both. Tests open a database through the fixture, give their calls a context with
 * a deadline or a cancel, and check returned errors as well as data. They cover value conversion,
 * row counts, transactions, waiting for a connection, stopping a running statement and use after
 * close. Where the backends need different SQL, pick takes the SQLite text first and the
 * PostgreSQL text second.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "unit/db/db_fixture.hpp"

namespace velmora::db::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A readable rendering of a value, kind included, for exact comparisons.
std::string describe(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    return "null";
  }
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    return "int:" + std::to_string(*n);
  }
  if (const auto* d = std::get_if<double>(&v)) {
    char buf[64];
    // Seventeen significant digits tell any two different doubles apart, so equal text means an
    // equal value.
    std::snprintf(buf, sizeof buf, "real:%.17g", *d);
    return buf;
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    return "text:" + *s;
  }
  std::string out = "blob:";
  // The byte must be unsigned: a negative char would widen to eight hex digits, such as ffffffff,
  // and not fit the two digits and terminator that buf holds.
  for (unsigned char c : std::get<Blob>(v).bytes) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Placeholders are numbered from 1 in order of appearance, and the row with eleven of them reaches
// the two-digit $10 and $11. For SQLite the text has to come back unchanged.
TEST(BindPlaceholders, NumbersQuestionMarksForPostgresOnly) {
  struct Case {
    std::string_view in;
    std::string_view postgres;
  } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"SELECT a FROM t WHERE b = ? AND c > ? OR d IN (?)",
       "SELECT a FROM t WHERE b = $1 AND c > $2 OR d IN ($3)"},
      {"?,?", "$1,$2"},
      {"INSERT INTO t VALUES(?,?,?,?,?,?,?,?,?,?,?)",
       "INSERT INTO t VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)"},
      {"  x = ?  ", "  x = $1  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bindPlaceholders(Dialect::postgres, c.in), c.postgres);
    EXPECT_EQ(bindPlaceholders(Dialect::sqlite, c.in), c.in);
  }
}

TEST_P(DbTest, ValuesRoundTripWithTheirKinds) {
  auto db = open();
  ASSERT_TRUE(db);
  const Ctx ctx = Ctx::withTimeout(10s);
  ASSERT_TRUE(db->exec(ctx, pick("CREATE TABLE vals(id INTEGER PRIMARY KEY, i INTEGER, r REAL, "
                                 "s TEXT, b BLOB)",
                                 "CREATE TABLE vals(id BIGINT PRIMARY KEY, i BIGINT, "
                                 "r DOUBLE PRECISION, s TEXT, b BYTEA)"))
                  .ok());
  std::string hash(32, '\0');
  for (int i = 0; i < 32; ++i) {
    hash[i] = static_cast<char>(i * 37);  // zero first, high bytes later
  }
  // A zero in the middle, besides the one at the start, would cut the value short wherever it was
  // handled as a C string.
  hash[17] = '\0';
  // The rows hold the edges of each kind: both int64 limits, very large and very small reals, and
  // empty text and an empty blob, which must stay distinct from the nulls of the last row. The
  // quotes, ? and $1 inside the text must arrive as data, not as placeholders.
  const std::vector<std::vector<Value>> rows = {
      {std::int64_t{1}, std::numeric_limits<std::int64_t>::min(), -1.5e300, std::string(""),
       Blob{hash}},
      {std::int64_t{2}, std::numeric_limits<std::int64_t>::max(), 0.1,
       std::string("h\xc3\xa9llo 'quoted' ? $1"), Blob{""}},
      {std::int64_t{3}, std::int64_t{0}, 1e-300, std::string("x"), Blob{std::string(2, '\0')}},
      {std::int64_t{4}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}},
  };
  const std::string insert = q("INSERT INTO vals(id, i, r, s, b) VALUES(?, ?, ?, ?, ?)");
  for (const auto& row : rows) {
    auto r = db->exec(ctx, insert, Args(row));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->rowsAffected, 1);
  }
  auto read = db->query(ctx, "SELECT id, i, r, s, b FROM vals ORDER BY id");
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(read->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t c = 0; c < rows[i].size(); ++c) {
      // Comparing descriptions checks the kind too: integer 0, empty text and null give "int:0",
      // "text:" and "null".
      EXPECT_EQ(describe((*read)[i].at(c)), describe(rows[i][c])) << "row " << i << " col " << c;
    }
  }
  const Row& first = (*read)[0];
  EXPECT_EQ(first.blob(4), hash);
  EXPECT_EQ(first.optInt64(1), std::numeric_limits<std::int64_t>::min());
  // Plain getters turn null into zero or an empty string, so a caller who must tell the difference
  // has to use isNull or optInt64.
  const Row& empty = (*read)[3];
  EXPECT_TRUE(empty.isNull(1));
  EXPECT_EQ(empty.int64(1), 0);
  EXPECT_EQ(empty.optInt64(1), std::nullopt);
  EXPECT_EQ(empty.text(3), "");
  EXPECT_EQ(empty.blob(4), "");

  // PostgreSQL answers SUM() of bigint as numeric and comparisons as bool;
  // both read as integers.
  auto sum = db->queryRow(ctx, q("SELECT COALESCE(SUM(i), 0), 1 = 1 FROM vals WHERE id IN (?, ?)"),
                          {std::int64_t{1}, std::int64_t{2}});
  ASSERT_TRUE(sum.ok()) << sum.error().text();
  // The two limits add up to -1: -9223372036854775808 + 9223372036854775807.
  EXPECT_EQ(sum->int64(0), -1);
  EXPECT_EQ(sum->int64(1), 1);
  // Row 4 holds a null here, so SUM gives null and COALESCE turns it into 0.
  auto none =
      db->queryRow(ctx, q("SELECT COALESCE(SUM(i), 0) FROM vals WHERE id = ?"), {std::int64_t{4}});
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_EQ(none->int64(0), 0);
  // A blob parameter finds its row.
  auto byBlob = db->queryRow(ctx, q("SELECT id FROM vals WHERE b = ?"), {Blob{hash}});
  ASSERT_TRUE(byBlob.ok()) << byBlob.error().text();
  EXPECT_EQ(byBlob->int64(0), 1);
}

TEST_P(DbTest, RowsAffectedAndNoRows) {
  auto db = open();
  ASSERT_TRUE(db);
  const Ctx ctx = Ctx::withTimeout(10s);
  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE t(k TEXT PRIMARY KEY, n BIGINT NOT NULL)").ok());
  for (auto [k, n] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}}) {
    ASSERT_TRUE(
        db->exec(ctx, q("INSERT INTO t(k, n) VALUES(?, ?)"), {std::string(k), std::int64_t{n}})
            .ok());
  }
  // The statements run in this order on one table. The update turns b and c into 3 and 4, and the
  // last delete removes both, leaving a with its first value of 1. The lookups after the loop
  // depend on that.
  struct Case {
    const char* sql;
    std::int64_t affected;
  } cases[] = {
      {"UPDATE t SET n = n + 1 WHERE n >= 2", 2},
      {"DELETE FROM t WHERE k = 'zz'", 0},
      // Statements that change no rows do not repeat an earlier count.
      {"CREATE INDEX t_n ON t(n)", 0},
      {"DELETE FROM t WHERE k <> 'a'", 2},
  };
  for (const auto& c : cases) {
    auto r = db->exec(ctx, c.sql);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().text();
    EXPECT_EQ(r->rowsAffected, c.affected) << c.sql;
  }
  // A single-row query that finds nothing is an error, recognised by its sentinel, not an empty
  // row.
  auto missing = db->queryRow(ctx, q("SELECT n FROM t WHERE k = ?"), {std::string("b")});
  EXPECT_TRUE(missing.error().is(ErrNoRows));
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");
  auto found = db->queryRow(ctx, q("SELECT k, n FROM t WHERE k = ?"), {std::string("a")});
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->text(0), "a");
  EXPECT_EQ(found->int64(1), 1);
}

TEST_P(DbTest, TransactionsCommitRollBackAndRollBackWhenDropped) {
  auto db = open();
  ASSERT_TRUE(db);
  const Ctx ctx = Ctx::withTimeout(10s);
  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE t(k TEXT PRIMARY KEY)").ok());
  const std::string insert = q("INSERT INTO t(k) VALUES(?)");
  {
    auto tx = db->begin(ctx);
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    ASSERT_TRUE((*tx)->exec(ctx, insert, {std::string("committed")}).ok());
    // A transaction sees its own insert before the commit.
    auto own = (*tx)->queryRow(ctx, "SELECT count(*) FROM t");
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->int64(0), 1);
    EXPECT_TRUE((*tx)->commit().ok());
    // A finished transaction refuses further use.
    EXPECT_FALSE((*tx)->exec(ctx, insert, {std::string("late")}).ok());
    EXPECT_FALSE((*tx)->commit().ok());
  }
  {
    auto tx = db->begin(ctx);
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    // A statement text first seen inside the transaction stays usable after it.
    ASSERT_TRUE(
        (*tx)->exec(ctx, q("INSERT INTO t(k) SELECT ? WHERE 1 = 1"), {std::string("rolled")}).ok());
    EXPECT_TRUE((*tx)->rollback().ok());
  }
  {
    // Neither commit nor rollback is called here, so the closing brace, which destroys the
    // transaction, has to undo the insert.
    auto tx = db->begin(ctx);
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    ASSERT_TRUE((*tx)->exec(ctx, insert, {std::string("dropped")}).ok());
  }
  ASSERT_TRUE(
      db->exec(ctx, q("INSERT INTO t(k) SELECT ? WHERE 1 = 1"), {std::string("after")}).ok());
  auto rows = db->query(ctx, "SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  // Just the committed row and the one inserted afterwards remain. "late", "rolled" and "dropped"
  // must have left nothing behind.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text(0), "after");
  EXPECT_EQ((*rows)[1].text(0), "committed");
}

TEST_P(DbTest, ConcurrentReadThenWriteTransactionsAreExact) {
  auto db = open();
  ASSERT_TRUE(db);
  const Ctx setup = Ctx::withTimeout(10s);
  ASSERT_TRUE(
      db->exec(setup, "CREATE TABLE counter(id BIGINT PRIMARY KEY, n BIGINT NOT NULL)").ok());
  ASSERT_TRUE(db->exec(setup, "INSERT INTO counter(id, n) VALUES(1, 0)").ok());
  // PostgreSQL needs the row lock to serialise the read-then-write; SQLite
  // runs one transaction at a time.
  const char* read =
      pick("SELECT n FROM counter WHERE id = 1", "SELECT n FROM counter WHERE id = 1 FOR UPDATE");
  const std::string write = q("UPDATE counter SET n = ? WHERE id = 1");
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // The threads count their failures here, and the total is checked once all of them have been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const Ctx ctx = Ctx::withTimeout(30s);
        auto tx = db->begin(ctx);
        if (!tx.ok()) {
          ++failures;
          continue;
        }
        auto row = (*tx)->queryRow(ctx, read);
        // The order matters: the row is checked before its value is read, and the commit comes
        // only after a successful write. The commit result is true when it holds an error, so the
        // last operand counts a failed commit.
        if (!row.ok() || !(*tx)->exec(ctx, write, {row->int64(0) + 1}).ok() || (*tx)->commit()) {
          ++failures;
        }
        // Pool calls mix with the transactions of the other threads.
        if (!db->queryRow(ctx, "SELECT n FROM counter WHERE id = 1").ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  auto final = db->queryRow(setup, "SELECT n FROM counter WHERE id = 1");
  ASSERT_TRUE(final.ok()) << final.error().text();
  // Each of the 8 threads adds 1 in 20 rounds, so the counter must reach 160. Two transactions
  // reading the same value would lose an addition and leave it lower.
  EXPECT_EQ(final->int64(0), kThreads * kRounds);
}

TEST_P(DbTest, WaitingForAHeldConnectionEndsWithTheContext) {
  // One connection, held by an open transaction.
  auto db = open(1);
  ASSERT_TRUE(db);
  auto tx = db->begin(Ctx::withTimeout(10s));
  ASSERT_TRUE(tx.ok()) << tx.error().text();

  const auto started = Clock::now();
  // The sole connection is taken, so this call can do nothing but wait. The lower bound below
  // leaves 10 ms of slack under the 200 ms timeout and shows that it did wait rather than fail at
  // once.
  auto timed = std::async(std::launch::async,
                          [&] { return db->exec(Ctx::withTimeout(200ms), "SELECT 1").error(); });
  Error e = timed.get();
  EXPECT_TRUE(e.is(ErrDeadlineExceeded)) << e.text();
  EXPECT_GE(Clock::now() - started, 190ms);

  // Starting a transaction needs a connection as well and must give up in the same way.
  auto timedBegin =
      std::async(std::launch::async, [&] { return db->begin(Ctx::withTimeout(100ms)).error(); });
  e = timedBegin.get();
  EXPECT_TRUE(e.is(ErrDeadlineExceeded)) << e.text();

  // This context has no deadline, so the cancel is what ends the wait. The pause gives the query
  // time to start waiting first.
  const Ctx cancellable = Ctx::cancellable();
  auto cancelled =
      std::async(std::launch::async, [&] { return db->query(cancellable, "SELECT 1").error(); });
  std::this_thread::sleep_for(100ms);
  cancellable.cancel();
  e = cancelled.get();
  EXPECT_TRUE(e.is(ErrCanceled)) << e.text();

  // The connection has to be given back before the next call, which would otherwise wait out its 5
  // s and fail.
  EXPECT_TRUE((*tx)->rollback().ok());
  EXPECT_TRUE(db->exec(Ctx::withTimeout(5s), "SELECT 1").ok());
}

TEST_P(DbTest, LongStatementStopsAtDeadlineAndOnCancel) {
  auto db = open(1);
  ASSERT_TRUE(db);
  // The SQLite query counts an unbounded recursion and would never finish, while the PostgreSQL
  // one sleeps for 10 s. Returning within 5 s therefore means the statement was interrupted.
  const char* endless =
      pick("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
           "SELECT pg_sleep(10)");
  {
    const auto started = Clock::now();
    auto r = db->query(Ctx::withTimeout(200ms), endless);
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().text();
    // The statement is stopped, not waited out.
    EXPECT_LT(Clock::now() - started, 5s);
  }
  {
    const Ctx ctx = Ctx::cancellable();
    // The query blocks this thread, so the cancel has to come from another one. It is joined
    // before the checks, as a thread destroyed while joinable ends the program.
    std::thread canceller([&] {
      std::this_thread::sleep_for(150ms);
      ctx.cancel();
    });
    const auto started = Clock::now();
    auto r = db->query(ctx, endless);
    canceller.join();
    EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().text();
    EXPECT_LT(Clock::now() - started, 5s);
  }
  // The single connection is fit for the next statement.
  auto after = db->queryRow(Ctx::withTimeout(5s), "SELECT 7");
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->int64(0), 7);
}

TEST_P(DbTest, FailedStatementsAreErrorsAndTheDatabaseStaysUsable) {
  auto db = open();
  ASSERT_TRUE(db);
  const Ctx ctx = Ctx::withTimeout(10s);
  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE t(k TEXT PRIMARY KEY)").ok());
  ASSERT_TRUE(db->exec(ctx, q("INSERT INTO t(k) VALUES(?)"), {std::string("a")}).ok());

  auto syntax = db->exec(ctx, "SELEC 1 FROM");
  ASSERT_FALSE(syntax.ok());
  EXPECT_FALSE(syntax.error().text().empty());

  auto duplicate = db->exec(ctx, q("INSERT INTO t(k) VALUES(?)"), {std::string("a")});
  ASSERT_FALSE(duplicate.ok());
  // SQLite errors carry a numeric code that can be compared, whereas for PostgreSQL the message
  // text is checked.
  if (!pg()) {
    EXPECT_EQ(duplicate.error().dbCode(), 19) << duplicate.error().text();  // SQLITE_CONSTRAINT
    EXPECT_EQ(syntax.error().dbCode(), 1) << syntax.error().text();         // SQLITE_ERROR
  } else {
    EXPECT_NE(duplicate.error().text().find("duplicate key"), std::string::npos)
        << duplicate.error().text();
  }

  // Two arguments for one placeholder must be refused outright, not cut down to fit.
  auto arity = db->exec(ctx, q("INSERT INTO t(k) VALUES(?)"), {std::string("b"), std::int64_t{1}});
  EXPECT_FALSE(arity.ok());

  auto count = db->queryRow(ctx, "SELECT count(*) FROM t");
  ASSERT_TRUE(count.ok()) << count.error().text();
  // Just the first "a" is stored: neither the duplicate nor the "b" with the extra argument left a
  // row.
  EXPECT_EQ(count->int64(0), 1);
}

TEST_P(DbTest, UseAfterCloseFailsCleanly) {
  auto db = open();
  ASSERT_TRUE(db);
  const Ctx ctx = Ctx::withTimeout(5s);
  ASSERT_TRUE(db->ping(ctx).ok());
  EXPECT_TRUE(db->close().ok());
  EXPECT_TRUE(db->close().ok());  // idempotent
  // The context still has time left, so the failures from here on come from the closed database
  // and not from a deadline.
  auto r = db->exec(ctx, "SELECT 1");
  EXPECT_EQ(r.error().text(), "sql: database is closed");
  EXPECT_FALSE(db->begin(ctx).ok());
  EXPECT_FALSE(db->ping(ctx).ok());
}

// Every DbTest case above runs once per backend listed here.
INSTANTIATE_TEST_SUITE_P(Backends, DbTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         backendName);

}  // namespace
}  // namespace velmora::db::test
