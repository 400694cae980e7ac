#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "db/postgres/postgres_database.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "support/pg_server.hpp"
#include "support/temp_dir.hpp"

namespace velmora::db::test {

enum class Backend { sqlite, postgres };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "Sqlite" : "Postgres";
}

// One suite, run on an SQLite file and on a fresh PostgreSQL database.
class DbTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // CI must exercise PostgreSQL: a missing server is a failure, not a skip.
    if (GetParam() == Backend::postgres) {
      ASSERT_TRUE(velmora::test::PgServer::available()) << "PostgreSQL 15 is required";
    }
  }

  bool pg() const { return GetParam() == Backend::postgres; }
  Dialect dialect() const { return pg() ? Dialect::postgres : Dialect::sqlite; }

  // Opens the test's database (the same one on every call); maxOpen limits
  // the PostgreSQL pool.
  std::unique_ptr<Database> open(int maxOpen = 9) {
    Result<std::unique_ptr<Database>> r = Error::make("unopened");
    if (pg()) {
      if (dsn_.empty()) {
        dsn_ = velmora::test::PgServer::instance().createDatabase();
      }
      PostgresOptions opts;
      opts.maxOpen = maxOpen;
      r = openPostgres(dsn_, opts);
    } else {
      r = openSqlite(dir_.file("test.db"));
    }
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(*r) : nullptr;
  }

  // The statement in the backend's placeholder style.
  std::string q(std::string_view sql) const { return bindPlaceholders(dialect(), sql); }
  // Picks the statement text of the backend.
  const char* pick(const char* sqlite, const char* postgres) const {
    return pg() ? postgres : sqlite;
  }

  velmora::test::TempDir dir_;
  std::string dsn_;
};

}  // namespace velmora::db::test
