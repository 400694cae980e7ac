#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "privacy/errors.hpp"
#include "privacy_fixture.hpp"
#include "store/errors.hpp"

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
    std::string_view cause;  // empty: succeeds
  } cases[] = {
      {"no acknowledgment file", "", 0600, {"u_15", "u_14", "u_13"}, {}},
      {"mac copies never confirmed",
       R"({"server_cutoff":)" + std::to_string(future) + R"(,"mac_cutoff":0})", 0600,
       {"u_15", "u_14", "u_13"}, {}},
      {"a missing member counts as 0", R"({"server_cutoff":)" + std::to_string(future) + "}",
       0600, {"u_15", "u_14", "u_13"}, {}},
      {"mac copies confirmed up to the oldest",
       R"({"server_cutoff":)" + std::to_string(future) + R"(,"mac_cutoff":)" +
           std::to_string(kNow - 15 * kDay) + R"(,"note":"x"})",
       0600, {"u_14", "u_13"}, {}},
      {"both in the future: 14 days and older go, a millisecond younger stays",
       R"({"server_cutoff":)" + std::to_string(future) + R"(,"mac_cutoff":)" +
           std::to_string(future) + "}",
       0600, {"u_13"}, {}},
      {"readable by others", R"({"server_cutoff":1,"mac_cutoff":1})", 0644,
       {"u_15", "u_14", "u_13"}, cause::kAcknowledgmentUnsafe},
      {"not JSON", "{", 0600, {"u_15", "u_14", "u_13"}, cause::kAcknowledgmentInvalid},
      {"a cutoff that is not an integer", R"({"server_cutoff":"1","mac_cutoff":1})", 0600,
       {"u_15", "u_14", "u_13"}, cause::kAcknowledgmentInvalid},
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
    const CleanupReport r = privacy_->cleanup(ctx_, kNow);
    EXPECT_EQ(static_cast<bool>(r), !c.cause.empty()) << r.error.text();
    EXPECT_EQ(r.cause, c.cause);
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

// An acknowledgment the journal write then fails to follow: the rows went
// first, the entries stay, and the next replay puts the rows back.
TEST_F(Cleanup, AReleaseWhoseJournalWriteFailsKeepsEveryEntryInForce) {
  ASSERT_NO_FATAL_FAILURE(deleteThree());
  writeFile(ackPath(), R"({"server_cutoff":)" + std::to_string(kNow) + R"(,"mac_cutoff":)" +
                           std::to_string(kNow) + "}");
  const std::string before = readFile(journalPath());
  // A directory stands where the journal was: the new one cannot replace it.
  std::filesystem::rename(journalPath(), dir_.file("away.json"));
  std::filesystem::create_directories(journalPath() + "/in-the-way");
  const CleanupReport r = privacy_->cleanup(ctx_, kNow);
  EXPECT_EQ(r.cause, cause::kJournalWrite);
  // The rows of the two old entries went first; the entries hold the addresses.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions"), 1);
  EXPECT_TRUE(store_->requestCode(ctx_, "u_15@example.com", std::string(32, 'c'), kNow)
                  .is(store::ErrUnauthorized));
  std::filesystem::remove_all(journalPath());
  std::filesystem::rename(dir_.file("away.json"), journalPath());
  EXPECT_EQ(readFile(journalPath()), before);
  // A start-up finds nothing the journal does not hold, and replays the rows.
  restart();
  ASSERT_FALSE(configureEnabled());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions"), 3);
}

// A backlog larger than one run: the run stops with its batches committed
// and reports itself unfinished; the next one finishes, with every total kept.
TEST_F(Cleanup, ARunOutOfTimeKeepsItsBatchesAndTheNextFinishes) {
  constexpr int kSessions = 1000;
  privacy_ = std::make_unique<Privacy>(*store_, nullptr, PrivacyLimits{kMaxJournalBytes, 1});
  ASSERT_FALSE(configureEnabled());
  addUser("u_old", "old@example.com");
  const Millis ended = kNow - 100 * kDay;
  sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<?) "
      "INSERT INTO translation_sessions(id,user_id,started_at,ended_at,used_ms,end_reason) "
      "SELECT 's_'||i,'u_old',?,?,1000,'stopped' FROM n",
      {std::int64_t{kSessions - 1}, ended - 1000, ended});
  sql("INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at) "
      "SELECT id,user_id,1000,started_at FROM translation_sessions");

  // Cancelled once the first batches are in, as a deadline would.
  const Ctx short_ = Ctx::cancellable();
  std::thread watch([&] {
    while (scalar("SELECT COUNT(*) FROM translation_sessions") == kSessions) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    short_.cancel();
  });
  const CleanupReport first = privacy_->cleanup(short_, kNow);
  watch.join();
  EXPECT_FALSE(first) << first.error.text();
  EXPECT_FALSE(first.finished);
  EXPECT_GT(first.rows, 0);
  const std::int64_t left = scalar("SELECT COUNT(*) FROM translation_sessions");
  EXPECT_GT(left, 0);
  EXPECT_LT(left, kSessions);
  // A run counts as done only once all its work is.
  EXPECT_EQ(scalar("SELECT last_cleanup_at FROM privacy_state"), 0);

  const CleanupReport second = privacy_->cleanup(ctx_, kNow);
  EXPECT_FALSE(second) << second.error.text();
  EXPECT_TRUE(second.finished);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM translation_sessions"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_ledger"), 0);
  EXPECT_EQ(first.rows + second.rows, 2 * kSessions);
  EXPECT_EQ(scalar("SELECT last_cleanup_at FROM privacy_state"), kNow);
  auto days = store_->retiredDays(ctx_);
  ASSERT_TRUE(days.ok());
  std::int64_t charged = 0;
  for (const auto& [day, d] : days.value()) {
    charged += d.chargedMs;
  }
  EXPECT_EQ(charged, 1000 * kSessions);
}

// Each failure is followed by one line naming its cause, from a fixed set of words.
TEST(CleanupLog, AFailureNamesItsCauseAndAnUnfinishedRunSaysSo) {
  struct Case {
    CleanupReport report;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {}},
      {{Error::make("secret text"), cause::kAcknowledgmentUnsafe, false, 0},
       {"数据清理失败；未输出个人信息", "calvaret_ops privacy_cleanup_failed cause=acknowledgment_unsafe"}},
      {{Error(), {}, false, 42}, {"calvaret_ops privacy_cleanup_unfinished rows=42"}},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    logCleanupReport(c.report);
    const std::string out = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
      // Each line starts with the date and time: "YYYY/MM/DD HH:MM:SS ".
      lines.push_back(out.substr(from + 20, nl - from - 20));
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(out.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::test
