/*
 * Runs the console's operator routes over HTTP, with a fresh harness per test, and compares
 * statuses and bodies as text. Where an answer alone proves little, a test goes on to ask the
 * store: the saved settings, the user rows, the audit table, or whether the next code request or
 * session start is let through. Accounts and odd states are prepared through addUser and direct
 * SQL. In the tables of cases the rows share one harness and run in order, so a row sees what
 * earlier rows saved or broke.
 */
#include <gtest/gtest.h>

#include "admin_harness.hpp"
#include "support/store_peer.hpp"
#include "store/errors.hpp"

namespace velmora::test {
namespace {

namespace http = boost::beast::http;

const std::string kSaved = "{\"saved\":true}\n";

// A GET without a route of its own asks the page's file server; any other
// method without a route for it gets the router's 405.
TEST(AdminApi, SecurityHeadersOnEveryAnswer) {
  AdminHarness h;
  // These requests carry no credential, so 401 marks a route that exists and asks for one, while
  // /api/setup-state answers anyone. PUT /api/login shows how Allow is put together: POST comes
  // from the login route, GET and HEAD from the file server behind it.
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string allow;
  } cases[] = {{http::verb::get, "/api/setup-state", 200, ""},
               {http::verb::get, "/api/summary", 401, ""},
               {http::verb::get, "/nothing", 404, ""},
               {http::verb::head, "/nothing", 404, ""},
               {http::verb::post, "/nothing", 405, "GET, HEAD"},
               {http::verb::get, "/api/login", 404, ""},
               {http::verb::head, "/api/login", 404, ""},
               {http::verb::put, "/api/login", 405, "GET, HEAD, POST"},
               {http::verb::post, "/api/summary", 405, "GET, HEAD"},
               {http::verb::delete_, "/", 405, "GET, HEAD"},
               {http::verb::post, "/api/quota", 401, ""}};
  for (const auto& c : cases) {
    auto r = httpRequest(h.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("allow"), c.allow) << c.target;
    // A HEAD answer has no body, so the text can be compared for GET alone.
    if (c.status == 404 && c.method == http::verb::get) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
    }
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << c.target;
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
              "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
        << c.target;
  }
}

TEST(AdminApi, RecordsInFieldOrder) {
  AdminHarness h;
  // The body is compared as one string, so renaming or moving a field, or writing a null limit as
  // 0, breaks this test even if the JSON would still parse.
  auto summary = h.get("/api/summary");
  EXPECT_EQ(summary.body,
            "{\"safety\":{\"settings\":{\"test_total_audio_ms\":0,\"max_sessions\":2,"
            "\"daily_audio_ms\":1800000,\"monthly_audio_ms\":18000000,\"warning_fen\":100,"
            "\"paused\":false},\"active\":0,\"daily_reserved_ms\":0,\"monthly_reserved_ms\":0,"
            "\"failures\":0,\"content_blocks\":0,\"unmetered_sessions\":0,"
            "\"unpriced_responses\":0,\"unverified_responses\":0,\"estimated_yuan\":0,"
            "\"today_estimated_yuan\":0,\"warning\":false},\"password_configured\":false,"
            "\"users\":0,\"used_ms\":0,\"today_ms\":0,\"pilot_limit_ms\":0,"
            "\"pilot_reserved_ms\":0,\"provider_responses\":0,\"missing_usage_responses\":0,"
            "\"defaults\":{\"grant_ms\":1800000,\"daily_limit_ms\":null}}\n");
  h.addUser("u_a", "ann@example.com");
  h.sql("INSERT INTO translation_sessions(id,user_id,started_at,ended_at,end_reason) "
        "VALUES('s_1','u_a',5,6,'stopped')");
  // This row goes into the ledger without touching the entitlement. That is why the user list
  // below still has used_ms 0 while the usage route reports 7: the two take their figures from
  // different places.
  h.sql("INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at) VALUES('s_1','u_a',7,?)",
        {kNoon});
  // last_used_at is 5, the started_at of the session inserted above, and not the time it ended.
  EXPECT_EQ(h.get("/api/users").body,
            "[{\"id\":\"u_a\",\"email\":\"ann@example.com\",\"created_at\":10,"
            "\"last_used_at\":5,\"disabled\":false,\"session_count\":1,\"balance\":{"
            "\"granted_ms\":600000,\"used_ms\":0,\"remaining_ms\":600000,\"daily_limit_ms\":null,"
            "\"daily_used_ms\":0,\"available_ms\":600000}}]\n");
  // The address is matched without regard to case, and the day is worked out from created_at, here
  // kNoon.
  EXPECT_EQ(h.get("/api/usage?email=ANN@example.com").body,
            "[{\"day\":\"2026-03-10\",\"used_ms\":7}]\n");
}

