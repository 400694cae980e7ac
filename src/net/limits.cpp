/*
 * Raises the process's soft RLIMIT_NOFILE to a finite target and reports its current value,
 * passing system failures of the raise back as errno text.
 */
#include "net/limits.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace velmora::net {

namespace {

// Call right after the failing call, before anything else can overwrite errno.
Error systemError(const char* what) {
  return Error::make(std::string(what) + ": " + std::strerror(errno));
}

// The most descriptors one process may ever hold; setting RLIMIT_NOFILE to
// "unlimited" is refused by Linux.
rlim_t kernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (in >> value && value > 0) {
    return static_cast<rlim_t>(value);
  }
  // 1048576, used when the file cannot be read or gives zero.
  return 1 << 20;
}

}  // namespace

Error raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return systemError("read descriptor limit");
  }
  rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernelCeiling() : limit.rlim_max;
  // An unlimited soft limit does not return here; it is set to the finite target below.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) {
    return {};
  }
  limit.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return systemError("raise descriptor limit");
  }
  return {};
}

std::uint64_t descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // Zero means the limit could not be read.
    return 0;
  }
  return limit.rlim_cur;
}

}  // namespace velmora::net
