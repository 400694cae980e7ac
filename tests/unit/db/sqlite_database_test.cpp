/*
 * Checks the SQLite backend on files in a temporary directory and on an in-memory database. The
 * file test covers permissions and journal mode, the other covers multi-statement texts and the
 * refusal of dedicated connections.
 */
#include "db/sqlite/sqlite_database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/temp_dir.hpp"

namespace velmora::db {
namespace {

using namespace std::chrono_literals;

// On failure the error text is returned in place of the mode, so the caller's comparison fails and
// prints the reason.
std::string journalMode(Database& db) {
  auto r = db.queryRow(Ctx::withTimeout(5s), "PRAGMA journal_mode");
  return r.ok() ? r->text(0) : r.error().text();
}

TEST(SqliteDatabase, NewFileIsPrivateAndJournalModeFollowsOptions) {
  velmora::test::TempDir dir;
  {
    auto db = openSqlite(dir.file("wal.db"));
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_TRUE((*db)->ping(Ctx::withTimeout(5s)).ok());
    EXPECT_EQ(journalMode(**db), "wal");
    // The write gives the log file content. Its mode must be read while the database is open,
    // because SQLite normally removes that file when the last connection closes.
    ASSERT_TRUE((*db)->exec(Ctx::withTimeout(5s), "CREATE TABLE t(x)").ok());
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("wal.db").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions; 0600 is read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.file("wal.db-wal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto plain = openSqlite(dir.file("plain.db"), SqliteOptions{.wal = false});
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(journalMode(**plain), "delete");
}

TEST(SqliteDatabase, MemoryDatabaseKeepsItsDataAndHasNoDedicatedConnections) {
  auto db = openSqlite(":memory:");
  ASSERT_TRUE(db.ok()) << db.error().text();
  const Ctx ctx = Ctx::withTimeout(5s);
  // Several statements in one text run in order, sharing out the arguments.
  auto r = (*db)->exec(ctx, "CREATE TABLE t(x); INSERT INTO t VALUES(?); INSERT INTO t VALUES(?);",
                       {std::int64_t{1}, std::int64_t{2}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Each SQLite connection to :memory: has its own database, so the table is found only if this
  // call uses the same connection as the exec() before it. The sum 3 shows that the two inserts
  // took 1 and 2.
  auto sum = (*db)->queryRow(ctx, "SELECT sum(x) FROM t");
  ASSERT_TRUE(sum.ok()) << sum.error().text();
  EXPECT_EQ(sum->int64(0), 3);
  auto conn = (*db)->dedicate(ctx);
  EXPECT_EQ(conn.error().text(), "dedicated connections are not supported by SQLite");
}

}  // namespace
}  // namespace velmora::db
