/*
 * Gives each test a real store and privacy component over files in its own temporary directory,
 * with helpers that look beneath both. SetUp creates the journal directory and opens the pair but
 * leaves the component unconfigured, so a test calls configure() itself. restart() drops both
 * objects and opens them again over the same files, so only what reached the disk carries over.
 * The SQL helpers go through the store's test peer, while the file helpers read and write the
 * journal directory directly.
 */
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "privacy/journal.hpp"
#include "privacy/privacy.hpp"
#include "store/store.hpp"
#include "support/prices.hpp"
#include "support/store_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {

inline constexpr store::Millis kNoon = 1773115200000;  // 2026-03-10 12:00 at UTC+8
inline const std::string kKey(32, 'k');

// A SQLite store in a temporary directory, the journal in a directory of its
// own beside it, and the privacy component over them.
class PrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(journalDir());
    open();
  }

  std::string journalDir() const { return dir_.file("journal"); }
  std::string journalPath() const { return journalDir() + "/deletions.json"; }
  std::string dbPath() const { return dir_.file("backend.sqlite"); }

  // Opens the store and a fresh privacy component: a start of the service.
  void open() {
    auto s = store::Store::open(dbPath(), qwenPrices());
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::move(s.value());
    privacy_ = std::make_unique<privacy::Privacy>(
        *store_, [this](const std::string& userId) { closed_.push_back(userId); });
  }
  void shutDown() {
    // Goes before the store, because the component was built over *store_.
    privacy_.reset();
    store_->close();
    store_.reset();
  }
  void restart() {
    shutDown();
    open();
  }

  // Configures with the switch off; a test that needs cleanup to do its work must pass true to
  // privacy_->configure itself.
  Error configure() { return privacy_->configure(ctx_, journalPath(), kKey, false); }

  std::string addUser(const std::string& id, const std::string& email) {
    sql("INSERT INTO users(id,email,created_at) VALUES(?,?,1)", {id, email});
    sql("INSERT INTO entitlements(user_id,granted_ms) VALUES(?,600000)", {id});
    return id;
  }
  // A failed ASSERT returns only from this helper, so the calling test runs on unless it checks
  // for fatal failures.
  void sql(const std::string& statement, std::initializer_list<db::Value> args = {}) {
    auto r = store::StoreTestPeer::exec(*store_, ctx_, statement, args);
    ASSERT_TRUE(r.ok()) << statement << ": " << r.error().text();
  }
  std::int64_t scalar(const std::string& query) {
    auto row = store::StoreTestPeer::queryRow(*store_, ctx_, query);
    EXPECT_TRUE(row.ok()) << query << ": " << row.error().text();
    // After a failed query the test is already marked failed; -1 merely lets it continue.
    return row.ok() ? row->int64(0) : -1;
  }

  // The journal as stored, checked with the key.
  privacy::DeletionJournal journalOnDisk() {
    auto j = privacy::openJournal(kKey, readFile(journalPath()));
    EXPECT_TRUE(j.ok()) << j.error().text();
    return j.value();
  }

  static std::string readFile(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "open " << path;
      return out;
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }
  static void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    // The umask can strip bits from the mode given to open: 0644 under umask 077 would give 0600.
    // Setting it again makes the file exactly as readable as the test asked.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // Names in the journal's directory other than the journal itself.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(journalDir())) {
      if (e.path().filename() != "deletions.json") {
        out.push_back(e.path().filename().string());
      }
    }
    return out;
  }

  const Ctx ctx_ = Ctx::background();
  // Members are destroyed in reverse order, so privacy_ goes before store_, and both before the
  // directory holding their files.
  TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<privacy::Privacy> privacy_;
  std::vector<std::string> closed_;  // users whose relays were closed
};

}  // namespace velmora::test
