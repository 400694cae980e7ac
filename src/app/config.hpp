#pragma once

#include <cstdlib>
#include <string>

#include "base/error.hpp"

namespace velmora::app {

// An environment variable; unset and empty read alike.
inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Whether "host:port" names a literal loopback IP (IPv6 in brackets).
bool isLoopbackListenAddress(const std::string& hostPort);
// backend.sqlite in the VelmoraDev folder of the user's configuration directory.
Result<std::string> defaultDatabasePath();
// Creates the folder and missing ancestors with permission 0700.
Error makeFolder(const std::string& dir);

}  // namespace velmora::app
