#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/database.hpp"

namespace velmora::db {

// A peer that vanished without closing the connection (power, network) is
// given up within about 15 seconds, at both ends of a connection that asks
// for it: keepalive probes after 5 seconds of silence, 2 seconds apart, the
// 5th unanswered one ends it; data left unacknowledged ends it after 15 s.
inline constexpr int kKeepaliveIdleSeconds = 5;
inline constexpr int kKeepaliveIntervalSeconds = 2;
inline constexpr int kKeepaliveCount = 5;
inline constexpr int kUserTimeoutMs =
    (kKeepaliveIdleSeconds + kKeepaliveIntervalSeconds * kKeepaliveCount) * 1000;

// One libpq connection in non-blocking mode. Every wait (connecting,
// sending, reading) polls the socket and ends at the caller's deadline or
// cancellation; a running statement is then cancelled on the server.
// Not thread-safe: whoever holds the connection uses it alone.
class PgConnection {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<std::unique_ptr<PgConnection>> connect(const std::string& dsn, const Ctx& ctx);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  Result<ExecResult> exec(const Ctx& ctx, std::string_view sql, Args args);
  Result<std::vector<Row>> query(const Ctx& ctx, std::string_view sql, Args args);
  // Runs a statement without parameters and returns its command tag
  // ("COMMIT", "ROLLBACK", ...).
  Result<std::string> command(const Ctx& ctx, std::string_view sql);

  // Fit to go back to the pool: the link is up and no transaction is open.
  bool reusable() const;
  // Fit to be taken from the pool: reusable, and the server has not closed
  // the connection while it was idle. Reads without waiting.
  bool alive();
  Clock::time_point createdAt() const { return createdAt_; }

 private:
  struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  using PgResult = std::unique_ptr<PGresult, ResultFree>;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  explicit PgConnection(PGconn* conn);

  Result<PgResult> run(const Ctx& ctx, std::string_view sql, Args args);
  Result<PgResult> finish(const Ctx& ctx);
  Error waitSocket(const Ctx& ctx, short events, short& revents);
  void cancelAndDrain();
  Error connectionError();

  PGconn* conn_;
  Clock::time_point createdAt_;
  // Set when the protocol state is unknown (a send or a drain was cut off);
  // the connection is then closed instead of reused.
  bool broken_ = false;
  // Server-side prepared statements of this connection by SQL text (plus
  // the positions of bytea parameters, which are typed explicitly).
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
  std::uint64_t nextStatement_ = 0;
};

}  // namespace velmora::db
