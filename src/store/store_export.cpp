// The accounting export's day lines.
#include "store/store.hpp"

namespace velmora::store {

Result<std::vector<AccountingDay>> Store::accountingDays(const Ctx&, Millis, Millis) {
  return Error::make("accounting export not available");
}

}  // namespace velmora::store
