#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace velmora {

// A share of one core for long computations, such as password key
// derivations, that must not crowd out the rest of the process. Work on a
// thread bound to a budget calls pace() between slices of about a
// millisecond. While the CPU is free the work runs at full speed; after a
// slice in which the thread had to wait for a core (others wanted it too),
// pace() pauses long enough that such slices take at most `cores` of a core.
// On an unbound thread pace() returns at once.
class CpuBudget {
 public:
  // A bound thread's totals so far: CPU time, and time spent ready to run but
  // waiting for a core.
  struct Sample {
    std::chrono::nanoseconds ran{0};
    std::chrono::nanoseconds waited{0};
  };
  // Reads the calling thread's totals. The default reads the kernel's
  // scheduler statistics; where they are missing, every slice counts as
  // contended, so the share always holds.
  using Probe = std::function<Sample()>;

  explicit CpuBudget(double cores, Probe probe = {});
  ~CpuBudget();
  CpuBudget(const CpuBudget&) = delete;
  CpuBudget& operator=(const CpuBudget&) = delete;

  // Binds the calling thread, which must be the only one bound and must not
  // outlive the budget (or must unbind first).
  void bind();
  static void unbind();
  static void pace();
  // Ends every pause for good: at shutdown, the work left runs at full speed.
  void release();

 private:
  void charge();
  Sample sample();

  const double cores_;
  Probe probe_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;  // guarded by mutex_
  // Touched only by the bound thread.
  int statFd_ = -1;
  Sample last_;
};

}  // namespace velmora
