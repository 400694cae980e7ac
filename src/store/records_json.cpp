/*
 * Writes a balance as one complete JSON object; each figure goes out as the record holds it, with
 * nothing recomputed here.
 */
#include "store/records_json.hpp"

namespace velmora::store {

void writeBalance(net::JsonWriter& w, const Balance& b) {
  w.beginObject();
  w.key("granted_ms").int64(b.grantedMilliseconds);
  w.key("used_ms").int64(b.usedMilliseconds);
  w.key("remaining_ms").int64(b.remainingMilliseconds);
  w.key("daily_limit_ms").int64(b.dailyLimitMilliseconds);
  w.key("daily_used_ms").int64(b.dailyUsedMilliseconds);
  w.key("available_ms").int64(b.availableMilliseconds);
  w.endObject();
}

}  // namespace velmora::store
