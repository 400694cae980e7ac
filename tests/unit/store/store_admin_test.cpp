/*
 * Checks the store's admin functions: password form, sessions, user list, usage figures, quotas,
 * sign-in limits, defaults and the summary. The two plain tests call free functions without a
 * database, while the StoreAdmin tests run once on SQLite and once on PostgreSQL. There the
 * suite's helpers write rows straight into the tables, a store method is called with a fixed time
 * derived from kNoon, and the test compares both the returned value and the rows left behind.
 * Methods that return a bare error read the other way round from those that return a value:
 * EXPECT_FALSE on such a call means that it succeeded.
 */
#include <string>

#include "store/admin_types.hpp"
#include "store/errors.hpp"
#include "store_fixture.hpp"

namespace velmora::test {
namespace {

using namespace store;

// 30 days of 86,400,000 ms. The product is above the signed 32-bit maximum of 2,147,483,647, so it
// needs the 64-bit type.
constexpr Millis kThirtyDays = 2'592'000'000;

// The length rule is 12 to 128 code points, both ends included, and not bytes: six pairs of
// Chinese characters pass with 36 bytes, while 11 characters fail although they take 33.
TEST(AdminPassword, FormRule) {
  // The white space and control character rows hold 13 characters, so it is the character and not
  // the length that gets them refused. A space is allowed inside but not at either end, whereas
  // tab, line breaks and NUL are shown failing. The row with NUL passes its length of 13
  // explicitly, because the string would otherwise end at the sixth letter.
  struct Case {
    std::string password;
    bool valid;
  } cases[] = {
      {std::string(11, 'a'), false},
      {std::string(12, 'a'), true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"密码密码密码密码密码密码", true},           // 12 code points, 36 bytes
      {"密码密码密码密码密码密", false},            // 11 code points, 33 bytes
      {std::string(12, '\xff'), true},              // each invalid byte counts as one
      {std::string(129, '\xff'), false},
      {" aaaaaaaaaaaa", false},
      {"aaaaaaaaaaaa\t", false},
      {"aaaaaa\naaaaaa", false},
      {"aaaaaa\raaaaaa", false},
      {std::string("aaaaaa\0aaaaaa", 13), false},
      {"aaaaaa aaaaaa", true},
      {"\u3000aaaaaaaaaaaa", false},  // ideographic space
      {"aaaaaaaaaaaa\u00a0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validAdminPassword(c.password), c.valid) << c.password;
  }
}

TEST(AdminText, ServiceDayStartIsMidnightAtUtcPlus8) {
  // 2026-03-10 00:00 at UTC+8 is 2026-03-09 16:00 UTC.
  const Millis midnight = 1773072000000;
  // Noon is 12 hours, or 43,200,000 ms, after this midnight: 1773115200000 - 43200000 =
  // 1773072000000.
  EXPECT_EQ(serviceDayStart(kNoon), midnight);
  EXPECT_EQ(serviceDayStart(midnight), midnight);
  // Midnight belongs to the day it opens, so one millisecond earlier falls back a whole day. The
  // daily sums in the tests below depend on this boundary.
  EXPECT_EQ(serviceDayStart(midnight - 1), midnight - kDayMs);
  EXPECT_EQ(serviceDay(midnight), "2026-03-10");
}

class StoreAdmin : public StoreTest {
 protected:
  // The user row goes in first because the entitlement refers to it by user_id. Tests rely on the
  // fixed allowance written here: a grant of 600000 ms (10 minutes) and a daily limit of 120000 ms
  // (2 minutes).
  void addUser(const std::string& id, const std::string& email, Millis createdAt,
               std::int64_t usedMs = 0) {
    execSql("INSERT INTO users(id,email,created_at) VALUES(?,?,?)", {id, email, createdAt});
    execSql("INSERT INTO entitlements(user_id,granted_ms,used_ms,daily_limit_ms) "
            "VALUES(?,600000,?,120000)",
            {id, usedMs});
  }
  // The session is already ended, one second after its start, so a last-used time can be told
  // apart as start or end.
  void addSession(const std::string& id, const std::string& user, Millis startedAt) {
    execSql("INSERT INTO translation_sessions(id,user_id,started_at,ended_at,end_reason) "
            "VALUES(?,?,?,?,'stopped')",
            {id, user, startedAt, startedAt + 1000});
  }
  // Writes the ledger row alone. The entitlement's used_ms stays as addUser set it, so a figure
  // that reflects these charges must come from the ledger.
  void addCharge(const std::string& session, const std::string& user, std::int64_t ms,
                 Millis at) {
    execSql("INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at) VALUES(?,?,?,?)",
            {session, user, ms, at});
  }
};
VELMORA_STORE_SUITE(StoreAdmin);

TEST_P(StoreAdmin, PasswordAndSessions) {
  auto configured = store_->adminPasswordConfigured(ctx_);
  ASSERT_TRUE(configured.ok());
  EXPECT_FALSE(configured.value());
  auto verified = store_->verifyAdminPassword(ctx_, "correct horse battery");
  ASSERT_TRUE(verified.ok());
  EXPECT_FALSE(verified.value());  // no password yet

  EXPECT_EQ(store_->setAdminPassword(ctx_, "short", kNoon).error().text(),
            "admin password must be 12-128 characters");
  // A session can be opened before any password exists. This one is here to show that setting the
  // password ends it.
  auto other = store_->newAdminSession(ctx_, kNoon);
  ASSERT_TRUE(other.ok());
  auto token = store_->setAdminPassword(ctx_, "correct horse battery", kNoon);
  ASSERT_TRUE(token.ok()) << token.error().text();
  // 49 is the 6 characters of the prefix plus 43 random ones, the same random length that
  // store::randomString gives elsewhere in these suites.
  EXPECT_EQ(token->size(), 49u);
  // rfind with position 0 tries a match at the start alone, so a result of 0 means "begins with".
  EXPECT_EQ(token->rfind("admin_", 0), 0u);
  EXPECT_TRUE(store_->adminPasswordConfigured(ctx_).value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions"), 1);  // the older one ended
  EXPECT_FALSE(store_->lookupAdminSession(ctx_, other.value(), kNoon).value());

  EXPECT_TRUE(store_->verifyAdminPassword(ctx_, "correct horse battery").value());
  EXPECT_FALSE(store_->verifyAdminPassword(ctx_, "correct horse batterx").value());
  // A password that could never have been set is an ordinary mismatch here, not an error.
  EXPECT_FALSE(store_->verifyAdminPassword(ctx_, "short").value());

  // A session lives until, not at, its expiry millisecond; it is kept only as a digest.
  EXPECT_TRUE(store_->lookupAdminSession(ctx_, token.value(), kNoon + kThirtyDays - 1).value());
  EXPECT_FALSE(store_->lookupAdminSession(ctx_, token.value(), kNoon + kThirtyDays).value());
  // Finds the row by its expiry, which shows that the lifetime is counted from the time passed to
  // setAdminPassword and not from the system clock.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions WHERE expires_at=" +
                   std::to_string(kNoon + kThirtyDays)),
            1);
  EXPECT_FALSE(store_->lookupAdminSession(ctx_, "", kNoon).value());

  auto second = store_->newAdminSession(ctx_, kNoon);
  ASSERT_TRUE(second.ok());
  // Deleting by token must end that one session and leave the second signed in.
  EXPECT_FALSE(store_->deleteAdminSession(ctx_, token.value()));
  EXPECT_FALSE(store_->lookupAdminSession(ctx_, token.value(), kNoon).value());
  EXPECT_TRUE(store_->lookupAdminSession(ctx_, second.value(), kNoon).value());
  EXPECT_FALSE(store_->deleteAdminSession(ctx_, token.value()));  // nothing left: no error
  EXPECT_FALSE(store_->deleteAdminSession(ctx_, ""));
}

TEST_P(StoreAdmin, ResetReturnsToTheBootstrapPhase) {
  // Resetting a store that has no password succeeds and reports that there was nothing to remove.
  auto none = store_->resetAdminPassword(ctx_);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->passwordRemoved);
  EXPECT_EQ(none->sessionsEnded, 0);

