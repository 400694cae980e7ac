/*
 * Checks how running token totals in the usage ledger turn into increments with a price and a
 * trust mark, and how the store sums them up. The first tests drive the walk directly with rows
 * made from Report values, so no database is needed. The later ones write sessions, ledger rows
 * and retired days with plain SQL and read them back through the store. Both rest on the same
 * rule: rows of one session and model form a group, and each row counts only what it adds to the
 * group's maxima.
 */
#include <string>
#include <vector>

#include "store/admin_types.hpp"
#include "store_fixture.hpp"

namespace velmora::test {
namespace {

using namespace store;

// One ledger row as the walk reads it.
struct Report {
  // The defaults describe a row with usage and details present and all counters at zero, so a test
  // sets only what it is about.
  std::string session = "s_1";
  std::string model = kQwen35;
  // The last four go, in this order, into the columns for input audio, input text, output audio
  // and output text; addUsage shows the mapping.
  std::int64_t total = 0, input = 0, output = 0, ai = 0, ti = 0, ao = 0, to = 0;
  bool usage = true;
  bool details = true;
  Millis at = 0;
};

// The walk reads columns by position, so this order is part of the contract. The usage flag comes
// before the details flag here, whereas addUsage lists them the other way round in its SQL.
db::Row rowOf(const Report& r) {
  return db::Row({r.session, r.model, r.total, r.input, r.output, r.ai, r.ti, r.ao, r.to,
                  std::int64_t{r.usage ? 1 : 0}, std::int64_t{r.details ? 1 : 0}, r.at});
}

// Runs the walk over a list in memory. The rows are handed over in the given order, so a test has
// to keep a group's rows together and in sequence.
std::vector<ProviderIncrement> walk(const std::vector<Report>& reports) {
  std::size_t next = 0;
  std::vector<ProviderIncrement> out;
  Error e = walkProviderIncrements(
      qwenPrices(),
      [&]() -> Result<std::optional<db::Row>> {
        // An empty optional, not an error, tells the walk that there are no more rows.
        if (next == reports.size()) {
          return std::optional<db::Row>();
        }
        return std::optional<db::Row>(rowOf(reports[next++]));
      },
      [&](const ProviderIncrement& inc) { out.push_back(inc); });
  // A failed check here does not stop the test, so callers that index the result should compare
  // its size first.
  EXPECT_FALSE(e) << e.text();
  return out;
}

// Only the total moves; the other counters stay at zero and so cannot step back.
Report totals(std::int64_t total, std::string session = "s_1", std::string model = kQwen35) {
  Report r;
  r.session = std::move(session);
  r.model = std::move(model);
  r.total = total;
  return r;
}

TEST(ProviderIncrements, RunningTotalsBecomeIncrements) {
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::vector<std::int64_t> totals;
    std::vector<bool> verified;
  };
  // The 999 is there to be ignored: between 100 and 150 the next increment must be 50, which it
  // would not be if 999 had entered the maxima.
  Report noUsage = totals(999);
  noUsage.usage = false;
  Report zeroWithoutDetails = totals(0);
  zeroWithoutDetails.details = false;
  // An increment is the total minus the group's highest so far, never below zero. For 250, 200,
  // 300 that gives 250, 0 and 300 - 250 = 50. The step back at 200 also costs that row and the
  // later ones of its group their verified mark, while s_2 starts afresh.
  const Case cases[] = {
      {"100 250 250", {totals(100), totals(250), totals(250)}, {100, 150, 0}, {true, true, true}},
      {"a step back makes the rest of the group unverified",
       {totals(250), totals(200), totals(300), totals(10, "s_2")},
       {250, 0, 50, 10},
       {true, false, false, true}},
      {"a zero total is a gap, not a step back",
       {totals(250), zeroWithoutDetails, totals(260)},
       {250, 0, 10},
       {true, true, true}},
      {"two models of one session are two groups",
       {totals(100, "s_1", kQwen3), totals(100, "s_1", kQwen35), totals(150, "s_1", kQwen35)},
       {100, 100, 50},
       {true, true, true}},
      {"a row without usage counts nothing and leaves the maxima",
       {totals(100), noUsage, totals(150)},
       {100, 0, 50},
       {true, false, true}},
      {"an unlisted model is counted but unverified",
       {totals(100, "s_1", "other-model"), totals(130, "s_1", "other-model")},
       {100, 30},
       {false, false}},
  };
  for (const auto& c : cases) {
    auto incs = walk(c.reports);
    // Stops here on a wrong count, because the loop indexes both expected lists by the same
    // position.
    ASSERT_EQ(incs.size(), c.totals.size()) << c.name;
    for (std::size_t i = 0; i < incs.size(); ++i) {
      EXPECT_EQ(incs[i].tokens.total, c.totals[i]) << c.name << " row " << i;
      EXPECT_EQ(incs[i].verified, c.verified[i]) << c.name << " row " << i;
      // A row that is not verified must not pass as fully priced either.
      if (!c.verified[i]) {
        EXPECT_FALSE(incs[i].complete) << c.name << " row " << i;
      }
    }
  }
  // The row without usage costs nothing even with a price on its model.
  Report priced = noUsage;
  priced.ai = 1000;
  EXPECT_EQ(walk({priced})[0].knownYuan, 0);
}

TEST(ProviderIncrements, DetailsDecidePricingAndTrust) {
  // The total stays at zero in this test, so the results depend on the detail counters alone.
  Report a;
  a.ai = 1000;
  a.to = 500;
  a.at = 7;
  Report b = a;  // detail counters step back with details present: uncertain
  b.ai = 900;
  auto incs = walk({a, b});
  EXPECT_EQ(incs[0].tokens.inputAudio, 1000);
  EXPECT_EQ(incs[0].tokens.outputText, 500);
  EXPECT_EQ(incs[0].at, 7);
  EXPECT_TRUE(incs[0].complete);
  // 1000 input audio and 500 output text tokens cost 0.09 yuan at the listed prices; the overview
  // test reuses this amount.
  EXPECT_EQ(incs[0].knownYuan, 0.09);
  EXPECT_FALSE(incs[1].verified);

  Report c = b;  // the same step back without details is only a gap
  c.details = false;
  // Here 900 after 1000 is not held against the row, because without details its split counters
  // say nothing.
  incs = walk({a, c});
  EXPECT_TRUE(incs[1].verified);
  EXPECT_FALSE(incs[1].complete);  // no details: not fully priced

  // From the first input text token on, rows stay verified but unpriced.
  Report t1 = a;
  Report t2 = a;
  t2.ti = 5;
  Report t3 = t2;
  t3.ai = 1500;
  // Pricing is lost for the rest of the group: the last row adds no input text of its own but is
  // still incomplete. Its audio is counted all the same, 1500 - 1000 = 500.
  incs = walk({t1, t2, t3});
  EXPECT_TRUE(incs[0].complete);
  EXPECT_EQ(incs[1].tokens.inputText, 5);
  EXPECT_TRUE(incs[1].verified);
  EXPECT_FALSE(incs[1].complete);
  EXPECT_TRUE(incs[2].verified);
  EXPECT_FALSE(incs[2].complete);
  EXPECT_EQ(incs[2].tokens.inputAudio, 500);
}

TEST(ProviderIncrements, ASourceErrorEndsTheWalkBeforeItsRow) {
  int calls = 0;
  int visited = 0;
  const Error broken = Error::make("scan failed");
  Error e = walkProviderIncrements(
      qwenPrices(),
      [&]() -> Result<std::optional<db::Row>> {
        // The first call delivers a row and the second fails, so exactly one visit is expected,
        // and the walk must return this very error.
        if (++calls == 2) {
          return broken;
        }
        return std::optional<db::Row>(rowOf(totals(calls)));
      },
      [&](const ProviderIncrement&) { ++visited; });
  EXPECT_TRUE(e.is(broken));
  EXPECT_EQ(visited, 1);
  // A row short of the ledger's columns is a scan error too.
  e = walkProviderIncrements(
      qwenPrices(),
      []() -> Result<std::optional<db::Row>> {
        return std::optional<db::Row>(db::Row({std::string("s_1")}));
      },
      [&](const ProviderIncrement&) { ++visited; });
  // The count stays at 1: a row that cannot be read is reported as an error without reaching the
  // visitor.
  EXPECT_TRUE(e);
  EXPECT_EQ(visited, 1);
}

TEST(SafetyOverviewWarning, CostUnmeteredAndUnpricedRaiseIt) {
  struct Case {
    double today;
    std::int64_t unmetered, unpriced, unverified;
    bool warning;
  } cases[] = {
      {0.999, 0, 0, 0, false}, {1.0, 0, 0, 0, true},  {0, 1, 0, 0, true},
      {0, 0, 1, 0, true},      {0, 0, 0, 7, false},
  };
  // The limit is 100 fen, which is 1 yuan, and reaching it is enough: 1.0 warns and 0.999 does
  // not. One unmetered session or unpriced response warns without any cost, but unverified
  // responses alone do not, however many.
  for (const auto& c : cases) {
    SafetyOverview o;
    o.settings.warningFen = 100;
    o.todayEstimatedYuan = c.today;
    o.unmeteredSessions = c.unmetered;
    o.unpricedResponses = c.unpriced;
    o.unverifiedResponses = c.unverified;
    EXPECT_EQ(overviewWarning(o), c.warning) << c.today << " " << c.unmetered << " "
                                             << c.unpriced << " " << c.unverified;
  }
}

TEST(RetiredDayPayload, UnknownMembersIgnoredMissingOnesZero) {
  auto d = parseRetiredDay(R"({"ChargedMS":60000,"Extra":{"x":[1,"y"]},"Failures":2})");
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->chargedMs, 60000);
  EXPECT_EQ(d->failures, 2);
  EXPECT_EQ(d->knownYuan, 0);
  // The result is replaced as a whole, so nothing of the first payload is left in it.
  d = parseRetiredDay(R"({"KnownYuan":3})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->knownYuan, 3);
  // Being lenient about members does not extend to their types: a number in quotes, a fraction of
  // a millisecond or a document that is no object is refused.
  for (const char* bad : {"not json", "[1]", R"({"ChargedMS":"1"})", R"({"ChargedMS":1.5})"}) {
    EXPECT_FALSE(parseRetiredDay(bad).ok()) << bad;
  }
  RetiredDay a;
  a.chargedMs = 60000;
  a.knownYuan = 0.5;
  RetiredDay b = a;
  b.tokens.outputText = 3;
  // Adding works member by member, nested token counts included: 60000 + 60000, 0.5 + 0.5 and 0 +
  // 3.
  a.add(b);
  EXPECT_EQ(a.chargedMs, 120000);
  EXPECT_EQ(a.tokens.outputText, 3);
  EXPECT_EQ(a.knownYuan, 1.0);
}

class StoreAccounting : public StoreTest {
 protected:
  void addUser(const std::string& id) {
    execSql("INSERT INTO users(id,email,created_at) VALUES(?,?,?)", {id, id + "@example.com",
                                                                     std::int64_t{1}});
  }
  // A null reason makes a session that is still open: both the end time and the end reason are
  // stored as NULL. Sessions with a reason start and end at kNoon, and the used time is set
  // independently of that.
  void addSession(const std::string& id, const std::string& user, std::int64_t usedMs,
                  const char* reason) {
    db::Value ended = reason ? db::Value(kNoon) : db::Value();
    db::Value why = reason ? db::Value(std::string(reason)) : db::Value();
    execSql("INSERT INTO translation_sessions(id,user_id,started_at,ended_at,used_ms,end_reason) "
            "VALUES(?,?,?,?,?,?)",
            {id, user, kNoon, ended, usedMs, why});
  }
  // The values must follow the column list, where details_present comes before usage_present. The
  // session must have been added if the table refers to it.
  void addUsage(const std::string& session, const std::string& response, const Report& r) {
    execSql("INSERT INTO provider_usage_ledger(session_id,response_id,model,total_tokens,"
            "input_tokens,output_tokens,input_audio_tokens,input_text_tokens,"
            "output_audio_tokens,output_text_tokens,details_present,usage_present,created_at) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {session, response, r.model, r.total, r.input, r.output, r.ai, r.ti, r.ao, r.to,
             std::int64_t{r.details ? 1 : 0}, std::int64_t{r.usage ? 1 : 0}, r.at});
  }
};
VELMORA_STORE_SUITE(StoreAccounting);