TEST(AdminApi, UserSearch) {
  AdminHarness h;
  h.addUser("u_a", "ann@example.com");
  h.addUser("u_b", "bob@example.com");
  // An underscore in the search matches one arbitrary character, as in SQL LIKE, so a_n finds
  // "ann" but nothing in bob's address.
  EXPECT_EQ(h.get("/api/users?search=a_n").body.find("bob"), std::string::npos);
  // Each plus sign decodes to a space, and the spaces around the text are trimmed before matching.
  EXPECT_NE(h.get("/api/users?search=+a_n+").body.find("ann@example.com"), std::string::npos);
  // Decoded, this is "%@example". The percent sign matches any run of characters, so bob is found
  // although his address contains no percent sign.
  EXPECT_NE(h.get("/api/users?search=%25%40example").body.find("bob"), std::string::npos);
  EXPECT_EQ(h.get("/api/users?search=" + std::string(254, 'a')).body, "[]\n");
  // The length limit applies after trimming: 2 + 254 + 1 characters arrive, 254 remain, and that
  // is still accepted. The next request has 255 with nothing to trim and is refused.
  EXPECT_EQ(h.get("/api/users?search=%20%20" + std::string(254, 'a') + "%20").status, 200);
  auto tooLong = h.get("/api/users?search=" + std::string(255, 'a'));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body, envelope("invalid_search", "搜索内容过长"));
}

TEST(AdminApi, ErrorRowsOfTheOperatorRoutes) {
  AdminHarness h;
  // The third argument is the time already used: 120000 ms, or 2 minutes. A grant of 1 minute is
  // refused below because of it.
  h.addUser("u_a", "ann@example.com", 120000);
  const std::string invalidEmail = envelope("invalid_email", "邮箱地址无效");
  const std::string defaultsRefused = envelope("invalid_quota", "额度必须是非负整数分钟");
  const std::string quotaRefused = envelope("invalid_quota", "用户或额度无效");
  const std::string quotaNotSaved = envelope("quota_not_saved", "用户不存在，或总额度低于已使用时长");
  const std::string safetyRefused = envelope(
      "invalid_safety",
      "保存失败：请核对上限范围，每月上限不能低于每日，累计上限不能低于已经预留的音频时长");
  // Minutes become milliseconds by a factor of 60000, and the large values sit on both sides of
  // the 64-bit limit: 153722867280912 gives 9223372036854720000, which fits, and one minute more
  // gives 9223372036854780000, which does not. The most negative daily limit needs a sign check
  // before the multiplication, since its product taken modulo 2^64 is 0 and would look valid.
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {http::verb::get, "/api/usage?email=not-an-address", "", 400, invalidEmail},
      {http::verb::get, "/api/usage", "", 400, invalidEmail},
      {http::verb::get, "/api/usage?email=nobody@example.com", "", 200, "[]\n"},
      {http::verb::post, "/api/safety", R"({"max_sessions":0})", 400, safetyRefused},
      {http::verb::post, "/api/defaults", R"({"grant_minutes":-1})", 400, defaultsRefused},
      {http::verb::post, "/api/defaults", R"({"daily_limit_minutes":153722867280913})", 400,
       defaultsRefused},
      {http::verb::post, "/api/defaults", R"({"grant_minutes":153722867280912})", 200, kSaved},
      {http::verb::post, "/api/defaults", "{}", 200, kSaved},
      {http::verb::post, "/api/defaults", R"({"grant_minutes":1,"email":"a@b.cn"})", 400,
       envelope("invalid_json", "请求格式无效")},
      {http::verb::post, "/api/quota", R"({"email":"bad","grant_minutes":1})", 400, quotaRefused},
      {http::verb::post, "/api/quota", R"({"email":"ann@example.com","grant_minutes":-1})", 400,
       quotaRefused},
      {http::verb::post, "/api/quota",
       R"({"email":"ann@example.com","grant_minutes":153722867280913})", 400, quotaRefused},
      {http::verb::post, "/api/quota",
       R"({"email":"ann@example.com","grant_minutes":5,"daily_limit_minutes":-9223372036854775808})",
       400, quotaRefused},
      {http::verb::post, "/api/quota", R"({"email":"nobody@example.com","grant_minutes":5})", 400,
       quotaNotSaved},
      {http::verb::post, "/api/quota", R"({"email":"ann@example.com","grant_minutes":1})", 400,
       quotaNotSaved},  // below the 2 minutes already used
      {http::verb::post, "/api/quota",
       R"({"email":"Ann@Example.com","grant_minutes":153722867280912,"daily_limit_minutes":null})",
       200, kSaved},
      {http::verb::post, "/api/status", R"({"email":"","disabled":true})", 400, invalidEmail},
      {http::verb::post, "/api/status", R"({"email":"nobody@example.com","disabled":true})", 400,
       envelope("status_not_saved", "用户不存在或状态未保存")},
      {http::verb::post, "/api/status", R"({"email":"ann@example.com","disabled":true})", 200,
       kSaved},
  };
  // Order matters here: the defaults and the account checked after the loop are what the last
  // successful rows left behind.
  for (const auto& c : cases) {
    auto r = c.method == http::verb::get ? h.get(c.target) : h.post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.target << " " << c.body;
  }
  // The headers are given by hand so that the credential is there but Content-Type is missing; the
  // answer is then 415 and not 401.
  auto wrongType = httpRequest(h.port(), http::verb::post, "/api/status", "{}",
                               {{"Authorization", "Bearer " + kBootstrap}});
  EXPECT_EQ(wrongType.status, 415);
  EXPECT_EQ(wrongType.body, envelope("content_type", "需要 application/json"));

  // What the successful rows saved.
  auto defaults = h.store().adminDefaults(Ctx::background());
  // The last accepted defaults body was {}, so it replaced the huge grant saved just before it.
  // Absent fields are stored as 0 and no limit; they do not keep their old values.
  EXPECT_EQ(defaults->grantMs, 0);
  EXPECT_FALSE(defaults->dailyLimitMs);
  auto users = h.store().adminUsers(Ctx::background(), "ann", kNoon);
  ASSERT_EQ(users->size(), 1u);
  // This is the largest grant in whole minutes that fits in 64 bits, and it comes back without
  // wrapping or rounding.
  EXPECT_EQ(users->at(0).balance.grantedMilliseconds, 153722867280912 * 60000);
  EXPECT_FALSE(users->at(0).balance.dailyLimitMilliseconds);
  EXPECT_TRUE(users->at(0).disabled);
}

