#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// A child process with a given environment (and nothing else), its standard
// error captured in a file.
class ChildProcess {
 public:
  // Where the child's standard streams go, each a file path.
  struct Stdio {
    std::string in = "/dev/null";
    std::string out = "/dev/null";
    std::string err;
  };
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const Stdio& stdio);
  ChildProcess(const std::string& binary, const std::map<std::string, std::string>& env,
               const std::string& stderrPath);
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& stderrPath);
  ~ChildProcess();
  void signal(int sig);
  // The exit status, or nullopt if it did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string stderrText() const;

 private:
  pid_t pid_ = -1;
  std::string stderrPath_;
  bool reaped_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freePort();
// Polls until something accepts connections on host:port (a numeric address).
bool waitForPort(unsigned short port, std::chrono::milliseconds timeout,
                 const std::string& host = "127.0.0.1");

}  // namespace velmora::test
