/*
 * Exercises the client API's sign-in endpoints over HTTP, each test against a server and SQLite
 * store of its own. The local-mode tests take the code from the answer's `dev_code` and carry the
 * tokens on through refresh and logout, while the pilot tests use a fake mailer and look at rate
 * limits, invitations and mail failure. Many answers are compared byte for byte, so a change of
 * wording, key order or final newline fails here. Requests within a test build on the state that
 * earlier ones left in the store, so their order matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/capture_stderr.hpp"
#include "support/store_peer.hpp"
#include "api_harness.hpp"

namespace velmora::test {
namespace {

namespace http = boost::beast::http;

// Neither argument is escaped, so pass only text that needs no JSON escaping. The newline at the
// end is part of the expected body.
std::string envelope(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

TEST(ClientApi, HealthAndRouterAnswersCarryTheTwoHeaders) {
  ApiHarness h;
  struct Case {
    http::verb method;
    std::string target;
    int status;
  } cases[] = {{http::verb::get, "/healthz", 200},
               {http::verb::head, "/healthz", 200},
               {http::verb::post, "/healthz", 405},
               {http::verb::get, "/nope", 404},
               {http::verb::get, "/v1/auth/refresh", 405}};
  for (const auto& c : cases) {
    auto r = httpRequest(h.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
    // HTTP requires a 405 to name the permitted methods in Allow; the test asks only that the
    // header is there.
    if (c.status == 405) {
      EXPECT_FALSE(r.header("allow").empty());
    }
  }
  auto ok = httpRequest(h.port(), http::verb::get, "/healthz");
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(ok.header("content-type"), "application/json; charset=utf-8");
}

// The content type is checked before the body and its case counts, so APPLICATION/JSON gets a 415.
// A body of `null` passes the JSON reader and fails later, for want of an address. The last case
// builds an address of 246 + 9 = 255 characters, which is refused as invalid.
TEST(ClientApi, JsonReaderAnswers) {
  ApiHarness h;
  const std::string target = "/v1/auth/request-code";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string expected;
  } cases[] = {
      {{}, R"({"email":"a@b.cn"})", 415, envelope("content_type", "需要 application/json")},
      {{{"Content-Type", "APPLICATION/JSON"}}, R"({"email":"a@b.cn"})", 415,
       envelope("content_type", "需要 application/json")},
      {{{"Content-Type", "application/json"}}, R"({"email":"a@b.cn","x":1})", 400,
       envelope("invalid_json", "请求格式无效")},
      {{{"Content-Type", "application/json"}}, R"({"email":"a@b.cn"}{"email":"a@b.cn"})", 400,
       envelope("invalid_json", "请求只能包含一个 JSON 对象")},
      {{{"Content-Type", "application/json"}}, "{\"email\":\"" + std::string(9000, 'a'), 400,
       envelope("invalid_json", "请求格式无效")},
      {{{"Content-Type", "application/json"}}, R"({"email":5})", 400,
       envelope("invalid_json", "请求格式无效")},
      {{{"Content-Type", "application/json"}}, "", 400, envelope("invalid_json", "请求格式无效")},
      {{{"Content-Type", "application/json"}}, "null", 400, envelope("invalid_email", "邮箱地址无效")},
      {{{"Content-Type", "application/json"}}, R"({"email":"Joe <joe@x.cn>"})", 400,
       envelope("invalid_email", "邮箱地址无效")},
      {{{"Content-Type", "application/json"}}, "{\"email\":\"a\\tb@x.cn\"}", 400,
       envelope("invalid_email", "邮箱地址无效")},
      {{{"Content-Type", "application/json"}},
       R"({"email":")" + std::string(246, 'a') + R"(@x.cn.com"})", 400,
       envelope("invalid_email", "邮箱地址无效")},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(h.port(), http::verb::post, target, c.body, c.headers);
    // Cut to 60 bytes, or a failure would print the body of 9000 letters in full.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.expected) << c.body.substr(0, 60);
  }
  // Keys match without regard to case; trailing white space is fine; charset allowed.
  auto r = httpRequest(h.port(), http::verb::post, target, "{\"EMAIL\":\"  Mixed@Example.COM \"}\n \n",
                       {{"Content-Type", "application/json; charset=utf-8"}});
  EXPECT_EQ(r.status, 200) << r.body;
}

// One account goes through the whole flow. The malformed and wrong codes are tried before the
// right one, which shows that they do not use up the code that was issued.
TEST(ClientApi, LocalSignInFlow) {
  ApiHarness h;
  auto code = postJson(h.port(), "/v1/auth/request-code", R"({"email":" Ann@Example.com "})");
  ASSERT_EQ(code.status, 200) << code.body;
  const std::string dev = jsonField(code.body, "dev_code");
  ASSERT_EQ(dev.size(), 6u);
  EXPECT_EQ(code.body, R"({"dev_code":")" + dev + "\",\"expires_in\":600,\"sent\":true}\n");
  // The first request had spaces and capitals in the address. The 429 shows that both spellings
  // count as one address for the cooldown of 60 seconds.
  auto again = postJson(h.port(), "/v1/auth/request-code", R"({"email":"ann@example.com"})");
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.body, envelope("code_cooldown", "请稍后再获取验证码"));
  EXPECT_EQ(again.header("retry-after"), "60");

  // Two checks with two messages. A code that is not six characters long fails the first, and "
  // 123456" has seven because the space is not trimmed. "12a456" has the right length and fails
  // the second, for its letter.
  struct Bad {
    std::string code;
    std::string message;
  } bad[] = {{"12345", "邮箱或验证码格式无效"}, {" 123456", "邮箱或验证码格式无效"},
             {"12a456", "验证码格式无效"}};
  for (const auto& b : bad) {
    auto r = postJson(h.port(), "/v1/auth/verify-code",
                      R"({"email":"ann@example.com","code":")" + b.code + "\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, envelope("invalid_request", b.message)) << b.code;
  }
  // The issued code could itself be 000000, so in that case another value is sent; otherwise this
  // step might sign in by chance.
  const std::string wrong = dev == "000000" ? "000001" : "000000";
  auto w = postJson(h.port(), "/v1/auth/verify-code",
                    R"({"email":"ann@example.com","code":")" + wrong + "\"}");
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, envelope("invalid_code", "验证码无效或已过期"));

  auto tokens = postJson(h.port(), "/v1/auth/verify-code",
                         R"({"email":"ann@example.com","code":")" + dev + "\"}");
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_EQ(jsonField(tokens.body, "token_type"), "Bearer");
  EXPECT_EQ(jsonField(tokens.body, "expires_in"), "900");
  const std::string access = jsonField(tokens.body, "access_token");
  const std::string refresh = jsonField(tokens.body, "refresh_token");
  EXPECT_NE(tokens.body.find(R"("user":{"id":"u_)"), std::string::npos);

  // The user id differs from run to run, so the comparison stops after `u_`. With position 0,
  // rfind matches only at the start of the body, which makes this a prefix check.
  auto me = getWithBearer(h.port(), "/v1/me", access);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body.rfind(
            R"({"balance":{"granted_ms":1800000,"used_ms":0,"remaining_ms":1800000,"daily_limit_ms":null,"daily_used_ms":0,"available_ms":1800000},"user":{"id":"u_)", 0),
            0u) << me.body;
  // Scheme word in any case; missing or malformed gets "please sign in".
  auto lowerScheme = httpRequest(h.port(), http::verb::get, "/v1/me", {},
                                 {{"Authorization", "bearer " + access}});
  EXPECT_EQ(lowerScheme.status, 200);
  // The empty string stands for a request with no Authorization header at all; the other two send
  // a scheme without a token and one with two words after it.
  for (const std::string& value : {std::string("Bearer"), std::string("Bearer a b"), std::string()}) {
    std::vector<std::pair<std::string, std::string>> hdr;
    if (!value.empty()) {
      hdr.emplace_back("Authorization", value);
    }
    auto r = httpRequest(h.port(), http::verb::get, "/v1/me", {}, hdr);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, envelope("unauthorized", "请先登录")) << value;
  }

  auto rotated = postJson(h.port(), "/v1/auth/refresh", "{\"refresh_token\":\"" + refresh + "\"}");
  ASSERT_EQ(rotated.status, 200);
  // A refresh token works once: the same token that has just succeeded is now refused.
  auto reused = postJson(h.port(), "/v1/auth/refresh", "{\"refresh_token\":\"" + refresh + "\"}");
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.body, envelope("unauthorized", "登录已失效，请重新登录"));
  EXPECT_EQ(postJson(h.port(), "/v1/auth/refresh", "{}").body,
            envelope("invalid_request", "缺少续期凭证"));

  // Logout with {} revokes the access token only.
  EXPECT_EQ(postJson(h.port(), "/v1/auth/logout", "{}").status, 401);
  // The access token from before the refresh is still accepted here, so rotation did not revoke
  // it.
  auto out = postJson(h.port(), "/v1/auth/logout", "{}", access);
  EXPECT_EQ(out.body, "{\"signed_out\":true}\n");
  EXPECT_EQ(getWithBearer(h.port(), "/v1/me", access).body,
            envelope("unauthorized", "登录已失效，请重新登录"));
  // The pair issued by the refresh survives both this logout and the earlier attempt to reuse the
  // spent refresh token.
  EXPECT_EQ(getWithBearer(h.port(), "/v1/me", jsonField(rotated.body, "access_token")).status, 200);
}

TEST(ClientApi, DisabledAccountAnswers) {
  ApiHarness h;
  const std::string access = h.accessToken("dis@example.com");
  ASSERT_FALSE(access.empty());
  // Changed directly in the database, after the token was issued, so the next request shows that
  // the account's state is looked up again and not taken from the sign-in.
  ASSERT_TRUE(store::StoreTestPeer::exec(h.store(), Ctx::background(), "UPDATE users SET disabled=1").ok());
  EXPECT_EQ(getWithBearer(h.port(), "/v1/me", access).body,
            envelope("unauthorized", "登录已失效，请重新登录"));
  // Signing in has just requested a code for this address. Without removing that record the next
  // request would meet the cooldown and return no code to verify.
  store::StoreTestPeer::exec(h.store(), Ctx::background(), "DELETE FROM auth_challenges");
  auto code = postJson(h.port(), "/v1/auth/request-code", R"({"email":"dis@example.com"})");
  auto r = postJson(h.port(), "/v1/auth/verify-code",
                    R"({"email":"dis@example.com","code":")" + jsonField(code.body, "dev_code") + "\"}");
  // A disabled account is still given a code; the refusal comes at verification.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, envelope("account_disabled", "账号不可用"));
}

// Supplies pilot-mode options with a single invited address. Each test builds its own harness from
// them, so counters and sent mail start empty.
class PilotApi : public ::testing::Test {
 protected:
  static HarnessOptions pilot() {
    HarnessOptions o;
    o.pilot = true;
    o.invited = {"in@example.com"};
    return o;
  }
};

TEST_F(PilotApi, RateLimitComesBeforeTheInvitationAndMailFailureWithdrawsTheCode) {
  ApiHarness h(pilot());
  auto out = postJson(h.port(), "/v1/auth/request-code", R"({"email":"out@example.com"})");
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body, envelope("invite_required", "此邮箱尚未获邀测试"));
  // Seven more requests after the first make eight. Each was refused for want of an invitation but
  // still counted, so the ninth gets the rate limit instead of a 403.
  for (int i = 1; i < 8; ++i) {
    postJson(h.port(), "/v1/auth/request-code", R"({"email":"out@example.com"})");
  }
  auto limited = postJson(h.port(), "/v1/auth/request-code", R"({"email":"out@example.com"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, envelope("rate_limited", "请求过于频繁，请稍后重试"));
  EXPECT_EQ(limited.header("retry-after"), "600");

  // The invited address has its own count, so the limit reached above does not stop it.
  h.mailer().setFail(true);
  HttpReply failed;
  const std::string log = captureStderr([&] {
    failed = postJson(h.port(), "/v1/auth/request-code", R"({"email":"in@example.com"})");
  });
  // The fixed line stays as it was and the cause follows it; "YYYY/MM/DD
  // HH:MM:SS " before each.
  const std::string kFailed = "calvaret_ops mail_delivery_failed\n";
  const auto at = log.find(kFailed);
  ASSERT_NE(at, std::string::npos) << log;
  // The 20 skipped characters are the second line's time stamp: 10 for the date, 8 for the time
  // and 2 spaces.
  EXPECT_EQ(log.substr(at + kFailed.size() + 20),
            "calvaret_ops mail_failure cause=recipient_refused\n")
      << log;
  // The log must give the cause without naming the recipient.
  EXPECT_EQ(log.find("in@example.com"), std::string::npos) << log;
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, envelope("mail_unavailable", "邮件暂时发送失败，请重试"));
  h.mailer().setFail(false);
  // Sent at once, with no wait. It succeeds only because the failed mail withdrew its code; a code
  // left in place would answer with the cooldown.
  auto sent = postJson(h.port(), "/v1/auth/request-code", R"({"email":"in@example.com"})");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, "{\"expires_in\":600,\"sent\":true}\n");
  // The fake records nothing when it fails, so the one entry is the code from the retry.
  ASSERT_EQ(h.mailer().sent().size(), 1u);
  auto verified = postJson(h.port(), "/v1/auth/verify-code",
                           R"({"email":"in@example.com","code":")" + h.mailer().sent()[0].second + "\"}");
  EXPECT_EQ(verified.status, 200);
}

// An address has eight requests to spend. The burst uses one of them, its seven refusals being
// given back or never counted, and seven spaced requests use the rest: 1 + 7 = 8 mails, and the
// next one is refused. Had the burst counted in full, the first request a minute later would
// already fail.
TEST_F(PilotApi, ABurstRefusedByTheCooldownDoesNotUseUpTheAddressDay) {
  store::Millis now = 1'700'000'000'000;
  HarnessOptions o = pilot();
  // The server reads this variable through the reference, so `now` is declared before the harness
  // and outlives it.
  o.now = [&now] { return now; };
  ApiHarness h(o);
  const std::string body = R"({"email":"in@example.com"})";
  int sent = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = postJson(h.port(), "/v1/auth/request-code", body);
    sent += r.status == 200;
    if (r.status != 200) {
      EXPECT_EQ(r.body, envelope("code_cooldown", "请稍后再获取验证码"));
    }
  }
  EXPECT_EQ(sent, 1);
  // The user's own request a minute later gets a code, and so do six more.
  for (int i = 1; i <= 7; ++i) {
    // Exactly one cooldown, 60,000 ms; a request at the very end of it is accepted.
    now += 60'000;
    EXPECT_EQ(postJson(h.port(), "/v1/auth/request-code", body).status, 200) << i;
  }
  now += 60'000;
  EXPECT_EQ(postJson(h.port(), "/v1/auth/request-code", body).body,
            envelope("rate_limited", "请求过于频繁，请稍后重试"));
  EXPECT_EQ(h.mailer().sent().size(), 8u);
}

TEST_F(PilotApi, AnIpv6ClientIsCountedByItsSlash64) {
  HarnessOptions o = pilot();
  o.trustedProxyIp = "127.0.0.1";
  ApiHarness h(o);
  auto ask = [&](const std::string& client, int n) {
    return httpRequest(h.port(), http::verb::post, "/v1/auth/request-code",
                       R"({"email":"u)" + std::to_string(n) + R"(@example.com"})",
                       {{"Content-Type", "application/json"}, {"X-Forwarded-For", client}});
  };
  // Each request uses another address for both client and email, so neither a per-email count nor
  // a count by full IP could reach a limit. Only the shared prefix 2001:db8:0:1 adds up to 20.
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(ask("2001:db8:0:1::" + std::to_string(i), i).status, 403) << i;
  }
  // Far from the earlier addresses but in the same /64, so it is the 21st request of one client.
  EXPECT_EQ(ask("2001:db8:0:1:ffff:ffff:ffff:fffe", 21).status, 429);
  // The next /64 is another client, and so is an IPv4 client.
  EXPECT_EQ(ask("2001:db8:0:2::1", 22).status, 403);
  EXPECT_EQ(ask("::ffff:203.0.113.9", 23).status, 403);
}

TEST_F(PilotApi, InvitationFileIsReadOnEveryRequest) {
  TempDir dir;
  const std::string file = dir.file("invited.txt");
  {
    std::ofstream f(file);
    // The entry has spaces, capitals and a carriage return, and it must still match the plain
    // lower-case address below.
    f << "# pilot users\n  First@Example.com \r\n";
  }
  ::chmod(file.c_str(), 0600);
  HarnessOptions o = pilot();
  o.invitationFile = file;
  ApiHarness h(o);
  EXPECT_TRUE(h.server().isInvited("first@example.com"));
  // Invited through the options' set, which no longer counts once a file is named.
  EXPECT_FALSE(h.server().isInvited("in@example.com"));
  {
    std::ofstream f(file, std::ios::app);
    f << "second@example.com\n";
  }
  // The same server sees the added line, so the list is not kept from an earlier read.
  EXPECT_TRUE(h.server().isInvited("second@example.com"));
  ::chmod(file.c_str(), 0640);
  // Read permission for the group is enough to have the file refused, and then nobody in it is
  // invited.
  EXPECT_FALSE(h.server().isInvited("first@example.com"));
  ::chmod(file.c_str(), 0600);
  const std::string link = dir.file("link.txt");
  ::symlink(file.c_str(), link.c_str());
  // The target has its 0600 mode back, so the link itself is the reason for the refusal.
  o.invitationFile = link;
  ApiHarness linked(o);
  EXPECT_FALSE(linked.server().isInvited("first@example.com"));
}

}  // namespace
}  // namespace velmora::test
