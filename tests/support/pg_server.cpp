/*
 * Runs one private PostgreSQL cluster per test process and hands out fresh databases on it. The
 * first call to instance() clears leftovers of dead processes, makes a directory, runs initdb and
 * starts the server; later calls return the same object, or repeat the first failure. Every
 * PostgreSQL tool goes through run(), which forks, execs and waits. The directory holds the data,
 * logs, socket and an owner file, and the destructor stops the server before deleting it.
 */
#include "support/pg_server.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace velmora::test {

namespace {

namespace fs = std::filesystem;

const std::string kBinDir = "/usr/lib/postgresql/15/bin";
const std::string kSuperuser = "postgres";
const std::string kServiceUser = "postgres";
const std::string kDirPrefix = "velmora-pg-";

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string runuserPath() {
  for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"}) {
    if (executable(p)) {
      return p;
    }
  }
  return {};
}

// initdb and postgres refuse to run as root.
bool needsServiceUser() { return ::geteuid() == 0; }

// Runs a program without a shell, output appended to logPath, in dir, as the
// service user when asked to (and running as root). Returns the exit status.
int run(std::vector<std::string> argv, const std::string& dir, const std::string& logPath,
        bool asServiceUser) {
  if (asServiceUser && needsServiceUser()) {
    // As root, the command becomes "runuser -u postgres -- program args"; the "--" keeps runuser
    // from taking the program's options as its own.
    argv.insert(argv.begin(), {runuserPath(), "-u", kServiceUser, "--"});
  }
  // These pointers refer into argv's strings, so argv must not change from here on. The array is
  // built before the fork because allocating memory in the child is not async-signal-safe.
  std::vector<char*> args;
  for (auto& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // A failed setup exits with 126 and a failed exec with 127, so the parent sees both as
    // ordinary nonzero statuses.
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      ::_exit(126);
    }
    ::close_range(3, ~0U, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // A program ended by a signal gives -1, so callers need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reports. Closing the socket
  // gives the port up again, and 0 is returned on failure.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

void stopCluster(const std::string& dir) {
  // Immediate mode skips the shutdown checkpoint, and -w waits until the server is gone, so the
  // directory can be removed afterwards. The exit status is ignored: there may be no server
  // running.
  run({kBinDir + "/pg_ctl", "-D", dir + "/data", "stop", "-m", "immediate", "-w"}, dir, "/dev/null",
      true);
}

// Stops and removes the servers of test processes that died without
// cleaning up (killed by a timeout, crashed).
void removeStaleServers() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kDirPrefix, 0) != 0) {
      continue;
    }
    std::ifstream in(entry.path() / "owner.pid");
    long owner = 0;
    // Without a readable positive pid the owner is unknown, so the directory is left alone. It may
    // belong to a process that has just created it and not yet written the file.
    if (!(in >> owner) || owner <= 0) {
      continue;
    }
    // Signal 0 only probes whether the process exists. EPERM means it exists under another user,
    // so ESRCH alone counts as dead.
    if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) {
      continue;
    }
    stopCluster(entry.path().string());
    fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

bool PgServer::available() {
  // The checks run once per process and the result is kept; an empty reason means available.
  static const std::string reason = [] {
    for (const char* bin : {"initdb", "pg_ctl", "postgres", "psql"}) {
      if (!executable(kBinDir + "/" + bin)) {
        return "PostgreSQL 15 is not installed: " + kBinDir + "/" + bin + " is missing";
      }
    }
    if (needsServiceUser()) {
      if (runuserPath().empty()) {
        return std::string("running as root but runuser is missing");
      }
      if (::getpwnam(kServiceUser.c_str()) == nullptr) {
        return "running as root but the user " + kServiceUser + " does not exist";
      }
    }
    return std::string();
  }();
  static std::once_flag printed;
  if (!reason.empty()) {
    std::call_once(printed,
                   [] { std::fprintf(stderr, "PgServer unavailable: %s\n", reason.c_str()); });
  }
  return reason.empty();
}

