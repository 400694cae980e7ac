#include <sys/stat.h>
#include <unistd.h>

#include "privacy/errors.hpp"
#include "privacy_fixture.hpp"

namespace velmora::test {
namespace {

using namespace privacy;

constexpr Millis kDay = store::kDayMs;

// Three deletions, 15 days, exactly 14 days and 14 days less a millisecond
// before "now", and the acknowledgment file in the journal's directory.
class Cleanup : public PrivacyTest {
 protected:
  static constexpr Millis kNow = kNoon + 30 * kDay;

  Error configureEnabled(bool enabled = true) {
    return privacy_->configure(ctx_, journalPath(), kKey, enabled);
  }
  void deleteThree() {
    ASSERT_FALSE(configureEnabled());
    for (const auto& [id, age] : {std::pair{"u_15", 15 * kDay}, std::pair{"u_14", 14 * kDay},
                                  std::pair{"u_13", 14 * kDay - 1}}) {
      addUser(id, std::string(id) + "@example.com");
      ASSERT_FALSE(privacy_->deleteAccount(ctx_, std::string(id) + "@example.com", id, kNow - age));
    }
  }
  std::string ackPath() const { return journalDir() + "/privacy-backup-status.json"; }
  std::vector<std::string> journalUsers() {
    std::vector<std::string> out;
    for (const auto& e : journalOnDisk().events) {
      out.push_back(e.userId);
    }
    return out;
  }
};

TEST_F(Cleanup, DoesNothingUntilTheJournalIsVerifiedOrWhileSwitchedOff) {
  sql("INSERT INTO auth_challenges(email,code_hash,issued_at,expires_at) VALUES('a@x.com',x'00',1,2)");
  // Not configured yet.
  EXPECT_FALSE(privacy_->cleanup(ctx_, kNow));
  // Verified, switch off.
  ASSERT_FALSE(configureEnabled(false));
  EXPECT_FALSE(privacy_->cleanup(ctx_, kNow));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_challenges"), 1);
  EXPECT_EQ(scalar("SELECT last_cleanup_at FROM privacy_state"), 0);
  auto s = privacy_->status(ctx_);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->enabled);
  EXPECT_TRUE(s->journalReady);

  ASSERT_FALSE(configureEnabled());
  EXPECT_FALSE(privacy_->cleanup(ctx_, kNow));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auth_challenges"), 0);
  EXPECT_EQ(scalar("SELECT last_cleanup_at FROM privacy_state"), kNow);
}

TEST_F(Cleanup, ReplaysTheJournalOntoARestoredAccount) {
  ASSERT_NO_FATAL_FAILURE(deleteThree());
  // A restored copy brings an account back while the service runs.
  addUser("u_14", "u_14@example.com");
  ASSERT_FALSE(privacy_->cleanup(ctx_, kNow));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 0);
}

TEST_F(Cleanup, EntriesAreReleasedOnlyWhenOldAndAcknowledgedByBothBackups) {
  const Millis future = kNow + kDay;
  struct Case {
    const char* name;
    std::string ack;  // empty: no file
    mode_t mode;
    std::vector<std::string> kept;
    bool fails;
  } cases[] = {
      {"no acknowledgment file", "", 0600, {"u_15", "u_14", "u_13"}, false},
      {"mac copies never confirmed",
       R"({"server_cutoff":)" + std::to_string(future) + R"(,"mac_cutoff":0})", 0600,
       {"u_15", "u_14", "u_13"}, false},
      {"a missing member counts as 0", R"({"server_cutoff":)" + std::to_string(future) + "}",
       0600, {"u_15", "u_14", "u_13"}, false},
      {"mac copies confirmed up to the oldest",
       R"({"server_cutoff":)" + std::to_string(future) + R"(,"mac_cutoff":)" +
           std::to_string(kNow - 15 * kDay) + R"(,"note":"x"})",
       0600, {"u_14", "u_13"}, false},
      {"both in the future: 14 days and older go, a millisecond younger stays",
       R"({"server_cutoff":)" + std::to_string(future) + R"(,"mac_cutoff":)" +
           std::to_string(future) + "}",
       0600, {"u_13"}, false},
      {"readable by others", R"({"server_cutoff":1,"mac_cutoff":1})", 0644,
       {"u_15", "u_14", "u_13"}, true},
      {"not JSON", "{", 0600, {"u_15", "u_14", "u_13"}, true},
      {"a cutoff that is not an integer", R"({"server_cutoff":"1","mac_cutoff":1})", 0600,
       {"u_15", "u_14", "u_13"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(ackPath().c_str());
    ::unlink(journalPath().c_str());
    sql("DELETE FROM privacy_deletions");
    sql("UPDATE privacy_state SET last_deleted_at=0,last_cleanup_at=0");
    restart();
    ASSERT_NO_FATAL_FAILURE(deleteThree());
    if (!c.ack.empty()) {
      writeFile(ackPath(), c.ack, c.mode);
    }
    Error e = privacy_->cleanup(ctx_, kNow);
    EXPECT_EQ(static_cast<bool>(e), c.fails) << e.text();
    EXPECT_EQ(journalUsers(), c.kept);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions"),
              static_cast<std::int64_t>(c.kept.size()));
    // The cleanup itself is committed before the release is tried.
    EXPECT_EQ(scalar("SELECT last_cleanup_at FROM privacy_state"), kNow);
    // The console counts the entries still held.
    auto s = privacy_->status(ctx_);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->pendingBackupDeletions, static_cast<std::int64_t>(c.kept.size()));
  }
  // No temporary journal file stays behind.
  EXPECT_EQ(strayFiles(), std::vector<std::string>{"privacy-backup-status.json"});
}

TEST_F(Cleanup, ReleasingTheLastEntryKeepsTheMarkOfTheLatestDeletion) {
  ASSERT_FALSE(configureEnabled());
  addUser("u_a", "ann@example.com");
  ASSERT_FALSE(privacy_->deleteAccount(ctx_, "ann@example.com", "u_a", kNoon));
  writeFile(ackPath(), R"({"server_cutoff":)" + std::to_string(kNow) + R"(,"mac_cutoff":)" +
                           std::to_string(kNow) + "}");
  ASSERT_FALSE(privacy_->cleanup(ctx_, kNow));
  const DeletionJournal j = journalOnDisk();
  EXPECT_TRUE(j.events.empty());
  EXPECT_EQ(j.updatedAt, kNow);
  EXPECT_EQ(j.lastDeletedAt, kNoon);
  EXPECT_EQ(j.version, kJournalVersion);
  auto s = privacy_->status(ctx_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->historyDays, 90);
  EXPECT_EQ(s->backupDays, 14);
  EXPECT_EQ(s->pendingBackupDeletions, 0);
  EXPECT_EQ(s->lastDeletedAt, kNoon);
  EXPECT_EQ(s->lastCleanupAt, kNow);
  // Once released, the address may sign up again.
  EXPECT_FALSE(store_->requestCode(ctx_, "ann@example.com", std::string(32, 'c'), kNow));
}

}  // namespace
}  // namespace velmora::test