TEST_P(StoreAccounting, TheLedgerIsWalkedAcrossPagesInOrder) {
  addUser("u_1");
  addSession("s_a", "u_1", 0, "stopped");
  addSession("s_b", "u_1", 0, "stopped");
  // Several pages, with a group that spans page boundaries.
  constexpr int kRows = 2345;
  // Inserts in batches of 500 rows to keep each statement bounded: the starts are 1, 501, 1001,
  // 1501 and 2001, and the last batch holds the remaining 345.
  for (int first = 1; first <= kRows; first += 500) {
    std::string sql =
        "INSERT INTO provider_usage_ledger(session_id,response_id,model,total_tokens,"
        "input_tokens,output_tokens,input_audio_tokens,input_text_tokens,output_audio_tokens,"
        "output_text_tokens,details_present,usage_present,created_at) VALUES";
    for (int i = first; i < first + 500 && i <= kRows; ++i) {
      // Response ids sort apart from creation order, which decides within a group.
      const std::string n = std::to_string(i);
      // Row 1 gets the id r2344 and row 2345 gets r0, while total and creation time both equal i.
      // A walk ordered by id would see falling totals and lose the verified mark.
      sql += (i == first ? "" : ",") + std::string("('s_a','r") + std::to_string(kRows - i) +
             "','" + kQwen35 + "'," + n + ",0,0,0,0,0,0,1,1," + n + ")";
    }
    execSql(sql);
  }
  // This row keeps creation time 0, older than all of s_a, and is still expected last: the walk
  // orders by session before time, which keeps groups together.
  addUsage("s_b", "r_1", totals(40));
  std::vector<ProviderIncrement> seen;
  ASSERT_FALSE(store_->walkProviderLedger(ctx_, [&](const ProviderIncrement& i) {
    seen.push_back(i);
  }));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRows + 1));
  // Totals rise by one per row, so each increment is 1. If the maxima were forgotten between
  // pages, the first row of a new page would count its whole running total instead.
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(seen[i].at, i + 1);
    ASSERT_EQ(seen[i].tokens.total, 1) << i;
    ASSERT_TRUE(seen[i].verified) << i;
  }
  EXPECT_EQ(seen.back().tokens.total, 40);
}

