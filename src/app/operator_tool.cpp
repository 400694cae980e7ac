/*
 * Picks the store from the configuration: a PostgreSQL DSN wins over a file path, and both are
 * opened with the same prices.
 */
#include "app/operator_tool.hpp"

#include <filesystem>

#include "app/prices.hpp"
#include "base/private_folder.hpp"

namespace velmora::app {

namespace {

// Bounds the PostgreSQL open only; the file database gets no deadline.
constexpr std::chrono::seconds kPostgresOpenDeadline{10};

}  // namespace

Result<std::unique_ptr<store::Store>> openConfiguredStore(const Env& env) {
  Config c = readConfig(env);
  if (!c.postgresDsn.empty()) {
    return store::Store::openPostgres(Ctx::withTimeout(kPostgresOpenDeadline), c.postgresDsn,
                                      providerPrices());
  }
  if (c.databasePath.empty()) {
    return Error::make(c.refusal);
  }
  // A true Error means failure, so the file is opened only after makeFolder succeeds.
  if (Error e = makeFolder(std::filesystem::path(c.databasePath).parent_path().string())) {
    return e;
  }
  return store::Store::open(c.databasePath, providerPrices());
}

}  // namespace velmora::app
