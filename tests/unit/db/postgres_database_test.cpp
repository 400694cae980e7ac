/*
 * Runs the PostgreSQL backend against a live server, and against local ports where no PostgreSQL
 * answers. Each fixture test gets a new database and opens its own pools on it, so connection
 * counts and table names do not mix between tests. The tests take connections through plain
 * queries, transactions and dedicated connections, which all draw on one limit, and then check
 * what the server, the sockets or the returned errors report. One test stops and restarts the
 * shared server, so it has to be running again before another test needs it.
 */
#include "db/postgres/postgres_database.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/pg_server.hpp"
#include "support/process.hpp"

namespace velmora::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(velmora::test::PgServer::available()) << "PostgreSQL 15 is required";
    dsn_ = velmora::test::PgServer::instance().createDatabase();
  }

  // Returns null after recording the failure, so callers assert on the pointer before using it.
  std::unique_ptr<Database> open(int maxOpen) {
    auto r = openPostgres(dsn_, PostgresOptions{.maxOpen = maxOpen});
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(*r) : nullptr;
  }

  std::string dsn_;
};

// Counts every backend attached to the current database, the asking one included. That equals the
// size of the pool only as long as nothing else is connected to the test's database.
constexpr const char* kOwnConnections =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()";

// Eight threads with five queries each compete for three places, and the server itself is asked
// how many connections exist.
TEST_F(PostgresTest, PoolNeverOpensMoreThanMaxOpen) {
  auto db = open(3);
  ASSERT_TRUE(db);
  std::atomic<std::int64_t> most{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // The sleep keeps each connection busy for 20 ms so that the queries overlap; without it
        // one connection might serve them all and the lower bound below could fail.
        auto r = db->queryRow(Ctx::withTimeout(30s),
                              std::string("SELECT (") + kOwnConnections + "), pg_sleep(0.02)");
        // Failures are counted and checked after the join, because an ASSERT in here would only
        // leave this thread's lambda.
        if (!r.ok()) {
          ++failures;
          continue;
        }
        std::int64_t seen = r->int64(0);
        std::int64_t prev = most.load();
        // Raises the shared maximum without a lock. A failed exchange reloads prev, so with seen
        // at 3 and prev at 2 the loop retries until 3 is stored or another thread has stored at
        // least as much.
        while (seen > prev && !most.compare_exchange_weak(prev, seen)) {
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2);  // the threads did share the pool
}

TEST_F(PostgresTest, DedicatedConnectionCountsTowardsTheLimitUntilClosed) {
  auto db = open(2);
  ASSERT_TRUE(db);
  const Ctx ctx = Ctx::withTimeout(10s);
  auto lockConn = db->dedicate(ctx);
  ASSERT_TRUE(lockConn.ok()) << lockConn.error().text();
  // The try variant returns at once instead of waiting. The lock belongs to the session and not to
  // a transaction, so it lasts until it is released or the connection ends.
  const char* tryLock =
      "SELECT pg_try_advisory_lock(hashtext('velmora'), hashtext(current_database()))";
  auto got = (*lockConn)->queryRow(ctx, tryLock);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->int64(0), 1);

  auto tx = db->begin(ctx);
  ASSERT_TRUE(tx.ok()) << tx.error().text();
  // Both places are taken: one dedicated, one by the transaction.
  EXPECT_TRUE(db->exec(Ctx::withTimeout(200ms), "SELECT 1").error().is(ErrDeadlineExceeded));

  // A second pool on the same database sees the session lock until the
  // dedicated connection is closed.
  auto other = open(1);
  ASSERT_TRUE(other);
  auto held = other->queryRow(ctx, tryLock);
  ASSERT_TRUE(held.ok()) << held.error().text();
  // The boolean result reads as 1 or 0; 0 means another session holds the lock.
  EXPECT_EQ(held->int64(0), 0);
  (*lockConn)->close();
  (*lockConn)->close();
  // The second close must do no harm, and a closed connection refuses statements instead of
  // reconnecting, since a new session would not hold the lock.
  EXPECT_FALSE((*lockConn)->exec(ctx, "SELECT 1").ok());
  // Closing returns before the server's backend has ended and released its
  // session lock: wait for the release instead of assuming it happened.
  bool freed = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !freed && std::chrono::steady_clock::now() < until;) {
    auto free = other->queryRow(ctx, tryLock);
    ASSERT_TRUE(free.ok()) << free.error().text();
    freed = free->int64(0) == 1;
    if (!freed) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(freed);

  // The transaction still occupies one of the two places, so this succeeds only because closing
  // the dedicated connection gave back the other.
  EXPECT_TRUE(db->exec(Ctx::withTimeout(5s), "SELECT 1").ok());
  EXPECT_TRUE((*tx)->commit().ok());
}

