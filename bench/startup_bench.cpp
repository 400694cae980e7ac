// Start-up time of the release binary: from process start to the first 200
// from /healthz, on a database that already exists.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "bench_support.hpp"

extern char** environ;

namespace velmora::bench {

namespace {

// Starts the binary, polls /healthz every fraction of a millisecond, and
// returns the time to the first 200; the process is stopped with SIGTERM.
double startOnce(const std::string& binary, const std::string& dbPath, const std::string& log) {
  const unsigned short port = freePort();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    if (kv.rfind("VELMORA_", 0) != 0) {
      env.emplace_back(kv);
    }
  }
  env.push_back("VELMORA_BACKEND_DB=" + dbPath);
  env.push_back("VELMORA_BACKEND_LISTEN=127.0.0.1:" + std::to_string(port));
  std::vector<char*> envp;
  for (auto& kv : env) {
    envp.push_back(kv.data());
  }
  envp.push_back(nullptr);
  std::string arg0 = binary;
  char* argv[] = {arg0.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  const std::int64_t t0 = nowNs();
  const int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + binary);
  }
  double ms = -1;
  const std::int64_t giveUp = t0 + 10'000'000'000;
  while (nowNs() < giveUp) {
    try {
      HttpConn conn(port);
      if (conn.request("GET", "/healthz").status == 200) {
        ms = static_cast<double>(nowNs() - t0) / 1e6;
        break;
      }
    } catch (const std::exception&) {
      // Not listening yet.
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      throw std::runtime_error("velmorad exited during start-up; see " + log);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (ms < 0) {
    throw std::runtime_error("velmorad did not answer /healthz within 10 s; see " + log);
  }
  return ms;
}

}  // namespace

int runStartup(const std::string& binary, int runs) {
  TempDir dir;
  const std::string db = dir.file("backend.sqlite");
  const std::string log = dir.file("velmorad.log");
  // The first start creates the database; only starts on an existing one count.
  startOnce(binary, db, log);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    times.push_back(startOnce(binary, db, log));
  }
  const Spread s = spread(times);
  note("start-up ms: min " + std::to_string(s.min) + ", median " + std::to_string(s.median) +
       ", max " + std::to_string(s.max));
  result("startup.median_ms", s.median);
  result("startup.min_ms", s.min);
  result("startup.max_ms", s.max);
  return 0;
}

}  // namespace velmora::bench
