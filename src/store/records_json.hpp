#pragma once

#include "net/json_writer.hpp"
#include "store/types.hpp"

// JSON forms of the store's records that more than one API writes (members
// in declaration order).
namespace velmora::store {

void writeBalance(net::JsonWriter& w, const Balance& b);

}  // namespace velmora::store
