// Retention cleanup: expired rows go and old sessions are retired in small
// batches, so that live translations keep charging while a large backlog is
// worked off; then journal entries the operators' backups no longer hold are
// released.
#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/protected_file.hpp"
#include "privacy/errors.hpp"
#include "privacy/privacy.hpp"
#include "store/errors.hpp"

namespace velmora::privacy {

namespace {

constexpr std::string_view kCleanupFailedLine = "数据清理失败；未输出个人信息";
constexpr std::string_view kCleanupCauseLine = "calvaret_ops privacy_cleanup_failed cause=";
constexpr std::string_view kCleanupUnfinishedLine =
    "calvaret_ops privacy_cleanup_unfinished rows=";

using Step = store::Store::CleanupStep;
constexpr Step kSteps[] = {Step::challenges,    Step::tokens,   Step::rateLimits,
                           Step::adminSessions, Step::sessions, Step::audit};

// The longest rest between two batches.
constexpr std::chrono::milliseconds kMaxRest{50};

bool outOfTime(const Error& e) { return e.is(ErrDeadlineExceeded) || e.is(ErrCanceled); }

CleanupReport failed(Error e, std::string_view cause) {
  CleanupReport r;
  r.cause = outOfTime(e) ? cause::kDeadline : cause;
  r.error = std::move(e);
  r.finished = false;
  return r;
}

}  // namespace

void logCleanupReport(const CleanupReport& report) {
  if (report.error) {
    logLine(kCleanupFailedLine);
    logLine(std::string(kCleanupCauseLine) + std::string(report.cause));
  } else if (!report.finished) {
    logLine(std::string(kCleanupUnfinishedLine) + std::to_string(report.rows));
  }
}

namespace {

// How a run ended, as the metrics count it.
std::string_view runResult(const CleanupReport& r) {
  return r.error ? "failed" : r.skipped ? "disabled" : r.finished ? "ok" : "unfinished";
}

std::string_view stepKind(Step step) {
  return metrics::known::kCleanupKinds[static_cast<std::size_t>(step)];
}

}  // namespace

CleanupReport Privacy::cleanup(const Ctx& ctx, Millis now) {
  const auto from = std::chrono::steady_clock::now();
  CleanupReport report = runCleanup(ctx, now);
  auto& m = metrics::metrics();
  m.cleanupRuns.at(runResult(report)).inc();
  if (!report.error && !report.skipped && report.finished) {
    m.cleanupLastSuccess.set(std::chrono::duration<double>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
  }
  if (!report.skipped) {
    m.cleanupDuration.observe(std::chrono::steady_clock::now() - from);
  }
  return report;
}

CleanupReport Privacy::runCleanup(const Ctx& ctx, Millis now) {
  std::unique_lock<std::timed_mutex> run(cleanupMu_, std::defer_lock);
  if (!ctx.deadline()) {
    run.lock();
  } else if (!run.try_lock_until(*ctx.deadline())) {
    return failed(ErrDeadlineExceeded, cause::kDeadline);
  }
  // A database restored while the service runs gets its deleted accounts
  // deleted again: the held entries in slices, letting charges in between.
  for (std::size_t next = 0;;) {
    auto lock = store_.lockPrivacy(ctx);
    if (!lock.ok()) {
      return failed(lock.error(), cause::kDeadline);
    }
    if (!ready_ || !enabled_) {
      CleanupReport skipped;
      skipped.skipped = true;
      return skipped;
    }
    // Entries only ever join at the end while the lock is let go; releases
    // happen in this run alone.
    const std::size_t end = std::min(journal_.events.size(), next + kReplayBatchEntries);
    for (; next < end; ++next) {
      if (Error err = lock->applyDeletion(ctx, journal_.events[next])) {
        return failed(err, cause::kReplay);
      }
    }
    if (next == journal_.events.size()) {
      break;
    }
  }
  CleanupReport report;
  for (const Step step : kSteps) {
    for (bool more = true; more;) {
      // The lock serves its waiters in turn: charges that queued during a
      // batch go before the next one.
      Result<store::Store::CleanupBatch> batch;
      std::chrono::steady_clock::duration held{};
      bool waitedFor = false;
      {
        auto lock = store_.lockPrivacy(ctx);
        const auto from = std::chrono::steady_clock::now();
        batch = lock.ok() ? lock->cleanupBatch(ctx, step, now, limits_.cleanupBatchRows)
                          : Result<store::Store::CleanupBatch>(lock.error());
        held = std::chrono::steady_clock::now() - from;
        waitedFor = store_.lockWaiters() > 0;
      }
      if (!batch.ok()) {
        if (outOfTime(batch.error()) && report.rows > 0) {
          // What was done stays; the next run goes on from here.
          report.finished = false;
          return report;
        }
        return failed(batch.error(), batch.error().is(store::ErrRetiredDayInvalid)
                                         ? cause::kRetiredDayInvalid
                                         : cause::kDatabase);
      }
      report.rows += batch->rows;
      metrics::metrics().cleanupRows.at(stepKind(step)).inc(static_cast<double>(batch->rows));
      more = batch->more;
      // Without anyone waiting for the lock, the next batch goes at once.
      // Batches keep their size all the same: live translations arrive
      // between two looks at the lock, and a larger batch would hold them.
      if (more && waitedFor) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(held, kMaxRest));
      }
    }
  }
  auto lock = store_.lockPrivacy(ctx);
  if (!lock.ok()) {
    return failed(lock.error(), cause::kDeadline);
  }
  if (Error e = lock->setLastCleanupAt(ctx, now)) {
    return failed(e, cause::kDatabase);
  }
  CleanupReport pruned = pruneDeletionGuards(lock.value(), ctx, now);
  pruned.rows += report.rows;
  return pruned;
}

CleanupReport Privacy::pruneDeletionGuards(store::Store::PrivacyLock& lock, const Ctx& ctx,
                                           Millis now) {
  const std::string ackPath =
      (std::filesystem::path(path_).parent_path() / kAcknowledgmentFile).string();
  auto file = readProtectedFile(ackPath, kMaxAcknowledgmentBytes, ErrUnsafeAcknowledgment);
  if (!file.ok()) {
    return failed(file.error(), file.error().is(ErrUnsafeAcknowledgment)
                                    ? cause::kAcknowledgmentUnsafe
                                    : cause::kAcknowledgmentUnreadable);
  }
  if (!file.value()) {
    return {};
  }
  auto cutoffs = parseBackupCutoffs(*file.value());
  if (!cutoffs.ok()) {
    return failed(cutoffs.error(), cause::kAcknowledgmentInvalid);
  }
  // An entry goes only once it is old enough and both sets of backups are
  // confirmed past it.
  const Millis upTo =
      std::min({now - kBackupDays * store::kDayMs, cutoffs->server, cutoffs->mac});
  // The rows first: should the journal write then fail, the entries it still
  // holds put them back at the next replay, and a database never records a
  // deletion that its journal has let go of.
  if (Error e = lock.releaseDeletions(ctx, upTo)) {
    return failed(e, cause::kDatabase);
  }
  DeletionJournal kept = journal_;
  std::erase_if(kept.events, [upTo](const DeletionEvent& e) { return e.deletedAt <= upTo; });
  if (kept.events.size() != journal_.events.size()) {
    kept.updatedAt = now;
    if (Error e = saveJournal(lock, std::move(kept))) {
      return failed(e, cause::kJournalWrite);
    }
  }
  return {};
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
