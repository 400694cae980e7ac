// The provider ledger's running totals: triggers fold each new row into its
// group and service day (provider_usage_groups, provider_usage_days), so the
// admin console sums a few rows per session in place of walking the ledger.
// The fold is the walk's (walkProviderIncrements) without the prices, which
// are applied when the sums are read; a group whose row arrived out of walk
// order is stale and its rows are walked as before. Rows leave the ledger only
// with their sessions, and the totals of those sessions with them
// (store_privacy.cpp).
#include <map>

#include "store/admin_types.hpp"
#include "store/ledger_pages.hpp"
#include "store/store.hpp"

namespace velmora::store {

namespace {

// The service day of a row's created_at, as days since the epoch (floored).
const std::string kRowDay = [] {
  const std::string shifted = "(NEW.created_at+" + std::to_string(kServiceOffsetMs) + ")";
  return "((" + shifted + "-CASE WHEN " + shifted + "<0 THEN " + std::to_string(kDayMs - 1) +
         " ELSE 0 END)/" + std::to_string(kDayMs) + ")";
}();

std::int64_t dayNumber(Millis t) {
  return (serviceDayStart(t) + kServiceOffsetMs) / kDayMs;
}

// Whether the new row steps back from maxima m*: a report lower than one
// before it, where the walk takes that as a sign the numbers are not to be
// trusted (a zero total and missing details are gaps, not a step back).
std::string stepsBack(const std::string& m) {
  return "((NEW.total_tokens<" + m + "max_total AND NEW.total_tokens>0) OR "
         "(NEW.input_tokens<" + m + "max_input AND NEW.input_tokens>0) OR "
         "(NEW.output_tokens<" + m + "max_output AND NEW.output_tokens>0) OR "
         "(NEW.details_present=1 AND (NEW.input_audio_tokens<" + m + "max_input_audio OR "
         "NEW.input_text_tokens<" + m + "max_input_text OR NEW.output_audio_tokens<" + m +
         "max_output_audio OR NEW.output_text_tokens<" + m + "max_output_text)))";
}

std::string growth(const std::string& column, const std::string& max) {
  return "CASE WHEN NEW.usage_present=1 AND NEW." + column + ">s." + max + " THEN NEW." + column +
         "-s." + max + " ELSE 0 END";
}

std::string larger(const std::string& max) {
  return max + "=CASE WHEN excluded." + max + ">provider_usage_groups." + max + " THEN excluded." +
         max + " ELSE provider_usage_groups." + max + " END";
}

// The fold of one inserted row, in order: a row that does not come after its
// group's last one makes the group stale; a stale group keeps no days; a
// fresh one adds the row to its day, then to its maxima.
std::vector<std::string> foldStatements() {
  const std::string group = "session_id=NEW.session_id AND model=NEW.model";
  const std::string trusted = "NEW.usage_present=1 AND s.uncertain=0 AND NOT " + stepsBack("s.");
  return {
      "UPDATE provider_usage_groups SET stale=1 WHERE " + group +
          " AND stale=0 AND (last_created_at>NEW.created_at OR (last_created_at=NEW.created_at "
          "AND last_response_id>=NEW.response_id))",
      "DELETE FROM provider_usage_days WHERE " + group +
          " AND EXISTS(SELECT 1 FROM provider_usage_groups g WHERE g.session_id=NEW.session_id "
          "AND g.model=NEW.model AND g.stale=1)",
      "INSERT INTO provider_usage_days(session_id,model,day,responses,missing,trusted,priced,"
      "input_audio_tokens,output_audio_tokens,output_text_tokens) "
      "SELECT NEW.session_id,NEW.model," + kRowDay + ",1,"
      "CASE WHEN NEW.usage_present=0 THEN 1 ELSE 0 END,"
      "CASE WHEN " + trusted + " THEN 1 ELSE 0 END,"
      "CASE WHEN " + trusted + " AND NEW.details_present=1 AND s.max_input_text=0 AND "
      "NEW.input_text_tokens=0 THEN 1 ELSE 0 END," +
          growth("input_audio_tokens", "max_input_audio") + "," +
          growth("output_audio_tokens", "max_output_audio") + "," +
          growth("output_text_tokens", "max_output_text") +
          " FROM (SELECT COALESCE(MAX(max_total),0) AS max_total,"
          "COALESCE(MAX(max_input),0) AS max_input,COALESCE(MAX(max_output),0) AS max_output,"
          "COALESCE(MAX(max_input_audio),0) AS max_input_audio,"
          "COALESCE(MAX(max_input_text),0) AS max_input_text,"
          "COALESCE(MAX(max_output_audio),0) AS max_output_audio,"
          "COALESCE(MAX(max_output_text),0) AS max_output_text,"
          "COALESCE(MAX(uncertain),0) AS uncertain,COALESCE(MAX(stale),0) AS stale "
          "FROM provider_usage_groups WHERE " + group + ") s WHERE s.stale=0 "
          "ON CONFLICT(session_id,model,day) DO UPDATE SET "
          "responses=provider_usage_days.responses+excluded.responses,"
          "missing=provider_usage_days.missing+excluded.missing,"
          "trusted=provider_usage_days.trusted+excluded.trusted,"
          "priced=provider_usage_days.priced+excluded.priced,"
          "input_audio_tokens=provider_usage_days.input_audio_tokens+excluded.input_audio_tokens,"
          "output_audio_tokens=provider_usage_days.output_audio_tokens+"
          "excluded.output_audio_tokens,"
          "output_text_tokens=provider_usage_days.output_text_tokens+excluded.output_text_tokens",
      "INSERT INTO provider_usage_groups(session_id,model,last_created_at,last_response_id,"
      "max_total,max_input,max_output,max_input_audio,max_input_text,max_output_audio,"
      "max_output_text,uncertain,stale) VALUES(NEW.session_id,NEW.model,NEW.created_at,"
      "NEW.response_id,"
      "CASE WHEN NEW.usage_present=1 THEN NEW.total_tokens ELSE 0 END,"
      "CASE WHEN NEW.usage_present=1 THEN NEW.input_tokens ELSE 0 END,"
      "CASE WHEN NEW.usage_present=1 THEN NEW.output_tokens ELSE 0 END,"
      "CASE WHEN NEW.usage_present=1 THEN NEW.input_audio_tokens ELSE 0 END,"
      "CASE WHEN NEW.usage_present=1 THEN NEW.input_text_tokens ELSE 0 END,"
      "CASE WHEN NEW.usage_present=1 THEN NEW.output_audio_tokens ELSE 0 END,"
      "CASE WHEN NEW.usage_present=1 THEN NEW.output_text_tokens ELSE 0 END,0,0) "
      "ON CONFLICT(session_id,model) DO UPDATE SET "
      "last_created_at=excluded.last_created_at,last_response_id=excluded.last_response_id,"
      "uncertain=CASE WHEN NEW.usage_present=1 AND " + stepsBack("provider_usage_groups.") +
          " THEN 1 ELSE provider_usage_groups.uncertain END," + larger("max_total") + "," +
          larger("max_input") + "," + larger("max_output") + "," + larger("max_input_audio") +
          "," + larger("max_input_text") + "," + larger("max_output_audio") + "," +
          larger("max_output_text") + " WHERE provider_usage_groups.stale=0",
  };
}

std::string joined(const std::vector<std::string>& statements) {
  std::string out;
  for (const auto& s : statements) {
    out += s + ";\n";
  }
  return out;
}

std::vector<std::string> sqliteTriggers() {
  return {
      "CREATE TRIGGER IF NOT EXISTS provider_usage_fold AFTER INSERT ON provider_usage_ledger "
      "BEGIN\n" + joined(foldStatements()) + "END",
  };
}

std::vector<std::string> postgresTriggers() {
  return {
      "CREATE OR REPLACE FUNCTION provider_usage_fold() RETURNS trigger LANGUAGE plpgsql AS $$\n"
      "BEGIN\n" + joined(foldStatements()) + "RETURN NULL;\nEND\n$$",
      "DROP TRIGGER IF EXISTS provider_usage_fold ON provider_usage_ledger",
      "CREATE TRIGGER provider_usage_fold AFTER INSERT ON provider_usage_ledger FOR EACH ROW "
      "EXECUTE FUNCTION provider_usage_fold()",
  };
}

// A group's figures as the triggers keep them, for the rows already in the
// ledger when the totals are first set up.
struct Group {
  std::string session;
  std::string model;
  Millis lastCreated = 0;
  std::string lastResponse;
  TokenCounts maxima;
  bool uncertain = false;
  struct Day {
    std::int64_t responses = 0;
    std::int64_t missing = 0;
    std::int64_t trusted = 0;
    std::int64_t priced = 0;
    TokenCounts growth;
  };
  std::map<std::int64_t, Day> days;
};

constexpr std::string_view kInsertGroup =
    "INSERT INTO provider_usage_groups(session_id,model,last_created_at,last_response_id,"
    "max_total,max_input,max_output,max_input_audio,max_input_text,max_output_audio,"
    "max_output_text,uncertain,stale) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,0)";
constexpr std::string_view kInsertDay =
    "INSERT INTO provider_usage_days(session_id,model,day,responses,missing,trusted,priced,"
    "input_audio_tokens,output_audio_tokens,output_text_tokens) VALUES(?,?,?,?,?,?,?,?,?,?)";

Error writeGroup(db::Tx& tx, const Ctx& ctx, db::Dialect dialect, const Group& g) {
  const TokenCounts& m = g.maxima;
  const db::Value group[] = {g.session,     g.model,        g.lastCreated, g.lastResponse,
                             m.total,       m.input,        m.output,      m.inputAudio,
                             m.inputText,   m.outputAudio,  m.outputText,
                             std::int64_t{g.uncertain ? 1 : 0}};
  if (auto r = tx.exec(ctx, db::bindPlaceholders(dialect, kInsertGroup), group); !r.ok()) {
    return r.error();
  }
  for (const auto& [day, d] : g.days) {
    const db::Value row[] = {g.session,  g.model,  day,      d.responses,
                             d.missing,  d.trusted, d.priced,
                             d.growth.inputAudio, d.growth.outputAudio, d.growth.outputText};
    if (auto r = tx.exec(ctx, db::bindPlaceholders(dialect, kInsertDay), row); !r.ok()) {
      return r.error();
    }
  }
  return {};
}

// Folds the rows already in the ledger: the walk, with every model priced at
// nothing, tells which rows are trusted and which fully priced.
Error foldExistingRows(db::Tx& tx, const Ctx& ctx, db::Dialect dialect) {
  auto models = tx.query(ctx, "SELECT DISTINCT model FROM provider_usage_ledger", {});
  if (!models.ok()) {
    return models.error();
  }
  PriceList anyModel;
  for (const auto& row : models.value()) {
    anyModel.models.push_back(ModelPrice{row.text(0)});
  }
  LedgerPages rows(tx, ctx, dialect);
  Group group;
  bool usage = false;
  Error failed;
  Error walked = walkProviderIncrements(
      anyModel,
      [&]() -> Result<std::optional<db::Row>> {
        auto next = rows.next();
        if (!next.ok() || !next.value()) {
          return next;
        }
        const db::Row& row = *next.value();
        if (!group.session.empty() &&
            (row.text(0) != group.session || row.text(1) != group.model)) {
          if (Error e = writeGroup(tx, ctx, dialect, group)) {
            return e;
          }
          group = Group{};
        }
        group.session = row.text(0);
        group.model = row.text(1);
        group.lastCreated = row.int64(11);
        group.lastResponse = row.text(12);
        usage = row.int64(9) != 0;
        return next;
      },
      [&](const ProviderIncrement& inc) {
        group.maxima += inc.tokens;
        group.uncertain = group.uncertain || (usage && !inc.verified);
        Group::Day& d = group.days[dayNumber(inc.at)];
        ++d.responses;
        d.missing += usage ? 0 : 1;
        d.trusted += inc.verified ? 1 : 0;
        d.priced += inc.complete ? 1 : 0;
        d.growth += inc.tokens;
      });
  if (walked) {
    return walked;
  }
  if (!group.session.empty()) {
    return writeGroup(tx, ctx, dialect, group);
  }
  return {};
}

constexpr std::string_view kSelectFolding =
    "SELECT initialized FROM provider_usage_folding WHERE id=1";
constexpr std::string_view kMarkFolding = "UPDATE provider_usage_folding SET initialized=1 WHERE id=1";

// Per model, and apart for the given day: the fresh groups' sums.
constexpr std::string_view kSumDays =
    "SELECT model,CASE WHEN day=? THEN 1 ELSE 0 END,SUM(responses),SUM(trusted),SUM(priced),"
    "SUM(input_audio_tokens),SUM(output_audio_tokens),SUM(output_text_tokens) "
    "FROM provider_usage_days GROUP BY 1,2";
// The rows of stale groups, counted from the ledger.
constexpr std::string_view kCountStaleRows =
    "SELECT COUNT(*),COALESCE(SUM(CASE WHEN l.usage_present=0 THEN 1 ELSE 0 END),0) "
    "FROM provider_usage_groups g JOIN provider_usage_ledger l "
    "ON l.session_id=g.session_id AND l.model=g.model WHERE g.stale=1";
constexpr std::string_view kSumResponses =
    "SELECT COALESCE(SUM(responses),0),COALESCE(SUM(missing),0) FROM provider_usage_days";
constexpr std::string_view kFirstStale =
    "SELECT session_id,model FROM provider_usage_groups WHERE stale=1 "
    "ORDER BY session_id,model LIMIT ?";
constexpr std::string_view kNextStale =
    "SELECT session_id,model FROM provider_usage_groups WHERE stale=1 AND "
    "(session_id>? OR (session_id=? AND model>?)) ORDER BY session_id,model LIMIT ?";

}  // namespace

Error Store::initializeProviderTotals(const Ctx& ctx) {
  return onceUnderFlag(ctx, kSelectFolding, kMarkFolding, [&](db::Tx& tx) -> Error {
    // Rows the ledger held before the triggers, folded once; a database that
    // had the totals before keeps none of them.
    for (const char* table :
         {"DELETE FROM provider_usage_groups", "DELETE FROM provider_usage_days"}) {
      if (auto r = tx.exec(ctx, table, {}); !r.ok()) {
        return r.error();
      }
    }
    if (Error e = foldExistingRows(tx, ctx, dialect_)) {
      return Error::wrap("provider usage totals: ", e);
    }
    for (const std::string& stmt :
         dialect_ == db::Dialect::sqlite ? sqliteTriggers() : postgresTriggers()) {
      if (auto r = tx.exec(ctx, stmt, {}); !r.ok()) {
        return Error::wrap("provider usage totals: ", r.error());
      }
    }
    return {};
  });
}

Result<Store::ResponseCounts> Store::providerResponseCounts(const Ctx& ctx) {
  ResponseCounts c;
  for (std::string_view sql : {kSumResponses, kCountStaleRows}) {
    auto row = queryRow(ctx, sql);
    if (!row.ok()) {
      return row.error();
    }
    c.responses += row->int64(0);
    c.missingUsage += row->int64(1);
  }
  return c;
}

Error Store::addProviderTotals(const Ctx& ctx, Millis now, SafetyOverview& o) {
  const std::int64_t today = dayNumber(now);
  auto sums = query(ctx, kSumDays, {today});
  if (!sums.ok()) {
    return sums.error();
  }
  for (const auto& row : sums.value()) {
    const ModelPrice* price = prices_.find(row.text(0));
    const std::int64_t responses = row.int64(2);
    o.unverifiedResponses += responses - (price != nullptr ? row.int64(3) : 0);
    o.unpricedResponses += responses - (price != nullptr ? row.int64(4) : 0);
    TokenCounts growth;
    growth.inputAudio = row.int64(5);
    growth.outputAudio = row.int64(6);
    growth.outputText = row.int64(7);
    const double yuan = knownProviderCost(price, growth);
    o.estimatedYuan += yuan;
    if (row.int64(1) == 1) {
      o.todayEstimatedYuan += yuan;
    }
  }
  // Stale groups are walked row by row, a page of them at a time.
  const Millis todayStart = serviceDayStart(now);
  const Millis tomorrowStart = todayStart + kDayMs;
  std::string lastSession;
  std::string lastModel;
  for (bool first = true;; first = false) {
    auto groups = first ? query(ctx, kFirstStale, {LedgerPages::kPageRows})
                        : query(ctx, kNextStale, {lastSession, lastSession, lastModel, LedgerPages::kPageRows});
    if (!groups.ok()) {
      return groups.error();
    }
    for (const auto& g : groups.value()) {
      lastSession = g.text(0);
      lastModel = g.text(1);
      LedgerPages rows(*db_, ctx, dialect_, LedgerPages::Group{lastSession, lastModel});
      Error walked = walkProviderIncrements(
          prices_, [&rows] { return rows.next(); },
          [&](const ProviderIncrement& inc) {
            if (!inc.complete) {
              ++o.unpricedResponses;
            }
            if (!inc.verified) {
              ++o.unverifiedResponses;
            }
            o.estimatedYuan += inc.knownYuan;
            if (inc.at >= todayStart && inc.at < tomorrowStart) {
              o.todayEstimatedYuan += inc.knownYuan;
            }
          });
      if (walked) {
        return walked;
      }
    }
    if (static_cast<std::int64_t>(groups->size()) < LedgerPages::kPageRows) {
      return {};
    }
  }
}

}  // namespace velmora::store
