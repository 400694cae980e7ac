/*
 * Reads provider_usage_ledger page by page, each page starting from a key rather than an offset.
 * The constructor prepares one statement for the first page and one for the later ones; next()
 * hands out the buffered rows and calls fetch() once they are used up. fetch() keeps the sort key
 * of a page's last row, and the following page starts after it. The arguments fetch() binds must
 * match, in number and order, the placeholders of the statement the constructor put together.
 */
#include "store/ledger_pages.hpp"

namespace velmora::store {

namespace {

constexpr std::string_view kLedgerPage =
    "SELECT session_id,model,total_tokens,input_tokens,output_tokens,input_audio_tokens,"
    "input_text_tokens,output_audio_tokens,output_text_tokens,usage_present,details_present,"
    "created_at,response_id FROM provider_usage_ledger ";
// The sort key is unique (session_id and response_id are the primary key),
// so each page after the first starts right after the last row of the one before.
constexpr std::string_view kAfterLastRow =
    "WHERE (session_id,model,created_at,response_id)>(?,?,?,?) ";
constexpr std::string_view kLedgerPageOrder =
    "ORDER BY session_id,model,created_at,response_id LIMIT ?";
// One group's rows.
constexpr std::string_view kInGroup = "WHERE session_id=? AND model=? ";
// Rows with equal created_at are told apart by response_id: after (100, "b") comes (100, "c"),
// then a row created at 101. created_at stands here twice, so fetch() binds it twice for a group.
constexpr std::string_view kAfterLastGroupRow =
    "AND (created_at>? OR (created_at=? AND response_id>?)) ";
constexpr std::string_view kGroupPageOrder = "ORDER BY created_at,response_id LIMIT ?";

}  // namespace

LedgerPages::LedgerPages(db::Executor& ex, const Ctx& ctx, db::Dialect dialect,
                         std::optional<Group> only)
    : ex_(ex), ctx_(ctx), only_(std::move(only)) {
  std::string first(kLedgerPage);
  std::string next(kLedgerPage);
  if (only_) {
    first.append(kInGroup).append(kGroupPageOrder);
    next.append(kInGroup).append(kAfterLastGroupRow).append(kGroupPageOrder);
  } else {
    first.append(kLedgerPageOrder);
    next.append(kAfterLastRow).append(kLedgerPageOrder);
  }
  first_ = db::bindPlaceholders(dialect, first);
  next_ = db::bindPlaceholders(dialect, next);
}

Result<std::optional<db::Row>> LedgerPages::next() {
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
  // The row is moved out of its slot; the sort key of the page's last row was already copied by
  // fetch().
  return std::optional<db::Row>(std::move(page_[pos_++]));
}

Error LedgerPages::fetch() {
  std::vector<db::Value> args;
  args.reserve(6);
  if (only_) {
    args.emplace_back(only_->session);
    args.emplace_back(only_->model);
  } else if (started_) {
    args.emplace_back(lastSession_);
    args.emplace_back(lastModel_);
  }
  if (started_) {
    args.emplace_back(lastCreated_);
    if (only_) {
      args.emplace_back(lastCreated_);
    }
    args.emplace_back(lastResponse_);
  }
  args.emplace_back(kPageRows);
  auto rows = ex_.query(ctx_, started_ ? next_ : first_, db::Args(args.data(), args.size()));
  started_ = true;
  if (!rows.ok()) {
    return rows.error();
  }
  page_ = std::move(rows.value());
  pos_ = 0;
  // A short page proves the end without another query: 2500 rows arrive as 1000, 1000 and 500.
  // With exactly 2000 rows a third fetch returns an empty page, which next() reports as the end.
  done_ = static_cast<std::int64_t>(page_.size()) < kPageRows;
  if (!page_.empty()) {
    const db::Row& last = page_.back();
    lastSession_ = last.text(0);
    lastModel_ = last.text(1);
    lastCreated_ = last.int64(11);
    lastResponse_ = last.text(12);
  }
  return {};
}

}  // namespace velmora::store