  auto token = store_->setAdminPassword(ctx_, "correct horse battery", kNoon);
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(store_->newAdminSession(ctx_, kNoon).ok());
  auto reset = store_->resetAdminPassword(ctx_);
  ASSERT_TRUE(reset.ok()) << reset.error().text();
  EXPECT_TRUE(reset->passwordRemoved);
  // One session came from setAdminPassword, which signs the caller in, and one from
  // newAdminSession.
  EXPECT_EQ(reset->sessionsEnded, 2);
  EXPECT_FALSE(store_->adminPasswordConfigured(ctx_).value());
  EXPECT_FALSE(store_->lookupAdminSession(ctx_, token.value(), kNoon).value());
  EXPECT_FALSE(store_->verifyAdminPassword(ctx_, "correct horse battery").value());
  // A new password can be set as on a new installation.
  EXPECT_TRUE(store_->setAdminPassword(ctx_, "another good password", kNoon).ok());
}

TEST_P(StoreAdmin, UserListMatchesWildcardsAndCapsAt200) {
  // The creation times 10, 20 and 30 fix the list order: u_c, u_b, u_a.
  addUser("u_a", "ann@example.com", 10);
  addUser("u_b", "bob@example.com", 20);
  addUser("u_c", "axn@example.org", 30);
  addSession("s_1", "u_a", 5000);
  addSession("s_2", "u_a", 9000);
  // Stores a daily count under a day long past. The overview must compare daily_day with the day
  // of the time it is given and report 0 instead of these 7000 ms.
  execSql("UPDATE entitlements SET daily_used_ms=7000,daily_day='2000-01-01' WHERE user_id='u_a'");
  execSql("INSERT INTO users(id,email,created_at) VALUES('u_x','noentitlement@example.com',40)");

  auto all = store_->adminUsers(ctx_, "", kNoon);
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), 3u);  // users without an entitlement are not listed
  EXPECT_EQ((*all)[0].email, "axn@example.org");  // newest first
  const UserOverview& ann = (*all)[2];
  EXPECT_EQ(ann.id, "u_a");
  EXPECT_EQ(ann.createdAt, 10);
  EXPECT_EQ(ann.sessionCount, 2);
  // The later session started at 9000 and ended at 10000, so the last use is the latest start.
  EXPECT_EQ(ann.lastUsedAt, std::optional<Millis>(9000));
  EXPECT_EQ(ann.balance.grantedMilliseconds, 600000);
  EXPECT_EQ(ann.balance.dailyLimitMilliseconds, std::optional<std::int64_t>(120000));
  EXPECT_EQ(ann.balance.dailyUsedMilliseconds, 0);  // charged on another day
  EXPECT_EQ((*all)[1].sessionCount, 0);
  EXPECT_FALSE((*all)[1].lastUsedAt);

  // The search text may match anywhere in the address, and SQL wildcards in it keep their meaning.
  // In "a_n@" the underscore stands for one character, so it finds both ann@ and axn@; taken
  // literally it would find neither. "example.com" finds ann and bob but not the user without an
  // entitlement.
  struct Case {
    std::string search;
    std::size_t found;
  } cases[] = {{"a_n@", 2}, {"example.com", 2}, {"%.org", 1}, {"nobody", 0}};
  for (const auto& c : cases) {
    auto found = store_->adminUsers(ctx_, c.search, kNoon);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->size(), c.found) << c.search;
  }

  execSql("UPDATE users SET disabled=1 WHERE id='u_b'");
  // Creation times 1000 to 1199 make these users newer than the first three. With 203 users
  // eligible, the cap drops the oldest ones.
  for (int i = 0; i < 200; ++i) {
    addUser("u_n" + std::to_string(i), "n" + std::to_string(i) + "@example.net", 1000 + i);
  }
  auto capped = store_->adminUsers(ctx_, "", kNoon);
  ASSERT_TRUE(capped.ok());
  ASSERT_EQ(capped->size(), 200u);
  EXPECT_EQ(capped->front().email, "n199@example.net");
  // Bob was created at 20 and no longer fits among the newest 200, so the search is what still
  // reaches him. Disabled users stay in the list and carry a flag.
  auto bob = store_->adminUsers(ctx_, "bob", kNoon);
  EXPECT_TRUE(bob->at(0).disabled);
}