// The keepalive figures on this process's sockets to the server.
struct SocketKeepalive {
  // The value -1 remains if an option cannot be read, which matches none of the expected figures.
  int on = -1, idle = -1, interval = -1, count = -1, userTimeoutMs = -1;
};
// Looks through descriptors 0 to 4095 for IPv4 sockets whose peer has this port. Descriptors that
// are closed, no sockets or not connected fail getpeername and are skipped.
std::vector<SocketKeepalive> socketsToPort(int port) {
  std::vector<SocketKeepalive> out;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    SocketKeepalive k;
    auto get = [fd](int level, int name, int& v) {
      socklen_t n = sizeof v;
      ::getsockopt(fd, level, name, &v, &n);
    };
    get(SOL_SOCKET, SO_KEEPALIVE, k.on);
    get(IPPROTO_TCP, TCP_KEEPIDLE, k.idle);
    get(IPPROTO_TCP, TCP_KEEPINTVL, k.interval);
    get(IPPROTO_TCP, TCP_KEEPCNT, k.count);
    get(IPPROTO_TCP, TCP_USER_TIMEOUT, k.userTimeoutMs);
    out.push_back(k);
  }
  return out;
}

// Both ends of the lock connection give up a peer that vanished within about
// 15 s; what the connection string or its options name stays as given.
TEST_F(PostgresTest, DedicatedConnectionGivesUpAVanishedPeerOnBothEnds) {
  struct Case {
    std::string extra;  // appended to the connection string
    // Idle time in seconds. With the default of 5, a silent peer is given up after 5 + 5 probes *
    // 2 s = 15 s, the same as the user timeout of 15000 ms. The second case changes only the idle
    // times, 60 on the client and 61 on the server, and the other figures must stay.
    int clientIdle;
    std::string serverIdle;
  } cases[] = {
      {"", 5, "5"},
      {" keepalives_idle=60 options='-c tcp_keepalives_idle=61'", 60, "61"},
  };
  const int port = velmora::test::PgServer::instance().port();
  for (const auto& c : cases) {
    auto r = openPostgres(dsn_ + c.extra);
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto db = std::move(r.value());
    const Ctx ctx = Ctx::withTimeout(10s);
    // Opening the pool has not connected yet, so the single socket found after dedicate is the
    // dedicated connection's.
    ASSERT_TRUE(socketsToPort(port).empty());
    auto conn = db->dedicate(ctx);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    const auto sockets = socketsToPort(port);
    ASSERT_EQ(sockets.size(), 1u) << c.extra;
    EXPECT_EQ(sockets[0].on, 1) << c.extra;
    EXPECT_EQ(sockets[0].idle, c.clientIdle) << c.extra;
    EXPECT_EQ(sockets[0].interval, 2) << c.extra;
    EXPECT_EQ(sockets[0].count, 5) << c.extra;
    EXPECT_EQ(sockets[0].userTimeoutMs, 15000) << c.extra;
    auto server = (*conn)->query(
        ctx,
        "SELECT name, setting FROM pg_settings WHERE name IN ('tcp_keepalives_idle', "
        "'tcp_keepalives_interval', 'tcp_keepalives_count', 'tcp_user_timeout') ORDER BY name",
        {});
    ASSERT_TRUE(server.ok()) << server.error().text();
    // Sorted by name, the rows come as count, idle, interval and user timeout; the indexes below
    // rely on that order.
    ASSERT_EQ(server->size(), 4u);
    EXPECT_EQ((*server)[0].text(1), "5") << c.extra;  // count
    EXPECT_EQ((*server)[1].text(1), c.serverIdle) << c.extra;
    EXPECT_EQ((*server)[2].text(1), "2") << c.extra;      // interval
    EXPECT_EQ((*server)[3].text(1), "15000") << c.extra;  // user timeout
    // A pooled connection leaves the server's end as configured.
    auto pooled =
        db->queryRow(ctx, "SELECT setting FROM pg_settings WHERE name = 'tcp_user_timeout'");
    ASSERT_TRUE(pooled.ok()) << pooled.error().text();
    EXPECT_EQ(pooled->text(0), "0") << c.extra;
    (*conn)->close();
    // Closes the pooled connection too, or the next case would not start with zero sockets.
    db->close();
  }
}

