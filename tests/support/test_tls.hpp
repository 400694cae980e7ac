#pragma once

#include <string>
#include <vector>

namespace velmora::test {

// A certificate authority made for one test run and a server certificate it
// signed, all PEM.
struct TestPki {
  std::string caPem;
  std::string certPem;
  std::string keyPem;
};

// Generates a fresh CA and a server certificate valid for the given names
// (host names or IP address literals). Throws std::runtime_error on failure.
TestPki makeTestPki(const std::vector<std::string>& names);

}  // namespace velmora::test
