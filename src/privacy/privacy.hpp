#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "privacy/journal.hpp"
#include "store/store.hpp"

// The deletion journal kept beside the database, and account deletion.
namespace velmora::privacy {

// Largest journal file read.
inline constexpr std::uintmax_t kMaxJournalBytes = 16 * 1024 * 1024;
// Shortest data-protection key.
inline constexpr std::size_t kMinKeyBytes = 32;
// The time one retention cleanup may take, from the hourly loop or on demand.
inline constexpr std::chrono::seconds kCleanupDeadline{30};
// A journal entry is released no earlier than this many days after the deletion.
inline constexpr std::int64_t kBackupDays = 14;
// The operators' backup acknowledgment, in the journal's directory, and its
// largest size.
inline constexpr std::string_view kAcknowledgmentFile = "privacy-backup-status.json";
inline constexpr std::uintmax_t kMaxAcknowledgmentBytes = 8192;

class Privacy {
 public:
  // Closes every live relay of a user at once. Called with the store lock
  // held: it must not block and must not call into the store.
  using CloseRelays = std::function<void(const std::string& userId)>;

  // The store must outlive this. closeRelays may be empty when no relay can
  // run (tools, tests).
  Privacy(store::Store& store, CloseRelays closeRelays);
  Privacy(const Privacy&) = delete;
  Privacy& operator=(const Privacy&) = delete;

  // Verifies the journal at the absolute path with the key (at least 32
  // bytes), replays every entry onto the database and checks that the
  // database knows the latest recorded deletion. A missing journal is created
  // empty, unless the database already records deletions. Until this
  // succeeds, accounts cannot be deleted. enabled is the retention-cleanup switch.
  Error configure(const Ctx& ctx, const std::string& path, std::string_view key, bool enabled);

  // Deletes the account with this normalised address, provided its id is
  // still expectedId: the deletion is journalled first, then the user's live
  // relays are closed and the database rows removed. When only the last step
  // fails, the journal entry stays and is applied at the next replay; sign-in
  // already refuses the address.
  Error deleteAccount(const Ctx& ctx, const std::string& email, const std::string& expectedId,
                      Millis now);

  // Retention cleanup, holding the store lock throughout; does nothing until
  // the journal is verified or while the cleanup switch is off. Replays the
  // journal, runs the cleanup transaction, then releases journal entries the
  // operators' backups no longer hold (the committed cleanup stays when only
  // that last step fails).
  Error cleanup(const Ctx& ctx, Millis now);
  // One run as the hourly loop and the console start it: under kCleanupDeadline.
  Error cleanup(Millis now) { return cleanup(Ctx::withTimeout(kCleanupDeadline), now); }
  // The console's view; on a read error the record filled so far comes with it.
  Result<store::PrivacyStatus> status(const Ctx& ctx);

 private:
  // Releases the journal entries, and their privacy_deletions rows, that are
  // at least kBackupDays old and covered by both cutoffs of the
  // acknowledgment file. Without that file nothing is released.
  Error pruneDeletionGuards(store::Store::PrivacyLock& lock, const Ctx& ctx, Millis now);

  // Writes j as the journal file and, on success only, makes it the journal
  // in memory and what sign-in consults.
  Error saveJournal(store::Store::PrivacyLock& lock, DeletionJournal j);
  void publish(store::Store::PrivacyLock& lock);

  store::Store& store_;
  const CloseRelays closeRelays_;
  // All guarded by the store lock (held through a Store::PrivacyLock).
  std::string key_;
  std::string path_;
  bool ready_ = false;
  bool enabled_ = false;
  DeletionJournal journal_;
};

}  // namespace velmora::privacy
