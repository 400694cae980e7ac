/*
 * Posts to the admin route that deletes an account, with a lambda as the deleter so that the test
 * sees what reaches it. Bodies without a valid, matching confirmation must be refused before the
 * deleter runs, while an accepted one must reach it with the normalised address. An error from the
 * deleter must come back as a fixed 409 body that leaves out the error's own text. The call list
 * and the error to return are shared between the lambda and the test body.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "admin_harness.hpp"

namespace velmora::test {
namespace {

// The one answer to every failed deletion.
std::string deletionFailed() {
  return envelope("deletion_failed", "注销未完成，请刷新账号并检查注销保护状态");
}

struct Call {
  std::string email;
  std::string userId;
  store::Millis now = 0;
};

TEST(AdminDeleteAccount, ErrorRowsAndSuccess) {
  std::mutex mu;
  std::vector<Call> calls;
  Error answer;
  // Returns whatever `answer` holds: success while it is default-made, a failure once the last
  // step has set it.
  AdminHarness h({.deleteAccount = [&](const Ctx&, const std::string& email,
                                       const std::string& userId, store::Millis now) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({email, userId, now});
    return answer;
  }});
  const std::string refused = envelope("confirmation_required", "请输入完整邮箱确认注销");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"confirmation differs in letter case",
       R"({"email":"Ann@Example.com","user_id":"u_a","confirmation":"Ann@Example.com"})", 400,
       refused},
      {"confirmation missing", R"({"email":"ann@example.com","user_id":"u_a"})", 400, refused},
      {"user id empty",
       R"({"email":"ann@example.com","user_id":"","confirmation":"ann@example.com"})", 400,
       refused},
      {"address invalid", R"({"email":"ann","user_id":"u_a","confirmation":"ann"})", 400,
       refused},
  };
  for (const auto& c : cases) {
    auto r = h.post("/api/privacy/delete-account", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  EXPECT_TRUE(calls.empty());
  // An empty object would earn a 400 for its missing confirmation, so the 401 shows that the
  // credential is checked first.
  EXPECT_EQ(h.post("/api/privacy/delete-account", "{}", "wrong").status, 401);

  // The address is normalised before the confirmation is compared.
  const std::string body =
      R"({"email":"  Ann@Example.COM ","user_id":"u_a","confirmation":"ann@example.com"})";
  auto ok = h.post("/api/privacy/delete-account", body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            "{\"backup_cleanup\":\"pending\",\"deleted\":true,\"message\":"
            "\"账号关联信息已删除，旧登录已失效；备份清理等待运维同步\"}\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].email, "ann@example.com");
  EXPECT_EQ(calls[0].userId, "u_a");
  EXPECT_EQ(calls[0].now, kNoon);

  // Every failure of the deletion is one answer.
  {
    std::lock_guard<std::mutex> lock(mu);
    answer = Error::make("account changed");
  }
  auto conflict = h.post("/api/privacy/delete-account", body);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, deletionFailed());
}

// The body is complete and its confirmation matches, so the missing deleter alone causes the 409.
TEST(AdminDeleteAccount, RefusedWithoutADeleter) {
  AdminHarness h;
  auto r = h.post("/api/privacy/delete-account",
                  R"({"email":"ann@example.com","user_id":"u_a","confirmation":"ann@example.com"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, deletionFailed());
}

}  // namespace
}  // namespace velmora::test
