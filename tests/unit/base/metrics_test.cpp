#include "base/metrics.hpp"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <ctime>

#include "base/process_metrics.hpp"

namespace velmora::metrics {
namespace {

// A /proc/<pid>/stat line: the command may hold spaces and parentheses;
// utime, stime, starttime and rss are fields 14, 15, 22 and 24.
TEST(ProcessMetrics, ReadsTheStatLine) {
  const std::string line =
      "4242 (velmo rad (x)) S 1 4242 4242 0 -1 4194304 100 0 0 0 250 50 0 0 20 0 9 0 "
      "1000 123456789 512 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  auto f = parseProcStat(line, 100, 4096, 1'700'000'000);
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->cpuSeconds, 3.0);
  EXPECT_DOUBLE_EQ(f->residentBytes, 512.0 * 4096);
  EXPECT_DOUBLE_EQ(f->startTimeSeconds, 1'700'000'010.0);
  for (const char* bad : {"", "4242 (x", "4242 (x) S 1 2", "4242 (x) S 1 4242 4242 0 -1 4 1 0 0 "
                                                          "0 zz 50 0 0 20 0 9 0 1000 1 512"}) {
    EXPECT_FALSE(parseProcStat(bad, 100, 4096, 0)) << bad;
  }
}

TEST(ProcessMetrics, ThisProcess) {
  const ProcessFigures f = readProcessFigures();
  EXPECT_GT(f.residentBytes, 0);
  EXPECT_GE(f.openFds, 3);  // the standard streams
  EXPECT_GE(f.maxFds, f.openFds);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(f.startTimeSeconds, now + 1);
  EXPECT_GT(f.startTimeSeconds, now - 3600);
  const std::string text = prometheus::TextSerializer().Serialize(processFamilies(f));
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name << text;
  }
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
}

TEST(Metrics, HistogramBucketsAreCumulative) {
  const double bounds[] = {0.01, 0.1, 1};
  Histogram h(bounds);
  for (double v : {0.005, 0.01, 0.05, 0.5, 5.0}) {
    h.observe(v);
  }
  EXPECT_EQ(h.cumulative(), (std::vector<std::uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(h.count(), 5u);
  EXPECT_DOUBLE_EQ(h.sum(), 5.565);
}

// Label values learnt at run time are bounded; past the last place they
// count under "other", and nothing counts while updates are off.
TEST(Metrics, CounterVecBoundsAndSwitch) {
  prometheus::Registry registry;
  auto& family = prometheus::BuildCounter().Name("t_total").Help("t").Register(registry);
  CounterVec vec(family, {"model", "kind"});
  vec.prepare({{"m", "a"}});
  EXPECT_EQ(vec.at({"m", "a"}).value(), 0);
  for (std::size_t i = 0; i < CounterVec::kMaxChildren + 10; ++i) {
    vec.at({"m" + std::to_string(i), "a"}).inc();
  }
  EXPECT_GT(vec.at({"m", "other"}).value(), 0);
  EXPECT_EQ(family.Collect().front().metric.size(), CounterVec::kMaxChildren);
  EXPECT_EQ(vec.at({"m"}).value(), 0);  // the wrong number of labels counts nowhere

  setUpdating(false);
  vec.at({"m", "a"}).inc();
  setUpdating(true);
  EXPECT_EQ(vec.at({"m", "a"}).value(), 0);
  vec.at({"m", "a"}).inc();
  EXPECT_EQ(vec.at({"m", "a"}).value(), 1);
}

// Every family with its children known in advance; a provider's models and
// (outside pilot mode) the mail failure causes show once they occur.
TEST(Metrics, ExpositionHasEveryFamily) {
  // The client API makes one child per end reason, which this component does
  // not know; a family shows once it has one.
  metrics().relaysEnded.prepare({{"stopped"}});
  const std::string text = metrics().exposition();
  for (const char* family :
       {"velmora_relays_active", "velmora_relays_started_total", "velmora_relays_ended_total",
        "velmora_relay_refusals_total", "velmora_audio_charged_milliseconds_total",
        "velmora_audio_packets_total", "velmora_charge_duration_seconds",
        "velmora_caption_latency_seconds", "velmora_store_lock_wait_seconds",
        "velmora_engine_connect_seconds", "velmora_engine_failures_total",
        "velmora_estimated_cost_yuan_total", "velmora_sign_in_codes_total",
        "velmora_sign_ins_total",
        "velmora_admin_logins_total", "velmora_http_requests_total",
        "velmora_http_connections_active", "velmora_http_connections_refused_total",
        "velmora_cleanup_runs_total", "velmora_cleanup_duration_seconds",
        "velmora_cleanup_rows_total", "velmora_journal_entries", "velmora_journal_bytes",
        "velmora_service_audio_reserved_milliseconds",
        "velmora_service_audio_ceiling_milliseconds", "velmora_service_paused", "velmora_ready",
        "velmora_build_info", "process_cpu_seconds_total"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
  EXPECT_NE(text.find("velmora_charge_duration_seconds_bucket{le=\"+Inf\"}"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace velmora::metrics