TEST_P(StoreAdmin, DailyUsageByServiceDayNewestFirst) {
  addUser("u_a", "ann@example.com", 10);
  addSession("s_1", "u_a", 1000);
  const Millis midnight = serviceDayStart(kNoon);
  addCharge("s_1", "u_a", 100, midnight - 1);  // the evening before, at UTC+8
  addCharge("s_1", "u_a", 200, midnight);
  addCharge("s_1", "u_a", 300, kNoon);
  // Charges d milliseconds d days ago, so each amount names its own day. The loop starts at 2
  // because today and yesterday already have charges.
  for (int d = 2; d <= 40; ++d) {
    addCharge("s_1", "u_a", d, kNoon - d * kDayMs);
  }
  auto days = store_->adminDailyUsage(ctx_, "ann@example.com");
  ASSERT_TRUE(days.ok()) << days.error().text();
  // There are 41 days with charges, today, yesterday and the 39 from the loop, and the newest 30
  // are returned. An index is therefore the number of days back, and the last entry, 29, holds 29
  // ms.
  ASSERT_EQ(days->size(), 30u);
  EXPECT_EQ((*days)[0].day, serviceDay(kNoon));
  // 200 at midnight plus 300 at noon; the charge one millisecond before midnight counts for
  // yesterday.
  EXPECT_EQ((*days)[0].usedMs, 500);
  EXPECT_EQ((*days)[1].day, serviceDay(midnight - 1));
  EXPECT_EQ((*days)[1].usedMs, 100);
  EXPECT_EQ((*days)[2].usedMs, 2);
  EXPECT_EQ((*days)[29].usedMs, 29);
  // An unknown address gives an empty list here, while the methods that change an account answer
  // ErrNoRows.
  auto none = store_->adminDailyUsage(ctx_, "nobody@example.com");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(StoreAdmin, QuotaChangesAreAuditedInOneTransaction) {
  addUser("u_a", "ann@example.com", 10, 90000);
  // The grant may be lowered as long as it covers the 90000 ms already used. An empty daily limit
  // is stored as NULL and means no limit was set.
  EXPECT_FALSE(store_->setUserQuota(ctx_, "ann@example.com", 300000, std::nullopt, kNoon));
  EXPECT_EQ(scalar("SELECT granted_ms FROM entitlements WHERE user_id='u_a'"), 300000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entitlements WHERE daily_limit_ms IS NULL"), 1);
  auto audit = StoreTestPeer::query(*store_, ctx_,
                                    "SELECT user_id,old_grant_ms,new_grant_ms,old_daily_limit_ms,"
                                    "new_daily_limit_ms,changed_at FROM entitlement_audit");
  ASSERT_TRUE(audit.ok());
  ASSERT_EQ(audit->size(), 1u);
  const db::Row& row = audit->front();
  EXPECT_EQ(row.text(0), "u_a");
  EXPECT_EQ(row.int64(1), 600000);
  EXPECT_EQ(row.int64(2), 300000);
  EXPECT_EQ(row.optInt64(3), std::optional<std::int64_t>(120000));
  EXPECT_TRUE(row.isNull(4));
  EXPECT_EQ(row.int64(5), kNoon);

  // Refusals change nothing.
  EXPECT_EQ(store_->setUserQuota(ctx_, "ann@example.com", 89999, 60000, kNoon).text(),
            "total grant cannot be below already used time");
  EXPECT_TRUE(store_->setUserQuota(ctx_, "nobody@example.com", 1, 1, kNoon).is(db::ErrNoRows));
  EXPECT_EQ(store_->setUserQuota(ctx_, "ann@example.com", -1, std::nullopt, kNoon).text(),
            "negative quota");
  // A total of 1 is also below the used 90000 ms, yet the text is "negative quota": the sign check
  // comes before the comparison with used time.
  EXPECT_EQ(store_->setUserQuota(ctx_, "ann@example.com", 1, -1, kNoon).text(), "negative quota");
  EXPECT_EQ(scalar("SELECT granted_ms FROM entitlements WHERE user_id='u_a'"), 300000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entitlement_audit"), 1);

  // Exactly the used amount is accepted, while 89999 above was one too few.
  EXPECT_FALSE(store_->setUserQuota(ctx_, "ann@example.com", 90000, 60000, kNoon));
  EXPECT_EQ(scalar("SELECT daily_limit_ms FROM entitlements WHERE user_id='u_a'"), 60000);
}

TEST_P(StoreAdmin, ClearingSignInLimitsForgetsTheAddressCountAndIsAudited) {
  addUser("u_a", "ann@example.com", 10, 90000);
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(store_->consumeCodeRequest(ctx_, "ann@example.com", "10.0.0.1", kNoon));
  }
  // The ninth request comes from a fresh client address, so the refusal must be due to the count
  // kept for the e-mail address.
  ASSERT_TRUE(store_->consumeCodeRequest(ctx_, "ann@example.com", "10.0.0.2", kNoon).is(ErrRateLimited));
  ASSERT_FALSE(store_->consumeCodeRequest(ctx_, "bob@example.com", "10.0.0.1", kNoon));

  ASSERT_FALSE(store_->clearSignInLimits(ctx_, "ann@example.com", kNoon + 5));
  EXPECT_FALSE(store_->consumeCodeRequest(ctx_, "ann@example.com", "10.0.0.2", kNoon + 6));
  // Other addresses and the clients' own counts stay.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_rate_limits"), 4);
  // Eight requests for ann plus one for bob. Clearing ann's limit must not lower this count, which
  // is kept under a key derived from the client address.
  EXPECT_EQ(StoreTestPeer::queryRow(*store_, ctx_, "SELECT attempts FROM auth_rate_limits WHERE key=?",
                                    {rateKey("ip", "10.0.0.1")})->int64(0),
            9);
  // The allowance is unchanged, and the row says what was done.
  auto audit = StoreTestPeer::query(*store_, ctx_,
                                    "SELECT user_id,old_grant_ms,new_grant_ms,old_daily_limit_ms,"
                                    "new_daily_limit_ms,changed_at,kind FROM entitlement_audit");
  ASSERT_TRUE(audit.ok());
  ASSERT_EQ(audit->size(), 1u);
  const db::Row& row = audit->front();
  EXPECT_EQ(row.text(0), "u_a");
  EXPECT_EQ(row.int64(1), 600000);
  EXPECT_EQ(row.int64(2), 600000);
  EXPECT_EQ(row.optInt64(3), std::optional<std::int64_t>(120000));
  EXPECT_EQ(row.optInt64(4), std::optional<std::int64_t>(120000));
  EXPECT_EQ(row.int64(5), kNoon + 5);
  EXPECT_EQ(row.text(6), "sign_in_limits_cleared");
  EXPECT_EQ(scalar("SELECT granted_ms FROM entitlements WHERE user_id='u_a'"), 600000);

  // An address without an account is refused and nothing is touched.
  EXPECT_TRUE(store_->clearSignInLimits(ctx_, "bob@example.com", kNoon).is(db::ErrNoRows));
  // Bob has a rate-limit row but no account. The four rows are the two e-mail addresses and the
  // two client addresses.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_rate_limits"), 4);
  // A quota change is recorded as such.
  ASSERT_FALSE(store_->setUserQuota(ctx_, "ann@example.com", 600000, std::nullopt, kNoon));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entitlement_audit WHERE kind='quota'"), 1);
}

TEST_P(StoreAdmin, AccountStateAndDefaults) {
  addUser("u_a", "ann@example.com", 10);
  EXPECT_FALSE(store_->setUserDisabled(ctx_, "ann@example.com", true));
  EXPECT_EQ(scalar("SELECT disabled FROM users WHERE id='u_a'"), 1);
  EXPECT_FALSE(store_->setUserDisabled(ctx_, "ann@example.com", true));  // unchanged is fine
  EXPECT_FALSE(store_->setUserDisabled(ctx_, "ann@example.com", false));
  EXPECT_EQ(scalar("SELECT disabled FROM users WHERE id='u_a'"), 0);
  EXPECT_TRUE(store_->setUserDisabled(ctx_, "nobody@example.com", true).is(db::ErrNoRows));

  auto d = store_->adminDefaults(ctx_);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->grantMs, 1800000);
  EXPECT_FALSE(d->dailyLimitMs);
  EXPECT_FALSE(store_->setAdminDefaults(ctx_, 60000, 30000));
  d = store_->adminDefaults(ctx_);
  EXPECT_EQ(d->grantMs, 60000);
  EXPECT_EQ(d->dailyLimitMs, std::optional<std::int64_t>(30000));
  // Zero is a valid grant, and an empty limit clears the 30000 stored before.
  EXPECT_FALSE(store_->setAdminDefaults(ctx_, 0, std::nullopt));
  EXPECT_FALSE(store_->adminDefaults(ctx_)->dailyLimitMs);
  EXPECT_EQ(store_->setAdminDefaults(ctx_, -1, std::nullopt).text(), "negative quota");
  EXPECT_EQ(store_->setAdminDefaults(ctx_, 0, -1).text(), "negative quota");
  // New users take the defaults.
  signIn("new@example.com");
  // Ann's entitlement holds 600000, so the one match is the user just signed in. It also shows
  // that the two refused calls left the stored defaults alone.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entitlements WHERE granted_ms=0 AND daily_limit_ms "
                   "IS NULL"),
            1);
}

