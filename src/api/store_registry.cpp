// The registry of live relays, so that an account deletion can close them.
#include "api/store.hpp"
#include "api/store_sql.hpp"

namespace velmora::api {

bool Store::trackSession(const Ctx& ctx, const std::string& id, const std::string& userId,
                         std::function<void()> close) {
  std::lock_guard<std::timed_mutex> lock(privacyMu_);
  auto row = queryRow(ctx, sql::kCountActiveUser, {userId});
  if (!row.ok() || row->int64(0) != 1) {
    // The closer only posts the close; it never blocks or takes the store lock.
    close();
    return false;
  }
  sessionClosers_[id] = TrackedSession{userId, std::move(close)};
  return true;
}

void Store::untrackSession(const std::string& id) {
  std::lock_guard<std::timed_mutex> lock(privacyMu_);
  sessionClosers_.erase(id);
}

}  // namespace velmora::api
