/*
 * Checks the store's spending guards: which safety settings are accepted, how a change of the
 * total cap is recorded, and at which ceilings an audio reservation is refused. Store calls that
 * return a plain Error yield one that tests true on failure, so ASSERT_FALSE around such a call
 * means it succeeded. Settings, day rows and the pilot budget row carry over from step to step
 * within a test, so the steps depend on their order.
 */
#include "support/store_peer.hpp"
#include "store/errors.hpp"
#include "store_fixture.hpp"

namespace velmora::test {
namespace {

using namespace store;

class StoreSafety : public StoreTest {};
VELMORA_STORE_SUITE(StoreSafety);

// Sits on the lower edge of the audio limits: daily and monthly are both 60,000, so taking one
// millisecond off either makes the settings invalid. The leading 0 is testTotalAudioMs.
SafetySettings valid() { return SafetySettings{0, 3, 60'000, 60'000, 100, false}; }

TEST_P(StoreSafety, SettingsAreValidatedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    void (*mutate)(SafetySettings&);
    bool ok;
  } cases[] = {
      {"valid", [](SafetySettings&) {}, true},
      {"daily 59999", [](SafetySettings& s) { s.dailyAudioMs = 59'999; }, false},
      {"monthly below daily", [](SafetySettings& s) { s.monthlyAudioMs = 59'999; }, false},
      {"sessions 0", [](SafetySettings& s) { s.maxSessions = 0; }, false},
      {"sessions 11", [](SafetySettings& s) { s.maxSessions = 11; }, false},
      {"warning 1000001", [](SafetySettings& s) { s.warningFen = 1'000'001; }, false},
      {"total 59999", [](SafetySettings& s) { s.testTotalAudioMs = 59'999; }, false},
      {"total -1", [](SafetySettings& s) { s.testTotalAudioMs = -1; }, false},
      {"monthly too large", [](SafetySettings& s) { s.monthlyAudioMs = 600'000'000'001; }, false},
  };
  int saved = 0;
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so no change made by an earlier case carries over.
    SafetySettings s = valid();
    c.mutate(s);
    Error e = store_->setSafetySettings(ctx_, s, kNoon);
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.text();
    if (!c.ok) {
      EXPECT_EQ(e.text(), "invalid safety settings") << c.name;
    } else {
      ++saved;
    }
  }
  // Refused settings must leave no audit row, so the count equals the accepted cases, here 1.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM safety_audit"), saved);
  auto read = store_->safetySettings(ctx_);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->maxSessions, 3);
  EXPECT_EQ(read->testTotalAudioMs, 0);
}

TEST_P(StoreSafety, PilotTotalChangesAreAudited) {
  SafetySettings s = valid();
  s.testTotalAudioMs = 120'000;
  EXPECT_TRUE(store_->setSafetySettings(ctx_, s, kNoon));  // no budget row yet
  ASSERT_FALSE(store_->ensurePilotAudioBudget(ctx_, 600'000));
  // Puts the reserved audio exactly at 120,000, so a cap of 119,999 is refused while 120,000,
  // equal to what is reserved, is accepted.
  execSql("UPDATE pilot_audio_budget SET reserved_ms=120000");
  s.testTotalAudioMs = 119'999;
  EXPECT_EQ(store_->setSafetySettings(ctx_, s, kNoon).text(), "total cap below already reserved audio");
  s.testTotalAudioMs = 120'000;
  ASSERT_FALSE(store_->setSafetySettings(ctx_, s, kNoon));
  ASSERT_FALSE(store_->setSafetySettings(ctx_, s, kNoon + 1));  // equal: no budget audit
  s.testTotalAudioMs = 0;
  ASSERT_FALSE(store_->setSafetySettings(ctx_, s, kNoon + 2));  // 0 leaves the budget alone
  EXPECT_EQ(scalar("SELECT limit_ms FROM pilot_audio_budget"), 120'000);
  // Of the five saves tried, the two refused ones left no trace. The other three are audited as
  // settings, but just one of them moved the limit, from 600,000 to 120,000.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM safety_budget_audit"), 1);
  EXPECT_EQ(scalar("SELECT old_limit_ms FROM safety_budget_audit"), 600'000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM safety_audit"), 3);
  // The total read back follows the budget's limit, not the 0 passed in last.
  EXPECT_EQ(store_->safetySettings(ctx_)->testTotalAudioMs, 120'000);
}

TEST_P(StoreSafety, ReservationsStopAtEveryCeilingAndWriteNothingWhenRefused) {
  ASSERT_FALSE(store_->ensurePilotAudioBudget(ctx_, 100'000));
  SafetySettings s = valid();
  s.monthlyAudioMs = 90'000;
  ASSERT_FALSE(store_->setSafetySettings(ctx_, s, kNoon));
  const std::string today = serviceDay(kNoon);
  // Inserted directly, so these 59,000 count for the day and the month but not against the pilot
  // budget, which therefore stands at just 1,000 after the next reservation.
  execSql("INSERT INTO service_audio_days(day,reserved_ms) VALUES(?,59000)", {today});
  EXPECT_EQ(store_->reserveServiceAudio(ctx_, 0, kNoon).text(), "invalid audio reservation");
  ASSERT_FALSE(store_->reserveServiceAudio(ctx_, 1'000, kNoon));
  // 59,000 + 1,000 has filled the day's 60,000. The refused millisecond must show up neither in
  // the day row nor in the pilot total.
  EXPECT_TRUE(store_->reserveServiceAudio(ctx_, 1, kNoon).is(ErrPilotBudget));
  EXPECT_EQ(store::StoreTestPeer::queryRow(*store_, ctx_, "SELECT reserved_ms FROM service_audio_days WHERE day=?", {today})->int64(0), 60'000);
  EXPECT_EQ(scalar("SELECT reserved_ms FROM pilot_audio_budget"), 1'000);

  // Next day: the month ceiling (90,000) leaves 30,000.
  const Millis tomorrow = kNoon + 86'400'000;
  // The new day has its own 60,000 free and the pilot budget 99,000, so it is the month that
  // refuses 30,001.
  EXPECT_TRUE(store_->reserveServiceAudio(ctx_, 30'001, tomorrow).is(ErrPilotBudget));
  ASSERT_FALSE(store_->reserveServiceAudio(ctx_, 30'000, tomorrow));

  // The pilot total is the last guard.
  s.monthlyAudioMs = 600'000;
  s.dailyAudioMs = 600'000;
  ASSERT_FALSE(store_->setSafetySettings(ctx_, s, kNoon));
  const Millis later = kNoon + 2 * 86'400'000;
  // Day and month now have ample room. The pilot budget already holds 1,000 + 30,000, which leaves
  // 69,000 of its 100,000.
  EXPECT_TRUE(store_->reserveServiceAudio(ctx_, 69'001, later).is(ErrPilotBudget));
  ASSERT_FALSE(store_->reserveServiceAudio(ctx_, 69'000, later));
  EXPECT_EQ(scalar("SELECT reserved_ms FROM pilot_audio_budget"), 100'000);

  s.paused = true;
  ASSERT_FALSE(store_->setSafetySettings(ctx_, s, kNoon));
  // The pilot budget is full as well, so this error shows that the pause takes precedence over the
  // ceilings.
  EXPECT_TRUE(store_->reserveServiceAudio(ctx_, 1, later).is(ErrServicePaused));
}

}  // namespace
}  // namespace velmora::test
