#include <gtest/gtest.h>

#include <atomic>

#include "app/app.hpp"
#include "db/postgres/postgres_database.hpp"
#include "support/http_client.hpp"
#include "support/pg_server.hpp"
#include "support/wait.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

const std::string kStart =
    R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"})";

// PostgreSQL restarts under two live relays: both sessions end once the
// server is back, their slots free up, no signed-in user is told to sign in
// again, and the one-instance lock stays with this service (or, if another
// took it first, this one stops).
TEST(PostgresRestart, SessionsEndSlotsFreeAndTheLockStays) {
  auto& server = PgServer::instance();
  app::Config c;
  c.listen = "127.0.0.1:0";
  c.postgresDsn = server.createDatabase();
  std::atomic<bool> fatal{false};
  app::App service(c, {.lockCheck = 100ms});
  service.onFatal([&] { fatal = true; });
  ASSERT_FALSE(service.start());
  const unsigned short port = service.clientPort();
  const std::string tokens[] = {jsonField(signInLocal(port, "a@example.com").body, "access_token"),
                                jsonField(signInLocal(port, "b@example.com").body, "access_token")};

  std::vector<std::unique_ptr<WsClient>> relays;
  for (const auto& token : tokens) {
    relays.push_back(std::make_unique<WsClient>(port, "/v1/translate", token));
    relays.back()->sendText(kStart);
    ASSERT_TRUE(relays.back()->readType("ready", 30s));
  }

  server.stopImmediately();
  // Audio during the outage cannot be charged: both relays end.
  for (auto& ws : relays) {
    ws->sendBinary(std::string(3200, '\1'));
    EXPECT_EQ(ws->readType("error", 30s), R"({"code":"internal","type":"error"})");
    EXPECT_TRUE(ws->waitClosed(30s));
  }
  server.startAgain();

  auto raw = db::openPostgres(c.postgresDsn);
  ASSERT_TRUE(raw.ok());
  std::string last;
  EXPECT_TRUE(waitUntil([&] {
    auto open = (*raw)->query(Ctx::withTimeout(5s),
                              "SELECT COUNT(*) FROM translation_sessions WHERE ended_at IS NULL",
                              {});
    last = open.ok() ? std::to_string(open->front().int64(0)) + " open" : open.error().text();
    return open.ok() && open->front().int64(0) == 0;
  })) << last;

  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(getWithBearer(port, "/v1/me", tokens[i % 2]).status, 200) << i;
  }
  for (const auto& token : tokens) {
    WsClient ws(port, "/v1/translate", token);
    ws.sendText(kStart);
    EXPECT_TRUE(ws.readType("ready", 30s)) << (ws.seen.empty() ? "" : ws.seen.back());
  }

  app::Config second = c;
  second.listen = "127.0.0.1:0";
  app::App other(second);
  Error refused = other.start();
  if (refused) {
    EXPECT_EQ(refused.text(), "本地数据库连接失败：another Velmora backend already owns this database");
  } else {
    EXPECT_TRUE(waitUntil([&] { return fatal.load(); }));
  }
  other.stop(std::chrono::steady_clock::now() + 5s);
  service.stop(std::chrono::steady_clock::now() + 5s);
  (*raw)->close();
}

}  // namespace
}  // namespace velmora::test
