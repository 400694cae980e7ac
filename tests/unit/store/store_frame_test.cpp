/*
 * Checks how a store comes into being: creating the schema, upgrading an older file, reopening,
 * and claiming sole ownership of a PostgreSQL database. StoreFrame tests run on both backends
 * through the fixture, while the others open their own database, because they need a prepared
 * file, several stores at once or a schema that fails. Several of them write the starting state
 * with the raw SQLite API or StoreTestPeer, close that connection, and then let Store::open do the
 * work under test. The describeSqlite helper turns a file into lines of text so that an upgraded
 * schema can be compared with a new one.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "store/schema.hpp"
#include "support/store_peer.hpp"
#include "store_fixture.hpp"

namespace velmora::test {
namespace {

using store::Store;
using store::StoreTestPeer;

class StoreFrame : public StoreTest {};
VELMORA_STORE_SUITE(StoreFrame);

TEST_P(StoreFrame, CreatesAllTablesWithDefaultRowsAndReopensUnchanged) {
  // A count is at least 0 whenever the table exists. The check fails for a missing table because
  // scalar then returns -1.
  for (const char* table :
       {"users", "auth_challenges", "auth_rate_limits", "auth_tokens", "entitlements",
        "translation_sessions", "usage_ledger", "pilot_audio_budget", "provider_usage_ledger",
        "service_config", "entitlement_audit", "admin_auth", "admin_sessions", "service_safety",
        "service_audio_days", "safety_budget_audit", "safety_audit", "privacy_retired_days",
        "privacy_deletions", "privacy_state"}) {
    EXPECT_GE(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(scalar("SELECT default_grant_ms FROM service_config WHERE id=1"), 1800000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM service_config WHERE default_daily_limit_ms IS NULL"), 1);
  // Packs two columns into one number: 2 sessions and 100 fen give 2 * 1000000 + 100.
  EXPECT_EQ(scalar("SELECT max_sessions*1000000+warning_fen FROM service_safety"), 2000100);
  EXPECT_EQ(scalar("SELECT initialized FROM service_safety"), 1);

  // These values differ from the defaults, so an opening that wrote the default rows again would
  // show up after reopen.
  execSql("UPDATE service_config SET default_grant_ms=5 WHERE id=1");
  execSql("UPDATE service_safety SET max_sessions=7 WHERE id=1");
  execSql("UPDATE privacy_state SET last_cleanup_at=42 WHERE id=1");
  reopen();
  EXPECT_EQ(scalar("SELECT default_grant_ms FROM service_config"), 5);
  EXPECT_EQ(scalar("SELECT max_sessions FROM service_safety"), 7);
  EXPECT_EQ(scalar("SELECT last_cleanup_at FROM privacy_state"), 42);
}

TEST_P(StoreFrame, SweepEndsOpenSessionsOfAnEarlierRun) {
  signIn("a@example.com");
  signIn("b@example.com");
  // signIn returns tokens and not the user's id, so the id is read from the table.
  auto a = store_->startSession(ctx_, store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT id FROM users WHERE email='a@example.com'")->text(0), 1000);
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto bUser = store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT id FROM users WHERE email='b@example.com'")->text(0);
  auto b = store_->startSession(ctx_, bUser, 1000);
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE(store_->endSession(ctx_, b->id, store::EndReason::stopped, 2000));
  // The sweep runs while the store opens and takes no time from the test, so its end time is on
  // the system clock. Reading that clock beforehand gives a lower bound.
  const store::Millis before = store::systemNowMs();
  reopen();
  auto row = store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT ended_at,end_reason FROM translation_sessions WHERE id=?", {a->id});
  ASSERT_TRUE(row.ok());
  EXPECT_GE(row->int64(0), before);
  EXPECT_EQ(row->text(1), "interrupted");
  row = store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT ended_at,end_reason FROM translation_sessions WHERE id=?", {b->id});
  // This session had ended before the restart, and the sweep must leave its time and reason alone.
  EXPECT_EQ(row->int64(0), 2000);
  EXPECT_EQ(row->text(1), "stopped");
}

TEST_P(StoreFrame, BindAndForUpdateFollowTheDialect) {
  const std::string q = "SELECT a FROM t WHERE x=? AND y='?'||? AND z=?";
  if (GetParam() == db::Dialect::postgres) {
    // Placeholders are numbered from left to right without regard to quotes, so the question mark
    // inside the string literal takes $2 and the next one becomes $3. SQL that goes through bind
    // must not rely on a literal question mark.
    EXPECT_EQ(store::StoreTestPeer::bind(*store_, q), "SELECT a FROM t WHERE x=$1 AND y='$2'||$3 AND z=$4");
    EXPECT_EQ(store::StoreTestPeer::forUpdate(*store_, "SELECT 1"), "SELECT 1 FOR UPDATE");
  } else {
    EXPECT_EQ(store::StoreTestPeer::bind(*store_, q), q);
    // SQLite has no FOR UPDATE clause, so the text has to stay as it is.
    EXPECT_EQ(store::StoreTestPeer::forUpdate(*store_, "SELECT 1"), "SELECT 1");
  }
}

TEST(StoreHelpers, StatementsSplitAtSemicolonsOutsideCommentsAndStrings) {
  const auto stmts = store::schema::splitStatements(
      "-- a note; with a semicolon\nCREATE TABLE a (x TEXT DEFAULT ';'); -- trailing; note\n"
      "INSERT INTO a VALUES('--not a comment');\n-- only a comment;\n");
  // Neither the semicolons in comments nor the one in the quoted default split a statement, and
  // the final comment alone yields none. Comments and closing semicolons are dropped, but a double
  // dash inside a string is kept.
  ASSERT_EQ(stmts.size(), 2u);
  EXPECT_EQ(stmts[0], "CREATE TABLE a (x TEXT DEFAULT ';')");
  EXPECT_EQ(stmts[1], "INSERT INTO a VALUES('--not a comment')");
}

TEST(StoreHelpers, RandomStringAndServiceDay) {
  auto s = store::randomString("s_");
  ASSERT_TRUE(s.ok());
  // Two characters of prefix and 43 random ones.
  ASSERT_EQ(s->size(), 45u);
  EXPECT_EQ(s->substr(0, 2), "s_");
  for (char c : s->substr(2)) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  }
  EXPECT_NE(store::randomString("s_").value(), s.value());
  // 2026-01-31 16:00:00 UTC is already the next day at UTC+8.
  EXPECT_EQ(store::serviceDay(1769875200000), "2026-02-01");
  // One millisecond before midnight at UTC+8 is still the old day, here also the old month.
  EXPECT_EQ(store::serviceDay(1769875199999), "2026-01-31");
  EXPECT_EQ(store::rateKey("ip", "127.0.0.1").size(), 64u);
}

TEST(SqliteStore, MemoryDatabaseAndFilePermissions) {
  auto mem = Store::open(":memory:", qwenPrices());
  ASSERT_TRUE(mem.ok()) << mem.error().text();
  // An in-memory SQLite database normally belongs to one connection, so the row is visible to the
  // next query only if the store keeps using the same one.
  ASSERT_TRUE(StoreTestPeer::exec(*mem.value(), Ctx::background(), "INSERT INTO users(id,email,created_at) VALUES('u_1','x@y',1)").ok());
  EXPECT_EQ(StoreTestPeer::queryRow(*mem.value(), Ctx::background(), "SELECT COUNT(*) FROM users")->int64(0), 1);

  TempDir dir;
  auto file = Store::open(dir.file("new.sqlite"), qwenPrices());
  ASSERT_TRUE(file.ok()) << file.error().text();
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("new.sqlite").c_str(), &st), 0);
  // The mask removes the file type bits, which leaves read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SqliteStore, MigratesAnOlderEntitlementsTable) {
  TempDir dir;
  const std::string path = dir.file("old.sqlite");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // This entitlements table lacks the daily columns, and it holds a row, so opening must add them
  // to existing data.
  const char* old =
      "CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at INTEGER "
      "NOT NULL, disabled INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE entitlements (user_id TEXT PRIMARY KEY REFERENCES users(id), granted_ms "
      "INTEGER NOT NULL, used_ms INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO users VALUES('u_1','old@example.com',1,0);"
      "INSERT INTO entitlements VALUES('u_1',60000,1000);";
  ASSERT_EQ(sqlite3_exec(raw, old, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  auto store = Store::open(path, qwenPrices());
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto row = StoreTestPeer::queryRow(*store.value(), 
      Ctx::background(),
      "SELECT daily_limit_ms IS NULL, daily_used_ms, daily_day, granted_ms FROM entitlements");
  ASSERT_TRUE(row.ok()) << row.error().text();
  // The old row gets no daily limit, a daily count of 0 and an empty day, and its grant is kept.
  EXPECT_EQ(row->int64(0), 1);
  EXPECT_EQ(row->int64(1), 0);
  EXPECT_EQ(row->text(2), "");
  EXPECT_EQ(row->int64(3), 60000);
}

TEST(SqliteStore, BackfillsServiceAudioOnceFromTheLedger) {
  TempDir dir;
  const std::string path = dir.file("ledger.sqlite");
  {
    auto store = Store::open(path, qwenPrices());
    ASSERT_TRUE(store.ok());
    auto& s = *store.value();
    const Ctx ctx = Ctx::background();
    ASSERT_TRUE(StoreTestPeer::exec(s, ctx, "INSERT INTO users(id,email,created_at) VALUES('u_1','a@b',1)").ok());
    ASSERT_TRUE(StoreTestPeer::exec(s, ctx, "INSERT INTO translation_sessions(id,user_id,started_at,ended_at) VALUES('s_1','u_1',1,2)").ok());
    // Two charges on 2026-02-01 (UTC+8) and one on 2026-01-31.
    for (auto [ms, at] : {std::pair<int, std::int64_t>{1000, 1769875200000},
                          {500, 1769875300000}, {250, 1769875199999}}) {
      ASSERT_TRUE(StoreTestPeer::exec(s, ctx, "INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at) VALUES('s_1','u_1',?,?)", {std::int64_t{ms}, at}).ok());
    }
    // Puts the file back into the state before the backfill: the flag is cleared and the daily
    // totals are gone, while the ledger still has its charges.
    ASSERT_TRUE(StoreTestPeer::exec(s, ctx, "UPDATE service_safety SET initialized=0").ok());
    ASSERT_TRUE(StoreTestPeer::exec(s, ctx, "DELETE FROM service_audio_days").ok());
  }
  // The first opening fills the table from the ledger and sets the flag; the second must find the
  // flag and add nothing. Adding the charges again would turn 1500 into 3000.
  for (int round = 0; round < 2; ++round) {
    auto store = Store::open(path, qwenPrices());
    ASSERT_TRUE(store.ok());
    auto rows = StoreTestPeer::query(*store.value(), Ctx::background(), "SELECT day,reserved_ms FROM service_audio_days ORDER BY day");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].text(0), "2026-01-31");
    EXPECT_EQ((*rows)[0].int64(1), 250);
    EXPECT_EQ((*rows)[1].text(0), "2026-02-01");
    // 1000 + 500 from the two charges on this service day; the 250 came one millisecond before it
    // began.
    EXPECT_EQ((*rows)[1].int64(1), 1500);
    EXPECT_EQ(StoreTestPeer::queryRow(*store.value(), Ctx::background(), "SELECT initialized FROM service_safety")->int64(0), 1);
  }
}

TEST(PostgresStore, SecondStoreIsRefusedUntilTheFirstCloses) {
  const std::string dsn = PgServer::instance().createDatabase();
  // One deadline of ten seconds covers all the openings in this test.
  const Ctx ctx = Ctx::withTimeout(std::chrono::seconds(10));
  auto first = Store::openPostgres(ctx, dsn, qwenPrices());
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = Store::openPostgres(ctx, dsn, qwenPrices());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "another Velmora backend already owns this database");
  // Closing gives up the ownership even though the first object still exists.
  EXPECT_FALSE(first.value()->close());
  auto third = Store::openPostgres(ctx, dsn, qwenPrices());
  ASSERT_TRUE(third.ok()) << third.error().text();
}

TEST(PostgresStore, FailingSchemaStatementLeavesNothingBehind) {
  const std::string dsn = PgServer::instance().createDatabase();
  const Ctx ctx = Ctx::withTimeout(std::chrono::seconds(10));
  // Two valid statements come before the broken one, so finding neither table afterwards shows
  // that the schema is applied as a whole or not at all.
  auto failed = Store::openPostgresWithSchema(
      ctx, dsn, qwenPrices(),
      "CREATE TABLE first_t (a INT); CREATE TABLE second_t (b INT);\nNOT SQL AT ALL;");
  ASSERT_FALSE(failed.ok());
  // Compares the prefix alone, since the rest of the message comes from the database server.
  EXPECT_EQ(failed.error().text().rfind("initialize PostgreSQL schema: ", 0), 0u)
      << failed.error().text();
  // The lock was released and nothing of the file remains.
  auto store = Store::openPostgres(ctx, dsn, qwenPrices());
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto row = StoreTestPeer::queryRow(*store.value(), 
      ctx, "SELECT COUNT(*) FROM information_schema.tables WHERE table_name IN ('first_t','second_t')");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->int64(0), 0);
  EXPECT_FALSE(Store::openPostgres(ctx, "", qwenPrices()).ok());
  EXPECT_EQ(Store::openPostgres(ctx, "", qwenPrices()).error().text(), "missing PostgreSQL DSN");
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

// name|affinity|notnull|default|pk for every column of every table and the
// names of the indexes: what a database made by an older build must match.
std::vector<std::string> describeSqlite(const std::string& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::vector<std::string> out;
  auto rows = [&](const std::string& sql) {
    std::vector<std::vector<std::string>> result;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto* t = sqlite3_column_text(st, i);
        // SQL NULL arrives as a null pointer, from which a std::string must not be built. The word
        // NULL also keeps a column without a default distinct from one with an empty text.
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      result.push_back(std::move(row));
    }
    // sqlite3_close refuses to close a connection that still has open statements.
    sqlite3_finalize(st);
    return result;
  };
  // Declared types differ in spelling (INTEGER, BIGINT) but not in meaning.
  auto affinity = [](std::string type) {
    for (auto& c : type) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // SQLite gives integer affinity to any declared type that contains INT, so this makes BIGINT
    // and INTEGER compare equal.
    if (type.find("INT") != std::string::npos) {
      return std::string("INTEGER");
    }
    return type;
  };
  // Sorting by name makes the order of creation irrelevant, and SQLite's internal objects are
  // skipped.
  for (const auto& t : rows("SELECT type,name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                            "ORDER BY type,name")) {
    out.push_back(t[0] + " " + t[1]);
    if (t[0] != "table") {
      continue;
    }
    for (const auto& c : rows("PRAGMA table_info(" + t[1] + ")")) {
      // c[0], the column number, is left out, but the lines keep the column order. An upgrade must
      // therefore add columns in the place where a new database has them.
      out.push_back("  " + c[1] + "|" + affinity(c[2]) + "|" + c[3] + "|" + c[4] + "|" + c[5]);
    }
  }
  // The version goes last so that a caller can read it with back().
  out.push_back("version " + rows("SELECT version FROM schema_version")[0][0]);
  sqlite3_close(raw);
  return out;
}

TEST(SqliteStore, AFileOfTheFirstSchemaIsBroughtUpToDate) {
  TempDir dir;
  const std::string old = dir.file("old.sqlite");
  {
    std::ifstream in(VELMORA_TEST_DIR "/unit/store/schema_v0.sql");
    std::stringstream text;
    text << in.rdbuf();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, text.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    // Gives the upgrade a table with data. It also fails if the schema file could not be read,
    // because an empty text executes without error and leaves no users table.
    ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO users VALUES('u_1','old@example.com',1,0)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  const std::string fresh = dir.file("fresh.sqlite");
  // The same call upgrades one file and creates the other. Each store is destroyed at the end of
  // its round, before the files are read directly.
  for (const auto& path : {old, fresh}) {
    auto store = store::Store::open(path, qwenPrices());
    ASSERT_TRUE(store.ok()) << store.error().text();
  }
  EXPECT_EQ(describeSqlite(old), describeSqlite(fresh));
  EXPECT_EQ(describeSqlite(fresh).back(), "version 2");

  // Opening again changes nothing; a database from a newer build is refused.
  ASSERT_TRUE(store::Store::open(old, qwenPrices()).ok());
  EXPECT_EQ(describeSqlite(old), describeSqlite(fresh));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(fresh.c_str(), &raw), SQLITE_OK);
  // A version above the build's own must make opening fail, since this build cannot know that
  // layout.
  sqlite3_exec(raw, "UPDATE schema_version SET version=99", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  auto newer = store::Store::open(fresh, qwenPrices());
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error().text(),
            "initialize local database: database schema version 99 is newer than this build (2)");
}

TEST(PostgresStore, OpensAgainAtTheSameVersion) {
  const std::string dsn = PgServer::instance().createDatabase();
  const Ctx ctx = Ctx::withTimeout(std::chrono::seconds(10));
  for (int round = 0; round < 2; ++round) {
    auto store = store::Store::openPostgres(ctx, dsn, qwenPrices());
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_EQ(store::StoreTestPeer::queryRow(*store.value(), ctx,
                                             "SELECT version FROM schema_version")
                  ->int64(0),
              store::schema::kVersion);
    // Needed before the next round, which would otherwise be refused as a second owner.
    EXPECT_FALSE(store.value()->close());
  }
}

}  // namespace
}  // namespace velmora::test
