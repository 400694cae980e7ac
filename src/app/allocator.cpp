#include "app/allocator.hpp"

#include <malloc.h>

namespace velmora::app {

namespace {
constexpr int kTopPadBytes = 1 << 20;
}  // namespace

void tuneAllocator() {
  // Only a hint: an allocator that refuses it works as before.
  (void)::mallopt(M_TOP_PAD, kTopPadBytes);
}

}  // namespace velmora::app
