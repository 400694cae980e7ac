// The provider ledger's running totals against the plain walk over the same
// rows: what the triggers keep, and what the first set-up folds of the rows
// already there.
#include <string>
#include <vector>

#include "store/admin_types.hpp"
#include "store_fixture.hpp"

namespace velmora::test {
namespace {

using namespace store;

// One row of provider_usage_ledger as record() inserts it. Rows with the same session and model
// form a group, and within s_a the totals climb from row to row: 170, 470, 600, 700, 800.
struct Row {
  const char* session;
  const char* response;
  const char* model;
  // record() binds ai and ti to the input audio and text columns, ao and to to the output ones. In
  // kRows the parts add up: for the first row 100 + 0 = 100 input, 50 + 20 = 70 output and 170 in
  // total.
  std::int64_t total, input, output, ai, ti, ao, to;
  bool usage;
  bool details;
  Millis at;
};

// A whole day either side of noon, so these rows land on the neighbouring service days while the
// small offsets from kNoon stay on today.
constexpr Millis kYesterday = kNoon - kDayMs;
constexpr Millis kTomorrow = kNoon + kDayMs;

// In the order they are recorded.
const Row kRows[] = {
    // Two models in one session, across yesterday, today and tomorrow; a
    // report without usage; two reports in the same millisecond.
    {"s_a", "r1", kQwen35, 170, 100, 70, 100, 0, 50, 20, true, true, kYesterday},
    {"s_a", "r2", kQwen35, 470, 300, 170, 300, 0, 120, 50, true, true, kNoon},
    {"s_a", "r3", kQwen35, 0, 0, 0, 0, 0, 0, 0, false, false, kNoon + 1},
    {"s_a", "r4", kQwen35, 600, 400, 200, 400, 0, 150, 50, true, true, kNoon + 2},
    {"s_a", "r5", kQwen35, 700, 450, 250, 450, 0, 180, 70, true, true, kNoon + 2},
    {"s_a", "r6", kQwen35, 800, 500, 300, 500, 0, 200, 100, true, true, kTomorrow},
    {"s_a", "q1", kQwen3, 40, 30, 10, 28, 2, 5, 5, true, true, kNoon},  // input text: unpriced
    {"s_a", "q2", kQwen3, 90, 60, 30, 58, 2, 20, 10, true, true, kNoon + 5},
    // A step back: from there on the group is not trusted.
    {"s_b", "r1", kQwen35, 100, 60, 40, 60, 0, 30, 10, true, true, kNoon},
    {"s_b", "r2", kQwen35, 80, 60, 20, 60, 0, 15, 5, true, true, kNoon + 1},
    {"s_b", "r3", kQwen35, 150, 100, 50, 100, 0, 40, 10, true, false, kNoon + 2},
    {"s_b", "r4", kQwen35, 200, 130, 70, 130, 0, 50, 20, true, true, kNoon + 3},
    // A model without a price.
    {"s_c", "r1", "other-model", 50, 40, 10, 40, 0, 5, 5, true, true, kNoon},
    // Recorded out of order: the group goes stale.
    {"s_d", "r2", kQwen35, 200, 150, 50, 150, 0, 30, 20, true, true, kNoon + 10},
    {"s_d", "r1", kQwen35, 100, 70, 30, 70, 0, 20, 10, true, true, kNoon + 5},
    {"s_d", "r3", kQwen35, 300, 200, 100, 200, 0, 60, 40, true, true, kNoon + 20},
    // Two more groups, across days.
    {"s_e", "r1", kQwen35, 100, 70, 30, 70, 0, 20, 10, true, true, kYesterday},
    {"s_e", "r2", kQwen35, 200, 150, 50, 150, 0, 30, 20, true, true, kNoon},
    {"s_f", "r1", kQwen35, 100, 70, 30, 70, 0, 20, 10, true, true, kNoon},
};

class StoreProviderTotals : public StoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because execSql needs the open store.
    StoreTest::SetUp();
    for (const char* user : {"u_1", "u_2"}) {
      execSql("INSERT INTO users(id,email,created_at) VALUES(?,?,1)",
              {std::string(user), std::string(user) + "@example.com"});
    }
    for (const char* s : {"s_a", "s_b", "s_c", "s_d", "s_e", "s_f"}) {
      execSql("INSERT INTO translation_sessions(id,user_id,started_at,ended_at,used_ms,end_reason) "
              "VALUES(?,?,?,?,1000,'stopped')",
              {std::string(s), std::string(s < std::string("s_c") ? "u_1" : "u_2"), kYesterday,
               kNoon});
    }
    // Two stored days that the summary must add to the ledger's figures. Fields left out count as
    // zero, so yesterday adds only two responses and 0.5 yuan.
    execSql("INSERT INTO privacy_retired_days(day,payload) VALUES(?,?),(?,?)",
            {serviceDay(kNoon),
             std::string(R"({"Responses":4,"Missing":1,"Incomplete":2,"Unverified":1,)"
                         R"("KnownYuan":0.25})"),
             serviceDay(kYesterday), std::string(R"({"Responses":2,"KnownYuan":0.5})")});
  }

