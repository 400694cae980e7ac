#pragma once

#include <memory>
#include <string>

#include "db/database.hpp"

namespace velmora::db {

struct SqliteOptions {
  // Write-ahead log with synchronous=FULL: durable and much faster to commit
  // than the rollback journal. Not used for ":memory:".
  bool wal = true;
};

// Opens (creating if missing) an SQLite database with exactly one connection,
// shared by all threads one statement or transaction at a time.
// Errors carry the SQLite result code (Error::dbCode()).
Result<std::unique_ptr<Database>> openSqlite(const std::string& path, SqliteOptions opts = {});

}  // namespace velmora::db
