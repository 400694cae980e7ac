// Provider usage increments, their estimated cost, the retired-day
// aggregates as read back, and the safety overview.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <map>

#include "store/admin_types.hpp"
#include "store/statements.hpp"
#include "store/store.hpp"

namespace velmora::store {

namespace {

// Yuan per one million tokens.
struct Price {
  // Must equal the ledger's model text exactly, because the lookup compares whole strings.
  std::string_view model;
  double inputAudio;
  double outputText;
  double outputAudio;
};
constexpr std::string_view kQwen3Model = "qwen3-livetranslate-flash-realtime";
constexpr Price kPrices[] = {
    {kQwen3Model, 64, 64, 240},
    {"qwen3.5-livetranslate-flash-realtime", 40, 100, 160},
    {"qwen3.8-livetranslate-flash-realtime", 40, 100, 160},
};

// Linear scan for an exact match. The pointer refers to the constant table, so it stays valid;
// null means an unlisted model, which costs 0 and leaves its rows unverified.
const Price* priceOf(std::string_view model) {
  for (const auto& p : kPrices) {
    if (p.model == model) {
      return &p;
    }
  }
  return nullptr;
}

// Counters of a ledger row, in the order the walk compares them; the first
// three are the totals, the rest the detail breakdowns.
constexpr std::size_t kCounters = 7;
constexpr std::size_t kTotals = 3;
// Index among the counters, not among the columns: counter i sits in column 2 + i, so
// input_text_tokens is column 6.
constexpr std::size_t kInputTextCounter = 4;
// Columns 0 to 11 are what the walk reads. The page statement selects a thirteenth, response_id,
// which only the paging uses.
constexpr std::size_t kLedgerColumns = 12;

// The ledger is read in pages of this many rows, in walk order, so that no
// reader ever holds more than one page of it.
constexpr std::int64_t kLedgerPageRows = 1000;

// Rows are read by position, so the column order here, the indexes in the walk and the indexes in
// fetch must change together.
constexpr std::string_view kLedgerPage =
    "SELECT session_id,model,total_tokens,input_tokens,output_tokens,input_audio_tokens,"
    "input_text_tokens,output_audio_tokens,output_text_tokens,usage_present,details_present,"
    "created_at,response_id FROM provider_usage_ledger ";
// The sort key is unique (session_id and response_id are the primary key),
// so each page after the first starts right after the last row of the one before.
constexpr std::string_view kAfterLastRow =
    "WHERE (session_id,model,created_at,response_id)>(?,?,?,?) ";
// Must name the same columns in the same order as the row comparison above; otherwise a page
// boundary would skip or repeat rows. It also keeps each session and model together, which the
// walk needs.
constexpr std::string_view kLedgerPageOrder =
    "ORDER BY session_id,model,created_at,response_id LIMIT ?";

constexpr std::string_view kCountActive =
    "SELECT COUNT(*) FROM translation_sessions WHERE ended_at IS NULL";
// The list includes content_check_blocked, so a blocked session counts here and again among the
// blocks.
constexpr std::string_view kCountFailures =
    "SELECT COUNT(*) FROM translation_sessions WHERE end_reason IN ('translator_error',"
    "'translator_unavailable','content_check_blocked','disconnected','interrupted')";
constexpr std::string_view kCountBlocks =
    "SELECT COUNT(*) FROM translation_sessions WHERE end_reason='content_check_blocked'";
// Ended sessions with charged time but no ledger row at all. Sessions still running are left out.
constexpr std::string_view kCountUnmetered =
    "SELECT COUNT(*) FROM translation_sessions t WHERE used_ms>0 AND ended_at IS NOT NULL AND "
    "NOT EXISTS(SELECT 1 FROM provider_usage_ledger p WHERE p.session_id=t.id)";
constexpr std::string_view kSelectRetiredDays =
    "SELECT day,payload FROM privacy_retired_days ORDER BY day";

// Pages through the whole ledger in walk order.
class LedgerPages {
 public:
  LedgerPages(db::Executor& ex, const Ctx& ctx, db::Dialect dialect)
      : ex_(ex),
        ctx_(ctx),
        first_(db::bindPlaceholders(dialect, std::string(kLedgerPage).append(kLedgerPageOrder))),
        next_(db::bindPlaceholders(dialect, std::string(kLedgerPage)
                                                .append(kAfterLastRow)
                                                .append(kLedgerPageOrder))) {}