  // Inserts straight into the ledger, so the order of recording and the times are the test's own
  // and the running totals are kept by the triggers alone. The values must follow the column
  // order.
  void record(const Row& r) {
    execSql("INSERT INTO provider_usage_ledger(session_id,response_id,model,total_tokens,"
            "input_tokens,output_tokens,input_audio_tokens,input_text_tokens,"
            "output_audio_tokens,output_text_tokens,details_present,usage_present,created_at) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {std::string(r.session), std::string(r.response), std::string(r.model), r.total,
             r.input, r.output, r.ai, r.ti, r.ao, r.to, std::int64_t{r.details ? 1 : 0},
             std::int64_t{r.usage ? 1 : 0}, r.at});
  }

  // The summary's figures as the plain walk over the ledger and the retired
  // days give them.
  void expectSummaryAsTheWalk() {
    SafetyOverview want;
    // The walk visits the ledger rows only. The retired days are added by hand in the expectations
    // below.
    ASSERT_FALSE(store_->walkProviderLedger(ctx_, [&](const ProviderIncrement& inc) {
      want.unpricedResponses += inc.complete ? 0 : 1;
      want.unverifiedResponses += inc.verified ? 0 : 1;
      want.estimatedYuan += inc.knownYuan;
      if (serviceDay(inc.at) == serviceDay(kNoon)) {
        want.todayEstimatedYuan += inc.knownYuan;
      }
    }));
    const std::int64_t rows = scalar("SELECT COUNT(*) FROM provider_usage_ledger");
    const std::int64_t missing =
        scalar("SELECT COUNT(*) FROM provider_usage_ledger WHERE usage_present=0");
    // Ensures that some cost lies outside today and some inside it. Otherwise a summary that mixed
    // up the two figures could still agree.
    ASSERT_GT(want.estimatedYuan, want.todayEstimatedYuan);
    ASSERT_GT(want.todayEstimatedYuan, 0);

    auto s = store_->adminSummary(ctx_, kNoon);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Each constant comes from the two retired days in SetUp: 4 responses today and 2 yesterday.
    // The fields below that only today's payload has add a single constant.
    EXPECT_EQ(s->providerResponses, rows + 4 + 2);
    EXPECT_EQ(s->missingUsageResponses, missing + 1);
    EXPECT_EQ(s->safety.unpricedResponses, want.unpricedResponses + 2);
    EXPECT_EQ(s->safety.unverifiedResponses, want.unverifiedResponses + 1);
    // Adding the same amounts in a different order can round differently, so the sums get a small
    // tolerance.
    EXPECT_NEAR(s->safety.estimatedYuan, want.estimatedYuan + 0.25 + 0.5, 1e-12);
    EXPECT_NEAR(s->safety.todayEstimatedYuan, want.todayEstimatedYuan + 0.25, 1e-12);
  }

  // Gives one string per row with the columns joined by a bar, so whole tables can be compared as
  // vectors of text.
  std::vector<std::string> table(const std::string& sql) {
    auto rows = StoreTestPeer::query(*store_, ctx_, sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().text();
    std::vector<std::string> out;
    for (const auto& row : rows.value()) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        line += (i ? "|" : "") + row.text(i);
      }
      out.push_back(line);
    }
    return out;
  }
  // Stale groups are left out, and the days need no such filter because a stale group keeps no day
  // rows. Both queries are ordered and start with the session id, which the filter in the folding
  // test relies on.
  std::vector<std::string> freshTotals() {
    std::vector<std::string> out = table(
        "SELECT g.session_id,g.model,g.last_created_at,g.last_response_id,g.max_total,"
        "g.max_input,g.max_output,g.max_input_audio,g.max_input_text,g.max_output_audio,"
        "g.max_output_text,g.uncertain FROM provider_usage_groups g WHERE g.stale=0 "
        "ORDER BY g.session_id,g.model");
    for (auto& line : table("SELECT d.session_id,d.model,d.day,d.responses,d.missing,d.trusted,"
                            "d.priced,d.input_audio_tokens,d.output_audio_tokens,"
                            "d.output_text_tokens FROM provider_usage_days d "
                            "ORDER BY d.session_id,d.model,d.day")) {
      out.push_back(std::move(line));
    }
    return out;
  }
};
VELMORA_STORE_SUITE(StoreProviderTotals);

