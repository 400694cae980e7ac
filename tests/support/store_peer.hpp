#pragma once

#include <initializer_list>
#include <string_view>

#include "store/store.hpp"

namespace velmora::store {

// Raw SQL on a store for tests and benchmarks: set up states that no store
// operation makes, and read back what one wrote.
class StoreTestPeer {
 public:
  static Result<db::ExecResult> exec(Store& s, const Ctx& ctx, std::string_view query,
                                     std::initializer_list<db::Value> args = {}) {
    return s.exec(ctx, query, args);
  }
  static Result<db::Row> queryRow(Store& s, const Ctx& ctx, std::string_view query,
                                  std::initializer_list<db::Value> args = {}) {
    return s.queryRow(ctx, query, args);
  }
  static Result<std::vector<db::Row>> query(Store& s, const Ctx& ctx, std::string_view query,
                                            std::initializer_list<db::Value> args = {}) {
    return s.query(ctx, query, args);
  }
  static std::string bind(const Store& s, std::string_view query) { return s.bind(query); }
  static std::string forUpdate(const Store& s, std::string_view query) {
    return s.forUpdate(query);
  }
};

}  // namespace velmora::store
