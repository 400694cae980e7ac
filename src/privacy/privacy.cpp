#include "privacy/privacy.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/protected_file.hpp"
#include "privacy/errors.hpp"

namespace velmora::privacy {

namespace {

constexpr std::string_view kJournalNearLimitLine =
    "calvaret_ops privacy_journal_near_limit bytes=";

// An absolute journal path and a key long enough.
bool usableConfiguration(const std::string& path, std::string_view key) {
  return !path.empty() && path.front() == '/' && key.size() >= kMinKeyBytes;
}

bool pastWarning(std::uintmax_t bytes, std::uintmax_t limit) {
  return bytes * 100 > limit * kJournalWarnPercent;
}

}  // namespace

Privacy::Privacy(store::Store& store, CloseRelays closeRelays, PrivacyLimits limits)
    : store_(store), closeRelays_(std::move(closeRelays)), limits_(limits) {}

void Privacy::publish(store::Store::PrivacyLock& lock) {
  store::Store::DeletionGuard guard;
  guard.emailMac = [key = key_](const std::string& email) { return emailMac(key, email); };
  for (const auto& e : journal_.events) {
    guard.journalMacs.insert(e.emailHmac);
  }
  lock.setGuard(std::move(guard));
  auto& m = metrics::metrics();
  m.journalEntries.set(static_cast<double>(journal_.events.size()));
  m.journalLimitBytes.set(static_cast<double>(limits_.maxJournalBytes));
}

void Privacy::noteJournalSize(std::uintmax_t bytes) {
  const bool warned = pastWarning(journalBytes_, limits_.maxJournalBytes);
  journalBytes_ = bytes;
  metrics::metrics().journalBytes.set(static_cast<double>(bytes));
  if (!warned && pastWarning(bytes, limits_.maxJournalBytes)) {
    logLine(std::string(kJournalNearLimitLine) + std::to_string(bytes) +
            " limit=" + std::to_string(limits_.maxJournalBytes));
  }
}

Error Privacy::saveJournal(store::Store::PrivacyLock& lock, DeletionJournal j) {
  const std::string file = signJournal(key_, j);
  // A journal the service could not read back would stop the next start.
  if (file.size() > limits_.maxJournalBytes) {
    return ErrJournalFull;
  }
  if (Error e = writeProtectedFile(path_, file)) {
    return e;
  }
  journal_ = std::move(j);
  publish(lock);
  noteJournalSize(file.size());
  return {};
}

Error Privacy::checkAgainstDatabase(store::Store::PrivacyLock& lock, const Ctx& ctx,
                                    const DeletionJournal& j) {
  // The journal is always written before the database: a database that knows
  // of a later deletion than the journal, or of a deletion the journal does
  // not hold, was given an older or a foreign journal.
  auto last = lock.lastDeletedAt(ctx);
  if (!last.ok()) {
    return last.error();
  }
  if (last.value() > j.lastDeletedAt) {
    return ErrJournalRolledBack;
  }
  // Rows whose entries a release of this journal may already have dropped
  // (at least kBackupDays older than its last change) are left to that
  // release: the rows of a release go with it.
  auto rows = lock.deletionsAfter(ctx, j.updatedAt - kBackupDays * store::kDayMs);
  if (!rows.ok()) {
    return rows.error();
  }
  std::unordered_set<std::string> held;
  for (const auto& e : j.events) {
    held.insert(e.userId);
  }
  for (const auto& row : rows.value()) {
    if (held.count(row.userId) == 0) {
      return ErrJournalRolledBack;
    }
  }
  // After the replay the database knows every entry still held; only the
  // latest deletion's own release can leave it behind the journal.
  Millis replayed = last.value();
  for (const auto& e : j.events) {
    replayed = std::max(replayed, e.deletedAt);
  }
  if (replayed < j.lastDeletedAt) {
    return ErrSnapshotPredates;
  }
  return {};
}

Result<std::optional<DeletionJournal>> Privacy::readVerified(store::Store::PrivacyLock& lock,
                                                             const Ctx& ctx,
                                                             const std::string& path,
                                                             std::string_view key) {
  auto file = readProtectedFile(path, limits_.maxJournalBytes, ErrUnsafeJournal);
  if (!file.ok()) {
    return file.error();
  }
  if (!file.value()) {
    return std::optional<DeletionJournal>();
  }
  auto j = openJournal(key, *file.value());
  if (!j.ok()) {
    return j.error();
  }
  if (Error e = checkAgainstDatabase(lock, ctx, j.value())) {
    return e;
  }
  noteJournalSize(file.value()->size());
  return std::optional<DeletionJournal>(std::move(j.value()));
}

Error Privacy::configure(const Ctx& ctx, const std::string& path, std::string_view key,
                         bool enabled) {
  auto lock = store_.lockPrivacy(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  ready_ = false;
  if (!usableConfiguration(path, key)) {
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
  auto verified = readVerified(lock.value(), ctx, path_, key_);
  if (!verified.ok()) {
    return verified.error();
  }
  if (!verified.value()) {
    // Without its journal a database that has ever recorded a deletion could
    // not be told apart from an older copy: only an installation without any
    // deletion starts a journal afresh.
    auto count = lock->countDeletions(ctx);
    if (!count.ok()) {
      return count.error();
    }
    auto last = lock->lastDeletedAt(ctx);
    if (!last.ok()) {
      return last.error();
    }
    if (count.value() > 0 || last.value() > 0) {
      return ErrJournalMissing;
    }
    if (Error e = saveJournal(lock.value(), DeletionJournal{})) {
      return e;
    }
  } else {
    journal_ = std::move(*verified.value());
    publish(lock.value());
  }
  // Every entry again: a database restored from an older copy loses the
  // deleted accounts once more.
  for (const auto& e : journal_.events) {
    if (Error err = lock->applyDeletion(ctx, e)) {
      return err;
    }
  }
  ready_ = true;
  return {};
}

Result<DeletionJournal> Privacy::check(const Ctx& ctx, const std::string& path,
                                       std::string_view key) {
  auto lock = store_.lockPrivacy(ctx);
  if (!lock.ok()) {
    return lock.error();
  }
  if (!usableConfiguration(path, key)) {
    return ErrInvalidConfiguration;
  }
  auto verified = readVerified(lock.value(), ctx, path, key);
  if (!verified.ok()) {
    return verified.error();
  }
  if (!verified.value()) {
    return ErrJournalMissing;
  }
  return std::move(*verified.value());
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