  // Hands out one row at a time and fetches only when the current page is used up; an empty
  // optional marks the end. With 2500 rows the fetches bring 1000, 1000 and 500, and the short one
  // ends the walk. With exactly 2000, a third fetch comes back empty and ends it.
  Result<std::optional<db::Row>> next() {
    if (pos_ == page_.size()) {
      if (done_) {
        return std::optional<db::Row>();
      }
      if (Error e = fetch()) {
        return e;
      }
      if (page_.empty()) {
        return std::optional<db::Row>();
      }
    }
    // The row is moved out, leaving a hollow slot in the page. This is why fetch copies the last
    // row's key beforehand.
    return std::optional<db::Row>(std::move(page_[pos_++]));
  }

 private:
  Error fetch() {
    Result<std::vector<db::Row>> rows;
    if (!started_) {
      rows = ex_.query(ctx_, first_, {kLedgerPageRows});
      started_ = true;
    } else {
      // The four key values come in the order of the comparison in kAfterLastRow, followed by the
      // page size for LIMIT.
      rows = ex_.query(ctx_, next_,
                       {lastSession_, lastModel_, lastCreated_, lastResponse_, kLedgerPageRows});
    }
    if (!rows.ok()) {
      return rows.error();
    }
    page_ = std::move(rows.value());
    pos_ = 0;
    // A page shorter than the limit proves that nothing follows, which saves a final empty query.
    if (static_cast<std::int64_t>(page_.size()) < kLedgerPageRows) {
      done_ = true;
    }
    if (!page_.empty()) {
      const db::Row& last = page_.back();
      lastSession_ = last.text(0);
      lastModel_ = last.text(1);
      lastCreated_ = last.int64(11);
      lastResponse_ = last.text(12);
    }
    return {};
  }

  db::Executor& ex_;
  // Held by reference, like the executor, so both must outlive this object.
  const Ctx& ctx_;
  const std::string first_;  // the first page's statement
  const std::string next_;   // every later page's
  std::vector<db::Row> page_;
  std::size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::string lastSession_;
  std::string lastModel_;
  std::int64_t lastCreated_ = 0;
  std::string lastResponse_;
};

// A JSON null leaves the target unchanged. Fractions, exponent forms and integers above the signed
// 64-bit range are parsed as other kinds and rejected, not rounded or wrapped.
Error readInt(const boost::json::value& v, std::string_view name, std::int64_t& out) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_int64()) {
    return Error::make("retired day: " + std::string(name) + " is not a 64-bit integer");
  }
  out = v.get_int64();
  return {};
}

// Accepts all three number kinds of the parser, since a whole amount such as 12 arrives as an
// integer. Null leaves the target unchanged.
Error readReal(const boost::json::value& v, std::string_view name, double& out) {
  if (v.is_null()) {
    return {};
  }
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    return Error::make("retired day: " + std::string(name) + " is not a number");
  }
  return {};
}

}  // namespace

// Tokens times the price per million, added up and divided once at the end. For the first listed
// model, 1000 input audio, 500 output text and 2000 output audio tokens give (64000 + 32000 +
// 480000) / 1000000 = 0.576 yuan. An unlisted model gives 0, so callers need the verified flag to
// tell unknown from free.
double knownProviderCost(std::string_view model, std::int64_t inputAudio,
                         std::int64_t outputText, std::int64_t outputAudio) {
  const Price* p = priceOf(model);
  if (p == nullptr) {
    return 0;
  }
  const double ai = static_cast<double>(inputAudio) * p->inputAudio;
  const double to = static_cast<double>(outputText) * p->outputText;
  const double ao = static_cast<double>(outputAudio) * p->outputAudio;
  // The order of the additions is fixed per model, so sums stay the same to
  // the last digit wherever they are recomputed.
  if (p->model == kQwen3Model) {
    return (ai + to + ao) / 1000000;
  }
  return (ao + (to + ai)) / 1000000;
}

