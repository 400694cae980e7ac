/*
 * Tests the accounting export, first as a pure function from days to CSV text and then as the
 * download served at /api/accounting.csv. The expected files are built from the shared byte order
 * mark, header line and quietLine(), and bodies are compared byte for byte. The harness's clock
 * makes 2026-03-10 today, which fixes the default range and decides which dates lie in the future.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/accounting_csv.hpp"
#include "admin_harness.hpp"

namespace velmora::test {
namespace {

// kNoon falls on 2026-03-10.
const std::string kBom = "\xEF\xBB\xBF";
// Sixteen columns. The overall token sums come after the price date, apart from the audio and text
// counts they belong with.
const std::string kHeaderLine =
    "日期（北京时间流水时间）,个人额度已扣毫秒,全体已预留音频毫秒,原始计量事件数（非调用数）,"
    "音频输入Token（去重增量）,文字输入Token（去重增量）,音频输出Token（去重增量）,"
    "文字输出Token（去重增量）,估价不完整事件数,已结束且缺失计量会话数,"
    "已知费用估算（元，非账单）,价格核查日期,全部Token（去重增量）,输入Token（去重增量）,"
    "输出Token（去重增量）,计量待核实事件数（异常值仅供核查）\n";

// A day without usage still gets its line: nine zero counts, a cost with six decimals, the price
// date, and four more zeros.
std::string quietLine(const std::string& day) {
  return day + ",0,0,0,0,0,0,0,0,0,0.000000,2026-09-28,0,0,0,0\n";
}

std::string disposition(const std::string& first, const std::string& last) {
  return "attachment; filename=\"Calvaret-usage-" + first + "-" + last + ".csv\"";
}

// Each field has a value of its own, so two swapped columns cannot cancel out. The cost
// 1234.0900004 is cut to six decimals as 1234.090000, and a negative count keeps its sign.
TEST(AccountingCsv, FieldsInColumnOrder) {
  store::AccountingDay d;
  d.day = "2026-03-10";
  d.chargedMs = 1;
  d.reservedMs = 2;
  d.responses = 3;
  d.tokens.inputAudio = 4;
  d.tokens.inputText = 5;
  d.tokens.outputAudio = 6;
  d.tokens.outputText = 7;
  d.incomplete = 8;
  d.unmetered = -9;
  d.knownYuan = 1234.0900004;
  d.tokens.total = 13;
  d.tokens.input = 14;
  d.tokens.output = 15;
  d.unverified = 16;
  const std::vector<store::AccountingDay> days = {d};
  EXPECT_EQ(
      admin::accountingCsv(days),
      kBom + kHeaderLine + "2026-03-10,1,2,3,4,5,6,7,8,-9,1234.090000,2026-09-28,13,14,15,16\n");
  EXPECT_EQ(admin::accountingCsv({}), kBom + kHeaderLine);
}

// A missing or empty end means today, and a missing start means 30 days before today, whatever the
// end is. February 8 to March 10 is 21 + 10 = 31 days, while an end of March 1 leaves 21 + 1 = 22.
TEST(AccountingExport, RangesAndFiles) {
  AdminHarness h;
  struct Case {
    const char* query;
    std::string first, last;
    std::size_t lines;
  } cases[] = {
      {"", "2026-02-08", "2026-03-10", 31},
      {"?from=&to=", "2026-02-08", "2026-03-10", 31},
      {"?from=2026-03-10&to=2026-03-10", "2026-03-10", "2026-03-10", 1},
      {"?from=2026-02-08&to=2026-03-10", "2026-02-08", "2026-03-10", 31},
      {"?to=2026-03-01", "2026-02-08", "2026-03-01", 22},
      {"?from=2026-03-09", "2026-03-09", "2026-03-10", 2},
  };
  for (const auto& c : cases) {
    auto r = h.get(std::string("/api/accounting.csv") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8") << c.query;
    EXPECT_EQ(r.header("content-disposition"), disposition(c.first, c.last)) << c.query;
    // rfind with position 0 can match only at the start, so this is a prefix test. The next check
    // requires the last day's line to close the file, with nothing after it.
    ASSERT_EQ(r.body.rfind(kBom + kHeaderLine + quietLine(c.first), 0), 0u) << c.query;
    EXPECT_EQ(r.body.size() - r.body.rfind(quietLine(c.last)), quietLine(c.last).size()) << c.query;
    std::size_t lines = 0;
    for (char ch : r.body) {
      lines += ch == '\n';
    }
    // One line for each day, plus the header.
    EXPECT_EQ(lines, c.lines + 1) << c.query;
    EXPECT_EQ(r.body.find('\r'), std::string::npos) << c.query;
  }
}

TEST(AccountingExport, BadRangesAreRefusedBeforeTheDatabase) {
  AdminHarness h;
  // A damaged aggregate would fail any export that reached the database.
  h.sql("INSERT INTO privacy_retired_days(day,payload) VALUES('2026-03-10','{')");
  const std::string invalid = envelope("invalid_dates", "请选择截至今天的最多 31 天日期范围");
  // The 31-day limit counts both ends: February 7 to March 10 is 22 + 10 = 32. The last two
  // queries decode to a plus sign and a space in place of a digit, which keeps the length of a
  // date but not its form.
  for (const char* query : {
           "?to=2026-03-11",                  // tomorrow
           "?from=2026-03-11&to=2026-03-11",  // tomorrow on its own
           "?from=2026-03-05&to=2026-03-04",  // from after to
           "?from=2026-02-07&to=2026-03-10",  // 32 days
           "?from=2026-02-07",                // 32 days ending today
           "?from=2026-13-01",
           "?from=2026-02-29",
           "?to=2026-3-10",
           "?to=2026-03-10T00:00",
           "?to=2026-%2B3-10",
           "?to=2026-03-%201",
       }) {
    auto r = h.get(std::string("/api/accounting.csv") + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, invalid) << query;
    EXPECT_EQ(r.header("content-disposition"), "") << query;
  }
  // The default range includes the damaged day, so this request does reach it and fails. That
  // proves the 400 answers above were given before any reading, and the error carries no file name
  // to save under.
  auto failed = h.get("/api/accounting.csv");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, envelope("internal", "导出用量失败"));
  EXPECT_EQ(failed.header("content-disposition"), "");
  EXPECT_EQ(h.get("/api/accounting.csv", "wrong").status, 401);
}

// Puts usage from four tables on the days they belong to. March 8 has none, March 9 exists only as
// a retired aggregate, and March 10 is added up from live rows stamped kNoon or keyed by the day.
TEST(AccountingExport, LiveAndRetiredUsageOnTheirLines) {
  AdminHarness h;
  h.addUser("u_a", "ann@example.com");
  h.sql(
      "INSERT INTO translation_sessions(id,user_id,started_at,ended_at,used_ms,end_reason) "
      "VALUES('s_1','u_a',1,?,7,'stopped')",
      {kNoon});
  h.sql("INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at) VALUES('s_1','u_a',7,?)",
        {kNoon});
  h.sql("INSERT INTO service_audio_days(day,reserved_ms) VALUES('2026-03-10',9)");
  // The parts agree with the sums: 1000 + 0 input, 100 + 500 = 600 output, 1600 in all. No cost is
  // stored here, so the 0.106000 expected below has to be worked out from these counts.
  h.sql(
      "INSERT INTO provider_usage_ledger(session_id,response_id,model,total_tokens,"
      "input_tokens,output_tokens,input_audio_tokens,input_text_tokens,output_audio_tokens,"
      "output_text_tokens,details_present,usage_present,created_at) "
      "VALUES('s_1','r_1','qwen3.5-livetranslate-flash-realtime',1600,1000,600,1000,0,100,500,"
      "1,1,?)",
      {kNoon});
  // Fields that the payload leaves out are exported as 0, and 0.5 is written as 0.500000.
  h.sql("INSERT INTO privacy_retired_days(day,payload) VALUES('2026-03-09',?)",
        {std::string(R"({"ChargedMS":60000,"Unmetered":2,"KnownYuan":0.5})")});
  auto r = h.get("/api/accounting.csv?from=2026-03-08");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kBom + kHeaderLine + quietLine("2026-03-08") +
                        "2026-03-09,60000,0,0,0,0,0,0,0,2,0.500000,2026-09-28,0,0,0,0\n"
                        "2026-03-10,7,9,1,1000,0,100,500,0,0,0.106000,2026-09-28,1600,1000,"
                        "600,0\n");
}

}  // namespace
}  // namespace velmora::test
