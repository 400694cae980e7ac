#include "base/cpu_budget.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace velmora {

namespace {

thread_local CpuBudget* tBound = nullptr;

std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

CpuBudget::CpuBudget(double cores, Probe probe) : cores_(cores), probe_(std::move(probe)) {}

CpuBudget::~CpuBudget() {
  if (statFd_ >= 0) {
    ::close(statFd_);
  }
}

void CpuBudget::bind() {
  if (!probe_ && statFd_ < 0) {
    // "thread-self" names the opening thread for as long as the file is open.
    statFd_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  }
  last_ = sample();
  tBound = this;
}

void CpuBudget::unbind() { tBound = nullptr; }

void CpuBudget::pace() {
  if (tBound != nullptr) {
    tBound->charge();
  }
}

void CpuBudget::release() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    released_ = true;
  }
  wake_.notify_all();
}

CpuBudget::Sample CpuBudget::sample() {
  if (probe_) {
    return probe_();
  }
  // The first two numbers: nanoseconds on a core, nanoseconds waiting for one.
  char buf[128];
  const ssize_t n = statFd_ >= 0 ? ::pread(statFd_, buf, sizeof buf - 1, 0) : -1;
  unsigned long long ran = 0;
  unsigned long long waited = 0;
  if (n > 0) {
    buf[n] = '\0';
    if (std::sscanf(buf, "%llu %llu", &ran, &waited) == 2) {
      return {std::chrono::nanoseconds(ran), std::chrono::nanoseconds(waited)};
    }
  }
  // Without the statistics, count the slice as contended: it waited as long
  // as it ran.
  const auto cpu = threadCpuTime();
  return {cpu, last_.waited + (cpu - last_.ran)};
}

void CpuBudget::charge() {
  const Sample now = sample();
  const auto ran = now.ran - last_.ran;
  const auto waited = now.waited - last_.waited;
  last_ = now;
  // A little waiting happens on an idle machine too (a kernel thread's turn);
  // contended means waiting for a tenth of the time run, or more.
  if (waited * 10 < ran || ran <= std::chrono::nanoseconds::zero()) {
    return;
  }
  // Ran `ran`, so rest until `ran` is `cores_` of the whole.
  const auto rest = std::chrono::duration<double, std::nano>(
      static_cast<double>(ran.count()) * (1.0 / cores_ - 1.0));
  std::unique_lock<std::mutex> g(mutex_);
  // A wait for a core on waking counts towards the next slice: it is the
  // surest sign that others still want the CPU.
  wake_.wait_for(g, rest, [&] { return released_; });
}

}  // namespace velmora
