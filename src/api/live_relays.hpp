#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace velmora::api {

// The registry of live relays. Shutdown closes them all and waits for them to
// end; an account deletion or a disabled account closes one user's relays.
// A relay registers when it begins, before its session is started, so a
// relay is either closed by a deletion or starts its session after the
// deletion was stored (and is refused by the store).
class LiveRelays {
 public:
  // Closes one relay's connection at once; never blocks and takes no lock of
  // the caller's.
  using Closer = std::function<void()>;

  // A relay's entry, removed when this is destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class LiveRelays;
    Registration(LiveRelays* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    LiveRelays* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  LiveRelays() = default;
  LiveRelays(const LiveRelays&) = delete;
  LiveRelays& operator=(const LiveRelays&) = delete;

  // Registers a relay of the user. Once closeAll has run, a new relay is
  // closed at once (its registration is still returned, so it ends normally).
  Registration add(std::string userId, Closer close);
  // Closes every live relay of the user.
  void closeUser(const std::string& userId);
  // Closes every live relay and every one registered from now on.
  void closeAll();
  // Waits until no relay is registered or the deadline has passed; true when none is.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);
  std::size_t size() const;
  // Whether closeAll has run: the service is stopping.
  bool closing() const;

 private:
  struct Entry {
    std::string userId;
    Closer close;
  };
  void remove(std::uint64_t id);

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by mu_
  std::uint64_t nextId_ = 1;                // guarded by mu_
  bool closing_ = false;                    // guarded by mu_
};

}  // namespace velmora::api
