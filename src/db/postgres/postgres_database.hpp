#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "db/database.hpp"

namespace velmora::db {

struct PostgresOptions {
  int maxOpen = 9;
  std::chrono::minutes maxLifetime{30};
};

// Opens a pool over libpq for the connection string (key=value or URL form).
// No connection is made until the first use (or ping()).
Result<std::unique_ptr<Database>> openPostgres(const std::string& dsn, PostgresOptions opts = {});

}  // namespace velmora::db
