#pragma once

// The service's Prometheus metrics: every family and its children declared
// once, in one process-wide instance, so that any component can count without
// being handed anything. Updating a child touches atomics only: no lock, no
// allocation, never the store. Children for labels known in advance are made
// at start-up; the few whose values only the running service learns (a mail
// failure's cause, a provider's model) are made on first use, up to a fixed
// number, after which they count under "other".
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::metrics {

// Whether updates count. Always on in the service; the benchmarks turn it
// off to measure what counting costs.
bool updating();
void setUpdating(bool on);

class Counter {
 public:
  explicit Counter(prometheus::Counter* c = nullptr) : c_(c) {}
  void inc(double v = 1) const {
    if (c_ != nullptr && updating()) {
      c_->Increment(v);
    }
  }
  double value() const { return c_ != nullptr ? c_->Value() : 0; }

 private:
  prometheus::Counter* c_;
};

class Gauge {
 public:
  explicit Gauge(prometheus::Gauge* g = nullptr) : g_(g) {}
  void inc(double v = 1) const {
    if (g_ != nullptr && updating()) {
      g_->Increment(v);
    }
  }
  void dec(double v = 1) const {
    if (g_ != nullptr && updating()) {
      g_->Decrement(v);
    }
  }
  void set(double v) const {
    if (g_ != nullptr && updating()) {
      g_->Set(v);
    }
  }
  double value() const { return g_ != nullptr ? g_->Value() : 0; }

 private:
  prometheus::Gauge* g_;
};

// A histogram whose observation is a few relaxed atomic additions; the
// library's own takes a mutex on every observation.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void observe(double v);
  void observe(std::chrono::steady_clock::duration d) {
    observe(std::chrono::duration<double>(d).count());
  }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double sum() const { return sum_.load(std::memory_order_relaxed); }
  // Bucket upper bounds (the +Inf bucket is implied) and cumulative counts.
  std::span<const double> bounds() const { return bounds_; }
  std::vector<std::uint64_t> cumulative() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<std::uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// A labelled counter family whose children are found by their label values.
// Lookups read only published entries and take no lock; a new value takes
// the family's mutex once.
class CounterVec {
 public:
  static constexpr std::size_t kMaxChildren = 64;
  CounterVec(prometheus::Family<prometheus::Counter>& family, std::vector<std::string> labels);
  // Makes the children of these label value sets now, so they show as 0.
  void prepare(std::initializer_list<std::initializer_list<std::string_view>> sets);
  Counter at(std::initializer_list<std::string_view> values);
  Counter at(std::string_view value) { return at({value}); }

 private:
  struct Entry {
    std::vector<std::string> values;
    Counter counter;
  };
  const Entry* find(std::initializer_list<std::string_view> values) const;

  prometheus::Family<prometheus::Counter>& family_;
  const std::vector<std::string> labels_;
  std::array<Entry, kMaxChildren> entries_;
  std::atomic<std::size_t> published_{0};
  std::mutex mu_;  // makes new entries
};

// The label values the service knows in advance, each list in one place.
namespace known {
// Why a translation was refused before it began, as the client reads it.
inline constexpr std::string_view kRefusals[] = {
    "invalid_start",  "service_busy",    "service_paused", "service_limit_reached",
    "session_active", "quota_exhausted", "internal"};
// The kinds of provider tokens counted.
inline constexpr std::string_view kTokenKinds[] = {"input_audio", "input_text", "output_audio",
                                                   "output_text"};
inline constexpr std::string_view kEngines[] = {"mock", "qwen"};
inline constexpr std::string_view kEngineFailures[] = {"connect", "stream", "content_blocked"};
inline constexpr std::string_view kCodeResults[] = {"issued",   "mailed",       "mail_failed",
                                                    "rate_limited", "cooldown", "not_invited"};
inline constexpr std::string_view kSignInResults[] = {"success", "invalid_code", "disabled",
                                                      "error"};
inline constexpr std::string_view kAdminLoginResults[] = {"success", "wrong_password", "limited",
                                                          "error"};
inline constexpr std::string_view kListeners[] = {"client", "admin", "metrics"};
inline constexpr std::string_view kCleanupResults[] = {"ok", "unfinished", "failed", "disabled"};
inline constexpr std::string_view kCleanupKinds[] = {"challenges",     "tokens",   "rate_limits",
                                                     "admin_sessions", "sessions", "audit"};
}  // namespace known

// One listener's HTTP children.
struct HttpListener {
  Counter c2xx, c3xx, c4xx, c5xx;
  Gauge connectionsActive;
  // The class counter of a status code; nothing for 1xx.
  void answered(unsigned status) const;
};

// One engine's children.
struct Engine {
  Histogram* connect = nullptr;
  Counter connectFailures, streamFailures, contentBlocked;
};

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Translations.
  Gauge relaysActive;
  Counter relaysStarted;
  CounterVec relaysEnded;  // {reason}
  CounterVec refusals;     // {code}
  Counter audioChargedMs;
  Counter audioPackets;
  Histogram chargeDuration;
  Histogram captionLatency;
  Histogram storeLockWait;
  // The engine this process translates with, named once at start-up.
  const Engine& engine() const { return *engine_.load(std::memory_order_acquire); }
  void useEngine(std::string_view name);
  CounterVec providerTokens;  // {model,kind}
  Counter estimatedCostYuan;

  // Sign-in and the console.
  CounterVec signInCodes;   // {result}
  CounterVec mailFailures;  // {cause}
  CounterVec signIns;       // {result}
  CounterVec adminLogins;   // {result}

  // HTTP.
  const HttpListener& http(std::string_view listener) const;
  Counter connectionsRefused;

  // Retention cleanup and the deletion journal.
  CounterVec cleanupRuns;  // {result}
  Histogram cleanupDuration;
  CounterVec cleanupRows;  // {kind}
  Gauge journalEntries;
  Gauge journalBytes;
  Gauge journalLimitBytes;
  // Unix seconds at the end of the last cleanup run that finished its work;
  // only while a deletion journal is configured (enableCleanupTimestamp).
  Gauge cleanupLastSuccess;
  void enableCleanupTimestamp();

  // The service.
  Gauge serviceAudioReservedDay, serviceAudioReservedMonth;
  Gauge serviceAudioCeilingDay, serviceAudioCeilingMonth;
  // Pilot mode's whole budget (period "total"); only once enablePilotBudget.
  Gauge serviceAudioReservedTotal, serviceAudioCeilingTotal;
  void enablePilotBudget();
  Gauge servicePaused;
  // 1 while the store answers and this instance holds it, as last checked.
  Gauge ready;
  // velmora_role{role="active"|"standby"}: 1 on the role this instance has
  // now. Active unless told it waits as a standby for the database's lock.
  void setStandby(bool standby);

  // Run before every exposition, off the I/O threads, to refresh the gauges
  // read from the store. Set at start-up; cleared (empty) before what it
  // reads goes away, and it is not running once this returns.
  void setScrapeHook(std::function<void()> hook);
  // The whole exposition in the Prometheus text format, the process_*
  // figures read from /proc now. Blocking (the scrape hook): off the I/O threads.
  std::string exposition();

 private:
  explicit Metrics(std::shared_ptr<prometheus::Registry> registry);

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Gauge>* reservedFamily_ = nullptr;
  prometheus::Family<prometheus::Gauge>* ceilingFamily_ = nullptr;
  Gauge roleActive_, roleStandby_;
  struct Histograms;
  std::unique_ptr<Histograms> histograms_;
  std::vector<std::unique_ptr<Histogram>> engineConnect_;
  std::vector<Engine> engines_;
  std::atomic<const Engine*> engine_;
  std::vector<HttpListener> listeners_;
  std::function<void()> scrapeHook_;
  std::mutex scrapeMu_;  // one exposition at a time: the hook sets shared gauges
};

// The process's metrics.
Metrics& metrics();

// The text format's content type.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4";

}  // namespace velmora::metrics
