#include "privacy/privacy.hpp"

#include <algorithm>

#include "privacy/errors.hpp"
#include "base/protected_file.hpp"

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
