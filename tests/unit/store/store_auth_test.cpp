/*
 * Covers sign-in from the request for a code to the end of a token's life: cooldown, expiry and
 * attempt limits of codes, request limits and their refunds, account creation, refresh, logout and
 * racing calls. A code request stores a digest as the address's pending challenge, verification
 * consumes it and returns an access and a refresh token, and those are then looked up, rotated or
 * revoked. Times are offsets from one fixed start, so both sides of a limit can be tested without
 * sleeping. Several tests read the tables directly to show that a refused call left no trace.
 */
#include <thread>

#include "support/store_peer.hpp"
#include "store/errors.hpp"
#include "store_fixture.hpp"

namespace velmora::test {
namespace {

using namespace store;

class StoreAuth : public StoreTest {};
VELMORA_STORE_SUITE(StoreAuth);

constexpr Millis kT0 = 1'700'000'000'000;

// A new code is accepted exactly 60,000 ms after the last one, not at 59,999. A refused request
// must leave the pending digest as it was, whereas an accepted one replaces it, so the older code
// stops working.
TEST_P(StoreAuth, CooldownKeepsThePendingCodeUntilSixtySeconds) {
  const std::string a = "a@example.com";
  ASSERT_FALSE(store_->requestCode(ctx_, a, digest("111111"), kT0));
  EXPECT_TRUE(store_->requestCode(ctx_, a, digest("222222"), kT0 + 59'999).is(ErrCooldown));
  ASSERT_FALSE(store_->requestCode(ctx_, a, digest("333333"), kT0 + 60'000));
  EXPECT_TRUE(store_->verifyCode(ctx_, a, digest("111111"), kT0 + 60'001).error().is(ErrInvalidCode));
  // The wrong guess just before costs one attempt but does not remove the challenge.
  EXPECT_TRUE(store_->verifyCode(ctx_, a, digest("333333"), kT0 + 60'002).ok());

  // The first code still verifies right before the cooldown ends.
  const std::string b = "b@example.com";
  ASSERT_FALSE(store_->requestCode(ctx_, b, digest("111111"), kT0));
  EXPECT_TRUE(store_->requestCode(ctx_, b, digest("222222"), kT0 + 59'999).is(ErrCooldown));
  EXPECT_TRUE(store_->verifyCode(ctx_, b, digest("111111"), kT0 + 59'999).ok());
}

// The last good millisecond is 599,999 after the request. The row is gone in both cases: a
// successful verification consumes it and a late one clears it away.
TEST_P(StoreAuth, CodeExpiresAfterTenMinutesAndIsDeleted) {
  struct Case {
    Millis after;
    bool ok;
  } cases[] = {{599'999, true}, {600'000, false}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string email = "e" + std::to_string(i++) + "@example.com";
    ASSERT_FALSE(store_->requestCode(ctx_, email, digest("123456"), kT0));
    auto t = store_->verifyCode(ctx_, email, digest("123456"), kT0 + c.after);
    EXPECT_EQ(t.ok(), c.ok) << c.after;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_challenges"), 0) << c.after;
    if (!c.ok) {
      EXPECT_TRUE(t.error().is(ErrInvalidCode));
    }
  }
}

// After four wrong codes the right one still works; after five even the right one is refused. Each
// case has its own address, so the attempts of one do not count against the other.
TEST_P(StoreAuth, FiveWrongCodesExhaustTheChallenge) {
  struct Case {
    int wrong;
    bool ok;
  } cases[] = {{4, true}, {5, false}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string email = "w" + std::to_string(i++) + "@example.com";
    ASSERT_FALSE(store_->requestCode(ctx_, email, digest("123456"), kT0));
    for (int k = 0; k < c.wrong; ++k) {
      EXPECT_TRUE(store_->verifyCode(ctx_, email, digest("000000"), kT0).error().is(ErrInvalidCode));
    }
    auto t = store_->verifyCode(ctx_, email, digest("123456"), kT0);
    EXPECT_EQ(t.ok(), c.ok) << c.wrong;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_challenges"), 0);
  // An address with no challenge gets the same error as a wrong code, so the answer does not tell
  // the two apart.
  EXPECT_TRUE(store_->verifyCode(ctx_, "none@example.com", digest("1"), kT0).error().is(ErrInvalidCode));
}

TEST_P(StoreAuth, RateLimitsRefuseWithoutCounting) {
  for (int i = 0; i < 20; ++i) {
    // Spread over five addresses, four requests each, to stay below the limit of eight per
    // address. Only the client's limit of twenty can then refuse the next one.
    ASSERT_FALSE(store_->consumeCodeRequest(ctx_, "u" + std::to_string(i % 5) + "@x.org", "10.0.0.1", kT0 + i));
  }
  EXPECT_TRUE(store_->consumeCodeRequest(ctx_, "u9@x.org", "10.0.0.1", kT0 + 100).is(ErrRateLimited));
  auto ipKey = rateKey("ip", "10.0.0.1");
  EXPECT_EQ(store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT attempts FROM auth_rate_limits WHERE key=?", {ipKey})->int64(0), 20);
  // The refused request did not count for its address either.
  EXPECT_EQ(store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT COUNT(*) FROM auth_rate_limits WHERE key=?", {rateKey("email", "u9@x.org")})->int64(0), 0);
  // A new window begins ten minutes after the first request.
  ASSERT_FALSE(store_->consumeCodeRequest(ctx_, "u9@x.org", "10.0.0.1", kT0 + 600'000));
  // The count starts again at 1 instead of going on from 20.
  EXPECT_EQ(store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT attempts FROM auth_rate_limits WHERE key=?", {ipKey})->int64(0), 1);

  // Eight per address a day, from any client address; the ninth counts nowhere.
  for (int i = 0; i < 8; ++i) {
    // A different client each time, so that no client limit comes into play.
    ASSERT_FALSE(store_->consumeCodeRequest(ctx_, "one@x.org", "10.1.0." + std::to_string(i), kT0));
  }
  EXPECT_TRUE(store_->consumeCodeRequest(ctx_, "one@x.org", "10.2.0.1", kT0 + 1).is(ErrRateLimited));
  EXPECT_EQ(store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT COUNT(*) FROM auth_rate_limits WHERE key=?", {rateKey("ip", "10.2.0.1")})->int64(0), 0);
  EXPECT_EQ(store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT attempts FROM auth_rate_limits WHERE key=?", {rateKey("email", "one@x.org")})->int64(0), 8);
}

TEST_P(StoreAuth, ARefundGivesBackOneCountOfTheAddressInItsOwnWindowOnly) {
  const std::string a = "a@x.org";
  // Gives -1 when there is no row, which keeps a missing key apart from a count that was refunded
  // to 0.
  auto attempts = [&](const std::string& kind, const std::string& value) {
    auto row = store::StoreTestPeer::queryRow(
        *store_, ctx_, "SELECT attempts FROM auth_rate_limits WHERE key=?", {rateKey(kind, value)});
    return row.ok() ? row->int64(0) : -1;
  };
  ASSERT_FALSE(store_->consumeCodeRequest(ctx_, a, "10.0.0.1", kT0));
  ASSERT_FALSE(store_->consumeCodeRequest(ctx_, a, "10.0.0.1", kT0 + 1));
  ASSERT_FALSE(store_->refundCodeRequest(ctx_, a, kT0 + 1));
  EXPECT_EQ(attempts("email", a), 1);
  EXPECT_EQ(attempts("ip", "10.0.0.1"), 2);  // the client keeps its count
  // The first refund takes the count from 1 to 0 and the second finds nothing left to give back.
  ASSERT_FALSE(store_->refundCodeRequest(ctx_, a, kT0 + 2));
  ASSERT_FALSE(store_->refundCodeRequest(ctx_, a, kT0 + 3));
  EXPECT_EQ(attempts("email", a), 0);  // never below zero
  // A window that has ended keeps what it counted; an unknown key is no error.
  ASSERT_FALSE(store_->consumeCodeRequest(ctx_, a, "10.0.0.2", kT0 + 4));
  // Exactly one day after the first request at kT0, which is where that window ends; the count of
  // 1 made at kT0 + 4 therefore stays.
  ASSERT_FALSE(store_->refundCodeRequest(ctx_, a, kT0 + 86'400'000));
  EXPECT_EQ(attempts("email", a), 1);
  ASSERT_FALSE(store_->refundCodeRequest(ctx_, "never@x.org", kT0));

  // A burst of eight, one sent and seven refused by the cooldown, spends one
  // count of the address; eight mails a day still use it up.
  const std::string v = "victim@x.org";
  // Bursts are 60,000 ms apart, so the first request of each gets a code and the other seven meet
  // the cooldown and are refunded: 8 - 7 = 1 count per burst. In the seventh burst the count
  // swings between 7 and 8, just within the limit.
  for (int burst = 0; burst < 7; ++burst) {
    const Millis t = kT0 + burst * 60'000;
    for (int i = 0; i < 8; ++i) {
      // Each burst needs its own client address. A refund does not lower the client's count, and 7
      // x 8 = 56 requests from one client would pass its limit of twenty.
      ASSERT_FALSE(store_->consumeCodeRequest(ctx_, v, "10.9.0." + std::to_string(burst), t));
      Error e = store_->requestCode(ctx_, v, digest("11111" + std::to_string(i)), t);
      if (e.is(ErrCooldown)) {
        ASSERT_FALSE(store_->refundCodeRequest(ctx_, v, t));
      } else {
        ASSERT_FALSE(e) << e.text();
      }
    }
    EXPECT_EQ(attempts("email", v), burst + 1);
  }
  // Seven counts are spent, so this is the eighth and last; the next is refused.
  ASSERT_FALSE(store_->consumeCodeRequest(ctx_, v, "10.8.0.1", kT0 + 7 * 60'000));
  EXPECT_TRUE(store_->consumeCodeRequest(ctx_, v, "10.8.0.1", kT0 + 7 * 60'000).is(ErrRateLimited));
}

// The defaults are copied into the entitlement when the account is created. Changing them
// afterwards must not alter an existing account, which is why the second sign-in still finds
// 120,000 and 60,000.
TEST_P(StoreAuth, FirstSignInCreatesTheAccountWithTheDefaults) {
  execSql("UPDATE service_config SET default_grant_ms=120000, default_daily_limit_ms=60000");
  Tokens t = signIn("new@example.com", kT0);
  EXPECT_EQ(t.tokenType, "Bearer");
  // In seconds, matching the 900,000 ms after which the access token is refused.
  EXPECT_EQ(t.expiresIn, 900);
  EXPECT_EQ(t.user.email, "new@example.com");
  EXPECT_EQ(t.user.id.substr(0, 2), "u_");
  EXPECT_EQ(t.accessToken.size(), 43u);
  execSql("UPDATE service_config SET default_grant_ms=1, default_daily_limit_ms=NULL");
  Tokens again = signIn("new@example.com", kT0 + 100'000);
  EXPECT_EQ(again.user.id, t.user.id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(scalar("SELECT granted_ms FROM entitlements"), 120000);
  EXPECT_EQ(scalar("SELECT daily_limit_ms FROM entitlements"), 60000);
}

// Asking for a code still succeeds for a disabled account; the refusal comes at verification, as
// ErrUnauthorized, and does not consume the challenge. Tokens issued before the account was
// disabled stop working at once, although they are far from expiry.
TEST_P(StoreAuth, DisabledAccountIsRefusedAndKeepsItsChallenge) {
  Tokens t = signIn("d@example.com", kT0);
  execSql("UPDATE users SET disabled=1");
  ASSERT_FALSE(store_->requestCode(ctx_, "d@example.com", digest("654321"), kT0 + 60'000));
  EXPECT_TRUE(store_->verifyCode(ctx_, "d@example.com", digest("654321"), kT0 + 60'001).error().is(ErrUnauthorized));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_challenges"), 1);
  EXPECT_TRUE(store_->lookupAccess(ctx_, t.accessToken, kT0 + 1).error().is(ErrUnauthorized));
  EXPECT_TRUE(store_->refresh(ctx_, t.refreshToken, kT0 + 1).error().is(ErrUnauthorized));
}

// A refresh token works once and is replaced by a new pair, while the earlier access token lives
// on until its own expiry. Neither kind is accepted in place of the other.
TEST_P(StoreAuth, RefreshRotatesAndTokensKeepTheirKinds) {
  Tokens t = signIn("r@example.com", kT0);
  EXPECT_EQ(store_->lookupAccess(ctx_, t.accessToken, kT0 + 899'999)->id, t.user.id);
  EXPECT_TRUE(store_->lookupAccess(ctx_, t.accessToken, kT0 + 900'000).error().is(ErrUnauthorized));
  EXPECT_TRUE(store_->lookupAccess(ctx_, t.refreshToken, kT0).error().is(ErrUnauthorized));
  auto next = store_->refresh(ctx_, t.refreshToken, kT0 + 1000);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->user.email, "r@example.com");
  EXPECT_TRUE(store_->refresh(ctx_, t.refreshToken, kT0 + 2000).error().is(ErrUnauthorized));
  EXPECT_TRUE(store_->lookupAccess(ctx_, t.accessToken, kT0 + 2000).ok());
  EXPECT_TRUE(store_->lookupAccess(ctx_, next->accessToken, kT0 + 2000).ok());
  EXPECT_TRUE(store_->refresh(ctx_, t.accessToken, kT0 + 2000).error().is(ErrUnauthorized));
  // The replacement was issued at kT0 + 1000, so its thirty days are counted from there, and it is
  // refused at the exact end.
  EXPECT_TRUE(store_->refresh(ctx_, next->refreshToken, kT0 + 1000 + 2'592'000'000).error().is(ErrUnauthorized));
}

TEST_P(StoreAuth, LogoutRevokesOnlyTheOwnersTokens) {
  Tokens a = signIn("la@example.com", kT0);
  Tokens b = signIn("lb@example.com", kT0);
  // Tokens of another user are passed over without an error and stay valid.
  ASSERT_FALSE(store_->logout(ctx_, a.user.id, b.accessToken, b.refreshToken));
  EXPECT_TRUE(store_->lookupAccess(ctx_, b.accessToken, kT0).ok());
  ASSERT_FALSE(store_->logout(ctx_, a.user.id, a.accessToken, ""));
  EXPECT_TRUE(store_->lookupAccess(ctx_, a.accessToken, kT0).error().is(ErrUnauthorized));
  // Only the access token was handed in, so the refresh token of the same sign-in still works.
  EXPECT_TRUE(store_->refresh(ctx_, a.refreshToken, kT0).ok());
}

TEST_P(StoreAuth, CancelCodeSparesANewerCode) {
  ASSERT_FALSE(store_->requestCode(ctx_, "c@example.com", digest("111111"), kT0));
  ASSERT_FALSE(store_->requestCode(ctx_, "c@example.com", digest("222222"), kT0 + 60'000));
  // The digest must match the pending one. The first code has been replaced, so cancelling it late
  // removes nothing.
  ASSERT_FALSE(store_->cancelCode(ctx_, "c@example.com", digest("111111")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_challenges"), 1);
  ASSERT_FALSE(store_->cancelCode(ctx_, "c@example.com", digest("222222")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_challenges"), 0);
}

// Check and consumption must be one atomic step in the store. If two threads could both read the
// challenge or the refresh token before either used it up, more than one would succeed.
TEST_P(StoreAuth, RacingVerificationsAndRefreshesSucceedOnce) {
  for (int round = 0; round < 5; ++round) {
    const std::string email = "race" + std::to_string(round) + "@example.com";
    ASSERT_FALSE(store_->requestCode(ctx_, email, digest("123456"), kT0));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (store_->verifyCode(Ctx::background(), email, digest("123456"), kT0).ok()) {
          ++ok;
        }
      });
    }
    // The threads hold references to email and ok, so they have to finish before the round ends
    // and before the count is read.
    for (auto& t : threads) {
      t.join();
    }
    EXPECT_EQ(ok.load(), 1);
  }
  Tokens t = signIn("refresh-race@example.com", kT0);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (store_->refresh(Ctx::background(), t.refreshToken, kT0 + 1).ok()) {
        ++ok;
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(ok.load(), 1);
}

TEST_P(StoreAuth, OperationsHonourTheirDeadline) {
  // An expired deadline fails fast instead of touching the database.
  auto expired = Ctx::withTimeout(std::chrono::milliseconds(-1));
  EXPECT_TRUE(store_->requestCode(expired, "late@example.com", digest("1"), kT0).is(ErrDeadlineExceeded));
  // Nothing was written either, so the address has no pending code.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_challenges"), 0);
}

}  // namespace
}  // namespace velmora::test