PgServer& PgServer::instance() {
  static std::mutex mu;
  static std::unique_ptr<PgServer> server;
  static std::string failure;
  // The lock is held through the whole start, so threads calling at the same time wait for one
  // server instead of starting several.
  std::lock_guard<std::mutex> lk(mu);
  if (server) {
    return *server;
  }
  // A server that failed once is not tried again in this process.
  if (!failure.empty()) {
    throw std::runtime_error(failure);
  }
  if (!available()) {
    failure = "PostgreSQL test server unavailable";
    throw std::runtime_error(failure);
  }
  // The server stays in a local pointer until it has started. If start() throws, its destructor
  // removes the half-made directory and the static pointer stays empty.
  std::unique_ptr<PgServer> s(new PgServer());
  try {
    s->start();
  } catch (const std::exception& e) {
    failure = e.what();
    throw;
  }
  server = std::move(s);
  return *server;
}

PgServer::PgServer() = default;

PgServer::~PgServer() { stop(); }

void PgServer::start() {
  removeStaleServers();
  std::string tmpl = "/tmp/" + kDirPrefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("PgServer: mkdtemp failed");
  }
  dir_ = tmpl;
  // Written before initdb and the server start, so that a later test process can recognise this
  // directory as stale if this one dies at any point after.
  std::ofstream(dir_ + "/owner.pid") << ::getpid() << "\n";
  // mkdtemp makes the directory for the current user alone, so as root it must change owner before
  // initdb can write there.
  if (needsServiceUser()) {
    const passwd* pw = ::getpwnam(kServiceUser.c_str());
    if (pw == nullptr || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      throw std::runtime_error("PgServer: cannot hand " + dir_ + " to " + kServiceUser);
    }
  }
  ::chmod(dir_.c_str(), 0700);

  const std::string initLog = dir_ + "/initdb.log";
  // "trust" lets the connection strings go without a password, and -N skips waiting for the new
  // files to reach the disk.
  if (run({kBinDir + "/initdb", "-D", dir_ + "/data", "-U", kSuperuser, "-A", "trust", "-E", "UTF8",
           "--locale=C", "-N"},
          dir_, initLog, true) != 0) {
    throw std::runtime_error("PgServer: initdb failed:\n" + readFile(initLog));
  }

  // The free port may be taken by someone else before the server binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt picks a new port, and pg_ctl waits up to 60 seconds per attempt.
    port_ = freePort();
    if (startCluster()) {
      running_ = true;
      return;
    }
  }
  throw std::runtime_error("PgServer: server did not start:\n" + readFile(dir_ + "/pg_ctl.log") +
                           readFile(dir_ + "/postgres.log"));
}

bool PgServer::startCluster() {
  // pg_ctl receives these options as one string and splits it at spaces, so dir_ must contain
  // none. With -k the Unix socket goes into the private directory instead of the system's default
  // one.
  const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                              " -k " + dir_ +
                              " -c fsync=off -c full_page_writes=off";
  return run({kBinDir + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/postgres.log", "-w", "-t",
              "60", "-o", options, "start"},
             dir_, dir_ + "/pg_ctl.log", true) == 0;
}

// Keeps dir_ and port_, which startAgain() needs. Clearing running_ also keeps stop() from
// stopping the server a second time.
void PgServer::stopImmediately() {
  stopCluster(dir_);
  running_ = false;
}

void PgServer::startAgain() {
  // No other port is tried here, because connection strings already handed out contain this one.
  if (!startCluster()) {
    throw std::runtime_error("PgServer: server did not start again:\n" +
                             readFile(dir_ + "/pg_ctl.log") + readFile(dir_ + "/postgres.log"));
  }
  running_ = true;
}

void PgServer::stop() {
  // An empty dir_ means nothing was created or all was already removed, so calling this twice is
  // harmless.
  if (dir_.empty()) {
    return;
  }
  if (running_) {
    stopCluster(dir_);
    running_ = false;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
  dir_.clear();
}

std::string PgServer::adminDsn() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + kSuperuser +
         " dbname=postgres connect_timeout=10";
}

std::string PgServer::createDatabase() {
  // The second database of process 4242 is named velmora_4242_2. Such a name needs no quoting in
  // the SQL below.
  const std::string name =
      "velmora_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  const std::string log = dir_ + "/psql.log";
  // psql runs as the current user, since it reaches the server over TCP. ON_ERROR_STOP turns an
  // SQL error into a nonzero exit status.
  if (run({kBinDir + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", adminDsn(), "-c",
           "CREATE DATABASE " + name},
          dir_, log, false) != 0) {
    throw std::runtime_error("PgServer: CREATE DATABASE failed:\n" + readFile(log));
  }
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + kSuperuser +
         " dbname=" + name + " connect_timeout=10";
}

}  // namespace velmora::test