TEST_P(StoreAdmin, SummaryAddsRetiredDays) {
  addUser("u_a", "ann@example.com", 10);
  addUser("u_b", "bob@example.com", 20);
  addSession("s_1", "u_a", 1000);
  const Millis midnight = serviceDayStart(kNoon);
  addCharge("s_1", "u_a", 100, midnight - 1);
  addCharge("s_1", "u_a", 200, midnight);
  execSql("INSERT INTO provider_usage_ledger(session_id,response_id,model,total_tokens,"
          "input_tokens,output_tokens,input_audio_tokens,input_text_tokens,output_audio_tokens,"
          "output_text_tokens,details_present,usage_present,created_at) VALUES "
          "('s_1','r1','m',0,0,0,0,0,0,0,0,0,1),('s_1','r2','m',5,0,0,0,0,0,0,0,1,2)");
  ASSERT_FALSE(store_->ensurePilotAudioBudget(ctx_, 600000));
  execSql("INSERT INTO privacy_retired_days(day,payload) VALUES(?,?),(?,?)",
          {serviceDay(kNoon), std::string(R"({"ChargedMS":1000,"Responses":3,"Missing":1})"),
           serviceDay(midnight - 1), std::string(R"({"ChargedMS":50})")});

  // The day payloads stand for days whose detail rows are gone, and their figures are added to the
  // live rows, even where both exist for the same day.
  auto s = store_->adminSummary(ctx_, kNoon);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_FALSE(s->passwordConfigured);
  EXPECT_EQ(s->users, 2);
  // 300 ms from the ledger plus 1050 from the payloads gives 1350. Today's share is 1200, since
  // the charge just before midnight and the payload of 50 belong to yesterday.
  EXPECT_EQ(s->usedMs, 100 + 200 + 1000 + 50);
  EXPECT_EQ(s->todayMs, 200 + 1000);
  EXPECT_EQ(s->pilotLimitMs, 600000);
  EXPECT_EQ(s->pilotReservedMs, 0);
  EXPECT_EQ(s->providerResponses, 2 + 3);
  // r1 has usage_present 0 and r2 has 1, so the live rows give one, and the payload's "Missing"
  // gives the other.
  EXPECT_EQ(s->missingUsageResponses, 1 + 1);
  EXPECT_EQ(s->defaults.grantMs, 1800000);
  EXPECT_EQ(s->safety.unverifiedResponses, 2);  // an unlisted model and a row without usage
  EXPECT_TRUE(s->safety.warning);
}

}  // namespace
}  // namespace velmora::test
