/*
 * Reads this process's figures from /proc and the system's limits and turns them into metric
 * families. readProcessFigures gathers the raw input and leaves the decoding of the stat line to
 * parseProcStat, which touches no files itself. processFamilies then wraps the finished figures
 * for the exposition. A source that cannot be read does not stop the others.
 */
#include "base/process_metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace velmora::metrics {

namespace {

// A file that cannot be opened gives an empty string, which parseProcStat refuses for want of a
// ')'.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "btime <seconds>" of /proc/stat.
double bootTime() {
  std::istringstream in(readFile("/proc/stat"));
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    // Drops the rest of the line so that the next word read is again a line's key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{name, help, type, {m}};
}

}  // namespace

std::optional<ProcessFigures> parseProcStat(std::string_view stat, long ticksPerSecond,
                                            long pageSize, double bootTimeSeconds) {
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  const auto close = stat.rfind(')');
  // Also keeps the divisions below from a zero or failed (-1) tick rate.
  if (close == std::string_view::npos || ticksPerSecond <= 0) {
    return std::nullopt;
  }
  std::istringstream in{std::string(stat.substr(close + 1))};
  // Fields 3 (state) onwards; utime is 14, stime 15, starttime 22, rss 24.
  std::string field;
  double utime = 0, stime = 0, start = 0, rss = 0;
  // Unused fields are still read, since position alone tells which field is which.
  for (int n = 3; n <= 24; ++n) {
    if (!(in >> field)) {
      return std::nullopt;
    }
    double v = 0;
    if (n == 14 || n == 15 || n == 22 || n == 24) {
      auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
      // The whole field must be a number: "12x" is refused.
      if (ec != std::errc() || end != field.data() + field.size()) {
        return std::nullopt;
      }
    }
    if (n == 14) utime = v;
    if (n == 15) stime = v;
    if (n == 22) start = v;
    if (n == 24) rss = v;
  }
  ProcessFigures f;
  // Times are in clock ticks: at 100 per second, utime 150 and stime 50 make 2 seconds, and a
  // start of 1000 is 10 seconds after boot.
  const auto ticks = static_cast<double>(ticksPerSecond);
  f.cpuSeconds = (utime + stime) / ticks;
  f.residentBytes = rss * static_cast<double>(pageSize);
  f.startTimeSeconds = bootTimeSeconds + start / ticks;
  return f;
}

ProcessFigures readProcessFigures() {
  ProcessFigures f =
      parseProcStat(readFile("/proc/self/stat"), ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE),
                    bootTime())
          .value_or(ProcessFigures{});
  // With the error code the iteration ends on failure instead of throwing, keeping what was
  // counted so far.
  std::error_code ec;
  double open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  // The iterator's own descriptor is gone again.
  f.openFds = open > 0 ? open - 1 : 0;
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    f.maxFds = static_cast<double>(lim.rlim_cur);
  }
  return f;
}

std::vector<prometheus::MetricFamily> processFamilies(const ProcessFigures& f) {
  using prometheus::MetricType;
  return {
      family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             MetricType::Counter, f.cpuSeconds),
      family("process_resident_memory_bytes", "Resident memory size in bytes.",
             MetricType::Gauge, f.residentBytes),
      family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
             f.openFds),
      family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
             f.maxFds),
      family("process_start_time_seconds",
             "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
             f.startTimeSeconds),
  };
}

}  // namespace velmora::metrics
