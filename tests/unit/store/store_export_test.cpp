#include <future>
#include <string>
#include <vector>

#include "store/admin_types.hpp"
#include "store_fixture.hpp"

namespace velmora::test {
namespace {

using namespace store;

constexpr Millis kHour = 3'600'000;

// Three service days, 2026-03-08 to 2026-03-10.
const Millis kFrom = serviceDayStart(kNoon) - 2 * kDayMs;
const Millis kUntil = serviceDayStart(kNoon) + kDayMs;

// Running totals of one provider report.
struct Report {
  std::string model = kQwen35;
  std::int64_t total = 0, ai = 0, to = 0;
  Millis at = 0;
};

class StoreExport : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    execSql("INSERT INTO users(id,email,created_at) VALUES('u_1','u_1@example.com',1)");
  }
  void addSession(const std::string& id, std::int64_t usedMs, std::optional<Millis> endedAt) {
    db::Value ended = endedAt ? db::Value(*endedAt) : db::Value();
    db::Value why = endedAt ? db::Value(std::string("stopped")) : db::Value();
    execSql(
        "INSERT INTO translation_sessions(id,user_id,started_at,ended_at,used_ms,end_reason) "
        "VALUES(?,'u_1',?,?,?,?)",
        {id, kFrom - kDayMs, ended, usedMs, why});
  }
  void addCharge(const std::string& session, std::int64_t ms, Millis at) {
    execSql("INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at) VALUES(?,'u_1',?,?)",
            {session, ms, at});
  }
  void addUsage(const std::string& session, const std::string& response, const Report& r) {
    execSql(
        "INSERT INTO provider_usage_ledger(session_id,response_id,model,total_tokens,"
        "input_tokens,output_tokens,input_audio_tokens,input_text_tokens,"
        "output_audio_tokens,output_text_tokens,details_present,usage_present,created_at) "
        "VALUES(?,?,?,?,0,0,?,0,0,?,1,1,?)",
        {session, response, r.model, r.total, r.ai, r.to, r.at});
  }
  std::vector<AccountingDay> gather() {
    auto days = store_->accountingDays(ctx_, kFrom, kUntil);
    EXPECT_TRUE(days.ok()) << days.error().text();
    EXPECT_EQ(days->size(), 3u);
    return days.ok() && days->size() == 3 ? days.value() : std::vector<AccountingDay>(3);
  }
};
VELMORA_STORE_SUITE(StoreExport);

