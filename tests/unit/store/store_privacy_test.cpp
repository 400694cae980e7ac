/*
 * Runs the store's privacy operations against a test database and checks what they leave behind:
 * deleting an account, refusing deleted addresses, cleaning up expired records and releasing old
 * deletion records. The fixture fills accounts mostly through ordinary store calls, takes the
 * privacy lock for an operation, then reads tables and summaries back. Per-user rows that go are
 * folded into daily aggregates in privacy_retired_days, so the tests compare summary totals from
 * before and after. Times are mostly fixed offsets from kNoon, which keeps the edges exact to the
 * millisecond. An operation that meets an unreadable aggregate must leave its own rows unchanged.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "store/admin_types.hpp"
#include "store/errors.hpp"
#include "store_fixture.hpp"

namespace velmora::test {
namespace {

using namespace store;

// The parentheses matter: with braces, 64 would be taken as a character and the string would hold
// two characters instead of 64.
const std::string kMacA(64, 'a');
const std::string kMacB(64, 'b');

// An Error converts to true when the call failed, so ASSERT_FALSE or EXPECT_FALSE around a store
// call means that it must succeed.
class StorePrivacy : public StoreTest {
 protected:
  // Callers mostly use the returned lock as a temporary, as in lock().cleanupBatch(...), so it is
  // destroyed at the end of that statement and the next call takes a new one.
  Store::PrivacyLock lock() {
    auto l = store_->lockPrivacy(ctx_);
    EXPECT_TRUE(l.ok()) << l.error().text();
    return std::move(l.value());
  }

  // Gives the first column of the first row as text. A failed query is recorded as a test failure
  // and yields an empty string, so the caller carries on.
  std::string scalarText(const std::string& sql) {
    auto row = StoreTestPeer::queryRow(*store_, ctx_, sql);
    EXPECT_TRUE(row.ok()) << sql;
    return row.ok() ? row->text(0) : "";
  }

  // Every cleanup step, batch after batch of at most maxRows rows, then the
  // mark of the run: a cleanup that never runs out of time.
  Error cleanAll(Millis now, std::int64_t maxRows) {
    using Step = Store::CleanupStep;
    for (Step step : {Step::challenges, Step::tokens, Step::rateLimits, Step::adminSessions,
                      Step::sessions, Step::audit}) {
      // A step is repeated until its batch reports that nothing more is left, with the lock taken
      // anew for each batch.
      for (bool more = true; more;) {
        auto batch = lock().cleanupBatch(ctx_, step, now, maxRows);
        // The first error stops the run before setLastCleanupAt, so the mark moves only after all
        // the steps have finished.
        if (!batch.ok()) {
          return batch.error();
        }
        // A session goes in one batch together with its ledger rows, so a batch may exceed a small
        // maxRows. With maxRows 1 and three ledger rows the bound is max(1, 1 + 3) = 4.
        EXPECT_LE(batch->rows, std::max<std::int64_t>(maxRows, 1 + ledgerRowsPerSessionMax_));
        more = batch->more;
      }
    }
    return lock().setLastCleanupAt(ctx_, now);
  }
  // The most ledger rows, charges and provider reports together, that a session retired by
  // cleanAll has in the test. At 0 the bound allows only maxRows, or one row if that is less.
  std::int64_t ledgerRowsPerSessionMax_ = 0;

  Error apply(const std::string& userId, const std::string& mac, Millis at) {
    return lock().applyDeletion(ctx_, {userId, mac, at});
  }

  // A user with every kind of row a deletion removes: tokens, allowance,
  // audit, a pending code, an e-mail rate-limit window, an ended session with
  // charges and provider usage, and a session still open.
  std::string fullUser(const std::string& email) {
    // The calls run in rising time order from kNoon. The sessions charge 60,000 and 30,000 ms,
    // 90,000 in all, and only the first one ends with an error.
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
    u.tokens = {.total = 500, .inputAudio = 400, .outputText = 100};
    u.usagePresent = true;
    u.detailsPresent = true;
    EXPECT_FALSE(store_->recordProviderUsage(ctx_, ended->id, u, kNoon + 220'000));
    // usagePresent is left unset here, so this response counts as one without usage: two responses
    // for the user, one of them missing.
    ProviderUsage missing;
    missing.responseId = "r2";
    missing.model = u.model;
    EXPECT_FALSE(store_->recordProviderUsage(ctx_, ended->id, missing, kNoon + 230'000));
    EXPECT_FALSE(store_->endSession(ctx_, ended->id, EndReason::translatorError, kNoon + 240'000));
    // Left open on purpose: the deletion has to end it itself, and its 30,000 ms must still reach
    // the day's total.
    auto open = store_->startSession(ctx_, id, kNoon + 300'000);
    EXPECT_TRUE(open.ok()) << open.error().text();
    EXPECT_TRUE(store_->chargeSession(ctx_, open->id, 30'000, kNoon + 310'000).ok());
    return id;
  }

  std::int64_t rowsOf(const std::string& userId, const std::string& email) {
    std::int64_t n = 0;
    // Each entry is a table and its key column, completed below with the quoted user id.
    for (const char* table : {"users WHERE id", "auth_tokens WHERE user_id",
                              "entitlements WHERE user_id", "entitlement_audit WHERE user_id",
                              "translation_sessions WHERE user_id", "usage_ledger WHERE user_id"}) {
      n += scalar(std::string("SELECT COUNT(*) FROM ") + table + "='" + userId + "'");
    }
    // Provider rows are found through the session they belong to, while codes and rate limits
    // below are found by address.
    n += scalar("SELECT COUNT(*) FROM provider_usage_ledger p JOIN translation_sessions s "
                "ON s.id=p.session_id WHERE s.user_id='" + userId + "'");
    n += scalar("SELECT COUNT(*) FROM auth_challenges WHERE email='" + email + "'");
    n += scalar("SELECT COUNT(*) FROM auth_rate_limits WHERE key='" + rateKey("email", email) +
                "'");
    return n;
  }

  // Ordering by day makes the text comparable, so two snapshots are equal only if no aggregate
  // changed.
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
  // Both accounts are built alike and must count the same rows, so the zero for the deleted one is
  // measured against a known full count.
  const std::int64_t keptRows = rowsOf(kept, "kept@example.com");
  ASSERT_EQ(rowsOf(gone, "gone@example.com"), keptRows);
  // Both summaries are taken at the same moment, so the figures for today cover the same day and
  // only the deletion can make them differ.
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
  // 60,000 ms from the ended session plus 30,000 from the open one.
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
  // None of these accounts exists, yet each deletion is recorded. The marks arrive as 300, 100,
  // 200, so the last one applied is not the highest and must not lower the stored value.
  for (Millis at : {300, 100, 200}) {
    ASSERT_FALSE(apply("u_absent" + std::to_string(at), kMacA, at));
  }
  EXPECT_EQ(scalar("SELECT last_deleted_at FROM privacy_state WHERE id=1"), 300);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions"), 3);
  // One lock is held for both reads here, and they must agree with the tables.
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
  // The rows are inserted directly, which allows a charge and an end on different service days. No
  // provider reports are added, so both sessions also count as unmetered.
  for (const std::string id : {"u_1", "u_2"}) {
    execSql("INSERT INTO users(id,email,created_at) VALUES(?,?,1)", {id, id + "@example.com"});
    execSql("INSERT INTO translation_sessions(id,user_id,started_at,ended_at,used_ms,end_reason) "
            "VALUES(?,?,1,?,60000,'disconnected')",
            {"s" + id, id, newYearEve});
    execSql("INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at) VALUES(?,?,60000,?)",
            {"s" + id, id, newYearEve - 9 * 3'600'000});
  }
  ASSERT_FALSE(apply("u_1", kMacA, kNoon));
  // The first deletion creates the two days and the second has to add to them: 60,000 + 60,000 =
  // 120,000 ms and 1 + 1 failures.
  ASSERT_FALSE(apply("u_2", kMacB, kNoon));
  auto days = store_->retiredDays(ctx_);
  ASSERT_TRUE(days.ok()) << days.error().text();
  ASSERT_EQ(days->size(), 2u);
  EXPECT_EQ(days->at("2026-01-01").failures, 2);
  EXPECT_EQ(days->at("2026-01-01").unmetered, 2);
  // The end falls on 1 January but the charge does not, so this day holds failures without any
  // charged time.
  EXPECT_EQ(days->at("2026-01-01").chargedMs, 0);
  EXPECT_EQ(days->at("2025-12-31").chargedMs, 120'000);
}

TEST_P(StorePrivacy, AStoredDayThatIsNotJsonFailsTheDeletionWhole) {
  const std::string id = fullUser("ann@example.com");
  // The user's charges fall on this day, so the deletion has to read this payload before it can
  // add to it.
  execSql("INSERT INTO privacy_retired_days(day,payload) VALUES(?,'{')", {serviceDay(kNoon)});
  EXPECT_TRUE(apply(id, kMacA, kNoon + 400'000));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions"), 0);
  // Ending the open session is part of the deletion, so it must be undone with the rest and the
  // session is still open.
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
  // The guard pairs the digest function with a list of digests that count as deleted. It stays in
  // force after this temporary lock is gone.
  lock().setGuard({mac, {"mac:journal@example.com"}});
  // This digest is only in the table, and the journal address is only in the guard's list, so each
  // source must be enough by itself to refuse an address.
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

// Every figure that retired days must keep equal when per-user rows go.
std::string totals(Store& store, const Ctx& ctx, Millis now) {
  // The figures are joined into one string so that a single comparison covers them and a mismatch
  // shows them all. std::to_string writes the yuan with six decimals, which hides rounding from a
  // different order of addition.
  auto s = store.adminSummary(ctx, now);
  EXPECT_TRUE(s.ok()) << s.error().text();
  if (!s.ok()) {
    return "";
  }
  const auto& v = s.value();
  return "used=" + std::to_string(v.usedMs) + " responses=" + std::to_string(v.providerResponses) +
         " missing=" + std::to_string(v.missingUsageResponses) +
         " failures=" + std::to_string(v.safety.failures) +
         " unmetered=" + std::to_string(v.safety.unmeteredSessions) +
         " yuan=" + std::to_string(v.safety.estimatedYuan);
}

TEST_P(StorePrivacy, CleanupExpiresEachKindOfRecordAtItsEdgeAndKeepsTotals) {
  const std::string ann = fullUser("ann@example.com");
  // Only one session is open at this point, so the query finds Ann's second one. It ends 160
  // seconds after the first and so lies inside the history limit.
  ASSERT_FALSE(store_->endSession(ctx_,
                                  scalarText("SELECT id FROM translation_sessions "
                                             "WHERE ended_at IS NULL"),
                                  EndReason::stopped, kNoon + 400'000));
  // Ann's first session ended at kNoon + 240000: exactly 90 days before now.
  const Millis now = kNoon + 240'000 + kHistoryDays * kDayMs;
  // Bob's ended a millisecond later, and his allowance changed then.
  const std::string bob = signIn("bob@example.com", kNoon).user.id;
  auto later = store_->startSession(ctx_, bob, kNoon + 200'000);
  ASSERT_TRUE(later.ok());
  ASSERT_TRUE(store_->chargeSession(ctx_, later->id, 1'000, kNoon + 210'000).ok());
  ASSERT_FALSE(store_->endSession(ctx_, later->id, EndReason::stopped, kNoon + 240'001));
  ASSERT_FALSE(store_->setUserQuota(ctx_, "bob@example.com", 3'600'000, std::nullopt, kNoon + 240'001));
  // Records that expire now, and their twins a millisecond younger.
  for (Millis at : {now, now + 1}) {
    const std::string tag = std::to_string(at);
    execSql("INSERT INTO auth_challenges(email,code_hash,issued_at,expires_at) VALUES(?,?,1,?)",
            {tag + "@example.com", db::Blob{digest(tag)}, at});
    execSql("INSERT INTO auth_tokens(token_hash,user_id,kind,expires_at) VALUES(?,?,'access',?)",
            {db::Blob{digest(tag)}, bob, at});
    execSql("INSERT INTO admin_sessions(token_hash,expires_at) VALUES(?,?)",
            {db::Blob{digest(tag)}, at});
    execSql("INSERT INTO auth_rate_limits(key,window_start,attempts) VALUES(?,?,1)",
            {tag, at - 24 * 3'600'000});
  }
  // Taken after all the rows are in place and before the first batch, so only the cleanup can
  // change the figures.
  const std::string before = totals(*store_, ctx_, now);
  const std::int64_t bobTokens = scalar("SELECT COUNT(*) FROM auth_tokens WHERE user_id='" +
                                        bob + "' AND expires_at>" + std::to_string(now));

  // Row by row: every batch edge is crossed.
  ledgerRowsPerSessionMax_ = 3;
  ASSERT_FALSE(cleanAll(now, 1));
  const std::string younger = std::to_string(now + 1);
  // Counted over the whole table, so the code Ann requested while being set up must be gone as
  // well.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_challenges"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_challenges WHERE expires_at=" + younger), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_tokens WHERE expires_at<=" + std::to_string(now)), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_tokens WHERE user_id='" + bob + "'"), bobTokens);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_rate_limits WHERE key='" + younger + "'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_rate_limits WHERE key='" + std::to_string(now) + "'"),
            0);
  // Ann's session at the line is retired with its ledgers; her later one and
  // Bob's stay, and so do Bob's audit row and both accounts.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM translation_sessions WHERE user_id='" + ann + "'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM translation_sessions WHERE user_id='" + bob + "'"), 1);
  // Both provider reports belonged to Ann's retired session. The totals below still have to
  // include them, now from the aggregate.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM provider_usage_ledger"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entitlement_audit WHERE user_id='" + ann + "'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entitlement_audit WHERE user_id='" + bob + "'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(scalar("SELECT last_cleanup_at FROM privacy_state"), now);
  EXPECT_EQ(totals(*store_, ctx_, now), before);
  auto last = lock().lastCleanupAt(ctx_);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value(), now);
}

// A batch is all or nothing: one that fails leaves the batches before it
// committed and no session half retired.
TEST_P(StorePrivacy, AFailedCleanupBatchRollsBackAlone) {
  const std::string ann = signIn("ann@example.com", kNoon).user.id;
  const std::string bob = signIn("bob@example.com", kNoon).user.id;
  std::vector<std::string> sessions;
  // Ann's session ends a day before Bob's and is retired first.
  for (const auto& [user, at] : {std::pair{ann, kNoon}, std::pair{bob, kNoon + kDayMs}}) {
    auto s = store_->startSession(ctx_, user, at);
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE(store_->chargeSession(ctx_, s->id, 1'000, at + 1'000).ok());
    ASSERT_TRUE(store_->chargeSession(ctx_, s->id, 1'000, at + 2'000).ok());
    ASSERT_FALSE(store_->endSession(ctx_, s->id, EndReason::stopped, at + 3'000));
    sessions.push_back(s->id);
  }
  // Bob's day holds an aggregate that does not parse.
  execSql("INSERT INTO privacy_retired_days(day,payload) VALUES(?,'{')",
          {serviceDay(kNoon + kDayMs)});
  // Far enough ahead that both sessions are past the history limit.
  const Millis now = kNoon + 200 * kDayMs;
  auto first = lock().cleanupBatch(ctx_, Store::CleanupStep::sessions, now, 3);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->rows, 3);
  EXPECT_TRUE(first->more);
  auto second = lock().cleanupBatch(ctx_, Store::CleanupStep::sessions, now, 3);
  // The second batch reaches Bob's session and cannot add to its day. The first batch was
  // committed under its own lock and is not affected.
  EXPECT_TRUE(second.error().is(ErrRetiredDayInvalid)) << second.error().text();
  // Ann's session is retired, Bob's untouched with both its charges.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM translation_sessions WHERE id='" + sessions[0] + "'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM translation_sessions WHERE id='" + sessions[1] + "'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_ledger WHERE session_id='" + sessions[1] + "'"), 2);
  EXPECT_EQ(scalarText("SELECT payload FROM privacy_retired_days WHERE day='" +
                       serviceDay(kNoon + kDayMs) + "'"),
            "{");
  // Ann's two charges of 1,000 ms each.
  EXPECT_NE(scalarText("SELECT payload FROM privacy_retired_days WHERE day='" +
                       serviceDay(kNoon) + "'")
                .find("\"ChargedMS\":2000"),
            std::string::npos);
  // Repaired, the next run goes on where the last stopped.
  execSql("DELETE FROM privacy_retired_days WHERE day=?", {serviceDay(kNoon + kDayMs)});
  ASSERT_FALSE(cleanAll(now, 3));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM translation_sessions"), 0);
  EXPECT_EQ(scalar("SELECT last_cleanup_at FROM privacy_state"), now);
}

TEST_P(StorePrivacy, ReleasedDeletionsAreThoseAtOrBeforeTheLine) {
  ASSERT_FALSE(apply("u_1", kMacA, 100));
  ASSERT_FALSE(apply("u_2", kMacB, 101));
  // The line is inclusive: the deletion at 100 goes and the one at 101 stays.
  ASSERT_FALSE(lock().releaseDeletions(ctx_, 100));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions WHERE user_id='u_2'"), 1);
  // The mark of the latest deletion stays.
  EXPECT_EQ(scalar("SELECT last_deleted_at FROM privacy_state"), 101);
}

}  // namespace
}  // namespace velmora::test
