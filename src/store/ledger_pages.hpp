#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/database.hpp"

namespace velmora::store {

// Pages through the provider usage ledger in walk order (session_id, model,
// created_at, response_id), the columns of a LedgerRowSource and then
// response_id: the whole ledger, or the rows of one session and model. No
// reader holds more than one page of it.
class LedgerPages {
 public:
  // The rows per page.
  static constexpr std::int64_t kPageRows = 1000;

  struct Group {
    std::string session;
    std::string model;
  };
  LedgerPages(db::Executor& ex, const Ctx& ctx, db::Dialect dialect,
              std::optional<Group> only = std::nullopt);

  // The next row, or none after the last.
  Result<std::optional<db::Row>> next();

 private:
  Error fetch();

  db::Executor& ex_;
  const Ctx& ctx_;
  const std::optional<Group> only_;
  std::string first_;  // the first page's statement
  std::string next_;   // every later page's
  std::vector<db::Row> page_;
  std::size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::string lastSession_;
  std::string lastModel_;
  std::int64_t lastCreated_ = 0;
  std::string lastResponse_;
};

}  // namespace velmora::store