TEST(AdminApi, ClearingAnAddressSignInLimitsLetsItAskAtOnce) {
  AdminHarness h;
  h.addUser("u_a", "ann@example.com");
  const Ctx ctx = Ctx::background();
  // A false Error means the request was let through. Eight at the same instant use up what this
  // address may ask for.
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(h.store().consumeCodeRequest(ctx, "ann@example.com", "10.0.0.1", kNoon));
  }
  // The ninth comes from another client address and is refused all the same, so changing the
  // network does not get round the limit on the mailbox.
  ASSERT_TRUE(h.store().consumeCodeRequest(ctx, "ann@example.com", "10.0.0.2", kNoon)
                  .is(store::ErrRateLimited));
  const std::string target = "/api/users/sign-in-limits/clear";
  // A valid body without a credential. It runs before the clearing below, and the audit check at
  // the end shows that it left no record.
  EXPECT_EQ(httpRequest(h.port(), http::verb::post, target, R"({"email":"ann@example.com"})",
                        {{"Content-Type", "application/json"}})
                .status,
            401);
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"email":"ann"})", 400, envelope("invalid_email", "邮箱地址无效")},
      {R"({"email":"nobody@example.com"})", 400,
       envelope("limits_not_cleared", "用户不存在或登录限制未清除")},
      {R"({"email":" Ann@Example.com "})", 200, "{\"cleared\":true}\n"},
  };
  for (const auto& c : cases) {
    auto r = h.post(target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // Just one millisecond has passed, so the request is let through because of the clearing and not
  // because a time window ran out. It comes from the client address that was refused before.
  EXPECT_FALSE(h.store().consumeCodeRequest(ctx, "ann@example.com", "10.0.0.2", kNoon + 1));
  auto audit = store::StoreTestPeer::query(h.store(), ctx,
                                           "SELECT user_id,changed_at,kind FROM entitlement_audit");
  ASSERT_TRUE(audit.ok());
  // One row for five requests would be wrong only if a refusal were recorded: the 401 and the two
  // 400 answers must leave no audit entry, the success exactly one.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ(audit->front().text(0), "u_a");
  EXPECT_EQ(audit->front().int64(1), kNoon);
  EXPECT_EQ(audit->front().text(2), "sign_in_limits_cleared");
}

// Addresses with invisible characters can no longer become accounts; one made
// before that can still be found, disabled and cleared by its address.
TEST(AdminApi, AnOlderLookalikeAccountCanStillBeManaged) {
  AdminHarness h;
  h.addUser("u_l", "ann\xe2\x80\xae@example.com");  // U+202E inside
  const std::string email = R"("email":"ann\u202e@example.com")";
  EXPECT_EQ(h.post("/api/status", "{" + email + R"(,"disabled":true})").body, kSaved);
  EXPECT_EQ(h.post("/api/users/sign-in-limits/clear", "{" + email + "}").status, 200);
  EXPECT_EQ(h.get("/api/usage?email=ann%E2%80%AE%40example.com").body, "[]\n");
  auto users = h.store().adminUsers(Ctx::background(), "ann", kNoon);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_TRUE(users->at(0).disabled);
}

TEST(AdminApi, PausingTheServiceStopsTheNextStartAndPacket) {
  AdminHarness h;
  h.addUser("u_a", "ann@example.com");
  // The four limits repeat the values of a new store, as the summary test shows them, so the pause
  // is the one thing that changes for the two checks below.
  auto saved = h.post("/api/safety",
                      R"({"max_sessions":2,"daily_audio_ms":1800000,"monthly_audio_ms":18000000,)"
                      R"("warning_fen":100,"paused":true})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, kSaved);
  EXPECT_TRUE(h.store().safetySettings(Ctx::background())->paused);
  // The start and the audio reservation are checked separately: refusing new sessions alone would
  // leave running ones free to go on reserving audio. Both see the pause at once, with no restart
  // in between.
  EXPECT_TRUE(h.store().startSession(Ctx::background(), "u_a", kNoon).error().is(
      store::ErrServicePaused));
  EXPECT_TRUE(h.store().reserveServiceAudio(Ctx::background(), 100, kNoon).is(
      store::ErrServicePaused));
}

TEST(AdminApi, StorageFailuresAnswer500) {
  AdminHarness h;
  struct Case {
    // Renaming a table makes later statements that name it fail while the database itself stays
    // open. The damage is never undone, so a row with nullptr relies on tables broken by rows
    // above it, and moving a row can change the reason it fails or make it pass.
    const char* breakSql;
    http::verb method;
    std::string target;
    std::string body;
    std::string answer;
  } cases[] = {
      {"ALTER TABLE entitlements RENAME TO entitlements_gone", http::verb::get, "/api/users", "",
       envelope("internal", "读取用户失败")},
      {"ALTER TABLE usage_ledger RENAME TO usage_ledger_gone", http::verb::get,
       "/api/usage?email=a@b.cn", "", envelope("internal", "读取用量失败")},
      {nullptr, http::verb::get, "/api/summary", "", envelope("internal", "读取概览失败")},
      {"ALTER TABLE service_config RENAME TO service_config_gone", http::verb::post,
       "/api/defaults", "{}", envelope("internal", "保存默认额度失败")},
      {"ALTER TABLE admin_sessions RENAME TO admin_sessions_gone", http::verb::post, "/api/logout",
       "", envelope("internal", "退出失败")},
      {nullptr, http::verb::post, "/api/password", R"({"password":"correct horse battery"})",
       envelope("internal", "保存管理员密码失败")},
      {"ALTER TABLE admin_auth RENAME TO admin_auth_gone", http::verb::get, "/api/setup-state", "",
       envelope("internal", "读取状态失败")},
      {nullptr, http::verb::post, "/api/login", R"({"password":"correct horse battery"})",
       envelope("internal", "登录暂时不可用")},
  };
  for (const auto& c : cases) {
    if (c.breakSql) {
      h.sql(c.breakSql);
    }
    auto r = c.method == http::verb::get ? h.get(c.target) : h.post(c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.target;
    // The messages name the operation that failed; the database's own error text must not reach
    // the client.
    EXPECT_EQ(r.body, c.answer) << c.target;
  }
}

}  // namespace
}  // namespace velmora::test