TEST_P(StoreProviderTotals, TheSummaryAgreesWithTheWalkOfTheLedger) {
  for (const Row& r : kRows) {
    record(r);
  }
  // In s_d, r1 at kNoon + 5 arrives after r2 at kNoon + 10. The summary must still count that
  // group although its day totals are gone.
  EXPECT_EQ(table("SELECT session_id FROM provider_usage_groups WHERE stale=1"),
            (std::vector<std::string>{"s_d"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM provider_usage_days WHERE session_id='s_d'"), 0);
  expectSummaryAsTheWalk();
  // Rows recorded into a stale group leave it stale, and counted: more than
  // a page of them, whose response ids sort apart from their order.
  std::string sql =
      "INSERT INTO provider_usage_ledger(session_id,response_id,model,total_tokens,"
      "input_tokens,output_tokens,input_audio_tokens,input_text_tokens,output_audio_tokens,"
      "output_text_tokens,details_present,usage_present,created_at) VALUES";
  // The ids run down from x1499 to x0 while time runs forward, and i / 2 puts neighbours in the
  // same millisecond: rows 2 and 3 are both at kNoon + 31. The token counts climb from 301 to
  // 1800, except that row 700 reports 0 output text tokens between 999 and 1001.
  for (int i = 1; i <= 1500; ++i) {
    const std::string n = std::to_string(300 + i);
    sql += (i == 1 ? "('s_d','x" : ",('s_d','x") + std::to_string(1500 - i) + "','" + kQwen35 +
           "'," + n + "," + n + ",0," + n + ",0,0," + (i == 700 ? "0" : n) + ",1,1," +
           std::to_string(kNoon + 30 + i / 2) + ")";
  }
  execSql(sql);
  expectSummaryAsTheWalk();
}

TEST_P(StoreProviderTotals, RowsFromBeforeTheTotalsAreFoldedAtTheFirstOpen) {
  for (const Row& r : kRows) {
    record(r);
  }
  // Taken while the triggers' totals still exist. It lacks s_d, whose group is stale.
  const std::vector<std::string> kept = freshTotals();
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM provider_usage_groups WHERE stale=1"), 1);  // s_d
  // As a database from before the totals: rows and no totals.
  execSql("DELETE FROM provider_usage_groups");
  execSql("DELETE FROM provider_usage_days");
  // Clearing the flag makes the next open fold the existing rows again.
  execSql("UPDATE provider_usage_folding SET initialized=0");
  reopen();
  // Folding sees all the rows at once, so the late arrival in s_d no longer makes its group stale.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM provider_usage_groups WHERE stale=1"), 0);
  std::vector<std::string> folded = freshTotals();
  // s_d now has totals that the earlier snapshot could not contain, so its lines are dropped
  // before comparing. The bar in the prefix ends the session id.
  std::erase_if(folded, [](const std::string& line) { return line.starts_with("s_d|"); });
  EXPECT_EQ(folded, kept);
  expectSummaryAsTheWalk();

  // The triggers are in place after the set-up, once.
  reopen();
  // r7 is later than s_a's last row, so the group stays fresh. The summary matches the ledger only
  // if r7 was added exactly once.
  record({"s_a", "r7", kQwen35, 900, 600, 300, 600, 0, 220, 80, true, true, kTomorrow + 1});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM provider_usage_groups WHERE stale=1"), 0);
  expectSummaryAsTheWalk();
}

}  // namespace
}  // namespace velmora::test
