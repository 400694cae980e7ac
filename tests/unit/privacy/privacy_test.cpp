/*
 * Follows account deletion and start-up through the two records they keep, the signed journal file
 * and the database. A deletion goes in a fixed order, journal entry, closing of relays, database
 * change, and failures are injected at the first and the last of these steps. The start-up tests
 * change one record behind the component's back, by restoring an older database or laying another
 * journal, and check whether configure() replays the journal, accepts it or refuses. As long as
 * configure() has not succeeded, deleteAccount answers ErrProtectionUnavailable.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.hpp"
#include "db/database.hpp"
#include "privacy/errors.hpp"
#include "base/protected_file.hpp"
#include "privacy/startup.hpp"
#include "privacy_fixture.hpp"
#include "store/errors.hpp"

namespace velmora::test {
namespace {

using namespace privacy;

class Journal : public PrivacyTest {
 protected:
  // Signs a user in the way the client API does: code request and verification.
  Error requestCode(const std::string& email) {
    // Asks for a sign-in code and stops there. ErrUnauthorized means the address is refused; no
    // error means the request was accepted.
    return store_->requestCode(ctx_, email, std::string(32, 'c'), kNoon);
  }
  // Call this with the store shut down: one file is copied, and changes SQLite still held outside
  // it would be missing from the copy.
  void saveSnapshot() { std::filesystem::copy_file(dbPath(), dir_.file("snapshot.sqlite")); }
  void restoreSnapshot() {
    // Without overwrite_existing copy_file fails when the target exists. The store must be shut
    // down here too, or it would go on with a file changed underneath it.
    std::filesystem::copy_file(dir_.file("snapshot.sqlite"), dbPath(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Ann's account is deleted after a copy of the database was saved that
  // still holds it.
  void deleteAnnAfterSnapshot() {
    ASSERT_FALSE(configure());
    addUser("u_a", "ann@example.com");
    // The copy is taken after the user was added and before the deletion, so it holds Ann's row
    // and no trace of her deletion.
    shutDown();
    saveSnapshot();
    open();
    ASSERT_FALSE(configure());
    ASSERT_FALSE(privacy_->deleteAccount(ctx_, "ann@example.com", "u_a", kNoon));
  }
};

TEST_F(Journal, AMissingJournalIsCreatedOnlyWithoutRecordedDeletions) {
  ASSERT_FALSE(configure());
  struct stat st {};
  ASSERT_EQ(::lstat(journalPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(strayFiles().empty());
  auto s = parseSignedJournal(readFile(journalPath()));
  ASSERT_TRUE(s.ok());
  std::string payload;
  ASSERT_TRUE(base64Decode(s->payload, payload));
  EXPECT_EQ(payload, R"({"version":1,"updated_at":0,"last_deleted_at":0,"events":[]})");

  ::unlink(journalPath().c_str());
  // A recorded deletion shows that a journal once existed. An empty one made in its place would
  // hide the lost entry, so configure() must fail and leave the path empty.
  sql("INSERT INTO privacy_deletions(user_id,email_hmac,deleted_at) VALUES('u_x','00',1)");
  restart();
  EXPECT_TRUE(configure().is(ErrJournalMissing));
  EXPECT_NE(::access(journalPath().c_str(), F_OK), 0);
}

TEST_F(Journal, ConfigurationIsChecked) {
  // A relative path is refused, and so is a key of 31 bytes, one short of kKey. Neither attempt
  // creates a file.
  EXPECT_TRUE(privacy_->configure(ctx_, "journal/deletions.json", kKey, false)
                  .is(ErrInvalidConfiguration));
  EXPECT_TRUE(privacy_->configure(ctx_, journalPath(), std::string(31, 'k'), false)
                  .is(ErrInvalidConfiguration));
  EXPECT_NE(::access(journalPath().c_str(), F_OK), 0);
  // Nothing can be deleted until a journal was verified.
  addUser("u_a", "ann@example.com");
  EXPECT_TRUE(
      privacy_->deleteAccount(ctx_, "ann@example.com", "u_a", kNoon).is(ErrProtectionUnavailable));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(Journal, UnsafeOrForeignFilesStopTheStart) {
  DeletionJournal j;
  const std::string good = signJournal(kKey, j);
  // Trailing spaces are legal after a JSON value and lie outside the signed payload, so padding to
  // exactly kMaxJournalBytes leaves a valid journal; one more space passes the limit.
  std::string exact = good + std::string(kMaxJournalBytes - good.size(), ' ');
  struct Case {
    const char* name;
    std::function<void()> lay;
    Error want;
  } cases[] = {
      {"mode 0640", [&] { writeFile(journalPath(), good, 0640); }, ErrUnsafeJournal},
      {"symbolic link to a good journal",
       [&] {
         writeFile(dir_.file("real.json"), good);
         ASSERT_EQ(::symlink(dir_.file("real.json").c_str(), journalPath().c_str()), 0);
       },
       ErrUnsafeJournal},
      {"16 MiB and one byte", [&] { writeFile(journalPath(), exact + " "); }, ErrUnsafeJournal},
      {"a directory", [&] { ASSERT_EQ(::mkdir(journalPath().c_str(), 0700), 0); },
       ErrUnsafeJournal},
      {"signed with another key",
       [&] { writeFile(journalPath(), signJournal(std::string(32, 'x'), j)); },
       ErrJournalIntegrity},
      {"version 2",
       [&] {
         DeletionJournal v2;
         v2.version = 2;
         writeFile(journalPath(), signJournal(kKey, v2));
       },
       ErrUnknownJournal},
      {"exactly 16 MiB", [&] { writeFile(journalPath(), exact); }, Error()},
  };
  // The cases share one component that is not restarted. The accepted file comes last, so each
  // refusal is tested on a component that no earlier case has configured.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(journalPath());
    c.lay();
    Error got = configure();
    if (c.want) {
      EXPECT_TRUE(got.is(c.want)) << got.text();
      EXPECT_TRUE(privacy_->deleteAccount(ctx_, "a@example.com", "u_a", kNoon)
                      .is(ErrProtectionUnavailable));
    } else {
      EXPECT_FALSE(got) << got.text();
    }
  }
}

TEST_F(Journal, DeletionJournalsFirstThenClosesRelaysThenDeletes) {
  ASSERT_FALSE(configure());
  addUser("u_a", "ann@example.com");
  addUser("u_b", "bob@example.com");
  const std::string before = readFile(journalPath());

  // The address is looked up and its id must match the one given: u_old against u_a gives
  // ErrAccountChanged, and an unknown address gives ErrNoRows even with a valid id.
  EXPECT_TRUE(privacy_->deleteAccount(ctx_, "ann@example.com", "u_old", kNoon)
                  .is(ErrAccountChanged));
  EXPECT_TRUE(privacy_->deleteAccount(ctx_, "nobody@example.com", "u_a", kNoon)
                  .is(db::ErrNoRows));
  EXPECT_EQ(readFile(journalPath()), before);
  EXPECT_TRUE(closed_.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 2);

  // When the relays are closed, the journal already holds the deletion and
  // the database does not yet.
  privacy_ = std::make_unique<Privacy>(*store_, [this](const std::string& userId) {
    closed_.push_back(userId);
    // journalOnDisk() reads the file itself, so this proves the entry was written and not just
    // held in memory.
    const DeletionJournal j = journalOnDisk();
    ASSERT_EQ(j.events.size(), 1u);
    EXPECT_EQ(j.events[0].userId, "u_a");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE id='u_a'"), 1);
  });
  ASSERT_FALSE(configure());
  ASSERT_FALSE(privacy_->deleteAccount(ctx_, "ann@example.com", "u_a", kNoon));
  EXPECT_EQ(closed_, std::vector<std::string>{"u_a"});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE id='u_a'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE id='u_b'"), 1);

  const DeletionJournal j = journalOnDisk();
  ASSERT_EQ(j.events.size(), 1u);
  EXPECT_EQ(j.events[0].emailHmac, emailMac(kKey, "ann@example.com"));
  EXPECT_EQ(j.events[0].deletedAt, kNoon);
  EXPECT_EQ(j.updatedAt, kNoon);
  EXPECT_EQ(j.lastDeletedAt, kNoon);
  EXPECT_TRUE(strayFiles().empty());

  // The address is refused at sign-in; the other one is not.
  EXPECT_TRUE(requestCode("ann@example.com").is(store::ErrUnauthorized));
  EXPECT_FALSE(requestCode("bob@example.com"));
  // A second deletion of the same address finds no account.
  EXPECT_TRUE(privacy_->deleteAccount(ctx_, "ann@example.com", "u_a", kNoon + 1)
                  .is(db::ErrNoRows));

  // After a restart the journal still refuses the address.
  restart();
  ASSERT_FALSE(configure());
  EXPECT_TRUE(requestCode("ann@example.com").is(store::ErrUnauthorized));
}

TEST_F(Journal, AFailedJournalWriteChangesNothing) {
  ASSERT_FALSE(configure());
  addUser("u_a", "ann@example.com");
  std::filesystem::remove_all(journalDir());
  EXPECT_TRUE(privacy_->deleteAccount(ctx_, "ann@example.com", "u_a", kNoon));
  EXPECT_TRUE(closed_.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
  // The address must not be refused after a failed write, or a living account would be locked out
  // without a deletion on record.
  EXPECT_FALSE(requestCode("ann@example.com"));
}

TEST_F(Journal, ADeletionCutShortAfterTheJournalIsAppliedAtTheNextStart) {
  ASSERT_FALSE(configure());
  addUser("u_a", "ann@example.com");
  // The database refuses the change, as after a crash right after the
  // journal was written.
  sql("CREATE TRIGGER keep_users BEFORE DELETE ON users BEGIN SELECT RAISE(ABORT,'cut'); END");
  EXPECT_TRUE(privacy_->deleteAccount(ctx_, "ann@example.com", "u_a", kNoon));
  // The entry stays and the relays are closed, but the database change is all or nothing: the
  // aborted DELETE leaves no disabled flag and no privacy_deletions row.
  EXPECT_EQ(journalOnDisk().events.size(), 1u);
  EXPECT_EQ(closed_, std::vector<std::string>{"u_a"});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE disabled=1"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions"), 0);
  // Meanwhile sign-in already refuses the address.
  EXPECT_TRUE(requestCode("ann@example.com").is(store::ErrUnauthorized));

  // The trigger is part of the database file and would outlast the restart, blocking the replay as
  // well.
  sql("DROP TRIGGER keep_users");
  restart();
  // configure() applies the journal's entry: the user is gone, the deletion is recorded, and
  // last_deleted_at becomes the time of the deletion, not of this start.
  ASSERT_FALSE(configure());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM privacy_deletions"), 1);
  EXPECT_EQ(scalar("SELECT last_deleted_at FROM privacy_state"), kNoon);
}

TEST_F(Journal, AnOlderDatabaseCopyIsCorrectedWhileTheEntryIsHeld) {
  // The helper's ASSERTs end just the helper; this macro carries a fatal failure over to the test.
  ASSERT_NO_FATAL_FAILURE(deleteAnnAfterSnapshot());
  shutDown();

  restoreSnapshot();
  open();
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
  // The held entry is enough to repeat the deletion on the restored rows, entitlements included.
  ASSERT_FALSE(configure());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entitlements"), 0);
  EXPECT_EQ(scalar("SELECT last_deleted_at FROM privacy_state"), kNoon);
}

TEST_F(Journal, AnOlderDatabaseCopyIsRefusedOnceTheEntryWasReleased) {
  ASSERT_NO_FATAL_FAILURE(deleteAnnAfterSnapshot());
  // The entry is released: the journal keeps only the time of the latest deletion.
  DeletionJournal released = journalOnDisk();
  released.events.clear();
  // Fifteen days are 1,296,000,000 ms. updatedAt moves on while lastDeletedAt stays at kNoon, the
  // one trace of Ann's deletion left in the journal.
  released.updatedAt = kNoon + 15 * 86'400'000LL;
  ASSERT_FALSE(writeProtectedFile(journalPath(), signJournal(kKey, released)));
  restart();
  EXPECT_FALSE(configure());
  shutDown();

  restoreSnapshot();
  open();
  // The copy lacks the deletion at kNoon, and the journal has no entry left to repeat it with, so
  // the start is refused.
  EXPECT_TRUE(configure().is(ErrSnapshotPredates));
  EXPECT_TRUE(
      privacy_->deleteAccount(ctx_, "ann@example.com", "u_a", kNoon).is(ErrProtectionUnavailable));
}

// The journal is written before the database: a database that knows more
// than its journal was given an older or a foreign one, and nothing of it is
// replayed or written.
TEST_F(Journal, AJournalTheDatabaseContradictsIsRefused) {
  ASSERT_FALSE(configure());
  addUser("u_a", "ann@example.com");
  addUser("u_b", "bob@example.com");
  const std::string beforeAnn = readFile(journalPath());
  ASSERT_FALSE(privacy_->deleteAccount(ctx_, "ann@example.com", "u_a", kNoon));
  const std::string current = readFile(journalPath());
  // Another installation's journal under the same key, changed after Ann's deletion.
  DeletionJournal foreign;
  // This journal is 5 ms newer than Ann's deletion, so a look at the times alone would accept it;
  // what speaks against it is that her entry is missing.
  foreign.events.push_back({"u_z", emailMac(kKey, "zoe@example.com"), kNoon + 5});
  foreign.updatedAt = foreign.lastDeletedAt = kNoon + 5;
  // The journal as a release leaves it, beside a row of the same release not yet gone.
  DeletionJournal released;
  // Her entry is missing here as well, but this journal was updated 15 days after the deletion and
  // still has lastDeletedAt at kNoon, so absence alone is no ground for refusal.
  released.updatedAt = kNoon + 15 * store::kDayMs;
  released.lastDeletedAt = kNoon;
  struct Case {
    const char* name;
    std::string file;
    Error want;
  } cases[] = {
      {"rolled back to the copy before the deletion", beforeAnn, ErrJournalRolledBack},
      {"made afresh", signJournal(kKey, DeletionJournal{}), ErrJournalRolledBack},
      {"another installation's", signJournal(kKey, foreign), ErrJournalRolledBack},
      {"released, its row still there", signJournal(kKey, released), Error()},
      {"the current one", current, Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(journalPath(), c.file);
    restart();
    Error got = configure();
    if (c.want) {
      EXPECT_TRUE(got.is(c.want)) << got.text();
      EXPECT_EQ(readFile(journalPath()), c.file);
      // No deletion can write the wrong journal over the lost entry.
      EXPECT_TRUE(privacy_->deleteAccount(ctx_, "bob@example.com", "u_b", kNoon + 10)
                      .is(ErrProtectionUnavailable));
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE id='u_b'"), 1);
    } else {
      EXPECT_FALSE(got) << got.text();
    }
    // The operator's check says the same, without changing anything.
    auto checked = privacy_->check(ctx_, journalPath(), kKey);
    if (c.want) {
      EXPECT_TRUE(checked.error().is(c.want)) << checked.error().text();
    } else {
      EXPECT_TRUE(checked.ok()) << checked.error().text();
    }
  }
}

// A deletion that would make the journal larger than start-up reads is
// refused with nothing changed; one past 80 % of the limit is logged.
TEST_F(Journal, ADeletionThatWouldOutgrowTheJournalIsRefused) {
  // Ids of equal length, 64-digit MACs and equal times make this model as long as the journal the
  // deletions will write: 333 payload bytes, 444 in base64, 537 with signature and framing.
  DeletionJournal two;
  for (const char* id : {"u_1", "u_2"}) {
    two.events.push_back({id, emailMac(kKey, std::string(id) + "@example.com"), kNoon});
  }
  two.updatedAt = two.lastDeletedAt = kNoon;
  const std::uintmax_t limit = signJournal(kKey, two).size();
  privacy_ = std::make_unique<Privacy>(*store_, [this](const std::string& id) {
    closed_.push_back(id);
  }, PrivacyLimits{limit, kCleanupBatchRows});
  ASSERT_FALSE(configure());
  for (const char* id : {"u_1", "u_2", "u_3"}) {
    addUser(id, std::string(id) + "@example.com");
  }
  // One entry gives 373 bytes, about 69 % of 537, so this deletion stays below the warning mark.
  // The second fills the limit exactly and is still allowed.
  ASSERT_FALSE(privacy_->deleteAccount(ctx_, "u_1@example.com", "u_1", kNoon));
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(privacy_->deleteAccount(ctx_, "u_2@example.com", "u_2", kNoon));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "calvaret_ops privacy_journal_near_limit bytes=" + std::to_string(limit) +
                " limit=" + std::to_string(limit)),
            std::string::npos);
  const std::string full = readFile(journalPath());
  // A third entry would need 705 bytes. The size is judged before the file, the relays and the
  // database are touched.
  EXPECT_TRUE(
      privacy_->deleteAccount(ctx_, "u_3@example.com", "u_3", kNoon).is(ErrJournalFull));
  EXPECT_EQ(readFile(journalPath()), full);
  EXPECT_EQ(closed_, (std::vector<std::string>{"u_1", "u_2"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE id='u_3'"), 1);
  EXPECT_FALSE(requestCode("u_3@example.com"));
  // What was written is read back.
  restart();
  // restart() built a component without these limits, so it is replaced. A journal of exactly the
  // limit must also be readable, or the last allowed deletion would prevent the next start.
  privacy_ = std::make_unique<Privacy>(*store_, nullptr, PrivacyLimits{limit, kCleanupBatchRows});
  EXPECT_FALSE(configure());
}

TEST_F(Journal, StartUpChecksInOrder) {
  // The pepper setting is the key in base64: 32 bytes give 44 characters, the last one '='. A
  // 31-byte key, the URL alphabet's '-' and '_', and a missing '=' are each refused as an invalid
  // key.
  const std::string pepper = base64Encode(kKey);
  // The journal's presence is checked first, then the key, then the signature. With the file
  // missing and the pepper empty, the missing file is what gets reported.
  struct Case {
    const char* name;
    JournalSettings settings;
    std::string_view line;  // empty: starts
  } cases[] = {
      {"journal missing", {dir_.file("none.json"), pepper, "1"}, kJournalMissingLine},
      {"journal missing, pepper also bad", {dir_.file("none.json"), "", ""}, kJournalMissingLine},
      {"pepper of 31 bytes", {journalPath(), base64Encode(std::string(31, 'k')), ""},
       kKeyInvalidLine},
      {"pepper not base64", {journalPath(), "a-b_", ""}, kKeyInvalidLine},
      {"pepper without padding", {journalPath(), pepper.substr(0, pepper.size() - 1), ""},
       kKeyInvalidLine},
      {"journal signed with another key", {journalPath(), base64Encode(std::string(32, 'x')), ""},
       kJournalUnavailableLine},
      {"starts", {journalPath(), pepper, ""}, ""},
  };
  writeFile(journalPath(), signJournal(kKey, DeletionJournal{}));
  for (const auto& c : cases) {
    Error e = startJournal(*privacy_, ctx_, c.settings);
    if (c.line.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.text();
    } else {
      EXPECT_EQ(e.text(), c.line) << c.name;
    }
  }
  // Start-up never creates the journal.
  EXPECT_NE(::access(dir_.file("none.json").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace velmora::test
