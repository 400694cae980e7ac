// Provider usage increments, their estimated cost, the retired-day
// aggregates as read back, and the safety overview.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <iterator>
#include <map>

#include "store/admin_types.hpp"
#include "store/ledger_pages.hpp"
#include "store/statements.hpp"
#include "store/store.hpp"

namespace velmora::store {

namespace {

// Columns of a ledger row: the token counters from here on, in the order of
// kTokenCounters, then usage_present, details_present and created_at.
constexpr std::size_t kFirstCounterColumn = 2;
// Column 0 is the session, 1 the model, 2 to 8 the seven token counters, 9 and 10 the two presence
// flags and 11 the time, so a usable row has at least 12.
constexpr std::size_t kLedgerColumns = 12;

constexpr std::string_view kCountActive =
    "SELECT COUNT(*) FROM translation_sessions WHERE ended_at IS NULL";
const std::string kCountFailures =
    "SELECT COUNT(*) FROM translation_sessions WHERE end_reason IN " +
    sql::quotedList(kFailureReasons);
const std::string kCountBlocks = "SELECT COUNT(*) FROM translation_sessions WHERE end_reason=" +
                                 sql::quoted(EndReason::contentCheckBlocked);
// Sessions that were charged and have ended without a single ledger row. Running ones are left
// out, since their usage may still arrive.
constexpr std::string_view kCountUnmetered =
    "SELECT COUNT(*) FROM translation_sessions t WHERE used_ms>0 AND ended_at IS NOT NULL AND "
    "NOT EXISTS(SELECT 1 FROM provider_usage_ledger p WHERE p.session_id=t.id)";
constexpr std::string_view kSelectRetiredDays =
    "SELECT day,payload FROM privacy_retired_days ORDER BY day";

// A JSON null leaves out as it was. A whole number above the signed 64-bit range parses as
// unsigned and 5.0 parses as a double, so both are refused rather than converted.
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

// Integers are accepted too, because a whole amount written as 3 parses as an integer, not as a
// double.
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

// Turns running totals into increments. Rows must arrive grouped by session and model and, within
// a group, in the order they were reported: only the current group's state is kept, so a group
// that came back later would start from zero and be counted again.
Error walkProviderIncrements(const PriceList& prices, const LedgerRowSource& rows,
                             const std::function<void(const ProviderIncrement&)>& visit) {
  std::string session;
  std::string model;
  const ModelPrice* price = nullptr;
  bool first = true;
  TokenCounts maxima;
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
      price = prices.find(model);
      maxima = {};
      uncertain = false;
    }
    const bool usagePresent = row.int64(9) != 0;
    const bool detailsPresent = row.int64(10) != 0;
    ProviderIncrement out;
    out.at = row.int64(11);
    // A row without usage leaves the maxima alone, so the next report is still measured against
    // the last known totals.
    if (usagePresent) {
      for (std::size_t i = 0; i < std::size(kTokenCounters); ++i) {
        const auto member = kTokenCounters[i];
        const std::int64_t v = row.int64(kFirstCounterColumn + i);
        // Only growth beyond the highest value so far counts: totals of 100, 80 and 130 give
        // increments of 100, 0 and 30, which add up to the maximum of 130.
        if (v > maxima.*member) {
          out.tokens.*member = v - maxima.*member;
          maxima.*member = v;
        } else if (v < maxima.*member) {
          // A zero total and missing details are gaps in a report, not a step back.
          if (i < kTokenTotals ? v > 0 : detailsPresent) {
            // Stays set until the group changes, so later rows of the group are unverified even
            // when their counters rise again.
            uncertain = true;
          }
        }
      }
    }
    out.knownYuan = usagePresent ? knownProviderCost(price, out.tokens) : 0;
    out.verified = price != nullptr && usagePresent && !uncertain;
    // Input text has no price: from the group's first input text token on,
    // its rows are not fully priced.
    out.complete = out.verified && detailsPresent && maxima.inputText == 0;
    // Called once for each row, in row order, rows without usage included. The increment lives
    // only for this call, so a visitor copies what it keeps.
    visit(out);
  }
}

void RetiredDay::add(const RetiredDay& o) {
  chargedMs += o.chargedMs;
  responses += o.responses;
  missing += o.missing;
  failures += o.failures;
  blocks += o.blocks;
  unmetered += o.unmetered;
  tokens += o.tokens;
  incomplete += o.incomplete;
  unverified += o.unverified;
  knownYuan += o.knownYuan;
}

// A missing or null field keeps its default and unknown names are ignored, while a field of the
// wrong type fails the whole day.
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
  const auto& obj = doc.get_object();
  // Holds the first error; the callback has no way to stop the walk, so it skips the remaining
  // fields instead.
  Error bad;
  forEachStoredCount(d, [&](std::string_view name, std::int64_t& target) {
    if (const auto* v = obj.if_contains(name); v != nullptr && !bad) {
      bad = readInt(*v, name, target);
    }
  });
  if (bad) {
    return bad;
  }
  if (const auto* v = obj.if_contains(kStoredYuan)) {
    if (Error e = readReal(*v, kStoredYuan, d.knownYuan)) {
      return e;
    }
  }
  return d;
}

// The estimate is in yuan and the threshold in fen, hence the factor 100: a threshold of 5000 is
// reached at exactly 50 yuan. The two counts also cover retired days, so a single such session or
// response keeps the warning on after its day has passed.
bool overviewWarning(const SafetyOverview& o) {
  return 100 * o.todayEstimatedYuan >= static_cast<double>(o.settings.warningFen) ||
         o.unmeteredSessions > 0 || o.unpricedResponses > 0;
}

Error Store::walkProviderLedger(const Ctx& ctx,
                                const std::function<void(const ProviderIncrement&)>& visit) {
  LedgerPages pages(*db_, ctx, dialect_);
  return walkProviderIncrements(
      prices_, [&pages] { return pages.next(); }, visit);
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

// The retired days are read before the live rows. Without the store lock, a session retired
// between the two reads would appear in neither.
Result<SafetyOverview> Store::safetyOverview(const Ctx& ctx, Millis now) {
  auto days = retiredDays(ctx);
  if (!days.ok()) {
    return days.error();
  }
  return safetyOverview(ctx, now, days.value());
}

Result<SafetyOverview> Store::safetyOverview(const Ctx& ctx, Millis now,
                                             const std::map<std::string, RetiredDay>& days) {
  SafetyOverview o;
  auto settings = safetySettings(ctx);
  if (!settings.ok()) {
    return {o, settings.error()};
  }
  o.settings = settings.value();
  // The first seven characters of the day give the month: 2024-05-14 becomes the pattern 2024-05%.
  const std::string today = serviceDay(now);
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
  if (Error e = addProviderTotals(ctx, now, o)) {
    return {o, e};
  }
  // Retiring a session removes its live rows, so its share is added back here: 3 live failures and
  // 2 retired ones show as 5.
  for (const auto& [day, d] : days) {
    o.failures += d.failures;
    o.contentBlocks += d.blocks;
    o.unmeteredSessions += d.unmetered;
    o.unpricedResponses += d.incomplete;
    o.unverifiedResponses += d.unverified;
    o.estimatedYuan += d.knownYuan;
    if (day == today) {
      o.todayEstimatedYuan += d.knownYuan;
    }
  }
  // Comes last because it reads the sums that the loop above completes.
  o.warning = overviewWarning(o);
  return o;
}

}  // namespace velmora::store