TEST_P(StoreExport, LiveFiguresLandOnTheirServiceDay) {
  addSession("s_1", 9000, kFrom + kHour);
  addCharge("s_1", 1000, kFrom - 1);            // the day before the range
  addCharge("s_1", 2000, kFrom);                // the first midnight belongs to the first day
  addCharge("s_1", 3000, kUntil - kDayMs - 1);  // the last moment of the second day
  addCharge("s_1", 4000, kUntil - 1);
  // 16:30 UTC on the last day is 00:30 of the next service day.
  addCharge("s_1", 5000, kUntil + 30 * 60'000);
  // Metered, so not counted as unmetered however late its row.
  addUsage("s_1", "r_1", {kQwen35, 10, 0, 0, kUntil + 30 * 60'000});

  // Ended with audio and no usage row: unmetered on the day it ended.
  addSession("s_unmetered", 3000, kUntil - kHour);
  addSession("s_before", 3000, kFrom - kHour);
  addSession("s_silent", 0, kUntil - kHour);
  addSession("s_open", 3000, std::nullopt);

  execSql(
      "INSERT INTO service_audio_days(day,reserved_ms) VALUES"
      "('2026-03-07',1),('2026-03-08',700),('2026-03-10',900),('2026-03-11',1)");

  auto days = gather();
  EXPECT_EQ(days[0].day, "2026-03-08");
  EXPECT_EQ(days[1].day, "2026-03-09");
  EXPECT_EQ(days[2].day, "2026-03-10");
  EXPECT_EQ(days[0].chargedMs, 2000);
  EXPECT_EQ(days[1].chargedMs, 3000);
  EXPECT_EQ(days[2].chargedMs, 4000);
  EXPECT_EQ(days[0].reservedMs, 700);
  EXPECT_EQ(days[2].reservedMs, 900);
  EXPECT_EQ(days[2].unmetered, 1);
  for (const auto& d : days) {
    EXPECT_EQ(d.responses, 0) << d.day;
    EXPECT_EQ(d.tokens.total, 0) << d.day;
  }
  // A day without activity is all zeros.
  const AccountingDay& quiet = days[1];
  EXPECT_EQ(
      quiet.reservedMs + quiet.responses + quiet.incomplete + quiet.unmetered + quiet.unverified,
      0);
  EXPECT_EQ(quiet.tokens, TokenCounts{});
  EXPECT_EQ(quiet.knownYuan, 0);
}

TEST_P(StoreExport, ASessionStraddlingTheStartCountsItsGrowthInsideOnly) {
  addSession("s_1", 9000, kUntil + kHour);
  // Reported before the range: the baseline of what follows.
  addUsage("s_1", "r_3", {kQwen35, 100, 1000, 0, kFrom - kHour});
  addUsage("s_1", "r_1", {kQwen35, 250, 1500, 500, kFrom + kHour});
  addUsage("s_1", "r_2", {kQwen35, 250, 1500, 500, kFrom + kDayMs + kHour});
  // 16:30 UTC on the last day is 00:30 of the next service day.
  addUsage("s_1", "r_4", {kQwen35, 400, 2000, 600, kUntil + 30 * 60'000});
  // A model without prices in the same session: its own group, counted but
  // neither trusted nor priced.
  addUsage("s_1", "r_5", {"other-model", 30, 7, 0, kFrom + kHour});
  // A session wholly before the range is not read.
  addSession("s_0", 100, kFrom - kHour);
  addUsage("s_0", "r_1", {kQwen35, 100, 1000, 0, kFrom - 2 * kHour});

  auto days = gather();
  EXPECT_EQ(days[0].responses, 2);
  EXPECT_EQ(days[0].tokens.total, 150 + 30);
  EXPECT_EQ(days[0].tokens.inputAudio, 500 + 7);
  EXPECT_EQ(days[0].tokens.outputText, 500);
  EXPECT_DOUBLE_EQ(days[0].knownYuan, knownProviderCost(qwenPrices().find(kQwen35),
                                                        {.inputAudio = 500, .outputText = 500}));
  EXPECT_EQ(days[0].unverified, 1);
  EXPECT_EQ(days[0].incomplete, 1);
  // The repeated report is a response without growth.
  EXPECT_EQ(days[1].responses, 1);
  EXPECT_EQ(days[1].tokens.total, 0);
  EXPECT_EQ(days[1].knownYuan, 0);
  EXPECT_EQ(days[2].responses, 0);
}

TEST_P(StoreExport, RetiredDaysInsideTheRangeAddTheirAggregates) {
  addSession("s_1", 1000, kFrom + kHour);
  addCharge("s_1", 1000, kFrom + kHour);
  execSql("INSERT INTO privacy_retired_days(day,payload) VALUES(?,?),(?,?)",
          {std::string("2026-03-08"),
           std::string(R"({"ChargedMS":60000,"Responses":2,"Missing":9,"Failures":9,)"
                       R"("Blocks":9,"Unmetered":1,"Total":11,"Input":12,"Output":13,"AI":14,)"
                       R"("TI":15,"AO":16,"TO":17,"Incomplete":3,"Unverified":4,)"
                       R"("KnownYuan":0.25,"Extra":1})"),
           std::string("2026-03-07"), std::string(R"({"ChargedMS":99})")});
  auto days = gather();
  const AccountingDay& d = days[0];
  EXPECT_EQ(d.chargedMs, 61000);
  EXPECT_EQ(d.responses, 2);
  EXPECT_EQ(d.unmetered, 1 + 1);  // the live session has no usage row either
  EXPECT_EQ(d.tokens, (TokenCounts{.total = 11,
                                   .input = 12,
                                   .output = 13,
                                   .inputAudio = 14,
                                   .inputText = 15,
                                   .outputAudio = 16,
                                   .outputText = 17}));
  EXPECT_EQ(d.incomplete, 3);
  EXPECT_EQ(d.unverified, 4);
  EXPECT_EQ(d.knownYuan, 0.25);
  EXPECT_EQ(days[1].chargedMs + days[2].chargedMs, 0);

  // A damaged payload fails the whole export, even outside the range.
  execSql("UPDATE privacy_retired_days SET payload='{' WHERE day='2026-03-07'");
  EXPECT_FALSE(store_->accountingDays(ctx_, kFrom, kUntil).ok());
}

TEST_P(StoreExport, WaitsForTheStoreLock) {
  {
    auto held = store_->lockPrivacy(ctx_);
    ASSERT_TRUE(held.ok());
    // From another thread: the lock is not re-entrant.
    auto blocked = std::async(std::launch::async, [&] {
      return store_->accountingDays(Ctx::withTimeout(std::chrono::milliseconds(100)), kFrom, kUntil)
          .error();
    });
    EXPECT_TRUE(blocked.get().is(ErrDeadlineExceeded));
  }
  EXPECT_EQ(gather().size(), 3u);
}

}  // namespace
}  // namespace velmora::test
