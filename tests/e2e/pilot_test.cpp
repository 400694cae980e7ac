#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/prices.hpp"
#include "base/crypto.hpp"
#include "pilot_config.hpp"
#include "support/http_client.hpp"
#include "support/store_peer.hpp"
#include "support/temp_dir.hpp"
#include "unit/mail/smtp_peer.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// An invited pilot as an operator runs it: the code arrives by mail over
// STARTTLS, the user signs in, and every audio packet reserves service audio
// until the pilot's total budget refuses the next one.
TEST(Pilot, MailedCodeSignInAndTheBudgetRunsOut) {
  TempDir dir;
  mail::test::SmtpPeer peer({.mode = "starttls"});
  app::Config c =
      pilotConfig(dir, peer, "starttls", "# the pilot\n  Pilot@Example.com \r\n", "1");
  // The password as an operator with blanks in it would give it.
  c.pilotSettings.smtpPassword.clear();
  c.pilotSettings.smtpPasswordB64 = base64Encode(mail::test::kPeerPassword);

  app::App service(c);
  ASSERT_FALSE(service.start()) << "start-up refused";
  const unsigned short port = service.clientPort();

  auto refused = postJson(port, "/v1/auth/request-code", R"({"email":"stranger@example.com"})");
  EXPECT_NE(refused.status, 200);
  auto requested = postJson(port, "/v1/auth/request-code", R"({"email":"pilot@example.com"})");
  ASSERT_EQ(requested.status, 200) << requested.body;
  EXPECT_EQ(requested.body.find("dev_code"), std::string::npos);
  ASSERT_TRUE(peer.waitForEvents("mail ", 1)) << peer.log();
  const std::string code = mail::test::codeInMail(peer.mail("mail-1.eml"));
  ASSERT_EQ(code.size(), 6u) << peer.mail("mail-1.eml");
  auto tokens = postJson(port, "/v1/auth/verify-code",
                         R"({"email":"pilot@example.com","code":")" + code + R"("})");
  ASSERT_EQ(tokens.status, 200) << tokens.body;

  WsClient ws(port, "/v1/translate", jsonField(tokens.body, "access_token"));
  ws.sendText(R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"})");
  ASSERT_TRUE(ws.readType("ready", 30s));
  // One minute of budget: thirty 2-second packets fit, the next is refused.
  for (int i = 0; i < 30; ++i) {
    ws.sendBinary(std::string(64000, '\1'));
  }
  ws.sendBinary(std::string(64000, '\1'));
  auto error = ws.readType("error", 30s);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, R"({"code":"service_limit_reached","type":"error"})");
  EXPECT_TRUE(ws.waitClosed(30s));
  service.stop(std::chrono::steady_clock::now() + 5s);

  auto store = store::Store::open(c.databasePath, app::providerPrices());
  ASSERT_TRUE(store.ok());
  auto row = store::StoreTestPeer::queryRow(
      *store.value(), Ctx::background(),
      "SELECT s.end_reason,s.used_ms,b.reserved_ms FROM translation_sessions s, "
      "pilot_audio_budget b");
  ASSERT_TRUE(row.ok()) << row.error().text();
  EXPECT_EQ(row->text(0), "service_limit_reached");
  EXPECT_EQ(row->int64(1), 60000);
  EXPECT_EQ(row->int64(2), 60000);
}

// Stopping the service while code requests wait on a mail server that never
// answers: the waits are cut short (the requests answer that the mail failed)
// rather than holding the shutdown for the mail deadline.
TEST(Pilot, ShutdownCutsMailWaitingOnASilentServer) {
  TempDir dir;
  mail::test::SmtpPeer silent({.mode = "silent"});
  app::App service(pilotConfig(dir, silent, "tls", "a@example.com\nb@example.com\n", "1"));
  ASSERT_FALSE(service.start()) << "start-up refused";
  const unsigned short port = service.clientPort();
  std::vector<std::thread> waiting;
  std::atomic<int> answered{0};
  for (const char* email : {"a@example.com", "b@example.com"}) {
    waiting.emplace_back([&, email] {
      auto r = postJson(port, "/v1/auth/request-code",
                        std::string(R"({"email":")") + email + R"("})");
      if (r.status == 503 || r.status == 0) {
        ++answered;
      }
    });
  }
  ASSERT_TRUE(silent.waitForEvents("connect", 2)) << silent.log();
  const auto started = std::chrono::steady_clock::now();
  service.stop(started + 5s);
  // Well inside the 10-second mail deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  for (auto& t : waiting) {
    t.join();
  }
  EXPECT_EQ(answered.load(), 2);
}

}  // namespace
}  // namespace velmora::test
