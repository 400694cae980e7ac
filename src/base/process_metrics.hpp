#pragma once

// The process_* figures of the Prometheus conventions, read from /proc at
// the moment of a scrape.
#include <prometheus/metric_family.h>

#include <optional>
#include <string_view>
#include <vector>

namespace velmora::metrics {

struct ProcessFigures {
  double cpuSeconds = 0;        // user and system time
  double residentBytes = 0;
  double openFds = 0;
  double maxFds = 0;            // the soft limit
  double startTimeSeconds = 0;  // since the Unix epoch
};

// The figures of this process; any that cannot be read stay 0.
ProcessFigures readProcessFigures();

// The figures of a /proc/<pid>/stat line, given the clock ticks per second,
// the page size and the boot time (/proc/stat btime): CPU seconds, resident
// bytes and start time. Nothing for a line that cannot be read.
std::optional<ProcessFigures> parseProcStat(std::string_view stat, long ticksPerSecond,
                                            long pageSize, double bootTimeSeconds);

std::vector<prometheus::MetricFamily> processFamilies(const ProcessFigures& f);

}  // namespace velmora::metrics