// Turns running totals into per-row increments by keeping the highest value seen of each counter
// in the group. Totals of 100, 250 and 250 yield 100, 150 and 0. The source must deliver a group's
// rows next to each other and in time order, as a returning group would start again from zero. An
// error stops the walk, but rows already visited stay visited.
Error walkProviderIncrements(const LedgerRowSource& rows,
                             const std::function<void(const ProviderIncrement&)>& visit) {
  std::string session;
  std::string model;
  bool first = true;
  std::int64_t maxima[kCounters] = {};
  bool uncertain = false;
  for (;;) {
    auto next = rows();
    if (!next.ok()) {
      return next.error();
    }
    if (!next.value()) {
      return {};
    }
    const db::Row& row = *next.value();
    if (row.size() < kLedgerColumns) {
      return Error::make("provider usage row has " + std::to_string(row.size()) + " columns");
    }
    std::string rowSession = row.text(0);
    std::string rowModel = row.text(1);
    // A group is one provider session of one model: its counts are running totals.
    if (first || rowSession != session || rowModel != model) {
      first = false;
      session = std::move(rowSession);
      model = std::move(rowModel);
      std::fill(std::begin(maxima), std::end(maxima), 0);
      uncertain = false;
    }
    const bool listed = priceOf(model) != nullptr;
    const bool usagePresent = row.int64(9) != 0;
    const bool detailsPresent = row.int64(10) != 0;
    std::int64_t inc[kCounters] = {};
    // Without usage the maxima stay as they are and the increments stay 0, so the next row with
    // usage also covers whatever this one did not report.
    if (usagePresent) {
      for (std::size_t i = 0; i < kCounters; ++i) {
        const std::int64_t v = row.int64(2 + i);
        // Only growth beyond the maximum counts. After 250, a value of 240 adds nothing and leaves
        // the maximum at 250, so a later 300 adds 50 and not 60.
        if (v > maxima[i]) {
          inc[i] = v - maxima[i];
          maxima[i] = v;
        } else if (v < maxima[i]) {
          // A zero total and missing details are gaps in a report, not a step back.
          if (i < kTotals ? v > 0 : detailsPresent) {
            // Stays set until the group changes, so this row and the later ones of the group are
            // unverified even if the counters rise again. A total falling from 80 to 60 sets it;
            // one falling from 80 to 0 does not.
            uncertain = true;
          }
        }
      }
    }
    ProviderIncrement out;
    out.at = row.int64(11);
    out.total = inc[0];
    out.input = inc[1];
    out.output = inc[2];
    out.ai = inc[3];
    out.ti = inc[4];
    out.ao = inc[5];
    out.to = inc[6];
    out.knownYuan = usagePresent ? knownProviderCost(model, out.ai, out.to, out.ao) : 0;
    out.verified = listed && usagePresent && !uncertain;
    // Input text has no price: from the group's first input text token on,
    // its rows are not fully priced.
    out.complete = out.verified && detailsPresent && maxima[kInputTextCounter] == 0;
    // Runs for every row, including those without usage, so a visitor can count responses as well
    // as sum tokens.
    visit(out);
  }
}

// Adds field by field; a new counter in the struct needs its own line here, as well as an entry in
// parseRetiredDay to be read back.
void RetiredDay::add(const RetiredDay& o) {
  chargedMs += o.chargedMs;
  responses += o.responses;
  missing += o.missing;
  failures += o.failures;
  blocks += o.blocks;
  unmetered += o.unmetered;
  total += o.total;
  input += o.input;
  output += o.output;
  ai += o.ai;
  ti += o.ti;
  ao += o.ao;
  to += o.to;
  incomplete += o.incomplete;
  unverified += o.unverified;
  knownYuan += o.knownYuan;
}

// Absent or null members keep the struct's initial values and unknown members are ignored, while a
// member of the wrong kind fails the whole day.
Result<RetiredDay> parseRetiredDay(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(json, ec);
  if (ec) {
    return Error::make("retired day: " + ec.message());
  }
  if (!doc.is_object()) {
    return Error::make("retired day: payload is not an object");
  }
  RetiredDay d;
  struct IntMember {
    std::string_view name;
    std::int64_t* target;
  } ints[] = {{"ChargedMS", &d.chargedMs}, {"Responses", &d.responses}, {"Missing", &d.missing},
              {"Failures", &d.failures},   {"Blocks", &d.blocks},       {"Unmetered", &d.unmetered},
              {"Total", &d.total},         {"Input", &d.input},         {"Output", &d.output},
              {"AI", &d.ai},               {"TI", &d.ti},               {"AO", &d.ao},
              {"TO", &d.to},               {"Incomplete", &d.incomplete},
              {"Unverified", &d.unverified}};
  const auto& obj = doc.get_object();
  for (const auto& m : ints) {
    if (const auto* v = obj.if_contains(m.name)) {
      if (Error e = readInt(*v, m.name, *m.target)) {
        return e;
      }
    }
  }
  if (const auto* v = obj.if_contains("KnownYuan")) {
    if (Error e = readReal(*v, "KnownYuan", d.knownYuan)) {
      return e;
    }
  }
  return d;
}

