/*
 * Exercises the life of a translation session in the store: starting it, charging audio to it,
 * ending it, and reading what allowance is left. A start depends on the user, the service limits
 * and the audio already reserved; a successful charge then moves the entitlement, session and
 * ledger figures together, and an end closes the session to further charges. Tests often prepare
 * state with SQL that bypasses the store's methods, and they pass times in explicitly, so the
 * expected figures follow from fixed moments.
 */
#include <thread>

#include "support/store_peer.hpp"
#include "store/errors.hpp"
#include "store_fixture.hpp"

namespace velmora::test {
namespace {

using namespace store;

class StoreSessions : public StoreTest {
 protected:
  static constexpr Millis kDay = 86'400'000;

  // Signs in first because the UPDATE changes an existing entitlements row and would silently do
  // nothing without one. Returns the user id, which startSession and balance take.
  std::string user(const std::string& email, std::int64_t granted = 1'800'000) {
    Tokens t = signIn(email, kNoon);
    execSql("UPDATE entitlements SET granted_ms=? WHERE user_id=?", {granted, t.user.id});
    return t.user.id;
  }
};
VELMORA_STORE_SUITE(StoreSessions);

// Remaining is granted minus used, but not below 0. Daily use counts only if the stored day is
// today, and available is the smaller of remaining and what the daily limit leaves. With 1,800,000
// granted and 600,000 used of a daily 600,000, a stored day of today gives 0 available, while
// yesterday gives 600,000.
TEST(FinishBalance, Cases) {
  const Millis noon = 1773115200000;
  const std::string today = serviceDay(noon);
  const std::string yesterday = serviceDay(noon - 86'400'000);
  struct Case {
    std::int64_t granted, used;
    std::optional<std::int64_t> limit;
    std::int64_t dailyUsed;
    std::string day;
    std::int64_t remaining, dailyUsedOut, available;
  } cases[] = {
      {60'000, 70'000, std::nullopt, 0, "", 0, 0, 0},
      {1'800'000, 0, 600'000, 600'000, today, 1'800'000, 600'000, 0},
      {1'800'000, 0, 600'000, 600'000, yesterday, 1'800'000, 0, 600'000},
      {1'800'000, 100, std::nullopt, 50, today, 1'799'900, 50, 1'799'900},
      {1'000, 0, 5'000, 0, today, 1'000, 0, 1'000},
  };
  for (const auto& c : cases) {
    // The two literal zeros are remaining and available, which finishBalance works out.
    Balance b{c.granted, c.used, 0, c.limit, c.dailyUsed, 0};
    Balance out = finishBalance(b, c.day, noon);
    EXPECT_EQ(out.remainingMilliseconds, c.remaining);
    EXPECT_EQ(out.dailyUsedMilliseconds, c.dailyUsedOut);
    EXPECT_EQ(out.availableMilliseconds, c.available);
  }
}

TEST_P(StoreSessions, StartChecksInOrder) {
  const std::string a = user("a@example.com");
  auto s = store_->startSession(ctx_, a, kNoon);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->id.substr(0, 2), "s_");
  EXPECT_EQ(s->balance.availableMilliseconds, 1'800'000);
  // A user can hold one open session at a time: the second start fails until the first is ended,
  // and after that a start yields a new id.
  EXPECT_TRUE(store_->startSession(ctx_, a, kNoon).error().is(ErrSessionActive));
  ASSERT_FALSE(store_->endSession(ctx_, s->id, EndReason::stopped, kNoon + 1));
  auto again = store_->startSession(ctx_, a, kNoon + 2);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->id, s->id);

  // Two open sessions fill the default limit of two.
  const std::string b = user("b@example.com");
  ASSERT_TRUE(store_->startSession(ctx_, b, kNoon).ok());
  const std::string c = user("c@example.com");
  EXPECT_TRUE(store_->startSession(ctx_, c, kNoon).error().is(ErrServiceBusy));
  execSql("UPDATE service_safety SET paused=1");
  // Two sessions are still open and the limit is still two, so the pause takes precedence over
  // ErrServiceBusy.
  EXPECT_TRUE(store_->startSession(ctx_, c, kNoon).error().is(ErrServicePaused));
  execSql("UPDATE service_safety SET paused=0, max_sessions=5");

  // Service audio of the day at its ceiling, then of the month.
  execSql("INSERT INTO service_audio_days(day,reserved_ms) VALUES(?,1800000)", {serviceDay(kNoon)});
  EXPECT_TRUE(store_->startSession(ctx_, c, kNoon).error().is(ErrPilotBudget));
  // Leaves one millisecond under each ceiling: 1,800,000 of 1,800,001 for the day, and 1,800,000 +
  // 199,999 = 1,999,999 of 2,000,000 for the month. The 5,000,000 on the February day must not
  // count, or the start would be refused.
  execSql("UPDATE service_safety SET daily_audio_ms=1800001, monthly_audio_ms=2000000");
  execSql("INSERT INTO service_audio_days(day,reserved_ms) VALUES('2026-02-28',5000000)");
  execSql("INSERT INTO service_audio_days(day,reserved_ms) VALUES('2026-03-01',199999)");
  EXPECT_TRUE(store_->startSession(ctx_, c, kNoon).ok());

  // Unknown, disabled, and without allowance.
  EXPECT_TRUE(store_->startSession(ctx_, "u_nobody", kNoon).error().is(ErrUnauthorized));
  const std::string d = user("d@example.com", 60'000);
  execSql("UPDATE entitlements SET used_ms=70000 WHERE user_id=?", {d});
  auto none = store_->startSession(ctx_, d, kNoon);
  EXPECT_TRUE(none.error().is(ErrNoQuota));
  // On ErrNoQuota the result still carries a balance beside the error. Its used figure is the
  // stored 70,000, not cut down to the 60,000 granted.
  EXPECT_EQ(none->balance.usedMilliseconds, 70'000);
  execSql("UPDATE users SET disabled=1 WHERE id=?", {d});
  // This user still has no allowance left, so ErrUnauthorized shows that a disabled account is
  // turned away ahead of the quota check.
  EXPECT_TRUE(store_->startSession(ctx_, d, kNoon).error().is(ErrUnauthorized));
}

TEST_P(StoreSessions, ChargeIsAllOrNothing) {
  const std::string u = user("q@example.com", 10'000);
  auto s = store_->startSession(ctx_, u, kNoon);
  ASSERT_TRUE(s.ok());
  auto b = store_->chargeSession(ctx_, s->id, 4'000, kNoon);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->availableMilliseconds, 6'000);
  // One millisecond too many charges nothing and ends the session.
  EXPECT_TRUE(store_->chargeSession(ctx_, s->id, 6'001, kNoon).error().is(ErrNoQuota));
  EXPECT_EQ(scalar("SELECT used_ms FROM entitlements"), 4'000);
  // The charge is refused, yet the session's end must be stored. That is why even 1 ms, which the
  // remaining 6,000 would cover, is turned away afterwards.
  auto ended = store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT end_reason FROM translation_sessions WHERE id=?", {s->id});
  EXPECT_EQ(ended->text(0), "quota_exhausted");
  EXPECT_TRUE(store_->chargeSession(ctx_, s->id, 1, kNoon).error().is(ErrSessionClosed));

  // An exact fit succeeds and leaves nothing.
  auto s2 = store_->startSession(ctx_, u, kNoon);
  ASSERT_TRUE(s2.ok());
  auto exact = store_->chargeSession(ctx_, s2->id, 6'000, kNoon);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->availableMilliseconds, 0);
  // Only the two successful charges, 4,000 and 6,000, reach the ledger, and the totals of the two
  // sessions add up to the full grant.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_ledger"), 2);
  EXPECT_EQ(scalar("SELECT SUM(used_ms) FROM translation_sessions"), 10'000);
  EXPECT_EQ(store_->chargeSession(ctx_, s2->id, 0, kNoon).error().text(), "charge must be positive");
}

TEST_P(StoreSessions, DailyCapMovesToANewDayAtTheFirstCharge) {
  const std::string u = user("day@example.com");
  execSql("UPDATE entitlements SET daily_limit_ms=1000, daily_used_ms=900, daily_day=? WHERE user_id=?",
          {serviceDay(kNoon - kDay), u});
  auto s = store_->startSession(ctx_, u, kNoon);
  ASSERT_TRUE(s.ok());
  // The 900 belongs to the day before, so the whole 1,000 is available. The first charge then
  // brings the daily count to 700, not 1,600, and stamps the row with the new day.
  EXPECT_EQ(s->balance.availableMilliseconds, 1000);
  auto b = store_->chargeSession(ctx_, s->id, 700, kNoon);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->dailyUsedMilliseconds, 700);
  EXPECT_EQ(store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT daily_day FROM entitlements")->text(0), serviceDay(kNoon));
  // 700 + 301 = 1,001 passes the daily 1,000 although the grant would easily cover it.
  EXPECT_TRUE(store_->chargeSession(ctx_, s->id, 301, kNoon).error().is(ErrNoQuota));
  EXPECT_EQ(scalar("SELECT daily_used_ms FROM entitlements"), 700);
}

// The balance a charge returned stands for the next read while no
// allowance changed: at the store's clock, also across a service day, it is
// what balance() reads; once an operator changed a grant it is not offered.
TEST_P(StoreSessions, ChargeAnswersTheNextBalanceReadUntilAnAllowanceChanges) {
  const std::string u = user("next@example.com", 10'000);
  execSql("UPDATE entitlements SET daily_limit_ms=1000 WHERE user_id=?", {u});
  Millis clock = kNoon;
  // Neither balance() nor balanceAfterCharge() takes a time, so both go by this clock. The lambda
  // refers to the local variable, so assigning to clock moves the store's time.
  store_->setClock([&clock] { return clock; });
  auto s = store_->startSession(ctx_, u, kNoon);
  ASSERT_TRUE(s.ok());
  ChargedBalance c;
  // The counter is read before the charge. If it were read afterwards, a change landing between
  // the two would go unnoticed and an outdated balance would be offered as current.
  c.allowanceChanges = store_->allowanceChanges();
  c.chargedAt = kNoon;
  auto b = store_->chargeSession(ctx_, s->id, 700, c.chargedAt);
  ASSERT_TRUE(b.ok()) << b.error().text();
  c.balance = b.value();
  // Compares the answer derived from the saved charge with a fresh read, field by field, at
  // whatever time clock holds.
  auto same = [&](const char* when) {
    auto answered = store_->balanceAfterCharge(c);
    auto read = store_->balance(ctx_, u);
    ASSERT_TRUE(answered) << when;
    ASSERT_TRUE(read.ok()) << when;
    EXPECT_EQ(answered->grantedMilliseconds, read->grantedMilliseconds) << when;
    EXPECT_EQ(answered->usedMilliseconds, read->usedMilliseconds) << when;
    EXPECT_EQ(answered->remainingMilliseconds, read->remainingMilliseconds) << when;
    EXPECT_EQ(answered->dailyLimitMilliseconds, read->dailyLimitMilliseconds) << when;
    EXPECT_EQ(answered->dailyUsedMilliseconds, read->dailyUsedMilliseconds) << when;
    EXPECT_EQ(answered->availableMilliseconds, read->availableMilliseconds) << when;
  };
  clock = kNoon + 1;
  same("same day");
  EXPECT_EQ(store_->balanceAfterCharge(c)->availableMilliseconds, 300);
  // The last millisecond of the day, then the first of the next: the daily
  // count reads 0 from there on.
  clock = serviceDayStart(kNoon) + kDay - 1;
  same("end of the day");
  clock = serviceDayStart(kNoon) + kDay;
  same("next day");
  // With the daily count back at 0 and 9,300 of the grant left, the daily limit of 1,000 decides.
  EXPECT_EQ(store_->balanceAfterCharge(c)->availableMilliseconds, 1000);
  // Returns to the day of the charge, so the missing answer below comes from the changed allowance
  // and not from a change of day.
  clock = kNoon + 2;
  ASSERT_FALSE(store_->setUserQuota(ctx_, "next@example.com", 900, 1000, kNoon + 2));
  EXPECT_FALSE(store_->balanceAfterCharge(c));
  // 700 is used both in total and today, so the smaller of the two new figures, 900, leaves 200.
  EXPECT_EQ(store_->balance(ctx_, u)->availableMilliseconds, 200);
}

TEST_P(StoreSessions, EndKeepsTheFirstEnd) {
  const std::string u = user("end@example.com");
  auto s = store_->startSession(ctx_, u, kNoon);
  ASSERT_FALSE(store_->endSession(ctx_, s->id, EndReason::stopped, kNoon + 5));
  // Ending a session again, or ending an unknown id, reports success, so a caller may repeat an
  // end. The row must keep the time and reason of the first one.
  ASSERT_FALSE(store_->endSession(ctx_, s->id, EndReason::disconnected, kNoon + 9));
  ASSERT_FALSE(store_->endSession(ctx_, "s_unknown", EndReason::stopped, kNoon));
  auto row = store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT ended_at,end_reason FROM translation_sessions WHERE id=?", {s->id});
  EXPECT_EQ(row->int64(0), kNoon + 5);
  EXPECT_EQ(row->text(1), "stopped");
  EXPECT_TRUE(store_->chargeSession(ctx_, s->id, 10, kNoon).error().is(ErrSessionClosed));
}

TEST_P(StoreSessions, ConcurrentChargesNeverOverdraw) {
  const std::string u = user("many@example.com", 1'000);
  // The daily limit is below the grant, so it is what the threads compete for. Their 60 charges of
  // 30 ask for 1,800, and at most 23 of them, 690 in all, fit into 700.
  execSql("UPDATE entitlements SET daily_limit_ms=700 WHERE user_id=?", {u});
  auto s = store_->startSession(ctx_, u, kNoon);
  ASSERT_TRUE(s.ok());
  std::atomic<std::int64_t> charged{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        if (store_->chargeSession(Ctx::background(), s->id, 30, kNoon).ok()) {
          charged += 30;
        }
      }
    });
  }
  // The threads use this function's locals by reference, and the totals are final only once all of
  // them are done.
  for (auto& t : threads) {
    t.join();
  }
  // Only an upper bound, because the charges that succeed may be fewer than would fit. The two
  // equalities below show that no successful charge was lost or stored twice.
  EXPECT_LE(charged.load(), 700);
  EXPECT_EQ(scalar("SELECT used_ms FROM entitlements"), charged.load());
  // SUM over no rows is NULL, so COALESCE keeps the comparison valid even if no charge succeeded.
  EXPECT_EQ(scalar("SELECT COALESCE(SUM(delta_ms),0) FROM usage_ledger"), charged.load());
}

TEST_P(StoreSessions, PilotBudgetAndProviderUsage) {
  EXPECT_TRUE(store_->pilotAudioRemaining(ctx_).error().is(ErrBudgetMissing));
  const std::string u = user("p@example.com");
  execSql("UPDATE entitlements SET used_ms=90000");
  EXPECT_EQ(store_->ensurePilotAudioBudget(ctx_, 0).text(), "pilot audio budget must be positive");
  ASSERT_FALSE(store_->ensurePilotAudioBudget(ctx_, 600'000));
  // A second call succeeds but keeps the first limit; it does not raise it to 999,000.
  ASSERT_FALSE(store_->ensurePilotAudioBudget(ctx_, 999'000));
  EXPECT_EQ(scalar("SELECT limit_ms FROM pilot_audio_budget"), 600'000);
  // 600,000 - 90,000: audio used before the budget row existed counts against it too.
  EXPECT_EQ(store_->pilotAudioRemaining(ctx_).value(), 510'000);

  auto s = store_->startSession(ctx_, u, kNoon);
  ASSERT_TRUE(s.ok());
  ProviderUsage usage{"resp-1", "model-x", {10, 6, 4, 5, 1, 0, 4}, true, true};
  ASSERT_FALSE(store_->recordProviderUsage(ctx_, s->id, usage, kNoon));
  // Repeating a response id for the same session reports success but adds no row, so recording the
  // same usage twice does not double it.
  ASSERT_FALSE(store_->recordProviderUsage(ctx_, s->id, usage, kNoon + 1));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM provider_usage_ledger"), 1);
  ProviderUsage longId = usage;
  // The token counts are the ones accepted above, so the refusal is due to the 129-character id
  // alone.
  longId.responseId = std::string(129, 'r');
  EXPECT_EQ(store_->recordProviderUsage(ctx_, s->id, longId, kNoon).text(), "invalid provider usage identity");
  ProviderUsage negative = usage;
  // A new id, so the negative count is judged by itself and cannot pass as a repeat of the first
  // response.
  negative.responseId = "resp-2";
  negative.tokens.outputText = -1;
  EXPECT_EQ(store_->recordProviderUsage(ctx_, s->id, negative, kNoon).text(), "negative provider usage");
}

}  // namespace
}  // namespace velmora::test
