#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "privacy/journal.hpp"
#include "store/store.hpp"

// The deletion journal kept beside the database, and account deletion.
namespace velmora::privacy {

// Largest journal file read, and so the largest one written.
inline constexpr std::uintmax_t kMaxJournalBytes = 16 * 1024 * 1024;
// A journal past this share of its limit (in percent) is logged as a warning.
inline constexpr std::uintmax_t kJournalWarnPercent = 80;
// Shortest data-protection key.
inline constexpr std::size_t kMinKeyBytes = 32;
// The time one retention cleanup may take, from the hourly loop or on demand.
inline constexpr std::chrono::seconds kCleanupDeadline{30};
// Rows one cleanup batch removes at most, under the store lock: a few
// milliseconds of work. After a batch that others waited for, the cleanup
// rests as long as the batch held the lock, so that translations, which take
// the lock twice a packet, find it free at least half the time and never
// queue behind two batches in a row.
inline constexpr std::int64_t kCleanupBatchRows = 500;
// Journal entries one cleanup replays under one hold of the store lock.
inline constexpr std::size_t kReplayBatchEntries = 64;
// A journal entry is released no earlier than this many days after the deletion.
inline constexpr std::int64_t kBackupDays = 14;
// The operators' backup acknowledgment, in the journal's directory, and its
// largest size.
inline constexpr std::string_view kAcknowledgmentFile = "privacy-backup-status.json";
inline constexpr std::uintmax_t kMaxAcknowledgmentBytes = 8192;

// Sizes the privacy component works with; tests make them small.
struct PrivacyLimits {
  std::uintmax_t maxJournalBytes = kMaxJournalBytes;
  std::int64_t cleanupBatchRows = kCleanupBatchRows;
};

// Why a cleanup run failed, as the log names it: never an address, a key or
// file content.
namespace cause {
inline constexpr std::string_view kReplay = "replay";          // applying a journal entry
inline constexpr std::string_view kDatabase = "database";      // a cleanup statement
inline constexpr std::string_view kDeadline = "deadline";      // out of time before any batch
inline constexpr std::string_view kRetiredDayInvalid = "retired_day_invalid";
inline constexpr std::string_view kAcknowledgmentUnsafe = "acknowledgment_unsafe";
inline constexpr std::string_view kAcknowledgmentUnreadable = "acknowledgment_unreadable";
inline constexpr std::string_view kAcknowledgmentInvalid = "acknowledgment_invalid";
inline constexpr std::string_view kJournalWrite = "journal_write";
}  // namespace cause

// What one cleanup run did. Tests true on failure, as an Error does.
struct CleanupReport {
  Error error;
  std::string_view cause;  // with an error: one of the causes above
  bool finished = true;    // false: time ran out with work left; the next run goes on
  std::int64_t rows = 0;   // rows removed, ledger rows of retired sessions included
  bool skipped = false;    // the journal is not verified or the cleanup switch is off
  explicit operator bool() const noexcept { return static_cast<bool>(error); }
};

// The log lines of a run: the fixed failure line and one with its cause, or
// one line when a run stopped with work left.
void logCleanupReport(const CleanupReport& report);

class Privacy {
 public:
  // Closes every live relay of a user at once. Called with the store lock
  // held: it must not block and must not call into the store.
  using CloseRelays = std::function<void(const std::string& userId)>;

  // The store must outlive this. closeRelays may be empty when no relay can
  // run (tools, tests).
  Privacy(store::Store& store, CloseRelays closeRelays, PrivacyLimits limits = {});
  Privacy(const Privacy&) = delete;
  Privacy& operator=(const Privacy&) = delete;

  // Verifies the journal at the absolute path with the key (at least 32
  // bytes), replays every entry onto the database and checks that the
  // database knows the latest recorded deletion. A missing journal is created
  // empty, unless the database already records deletions. Until this
  // succeeds, accounts cannot be deleted. enabled is the retention-cleanup switch.
  // A journal that the database contradicts is refused before anything is
  // replayed: a deletion the journal does not hold means an older or another
  // journal (ErrJournalRolledBack), a latest deletion the database lacks
  // after its entry was released means an older database (ErrSnapshotPredates).
  Error configure(const Ctx& ctx, const std::string& path, std::string_view key, bool enabled);

  // The verification of configure without changing anything: the file, its
  // signature with the key, and the database. A missing file is
  // ErrJournalMissing. The journal as read on success.
  Result<DeletionJournal> check(const Ctx& ctx, const std::string& path, std::string_view key);

  // Deletes the account with this normalised address, provided its id is
  // still expectedId: the deletion is journalled first, then the user's live
  // relays are closed and the database rows removed. When only the last step
  // fails, the journal entry stays and is applied at the next replay; sign-in
  // already refuses the address.
  Error deleteAccount(const Ctx& ctx, const std::string& email, const std::string& expectedId,
                      Millis now);

  // Retention cleanup; does nothing until the journal is verified or while
  // the cleanup switch is off. Replays the journal, removes expired rows and
  // retires old sessions in batches, each in its own transaction under the
  // store lock, which is let go between batches. When the context ends with
  // work left, the batches done stay and the run reports itself unfinished;
  // the next run goes on from there. Once everything is done it records the
  // run and releases the journal entries the operators' backups no longer
  // hold.
  CleanupReport cleanup(const Ctx& ctx, Millis now);
  // One run as the hourly loop and the console start it: under kCleanupDeadline.
  CleanupReport cleanup(Millis now) { return cleanup(Ctx::withTimeout(kCleanupDeadline), now); }
  // The console's view; on a read error the record filled so far comes with it.
  Result<store::PrivacyStatus> status(const Ctx& ctx);

 private:
  // Releases the journal entries, and their privacy_deletions rows, that are
  // at least kBackupDays old and covered by both cutoffs of the
  // acknowledgment file. Without that file nothing is released.
  CleanupReport runCleanup(const Ctx& ctx, Millis now);
  CleanupReport pruneDeletionGuards(store::Store::PrivacyLock& lock, const Ctx& ctx, Millis now);

  // The journal file at path checked with key and against the database;
  // nothing changes. An absent file gives nothing.
  Result<std::optional<DeletionJournal>> readVerified(store::Store::PrivacyLock& lock,
                                                      const Ctx& ctx, const std::string& path,
                                                      std::string_view key);
  // Whether the database records what this journal does not know.
  Error checkAgainstDatabase(store::Store::PrivacyLock& lock, const Ctx& ctx,
                             const DeletionJournal& j);

  // Writes j as the journal file and, on success only, makes it the journal
  // in memory and what sign-in consults. ErrJournalFull, writing nothing,
  // when the file would be larger than the service reads.
  Error saveJournal(store::Store::PrivacyLock& lock, DeletionJournal j);
  void publish(store::Store::PrivacyLock& lock);
  // Warns once the journal passes kJournalWarnPercent of its limit.
  void noteJournalSize(std::uintmax_t bytes);

  store::Store& store_;
  const CloseRelays closeRelays_;
  const PrivacyLimits limits_;
  // One cleanup run at a time (the hourly loop and the console); it is held
  // across the batches, between which the store lock is let go.
  std::timed_mutex cleanupMu_;
  // All guarded by the store lock (held through a Store::PrivacyLock).
  std::string key_;
  std::string path_;
  bool ready_ = false;
  bool enabled_ = false;
  DeletionJournal journal_;
  std::uintmax_t journalBytes_ = 0;
};

}  // namespace velmora::privacy
