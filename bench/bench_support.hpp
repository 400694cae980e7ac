#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/stream.hpp"
#include "api/server.hpp"
#include "app/io_contexts.hpp"
#include "store/store.hpp"
#include "net/http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::bench {

using test::TempDir;

enum class Backend { sqlite, postgres };

std::string_view backendName(Backend b);
std::optional<Backend> parseBackend(std::string_view name);

// Monotonic nanoseconds; CLOCK_MONOTONIC is system-wide, so stamps taken in
// one process can be compared in another.
std::int64_t nowNs();

// Progress for the operator (standard error); results go to standard output.
void note(const std::string& line);
// One machine-readable result line: "RESULT key value".
void result(const std::string& key, double value);

// Durations in nanoseconds from any number of threads; percentiles at the end.
class Samples {
 public:
  void add(std::int64_t ns);
  std::size_t count() const;
  // The p-th percentile (0..100) in nanoseconds; 0 when empty.
  double percentile(double p) const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::int64_t> values_;  // guarded by mu_
};

// The smallest, middle and largest of the values; all 0 when there are none.
struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};
Spread spread(std::vector<double> values);
inline double median(std::vector<double> values) { return spread(std::move(values)).median; }

// VmRSS of a process in KiB (0 when unreadable).
std::int64_t residentKib(pid_t pid);

// The value of a top-level key in a flat JSON text (string or number), or "".
std::string jsonValue(std::string_view json, std::string_view key);

struct Reply {
  int status = 0;
  std::string body;
};

// A blocking HTTP/1.1 client on one keep-alive connection to 127.0.0.1.
// Hand-written on a plain socket so the client costs the server's cores as
// little as possible.
class HttpConn {
 public:
  explicit HttpConn(unsigned short port);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // Throws std::runtime_error when the connection fails.
  // extraHeaders: whole header lines, each ending in CRLF.
  Reply request(std::string_view method, std::string_view target, std::string_view body = {},
                std::string_view bearer = {}, std::string_view extraHeaders = {});

 private:
  int fd_ = -1;
  unsigned short port_;
  std::string buf_;
};

// A minimal blocking WebSocket client. One thread may write while another
// reads: the two directions share nothing but the socket.
class WsConn {
 public:
  struct Message {
    bool text = false;
    bool closed = false;  // the connection ended (close frame, EOF or error)
    std::string data;
  };

  // Connects and upgrades; throws std::runtime_error on failure.
  WsConn(unsigned short port, std::string_view target, std::string_view bearer);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // A masked client frame, built once and sent many times.
  static std::string frame(bool text, std::string_view payload);
  // Sends prebuilt frame bytes; false once the connection is gone.
  bool sendRaw(std::string_view bytes);
  bool sendText(std::string_view text) { return sendRaw(frame(true, text)); }
  Message read();
  // Reads until a text message of the given "type"; nullopt if the connection ends.
  std::optional<std::string> readType(std::string_view type);
  // Caps the kernel's send buffer, so little audio waits in it.
  void limitSendBuffer(int bytes);

 private:
  bool fill(std::size_t need);

  int fd_ = -1;
  std::string in_;  // received, not yet consumed; touched by the reader only
  std::size_t pos_ = 0;
};

// The client API served in-process on 127.0.0.1, as the service runs it: two
// single-threaded I/O contexts, each on its own thread, and eight blocking threads.
class BenchServer {
 public:
  // The observer, when given, is told about every relay's charges and events.
  BenchServer(Backend backend, engine::StreamFactory& engine,
              api::RelayObserver* observer = nullptr);
  // The same on an existing database: a SQLite file or a PostgreSQL connection string.
  BenchServer(Backend backend, const std::string& database, engine::StreamFactory& engine,
              api::RelayObserver* observer = nullptr);
  ~BenchServer();

  unsigned short port() const { return port_; }
  // The first of the server's I/O contexts, for servers beside the client API.
  boost::asio::any_io_executor executor() { return io_->executors().front(); }
  store::Store& store() { return *store_; }
  api::Server& server() { return *server_; }
  // The blocking pool (eight threads) the client API offloads its store calls to.
  boost::asio::thread_pool& blocking() { return pool_; }

  // Signs up an address through the API (request-code, verify-code) and
  // returns the access token; throws on failure.
  std::string signIn(const std::string& email);
  // Gives every account an allowance that no run can use up, and allows ten relays.
  void openTheTaps();
  // Waits until no translation session is open (relays end theirs after their clients).
  bool waitSessionsEnded(std::chrono::milliseconds timeout);

