#pragma once

#include <cstdint>

#include "base/error.hpp"

// The process's own resource limits, as they bear on serving connections.
namespace velmora::net {

// Raises the soft limit on open descriptors to the hard limit, so that the
// servers' connection caps, not the descriptor table, turn excess clients
// away. Where the hard limit is unlimited, the kernel's ceiling is used.
Error raiseDescriptorLimit();

// The current soft limit on open descriptors.
std::uint64_t descriptorLimit();

}  // namespace velmora::net
