/*
 * Starts child processes with redirected standard streams, collects their exit statuses, and finds
 * or polls TCP ports. The shorter constructors delegate to the one taking Stdio, which forks and
 * execs. The child's pid stays owned by the object until wait() reaps it or the destructor kills
 * it, and reaped_ records which of the two still has to happen.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::test {

ChildProcess::ChildProcess(const std::string& binary,
                           const std::map<std::string, std::string>& env,
                           const std::string& stderrPath)
    : ChildProcess(binary, {}, env, stderrPath) {}

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& stderrPath)
    : ChildProcess(binary, args, env, Stdio{.err = stderrPath}) {}

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const Stdio& stdio)
    : stderrPath_(stdio.err) {
  // The program's own path comes first as argv[0]. argv and envp point into the string vectors,
  // which therefore must stay unchanged until the exec.
  std::vector<std::string> argStrings{binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  // The child gets only these variables and inherits none, not even PATH.
  for (const auto& [k, v] : env) {
    envStrings.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    const int in = ::open(stdio.in.c_str(), O_RDONLY);
    const int out = ::open(stdio.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(stdio.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may be reused by an unrelated process, so it must not be signalled.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

// Polls every 10 ms. On a timeout the child keeps running and may be waited for again; the
// destructor kills it if it is still unreaped.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string ChildProcess::stderrText() const {
  // Reads the file afresh on each call, so it also works while the child is still writing.
  std::ifstream f(stderrPath_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel chose this port at bind; after the close another process can take it, so use it
  // soon.
  return ntohs(addr.sin_port);
}

bool waitForPort(unsigned short port, std::chrono::milliseconds timeout, const std::string& host) {
  auto until = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only, so no name lookup can delay the polling; any other host text returns false at
  // once.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return false;
  }
  bool connected = false;
  while (!connected && std::chrono::steady_clock::now() < until) {
    // Each attempt needs a new socket, because one whose connect failed cannot be reused portably.
    int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
    connected = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    ::close(fd);
    if (!connected) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::freeaddrinfo(found);
  return connected;
}

}  // namespace velmora::test
