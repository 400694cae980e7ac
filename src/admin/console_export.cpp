// The accounting export route: a CSV file with one line per service day of a
// range of at most 31 days that ends no later than today.
#include <chrono>
#include <optional>

#include "admin/accounting_csv.hpp"
#include "admin/console.hpp"
#include "admin/json_io.hpp"
#include "net/offload.hpp"

namespace velmora::admin {

namespace {

using net::http::status;

// The longest range: 30 days after its first one.
constexpr store::Millis kMaxSpanMs = 30 * store::kDayMs;

// Midnight at UTC+8 of a date written YYYY-MM-DD, or nothing when the text is
// not such a date of the calendar.
std::optional<store::Millis> parseServiceDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
    return std::nullopt;
  }
  auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        return std::nullopt;
      }
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = number(0, 4);
  auto m = number(5, 2);
  auto d = number(8, 2);
  if (!y || !m || !d) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)},
                            day{static_cast<unsigned>(*d)}};
  if (!date.ok()) {
    return std::nullopt;
  }
  const store::Millis utcMidnight =
      duration_cast<milliseconds>(sys_days{date}.time_since_epoch()).count();
  return utcMidnight - store::kServiceOffsetMs;
}

// The first and the last day of a requested range, each as its midnight at UTC+8.
struct DayRange {
  store::Millis first = 0;
  store::Millis last = 0;
};

// Absent or empty values mean the 31 days that end today.
std::optional<DayRange> requestedRange(std::string_view from, std::string_view to,
                                       store::Millis now) {
  const store::Millis today = store::serviceDayStart(now);
  DayRange r{today - kMaxSpanMs, today};
  if (!from.empty()) {
    auto parsed = parseServiceDate(from);
    if (!parsed) {
      return std::nullopt;
    }
    r.first = *parsed;
  }
  if (!to.empty()) {
    auto parsed = parseServiceDate(to);
    if (!parsed) {
      return std::nullopt;
    }
    r.last = *parsed;
  }
  if (r.last < r.first || r.last > today || r.last - r.first > kMaxSpanMs) {
    return std::nullopt;
  }
  return r;
}

}  // namespace

boost::asio::awaitable<void> Console::exportAccounting(net::Exchange& ex) {
  if (!co_await authorized(ex)) {
    co_return;
  }
  const auto range =
      requestedRange(queryParam(ex.request(), "from"), queryParam(ex.request(), "to"), now_());
  if (!range) {
    writeError(ex.response(), status::bad_request, "invalid_dates",
               "请选择截至今天的最多 31 天日期范围");
    co_return;
  }
  const Ctx ctx = Ctx::background();
  auto days = co_await net::offload(blocking_, [&] {
    return store_.accountingDays(ctx, range->first, range->last + store::kDayMs);
  });
  if (!days.ok()) {
    writeError(ex.response(), status::internal_server_error, "internal", "导出用量失败");
    co_return;
  }
  // The name holds only dates the service wrote itself, never the query's text.
  auto& res = ex.response();
  res.set(net::http::field::content_disposition, "attachment; filename=\"Calvaret-usage-" +
                                                     store::serviceDay(range->first) + "-" +
                                                     store::serviceDay(range->last) + ".csv\"");
  net::setBody(res, status::ok, "text/csv; charset=utf-8", accountingCsv(days.value()));
}

}  // namespace velmora::admin
