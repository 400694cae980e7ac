/*
 * Gives the store suites a fresh database per test and runs them against both SQLite and
 * PostgreSQL. SetUp opens store_ for the dialect in the test parameter, and the helpers then work
 * on that store, either through its public methods or with raw SQL through StoreTestPeer. dir_ and
 * dsn_ outlive a single store, which is what lets reopen come back to the same data.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/store.hpp"
#include "support/pg_server.hpp"
#include "support/prices.hpp"
#include "support/store_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {

// 2026-03-10 12:00 at UTC+8, the service's time zone: the store suites' "now".
inline constexpr store::Millis kNoon = 1773115200000;
// The provider's two models, as the ledger names them.
inline constexpr const char* kQwen3 = "qwen3-livetranslate-flash-realtime";
inline constexpr const char* kQwen35 = "qwen3.5-livetranslate-flash-realtime";

// Runs a store suite on SQLite and on PostgreSQL.
class StoreTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    store_ = openStore();
    ASSERT_TRUE(store_);
  }

  std::unique_ptr<store::Store> openStore() {
    if (GetParam() == db::Dialect::sqlite) {
      auto s = store::Store::open(dir_.file("backend.sqlite"), qwenPrices());
      EXPECT_TRUE(s.ok()) << s.error().text();
      return s.ok() ? std::move(s.value()) : nullptr;
    }
    // Created once per test and then kept, so a second call connects to the same database instead
    // of an empty one.
    if (dsn_.empty()) {
      dsn_ = PgServer::instance().createDatabase();
    }
    auto s =
        store::Store::openPostgres(Ctx::withTimeout(std::chrono::seconds(10)), dsn_, qwenPrices());
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(s.value()) : nullptr;
  }

  // Re-opens the store on the same database.
  void reopen() {
    // The old store must be closed first: on PostgreSQL a second store is refused while another
    // one owns the database.
    store_->close();
    store_.reset();
    store_ = openStore();
    ASSERT_TRUE(store_);
  }

  std::int64_t scalar(const std::string& sql) {
    auto row = store::StoreTestPeer::queryRow(*store_, ctx_, sql);
    EXPECT_TRUE(row.ok()) << sql << ": " << row.error().text();
    // Failure gives -1, which no row count can equal.
    return row.ok() ? row->int64(0) : -1;
  }

  void execSql(const std::string& sql, std::initializer_list<db::Value> args = {}) {
    auto r = store::StoreTestPeer::exec(*store_, ctx_, sql, args);
    // A failed ASSERT leaves this helper alone; the calling test carries on.
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
  }

  // A 32-byte code digest standing in for the server's keyed one.
  static std::string digest(const std::string& code) {
    // Pads with zero bytes and cuts at 32, so "123456" becomes six characters and 26 zeros.
    std::string d(32, '\0');
    for (std::size_t i = 0; i < code.size() && i < 32; ++i) {
      d[i] = code[i];
    }
    return d;
  }

  store::Tokens signIn(const std::string& email, store::Millis now = 1'000'000) {
    EXPECT_FALSE(store_->requestCode(ctx_, email, digest("123456"), now));
    auto t = store_->verifyCode(ctx_, email, digest("123456"), now);
    EXPECT_TRUE(t.ok()) << t.error().text();
    return t.value();
  }

  const Ctx ctx_ = Ctx::background();
  TempDir dir_;
  std::string dsn_;
  // Declared last and so destroyed first, before the directory that holds its file.
  std::unique_ptr<store::Store> store_;
};

inline std::string dialectName(const ::testing::TestParamInfo<db::Dialect>& info) {
  return info.param == db::Dialect::sqlite ? "sqlite" : "postgres";
}

#define VELMORA_STORE_SUITE(Suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite,                                             \
                           ::testing::Values(db::Dialect::sqlite, db::Dialect::postgres), \
                           dialectName)

}  // namespace velmora::test
