/*
 * Tracks registered relays so that one user's, or all, can be closed and shutdown can wait for
 * them. Closing only calls an entry's closer; the entry goes when its Registration is reset, which
 * is what waitIdle waits for. Closers run with mu_ held, so they must not call back into the
 * registry on the same thread.
 */
#include "api/live_relays.hpp"

namespace velmora::api {

LiveRelays::Registration& LiveRelays::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    // Emptying the source leaves one handle responsible for the id.
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void LiveRelays::Registration::reset() {
  if (owner_ != nullptr) {
    std::exchange(owner_, nullptr)->remove(id_);
  }
}

LiveRelays::Registration LiveRelays::add(std::string userId, Closer close) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t id = nextId_++;
  if (closing_) {
    // A relay added after closeAll is closed at once but still registered, so waitIdle counts it.
    close();
  }
  entries_.emplace(id, Entry{std::move(userId), std::move(close)});
  return Registration(this, id);
}

void LiveRelays::closeUser(const std::string& userId) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, entry] : entries_) {
    if (entry.userId == userId) {
      entry.close();
    }
  }
}

void LiveRelays::closeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  closing_ = true;
  for (auto& [id, entry] : entries_) {
    entry.close();
  }
}

bool LiveRelays::waitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // False means the deadline passed with entries left.
  return idle_.wait_until(lock, deadline, [this] { return entries_.empty(); });
}

std::size_t LiveRelays::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

bool LiveRelays::closing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closing_;
}

void LiveRelays::remove(std::uint64_t id) {
  // Notified under the lock: a waiter that wakes may destroy the registry.
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(id);
  if (entries_.empty()) {
    idle_.notify_all();
  }
}

}  // namespace velmora::api
