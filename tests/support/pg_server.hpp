#pragma once

#include <atomic>
#include <string>

namespace velmora::test {

// A throwaway PostgreSQL 15 server for one test process: a fresh cluster in
// a temporary directory, listening only on 127.0.0.1 on a free port, with
// fsync off (commits still reach the kernel, so a crash of the server alone
// loses nothing). It starts on first use and is stopped and removed at
// process exit; servers left behind by crashed test processes are cleaned up
// when the next one starts. As root the server runs as the "postgres" user.
class PgServer {
 public:
  // Whether the server binaries (and, as root, the postgres user) are
  // present; prints the reason to standard error when not.
  static bool available();
  // The process's server, started on first call. Throws std::runtime_error
  // (with the server's log) when it cannot be started.
  static PgServer& instance();

  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Creates a new, uniquely named database and returns its libpq
  // connection string ("host=127.0.0.1 port=N user=... dbname=...").
  std::string createDatabase();
  // The connection string of the superuser on the "postgres" database.
  std::string adminDsn() const;
  int port() const { return port_; }
  // Stops the server the way a crash would (every session cut at once), and
  // starts it again on the same port with the same data.
  void stopImmediately();
  void startAgain();

 private:
  PgServer();
  void start();
  bool startCluster();
  void stop();

  std::string dir_;
  int port_ = 0;
  bool running_ = false;
  std::atomic<int> databases_{0};
};

}  // namespace velmora::test