 private:
  void serve(engine::StreamFactory& engine, api::RelayObserver* observer);

  TempDir dir_;
  boost::asio::thread_pool pool_{8};
  std::unique_ptr<app::IoContexts> io_ = std::make_unique<app::IoContexts>(2);
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<api::Server> server_;
  std::unique_ptr<net::HttpServer> http_;
  unsigned short port_ = 0;
};

// Opens a store on a fresh database of the backend (a temporary SQLite file in
// dir, or a new database on the process's throwaway PostgreSQL server).
std::unique_ptr<store::Store> openStore(Backend backend, const TempDir& dir, std::string* dsn);

// Gives every account (present and future) an allowance that no run can use
// up, and allows ten relays at once.
void openTheTaps(store::Store& store);

// Signs an address up directly in the store; returns the user id.
std::string createUser(store::Store& store, const std::string& email);

using test::freePort;

// User plus system CPU seconds this process has used so far (getrusage).
double processCpuSeconds();
// The process's peak resident set (getrusage ru_maxrss) in KiB.
std::int64_t peakRssKib();

// Runs this program again with the given arguments and returns its standard
// output; throws when it fails. Sections whose memory is measured run this way,
// so that what the parent did before (filling a database) is not counted.
std::string runSelf(const std::string& self, const std::vector<std::string>& args);
// The value of "RESULT key value" in a child's output; throws when absent.
double resultIn(const std::string& output, const std::string& key);

// Keeps `clients` keep-alive connections asking GET /healthz one request after
// another until destroyed (or for at most five minutes), counting answers.
class HealthzLoad {
 public:
  HealthzLoad(unsigned short port, int clients);
  ~HealthzLoad();
  HealthzLoad(const HealthzLoad&) = delete;
  HealthzLoad& operator=(const HealthzLoad&) = delete;

  std::int64_t answered() const { return answered_.load(std::memory_order_relaxed); }
  std::int64_t failed() const { return failed_.load(std::memory_order_relaxed); }
  // Answers per second over the next `seconds`.
  double rate(double seconds) const;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> answered_{0};
  std::atomic<std::int64_t> failed_{0};
  std::vector<std::thread> threads_;
};

// Sections, each run in its own process by bench/run.sh.
int runCharge(Backend backend, double seconds);
int runSignIn(Backend backend, double seconds);
int runRelay(Backend backend, double seconds, const std::string& self);
// GET /healthz per second in-process, with metric updates on and off.
int runHealthz(Backend backend, double seconds);
// Start-up of the release binary to its first /healthz 200, median of runs.
int runStartup(const std::string& binary, int runs);
// Takeover by a warm standby behind nginx: kill -9 of the active to the first
// /healthz 200 through the proxy, median of runs.
int runStandby(const std::string& binary, int runs);
// The child that holds idle relays open while the server's memory is read.
int runIdleClients(unsigned short port, const std::vector<std::string>& tokens);
// The admin summary over a large provider-usage ledger, and /healthz
// while wrong admin logins derive their keys.
int runAdmin(Backend backend, std::int64_t rows, const std::string& self);
// The child of runAdmin that serves one database and times its summary.
int runAdminSummary(Backend backend, const std::string& database);
// Issue 10: pilot code requests against a real SMTP server, and /healthz while
// code requests wait on one that never answers.
int runPilot(Backend backend, double seconds);
// Issue 9: the Qwen engine against a provider on loopback.
int runQwen(Backend backend, double seconds, const std::string& self);
// The child of runQwen holding the fake provider and the live-paced clients.
int runQwenPeer();
// Issue 12: retention cleanup of 1,000,000 expired rows while ten relays
// stream at live pace, and the accounting export over the same data.
int runPrivacy(Backend backend, const std::string& self);
// The child of runPrivacy that serves one database, streams ten relays and
// runs the cleanup route once.
int runPrivacyCleanup(Backend backend, const std::string& database);
// Retirement of a backlog of ten million expired ledger rows: how many
// cleanup runs, each under its deadline, and how long in all.
int runPrivacyBacklog(Backend backend);
// The child of runPrivacy that serves one database and times one export.
int runPrivacyExport(Backend backend, const std::string& database, const std::string& from,
                     const std::string& to);

}  // namespace velmora::bench