TEST_F(PostgresTest, FailedStatementAbortsTheTransactionAndCommitSaysSo) {
  auto db = open(1);
  ASSERT_TRUE(db);
  const Ctx ctx = Ctx::withTimeout(10s);
  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE t(k TEXT PRIMARY KEY)").ok());
  auto tx = db->begin(ctx);
  ASSERT_TRUE(tx.ok()) << tx.error().text();
  ASSERT_TRUE((*tx)->exec(ctx, "INSERT INTO t(k) VALUES('a')").ok());
  auto bad = (*tx)->exec(ctx, "SELEC broken");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("syntax error"), std::string::npos) << bad.error().text();
  // PostgreSQL answers COMMIT in an aborted transaction with a rollback and no error of its own,
  // so commit has to report the loss itself.
  Error commit = (*tx)->commit();
  EXPECT_FALSE(commit.ok());
  // The pool has one place, so this query also shows that the failed commit gave its connection
  // back. The count is 0 because the valid insert went with the rest.
  auto count = db->queryRow(ctx, "SELECT count(*) FROM t");
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(count->int64(0), 0);
  // A zero byte cannot travel in a text parameter; it is refused, not cut off.
  EXPECT_FALSE(db->exec(ctx, "INSERT INTO t(k) VALUES($1)", {std::string("a\0b", 3)}).ok());
}

TEST_F(PostgresTest, ConnectingEndsAtTheDeadline) {
  // A listener that completes the TCP handshake but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes handshakes for a listening socket even though accept is never called. The
  // port was left at 0 for the system to choose, hence getsockname afterwards.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto db = openPostgres("host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) +
                         " user=nobody dbname=nothing sslmode=disable");
  // Opening succeeds without reaching a server; ping is the first call that connects. Only a
  // string that cannot be parsed fails at this point.
  ASSERT_TRUE(db.ok()) << db.error().text();
  const auto started = Clock::now();
  Error e = (*db)->ping(Ctx::withTimeout(300ms));
  EXPECT_TRUE(e.is(ErrDeadlineExceeded)) << e.text();
  EXPECT_LT(Clock::now() - started, 5s);
  ::close(fd);

  EXPECT_FALSE(openPostgres("not a connection string").ok());
}

}  // namespace
}  // namespace velmora::db

namespace velmora::db {
namespace {

TEST_F(PostgresTest, ErrorsCarryTheSqlstateAsResultCode) {
  auto db = open(2);
  ASSERT_TRUE(db);
  const Ctx ctx = Ctx::background();
  ASSERT_TRUE(db->exec(ctx, "CREATE TABLE u (k INT PRIMARY KEY)").ok());
  ASSERT_TRUE(db->exec(ctx, "INSERT INTO u VALUES (1)").ok());
  auto dup = db->exec(ctx, "INSERT INTO u VALUES (1)");
  ASSERT_FALSE(dup.ok());
  // A code made of digits alone is kept as that decimal number; 23505 is a unique violation.
  EXPECT_EQ(dup.error().dbCode(), 23505);
  auto missing = db->exec(ctx, "SELECT * FROM no_such_table");
  // A code with letters is read in base 36 instead, so 42P01 becomes 6844177.
  EXPECT_EQ(missing.error().dbCode(), std::strtol("42P01", nullptr, 36));
}

}  // namespace
// After the server restarts, connections it dropped while they were idle in
// the pool are replaced, not handed to callers that would then fail.
TEST_F(PostgresTest, ConnectionsDroppedByARestartAreNeverHandedOut) {
  auto db = open(3);
  ASSERT_TRUE(db);
  const Ctx ctx = Ctx::withTimeout(30s);
  {
    // Three transactions open at the same time force three separate connections; committing them
    // leaves all three idle in the pool before the restart.
    std::vector<std::unique_ptr<Tx>> held;
    for (int i = 0; i < 3; ++i) {
      auto tx = db->begin(ctx);
      ASSERT_TRUE(tx.ok()) << tx.error().text();
      held.push_back(std::move(*tx));
    }
    for (auto& tx : held) {
      // An Error converts to true when it holds a failure, so false means the commit succeeded.
      ASSERT_FALSE(tx->commit());
    }
  }
  auto& server = velmora::test::PgServer::instance();
  server.stopImmediately();
  server.startAgain();
  // Six queries are twice the number of idle connections, and not even the first may fail on a
  // dropped one.
  for (int i = 0; i < 6; ++i) {
    auto r = db->query(ctx, "SELECT 1", {});
    EXPECT_TRUE(r.ok()) << i << ": " << r.error().text();
  }
}

TEST_F(PostgresTest, ConnectFailureIsOneLine) {
  // Nothing listens on the free port, so the connection is refused at once and the deadline plays
  // no part.
  auto db = openPostgres("host=127.0.0.1 port=" + std::to_string(velmora::test::freePort()) +
                         " user=nobody dbname=none connect_timeout=5");
  ASSERT_TRUE(db.ok());
  Error e = (*db)->ping(Ctx::withTimeout(10s));
  ASSERT_TRUE(e);
  // The client library's own messages end in a newline and may span several lines, which would
  // break up a log line.
  EXPECT_EQ(e.text().find('\n'), std::string::npos) << e.text();
  EXPECT_NE(e.text().find("Connection refused"), std::string::npos) << e.text();
}

}  // namespace velmora::db