// The estimate is in yuan and the threshold in fen, hence the factor 100: a warningFen of 5000 is
// reached at 50 yuan. Reaching it exactly is enough, so a threshold of 0 warns even on a day
// without cost. One unmetered session or unpriced response also warns, whatever the cost.
bool overviewWarning(const SafetyOverview& o) {
  return 100 * o.todayEstimatedYuan >= static_cast<double>(o.settings.warningFen) ||
         o.unmeteredSessions > 0 || o.unpricedResponses > 0;
}

Error Store::walkProviderLedger(const Ctx& ctx,
                                const std::function<void(const ProviderIncrement&)>& visit) {
  LedgerPages pages(*db_, ctx, dialect_);
  return walkProviderIncrements([&pages] { return pages.next(); }, visit);
}

// One unreadable payload fails the whole read, so totals are never built from only some of the
// days.
Result<std::map<std::string, RetiredDay>> Store::retiredDays(const Ctx& ctx) {
  auto rows = query(ctx, kSelectRetiredDays);
  if (!rows.ok()) {
    return rows.error();
  }
  std::map<std::string, RetiredDay> days;
  for (const auto& row : rows.value()) {
    auto day = parseRetiredDay(row.text(1));
    if (!day.ok()) {
      return day.error();
    }
    days[row.text(0)] = day.value();
  }
  return days;
}

Result<SafetyOverview> Store::safetyOverview(const Ctx& ctx, Millis now) {
  auto days = retiredDays(ctx);
  if (!days.ok()) {
    return days.error();
  }
  return safetyOverview(ctx, now, days.value());
}

// Adds up live rows first and then the retired aggregates. A session retired between the two reads
// could be counted twice or missed, which is why callers needing exact figures hold the store
// lock.
Result<SafetyOverview> Store::safetyOverview(const Ctx& ctx, Millis now,
                                             const std::map<std::string, RetiredDay>& days) {
  SafetyOverview o;
  auto settings = safetySettings(ctx);
  if (!settings.ok()) {
    return {o, settings.error()};
  }
  o.settings = settings.value();
  const std::string today = serviceDay(now);
  const Millis todayStart = serviceDayStart(now);
  const Millis tomorrowStart = todayStart + kDayMs;
  // Each count is one statement with at most one argument. For the month, the first seven
  // characters of the day plus "%" form a pattern, so 2025-03-14 becomes 2025-03%.
  struct Count {
    std::string_view sql;
    std::optional<std::string> arg;
    std::int64_t* target;
  } counts[] = {
      {kCountActive, std::nullopt, &o.active},
      {sql::kSumDayAudio, today, &o.dailyReservedMs},
      {sql::kSumMonthAudio, today.substr(0, 7) + "%", &o.monthlyReservedMs},
      {kCountFailures, std::nullopt, &o.failures},
      {kCountBlocks, std::nullopt, &o.contentBlocks},
      {kCountUnmetered, std::nullopt, &o.unmeteredSessions},
  };
  for (const auto& c : counts) {
    auto row = c.arg ? queryRow(ctx, c.sql, {*c.arg}) : queryRow(ctx, c.sql);
    if (!row.ok()) {
      return {o, row.error()};
    }
    *c.target = row->int64(0);
  }
  Error walked = walkProviderLedger(ctx, [&](const ProviderIncrement& inc) {
    // An unverified row is never complete, so it raises both counters; a verified row with input
    // text raises only this one.
    if (!inc.complete) {
      ++o.unpricedResponses;
    }
    if (!inc.verified) {
      ++o.unverifiedResponses;
    }
    o.estimatedYuan += inc.knownYuan;
    // Half-open range: a row at exactly the next midnight belongs to tomorrow.
    if (inc.at >= todayStart && inc.at < tomorrowStart) {
      o.todayEstimatedYuan += inc.knownYuan;
    }
  });
  if (walked) {
    return {o, walked};
  }
  for (const auto& [day, d] : days) {
    o.failures += d.failures;
    o.contentBlocks += d.blocks;
    o.unmeteredSessions += d.unmetered;
    o.unpricedResponses += d.incomplete;
    o.unverifiedResponses += d.unverified;
    o.estimatedYuan += d.knownYuan;
    // Sessions that ran today can already be retired, for instance by an account deletion, so
    // today's cost may have a retired part too.
    if (day == today) {
      o.todayEstimatedYuan += d.knownYuan;
    }
  }
  // Comes last because the check reads sums that the retired days above still raise.
  o.warning = overviewWarning(o);
  return o;
}

}  // namespace velmora::store
