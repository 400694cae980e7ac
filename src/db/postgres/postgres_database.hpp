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
// No connection is made until the first use (or ping()). Every connection
// gives up a server that vanished within about 15 seconds (the keepalive
// figures of pg_connection.hpp, where the string names none of its own); a
// dedicated connection has the server give it up as soon when this end
// vanishes, so that an advisory lock it holds is freed.
Result<std::unique_ptr<Database>> openPostgres(const std::string& dsn, PostgresOptions opts = {});

}  // namespace velmora::db