TEST_P(StoreAccounting, OverviewAddsLiveCountsTheWalkAndRetiredDays) {
  const std::string today = serviceDay(kNoon);
  const std::string earlier = serviceDay(kNoon - 2 * kDayMs);
  // The monthly sum of 1000 + 500 holds only if both days lie in the same month, so this guards
  // the choice of kNoon.
  ASSERT_EQ(today.substr(0, 7), earlier.substr(0, 7));
  addUser("u_1");
  // Together the sessions cover the different ends. An interruption and a content block count as
  // failures, a used-up quota does not. Only s_d used audio without a ledger row; s_a has none
  // either, but it used no audio.
  addSession("s_a", "u_1", 0, "interrupted");
  addSession("s_b", "u_1", 3000, "stopped");
  addSession("s_c", "u_1", 2000, "content_check_blocked");
  addSession("s_d", "u_1", 5000, "quota_exhausted");  // used audio, no usage row
  addSession("s_e", "u_1", 0, nullptr);               // still open
  // The row from 2000 must be left out of both sums, which is why its 7 appears in neither.
  execSql("INSERT INTO service_audio_days(day,reserved_ms) VALUES(?,1000),(?,500),('2000-01-01',7)",
          {today, earlier});
  Report b;
  b.ai = 1000;
  b.to = 500;
  b.at = kNoon;
  addUsage("s_b", "r_1", b);
  // Keeps the counters of the first row but moves to another model and the day before, so its cost
  // of 0.096 belongs to the longer estimate and not to today's.
  Report c = b;
  c.model = kQwen3;
  c.ti = 3;  // input text: unpriced
  c.at = kNoon - kDayMs;
  addUsage("s_c", "r_1", c);
  // Today's payload carries most of the retired amounts and an unknown member to be ignored; the
  // earlier day adds one failure.
  execSql("INSERT INTO privacy_retired_days(day,payload) VALUES(?,?),(?,?)",
          {today,
           std::string(R"({"ChargedMS":1,"Failures":2,"Blocks":1,"Unmetered":1,"Incomplete":1,)"
                       R"("Unverified":2,"KnownYuan":0.5,"Extra":{"x":1}})"),
           earlier, std::string(R"({"Failures":1})")});

  auto o = store_->safetyOverview(ctx_, kNoon);
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->settings.warningFen, 100);
  EXPECT_EQ(o->active, 1);
  EXPECT_EQ(o->dailyReservedMs, 1000);
  EXPECT_EQ(o->monthlyReservedMs, 1500);
  // In these sums the live part stands first and the retired days follow.
  EXPECT_EQ(o->failures, 2 + 2 + 1);  // interrupted, content check; retired days
  EXPECT_EQ(o->contentBlocks, 1 + 1);
  EXPECT_EQ(o->unmeteredSessions, 1 + 1);
  // The live one is the row with input text. Its known part still enters the estimate below.
  EXPECT_EQ(o->unpricedResponses, 1 + 1);
  EXPECT_EQ(o->unverifiedResponses, 0 + 2);
  // Compared with a small tolerance, since adding these fractions may round.
  EXPECT_DOUBLE_EQ(o->estimatedYuan, 0.09 + 0.096 + 0.5);
  EXPECT_DOUBLE_EQ(o->todayEstimatedYuan, 0.09 + 0.5);
  // The 0.59 yuan of today is below the limit of 100 fen, so the warning comes from the unmetered
  // sessions and unpriced responses.
  EXPECT_TRUE(o->warning);

  // A stored payload that is no JSON fails the overview and the summary.
  execSql("UPDATE privacy_retired_days SET payload='{' WHERE day=?", {earlier});
  // Only the earlier day is broken, not today, and that is enough: both calls fail instead of
  // leaving the day out of their sums.
  EXPECT_FALSE(store_->safetyOverview(ctx_, kNoon).ok());
  EXPECT_FALSE(store_->adminSummary(ctx_, kNoon).ok());
}

}  // namespace
}  // namespace velmora::test
