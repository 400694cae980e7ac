#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {

// Debian's nginx-light.
inline constexpr const char* kNginxBinary = "/usr/sbin/nginx";

// nginx running the sample configuration of deploy/, pointed at the
// service's port (and a standby's, when backup is not 0; otherwise the
// sample's standby line is left out), with a test certificate and key (PEM
// files), on a free port of its own.
class NginxProxy {
 public:
  NginxProxy(unsigned short upstream, const std::string& certFile, const std::string& keyFile,
             unsigned short backup = 0);
  ~NginxProxy();
  NginxProxy(const NginxProxy&) = delete;
  NginxProxy& operator=(const NginxProxy&) = delete;

  unsigned short port() const { return port_; }
  std::string log() const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace velmora::test
