#include "privacy/privacy.hpp"

#include <algorithm>
#include <filesystem>

#include "base/protected_file.hpp"
#include "privacy/errors.hpp"

namespace velmora::privacy {

Privacy::Privacy(store::Store& store, CloseRelays closeRelays)
    : store_(store), closeRelays_(std::move(closeRelays)) {}

void Privacy::publish(store::Store::PrivacyLock& lock) {
  store::Store::DeletionGuard guard;
  guard.emailMac = [key = key_](const std::string& email) { return emailMac(key, email); };
  for (const auto& e : journal_.events) {
    guard.journalMacs.insert(e.emailHmac);
  }
  lock.setGuard(std::move(guard));
}

Error Privacy::saveJournal(store::Store::PrivacyLock& lock, DeletionJournal j) {
  if (Error e = writeProtectedFile(path_, signJournal(key_, j))) {
    return e;
  }
  journal_ = std::move(j);
  publish(lock);
  return {};
}

Error Privacy::configure(const Ctx& ctx, const std::string& path, std::string_view key,
                         bool enabled) {
  auto lock = store_.lockPrivacy(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  ready_ = false;
  if (path.empty() || path.front() != '/' || key.size() < kMinKeyBytes) {
    return ErrInvalidConfiguration;
  }
  path_ = path;
  key_ = std::string(key);
  enabled_ = enabled;
  publish(lock.value());

  // A process killed while writing the journal leaves its temporary file.
  if (Error e = removeStaleTemporaries(path_)) {
    return e;
  }
  auto file = readProtectedFile(path_, kMaxJournalBytes, ErrUnsafeJournal);
  if (!file.ok()) {
    return file.error();
  }
  if (!file.value()) {
    // Without its journal a database that records deletions could not be
    // told apart from an older copy: only an installation without any
    // deletion starts a journal afresh.
    auto count = lock->countDeletions(ctx);
    if (!count.ok()) {
      return count.error();
    }
    if (count.value() > 0) {
      return ErrJournalMissing;
    }
    if (Error e = saveJournal(lock.value(), DeletionJournal{})) {
      return e;
    }
  } else {
    auto j = openJournal(key_, *file.value());
    if (!j.ok()) {
      return j.error();
    }
    journal_ = std::move(j.value());
    publish(lock.value());
  }
  // Every entry again: a database restored from an older copy loses the
  // deleted accounts once more.
  for (const auto& e : journal_.events) {
    if (Error err = lock->applyDeletion(ctx, e)) {
      return err;
    }
  }
  auto last = lock->lastDeletedAt(ctx);
  if (!last.ok()) {
    return last.error();
  }
  if (last.value() < journal_.lastDeletedAt) {
    return ErrSnapshotPredates;
  }
  ready_ = true;
  return {};
}

Error Privacy::deleteAccount(const Ctx& ctx, const std::string& email,
                             const std::string& expectedId, Millis now) {
  auto lock = store_.lockPrivacy(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  if (!ready_) {
    return ErrProtectionUnavailable;
  }
  auto id = lock->userIdByEmail(ctx, email);
  if (!id.ok()) {
    return id.error();
  }
  if (id.value() != expectedId) {
    return ErrAccountChanged;
  }
  const DeletionEvent event{id.value(), emailMac(key_, email), now};
  DeletionJournal next = journal_;
  next.events.push_back(event);
  next.updatedAt = now;
  // A clock set back must not lower the mark that detects older database copies.
  next.lastDeletedAt = std::max(journal_.lastDeletedAt, now);
  // Journalled before anything else changes: from here on a crash or a
  // restored database is corrected by the next replay.
  if (Error e = saveJournal(lock.value(), std::move(next))) {
    return e;
  }
  if (closeRelays_) {
    closeRelays_(event.userId);
  }
  return lock->applyDeletion(ctx, event);
}

}  // namespace velmora::privacy

namespace velmora::privacy {

Error Privacy::cleanup(const Ctx& ctx, Millis now) {
  auto lock = store_.lockPrivacy(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  if (!ready_ || !enabled_) {
    return {};
  }
  // A database restored while the service runs gets its deleted accounts
  // deleted again.
  for (const auto& e : journal_.events) {
    if (Error err = lock->applyDeletion(ctx, e)) {
      return err;
    }
  }
  if (Error e = lock->cleanupRecords(ctx, now)) {
    return e;
  }
  return pruneDeletionGuards(lock.value(), ctx, now);
}

Error Privacy::pruneDeletionGuards(store::Store::PrivacyLock& lock, const Ctx& ctx, Millis now) {
  const std::string ackPath =
      (std::filesystem::path(path_).parent_path() / kAcknowledgmentFile).string();
  auto file = readProtectedFile(ackPath, kMaxAcknowledgmentBytes, ErrUnsafeAcknowledgment);
  if (!file.ok()) {
    return file.error();
  }
  if (!file.value()) {
    return {};
  }
  auto cutoffs = parseBackupCutoffs(*file.value());
  if (!cutoffs.ok()) {
    return cutoffs.error();
  }
  // An entry goes only once it is old enough and both sets of backups are
  // confirmed past it.
  const Millis upTo =
      std::min({now - kBackupDays * store::kDayMs, cutoffs->server, cutoffs->mac});
  DeletionJournal kept = journal_;
  std::erase_if(kept.events, [upTo](const DeletionEvent& e) { return e.deletedAt <= upTo; });
  if (kept.events.size() != journal_.events.size()) {
    kept.updatedAt = now;
    if (Error e = saveJournal(lock, std::move(kept))) {
      return e;
    }
  }
  return lock.releaseDeletions(ctx, upTo);
}

Result<store::PrivacyStatus> Privacy::status(const Ctx& ctx) {
  auto lock = store_.lockPrivacy(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  store::PrivacyStatus s;
  s.enabled = enabled_;
  s.journalReady = ready_;
  s.historyDays = store::kHistoryDays;
  s.backupDays = kBackupDays;
  s.pendingBackupDeletions = static_cast<std::int64_t>(journal_.events.size());
  s.lastDeletedAt = journal_.lastDeletedAt;
  auto last = lock->lastCleanupAt(ctx);
  if (!last.ok()) {
    return {s, last.error()};
  }
  s.lastCleanupAt = last.value();
  return s;
}

}  // namespace velmora::privacy
