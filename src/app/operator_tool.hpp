#pragma once

#include <memory>

#include "app/config.hpp"
#include "store/store.hpp"

// What the operator's command-line tools share.
namespace velmora::app {

// Exit statuses of the tools.
inline constexpr int kToolOk = 0;
inline constexpr int kToolFailed = 1;
inline constexpr int kToolUsage = 2;

// Opens the database velmorad would use with the same environment:
// $VELMORA_POSTGRES_DSN when set, else $VELMORA_BACKEND_DB, else the default
// file. On PostgreSQL it fails with ErrLockLost while a velmorad holds the
// database's one-instance lock.
Result<std::unique_ptr<store::Store>> openConfiguredStore(const Env& env);

}  // namespace velmora::app
