// The accounting export's day lines: charged, reserved and metered usage per
// service day, live and retired together.
#include <map>
#include <optional>
#include <vector>

#include "store/admin_types.hpp"
#include "store/store.hpp"

namespace velmora::store {

namespace {

constexpr std::string_view kChargedInRange =
    "SELECT delta_ms,created_at FROM usage_ledger WHERE created_at>=? AND created_at<?";
constexpr std::string_view kUnmeteredInRange =
    "SELECT 1,ended_at FROM translation_sessions t WHERE ended_at>=? AND ended_at<? "
    "AND used_ms>0 AND NOT EXISTS(SELECT 1 FROM provider_usage_ledger p WHERE p.session_id=t.id)";
constexpr std::string_view kReservedInRange =
    "SELECT day,reserved_ms FROM service_audio_days WHERE day>=? AND day<=?";
// Every session with a usage row inside the range is walked from its first
// row, so increments at the start of the range are measured against the
// session's earlier reports.
constexpr std::string_view kMeteredSessions =
    "SELECT DISTINCT session_id FROM provider_usage_ledger WHERE created_at>=? AND created_at<? "
    "ORDER BY session_id";
// One session's rows up to the end of the range, in walk order. Read session
// by session so that only one session's rows are held at a time: a month of
// usage can be most of the ledger.
constexpr std::string_view kSessionUsage =
    "SELECT session_id,model,total_tokens,input_tokens,output_tokens,input_audio_tokens,"
    "input_text_tokens,output_audio_tokens,output_text_tokens,usage_present,details_present,"
    "created_at FROM provider_usage_ledger WHERE session_id=? AND created_at<? "
    "ORDER BY model,created_at,response_id";
constexpr std::string_view kAllRetiredDays = "SELECT day,payload FROM privacy_retired_days";

// The list of days of the export and where each one is.
class DayList {
 public:
  DayList(Millis from, Millis until) {
    for (Millis t = from; t < until; t += kDayMs) {
      AccountingDay d;
      d.day = serviceDay(t);
      index_.emplace(d.day, days_.size());
      days_.push_back(std::move(d));
    }
  }

  bool empty() const { return days_.empty(); }
  const std::string& first() const { return days_.front().day; }
  const std::string& last() const { return days_.back().day; }

  // The day's entry, or null when the day is outside the list.
  AccountingDay* find(const std::string& day) {
    auto it = index_.find(day);
    return it == index_.end() ? nullptr : &days_[it->second];
  }
  AccountingDay* at(Millis t) { return find(serviceDay(t)); }

  std::vector<AccountingDay> take() { return std::move(days_); }

 private:
  std::vector<AccountingDay> days_;
  std::map<std::string, std::size_t> index_;
};

}  // namespace

Result<std::vector<AccountingDay>> Store::accountingDays(const Ctx& ctx, Millis from,
                                                         Millis until) {
  DayList days(from, until);
  if (days.empty()) {
    return std::vector<AccountingDay>();
  }
  // Under the store lock no usage is recorded and no session is retired while
  // the figures are gathered; the transaction only reads. Every way out drops
  // it, which rolls it back before the lock is let go.
  auto locked = beginLocked(ctx);
  if (!locked.ok()) {
    return locked.error();
  }
  db::Tx& tx = *locked->tx;
  auto read = [&](std::string_view sql,
                  std::initializer_list<db::Value> args) -> Result<std::vector<db::Row>> {
    return tx.query(ctx, bind(sql), args);
  };

  auto charged = read(kChargedInRange, {from, until});
  if (!charged.ok()) {
    return charged.error();
  }
  for (const auto& row : charged.value()) {
    if (AccountingDay* d = days.at(row.int64(1))) {
      d->chargedMs += row.int64(0);
    }
  }

  auto unmetered = read(kUnmeteredInRange, {from, until});
  if (!unmetered.ok()) {
    return unmetered.error();
  }
  for (const auto& row : unmetered.value()) {
    if (AccountingDay* d = days.at(row.int64(1))) {
      ++d->unmetered;
    }
  }

  auto reserved = read(kReservedInRange, {days.first(), days.last()});
  if (!reserved.ok()) {
    return reserved.error();
  }
  for (const auto& row : reserved.value()) {
    if (AccountingDay* d = days.find(row.text(0))) {
      d->reservedMs = row.int64(1);
    }
  }

  auto sessions = read(kMeteredSessions, {from, until});
  if (!sessions.ok()) {
    return sessions.error();
  }
  const std::string sessionUsage = bind(kSessionUsage);
  std::size_t nextSession = 0;
  std::vector<db::Row> rows;
  std::size_t nextRow = 0;
  // The sessions' rows one after the other: the same sequence as one query
  // over all of them sorted by session, model, creation and response.
  auto source = [&]() -> Result<std::optional<db::Row>> {
    while (nextRow == rows.size()) {
      if (nextSession == sessions->size()) {
        return std::optional<db::Row>();
      }
      const std::string id = (*sessions)[nextSession++].text(0);
      auto page = tx.query(ctx, sessionUsage, {id, until});
      if (!page.ok()) {
        return page.error();
      }
      rows = std::move(page.value());
      nextRow = 0;
    }
    return std::optional<db::Row>(std::move(rows[nextRow++]));
  };
  Error walked = walkProviderIncrements(prices_, source, [&](const ProviderIncrement& inc) {
    // Earlier rows only set the maxima that the range's increments grow from.
    if (AccountingDay* d = days.at(inc.at)) {
      addIncrement(*d, inc);
    }
  });
  if (walked) {
    return walked;
  }

  // Every payload is decoded, so a damaged one fails the export instead of
  // silently leaving out a day.
  auto retired = read(kAllRetiredDays, {});
  if (!retired.ok()) {
    return retired.error();
  }
  for (const auto& row : retired.value()) {
    auto r = parseRetiredDay(row.text(1));
    if (!r.ok()) {
      return r.error();
    }
    AccountingDay* d = days.find(row.text(0));
    if (d == nullptr) {
      continue;
    }
    d->chargedMs += r->chargedMs;
    d->responses += r->responses;
    d->tokens += r->tokens;
    d->incomplete += r->incomplete;
    d->unmetered += r->unmetered;
    d->knownYuan += r->knownYuan;
    d->unverified += r->unverified;
  }

  // Nothing was written, so the figures stand whatever the rollback answers.
  tx.rollback();
  return days.take();
}

}  // namespace velmora::store
