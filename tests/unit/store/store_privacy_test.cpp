#include <string>

#include "store/admin_types.hpp"
#include "store/errors.hpp"
#include "store_fixture.hpp"

namespace velmora::test {
namespace {

using namespace store;

constexpr Millis kNoon = 1773115200000;  // 2026-03-10 12:00 at UTC+8
const std::string kMacA(64, 'a');
const std::string kMacB(64, 'b');

class StorePrivacy : public StoreTest {
 protected:
  Store::PrivacyLock lock() {
    auto l = store_->lockPrivacy(ctx_);
    EXPECT_TRUE(l.ok()) << l.error().text();
    return std::move(l.value());
  }

  Error apply(const std::string& userId, const std::string& mac, Millis at) {
    return lock().applyDeletion(ctx_, {userId, mac, at});
  }

  // A user with every kind of row a deletion removes: tokens, allowance,
  // audit, a pending code, an e-mail rate-limit window, an ended session with
  // charges and provider usage, and a session still open.
  std::string fullUser(const std::string& email) {
    const std::string id = signIn(email, kNoon).user.id;
    EXPECT_FALSE(store_->setUserQuota(ctx_, email, 3'600'000, std::nullopt, kNoon));
    EXPECT_FALSE(store_->consumeCodeRequest(ctx_, email, "127.0.0.1", kNoon + 1));
    EXPECT_FALSE(store_->requestCode(ctx_, email, digest("654321"), kNoon + 120'000));
    auto ended = store_->startSession(ctx_, id, kNoon + 200'000);
    EXPECT_TRUE(ended.ok()) << ended.error().text();
    EXPECT_TRUE(store_->chargeSession(ctx_, ended->id, 60'000, kNoon + 210'000).ok());
    ProviderUsage u;
    u.responseId = "r1";
    u.model = "qwen3.5-livetranslate-flash-realtime";
    u.totalTokens = 500;
    u.inputAudioTokens = 400;
    u.outputTextTokens = 100;
    u.usagePresent = true;
    u.detailsPresent = true;
    EXPECT_FALSE(store_->recordProviderUsage(ctx_, ended->id, u, kNoon + 220'000));
    ProviderUsage missing;
    missing.responseId = "r2";
    missing.model = u.model;
    EXPECT_FALSE(store_->recordProviderUsage(ctx_, ended->id, missing, kNoon + 230'000));
    EXPECT_FALSE(store_->endSession(ctx_, ended->id, "translator_error", kNoon + 240'000));
    auto open = store_->startSession(ctx_, id, kNoon + 300'000);
    EXPECT_TRUE(open.ok()) << open.error().text();
    EXPECT_TRUE(store_->chargeSession(ctx_, open->id, 30'000, kNoon + 310'000).ok());
    return id;
  }

  std::int64_t rowsOf(const std::string& userId, const std::string& email) {
    std::int64_t n = 0;
    for (const char* table : {"users WHERE id", "auth_tokens WHERE user_id",
                              "entitlements WHERE user_id", "entitlement_audit WHERE user_id",
                              "translation_sessions WHERE user_id", "usage_ledger WHERE user_id"}) {
      n += scalar(std::string("SELECT COUNT(*) FROM ") + table + "='" + userId + "'");
    }
    n += scalar("SELECT COUNT(*) FROM provider_usage_ledger p JOIN translation_sessions s "
                "ON s.id=p.session_id WHERE s.user_id='" + userId + "'");
    n += scalar("SELECT COUNT(*) FROM auth_challenges WHERE email='" + email + "'");
    n += scalar("SELECT COUNT(*) FROM auth_rate_limits WHERE key='" + rateKey("email", email) +
                "'");
    return n;
  }

  std::string retiredPayloads() {
    auto rows = StoreTestPeer::query(*store_, ctx_,
                                     "SELECT day,payload FROM privacy_retired_days ORDER BY day");
    EXPECT_TRUE(rows.ok());
    std::string out;
    for (const auto& r : rows.value()) {
      out += r.text(0) + "=" + r.text(1) + "\n";
    }
    return out;
  }
};
VELMORA_STORE_SUITE(StorePrivacy);

TEST_P(StorePrivacy, DeletionRemovesTheAccountKeepsTotalsAndIsIdempotent) {
  const std::string gone = fullUser("gone@example.com");
  const std::string kept = fullUser("kept@example.com");
  const std::int64_t keptRows = rowsOf(kept, "kept@example.com");
  ASSERT_EQ(rowsOf(gone, "gone@example.com"), keptRows);
  auto before = store_->adminSummary(ctx_, kNoon + 400'000);
  ASSERT_TRUE(before.ok()) << before.error().text();

  const Millis at = kNoon + 350'000;
  ASSERT_FALSE(apply(gone, kMacA, at));
  EXPECT_EQ(rowsOf(gone, "gone@example.com"), 0);
  EXPECT_EQ(rowsOf(kept, "kept@example.com"), keptRows);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions WHERE user_id='" + gone +
                   "' AND email_hmac='" + kMacA + "' AND deleted_at=" + std::to_string(at)),
            1);
  EXPECT_EQ(scalar("SELECT last_deleted_at FROM privacy_state WHERE id=1"), at);

  // The minutes, responses and failures stay in the totals, now as aggregates.
  auto after = store_->adminSummary(ctx_, kNoon + 400'000);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->usedMs, before->usedMs);
  EXPECT_EQ(after->todayMs, before->todayMs);
  EXPECT_EQ(after->providerResponses, before->providerResponses);
  EXPECT_EQ(after->missingUsageResponses, before->missingUsageResponses);
  EXPECT_EQ(after->safety.failures, before->safety.failures);
  EXPECT_DOUBLE_EQ(after->safety.estimatedYuan, before->safety.estimatedYuan);
  EXPECT_EQ(after->users, before->users - 1);
  // The open session was ended by the deletion and counts as no failure.
  const std::string day = serviceDay(kNoon);
  auto days = store_->retiredDays(ctx_);
  ASSERT_TRUE(days.ok());
  EXPECT_EQ(days->at(day).chargedMs, 90'000);
  EXPECT_EQ(days->at(day).failures, 1);
  EXPECT_EQ(days->at(day).responses, 2);
  EXPECT_EQ(days->at(day).missing, 1);

  // Again: only the record of the deletion is rewritten.
  const std::string payloads = retiredPayloads();
  ASSERT_FALSE(apply(gone, kMacA, at));
  EXPECT_EQ(retiredPayloads(), payloads);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions"), 1);
  EXPECT_EQ(rowsOf(kept, "kept@example.com"), keptRows);
}

TEST_P(StorePrivacy, LastDeletedAtOnlyRises) {
  for (Millis at : {300, 100, 200}) {
    ASSERT_FALSE(apply("u_absent" + std::to_string(at), kMacA, at));
  }
  EXPECT_EQ(scalar("SELECT last_deleted_at FROM privacy_state WHERE id=1"), 300);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions"), 3);
  auto l = lock();
  auto last = l.lastDeletedAt(ctx_);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value(), 300);
  auto n = l.countDeletions(ctx_);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 3);
}

TEST_P(StorePrivacy, RetirementAddsToAStoredDayAndCountsEndsByTheirServiceDay) {
  // Ended 31 December 23:30 UTC: 1 January at UTC+8; charged at 22:30 UTC+8
  // on 31 December.
  const Millis newYearEve = 1767223800000;  // 2025-12-31T23:30:00Z
  for (const std::string id : {"u_1", "u_2"}) {
    execSql("INSERT INTO users(id,email,created_at) VALUES(?,?,1)", {id, id + "@example.com"});
    execSql("INSERT INTO translation_sessions(id,user_id,started_at,ended_at,used_ms,end_reason) "
            "VALUES(?,?,1,?,60000,'disconnected')",
            {"s" + id, id, newYearEve});
    execSql("INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at) VALUES(?,?,60000,?)",
            {"s" + id, id, newYearEve - 9 * 3'600'000});
  }
  ASSERT_FALSE(apply("u_1", kMacA, kNoon));
  ASSERT_FALSE(apply("u_2", kMacB, kNoon));
  auto days = store_->retiredDays(ctx_);
  ASSERT_TRUE(days.ok()) << days.error().text();
  ASSERT_EQ(days->size(), 2u);
  EXPECT_EQ(days->at("2026-01-01").failures, 2);
  EXPECT_EQ(days->at("2026-01-01").unmetered, 2);
  EXPECT_EQ(days->at("2026-01-01").chargedMs, 0);
  EXPECT_EQ(days->at("2025-12-31").chargedMs, 120'000);
}

TEST_P(StorePrivacy, AStoredDayThatIsNotJsonFailsTheDeletionWhole) {
  const std::string id = fullUser("ann@example.com");
  execSql("INSERT INTO privacy_retired_days(day,payload) VALUES(?,'{')", {serviceDay(kNoon)});
  EXPECT_TRUE(apply(id, kMacA, kNoon + 400'000));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM translation_sessions WHERE ended_at IS NULL"), 1);
}

TEST_P(StorePrivacy, DeletedAddressesAreRefusedAtSignIn) {
  signIn("ann@example.com");
  // No guard: nothing counts as deleted.
  auto none = store_->emailDeleted(ctx_, "ann@example.com");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());

  // A stand-in digest: the address itself with a prefix.
  auto mac = [](const std::string& e) { return "mac:" + e; };
  lock().setGuard({mac, {"mac:journal@example.com"}});
  execSql("INSERT INTO privacy_deletions(user_id,email_hmac,deleted_at) VALUES('u_x',?,1)",
          {std::string("mac:table@example.com")});
  struct Case {
    std::string email;
    bool deleted;
  } cases[] = {{"journal@example.com", true},
               {"table@example.com", true},
               {"ann@example.com", false}};
  for (const auto& c : cases) {
    auto d = store_->emailDeleted(ctx_, c.email);
    ASSERT_TRUE(d.ok()) << c.email;
    EXPECT_EQ(d.value(), c.deleted) << c.email;
    EXPECT_EQ(store_->requestCode(ctx_, c.email, digest("111111"), kNoon).is(ErrUnauthorized),
              c.deleted)
        << c.email;
  }
}

}  // namespace
}  // namespace velmora::test
