/*
 * Builds the process's metrics in one registry and renders them as text on request. The Metrics
 * constructor registers the families and keeps thin handles to their children; callers reach these
 * through metrics() and update them without a lock. Histograms stay outside the registry: observe
 * adds to their own atomics, and exposition converts them to library families with
 * Histograms::collect. A scrape runs the hook first, then gathers the registry, the histograms and
 * the process figures, all under scrapeMu_. Handles are raw pointers into the registry, so they
 * are only good while registry_ lives.
 */
#include "base/metrics.hpp"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <limits>

#include "base/process_metrics.hpp"

#ifndef VELMORA_VERSION
// Ends up as the version label of velmora_build_info when the build defines none.
#define VELMORA_VERSION "unknown"
#endif

namespace velmora::metrics {

namespace {

// Relaxed order is enough because no other data is published through this flag; a thread may still
// count briefly after it is turned off. Updates skipped meanwhile are not made up later, so a
// gauge whose inc was skipped but whose dec counts ends up too low.
std::atomic<bool> gUpdating{true};

using prometheus::BuildCounter;
using prometheus::BuildGauge;

// Bounds are in seconds, as the duration overload of observe converts to seconds. Each list must
// ascend, because observe does a binary search on it.
constexpr double kChargeBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                     0.05,   0.1,   0.25,   0.5,   1};
constexpr double kCaptionBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                      0.1,   0.25,   0.5,   1,    2.5};
constexpr double kLockWaitBuckets[] = {0.0001, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                       0.025,  0.05,   0.1,   0.5,    1};
constexpr double kConnectBuckets[] = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// A run longer than 300 seconds falls in the implied +Inf bucket.
constexpr double kCleanupBuckets[] = {0.01, 0.1, 0.5, 1, 5, 10, 30, 60, 120, 300};

// The registry owns the family, so the reference stays valid as long as the registry does.
prometheus::Family<prometheus::Counter>& counterFamily(prometheus::Registry& r,
                                                      const std::string& name,
                                                      const std::string& help) {
  return BuildCounter().Name(name).Help(help).Register(r);
}

prometheus::Family<prometheus::Gauge>& gaugeFamily(prometheus::Registry& r,
                                                  const std::string& name,
                                                  const std::string& help) {
  return BuildGauge().Name(name).Help(help).Register(r);
}

// Adding the empty label set makes the family's single unlabelled child at once, so it is exposed
// as 0 before anything is counted.
Counter counter(prometheus::Registry& r, const std::string& name, const std::string& help) {
  return Counter(&counterFamily(r, name, help).Add({}));
}

Gauge gauge(prometheus::Registry& r, const std::string& name, const std::string& help) {
  return Gauge(&gaugeFamily(r, name, help).Add({}));
}

// For families with exactly one label: each value becomes a set of one. With a two-label family
// such as providerTokens, at would find the wrong number of values and make nothing.
template <std::size_t N>
void prepareEach(CounterVec& vec, const std::string_view (&values)[N]) {
  for (std::string_view v : values) {
    vec.prepare({{v}});
  }
}

}  // namespace

bool updating() { return gUpdating.load(std::memory_order_relaxed); }
void setUpdating(bool on) { gUpdating.store(on, std::memory_order_relaxed); }

// One bucket more than there are bounds: the last one takes the values above the highest bound.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      buckets_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    buckets_[i].store(0, std::memory_order_relaxed);
  }
}

void Histogram::observe(double v) {
  if (!updating()) {
    return;
  }
  // Finds the first bound not below v, so a value equal to a bound belongs to that bound's bucket.
  // With kChargeBuckets, 0.0025 gives index 2, 0.003 gives index 3 (bound 0.005), and 2 gives
  // index 11, the +Inf bucket.
  const auto i = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // Three separate additions: a concurrent reader may see the bucket raised but not yet the sum or
  // the count.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Buckets hold their own counts only and are summed up here, which keeps observe to one bucket
// addition: stored 2, 0, 3 is returned as 2, 2, 5. Observations made during the loop may be partly
// included, but the result never decreases from one bucket to the next.
std::vector<std::uint64_t> Histogram::cumulative() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    out[i] = total;
  }
  return out;
}

CounterVec::CounterVec(prometheus::Family<prometheus::Counter>& family,
                       std::vector<std::string> labels)
    : family_(family), labels_(std::move(labels)) {}

// Values are compared in the order of labels_. A set of another length matches no entry, since
// std::equal is given both ends.
const CounterVec::Entry* CounterVec::find(std::initializer_list<std::string_view> values) const {
  // Pairs with the release store at the end of at: entries below n are completely written and are
  // not changed afterwards, so they can be read without mu_.
  const std::size_t n = published_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::equal(entries_[i].values.begin(), entries_[i].values.end(), values.begin(),
                   values.end())) {
      return &entries_[i];
    }
  }
  return nullptr;
}

void CounterVec::prepare(std::initializer_list<std::initializer_list<std::string_view>> sets) {
  for (auto values : sets) {
    at(values);
  }
}

// Looks without the lock first, then again under it, and only then makes a child. The returned
// handle may be kept, which saves the search on later updates.
Counter CounterVec::at(std::initializer_list<std::string_view> values) {
  if (const Entry* e = find(values)) {
    return e->counter;
  }
  // A wrong number of values yields an empty handle, whose inc does nothing. The label loop below
  // relies on this check when it indexes kept by label position.
  if (values.size() != labels_.size()) {
    return Counter();
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have made the same entry between the first search and taking the lock;
  // without this second search it would take two places.
  if (const Entry* e = find(values)) {
    return e->counter;
  }
  // Relaxed is enough here, as published_ is only stored while mu_ is held.
  const std::size_t n = published_.load(std::memory_order_relaxed);
  // Values the service did not know in advance are bounded: past the last
  // place they count as "other" (in the last label).
  std::vector<std::string> kept(values.begin(), values.end());
  // With 64 places, 63 entries leave one free (63 + 1 >= 64), and the next new value takes it as
  // "other". Only the last label is replaced: for {model, kind} the model is kept and the kind
  // becomes "other".
  if (n + 1 >= kMaxChildren) {
    kept.back() = "other";
    // find looked for the original values; the replaced ones may already have an entry, which must
    // be reused rather than take another place.
    for (std::size_t i = 0; i < n; ++i) {
      if (entries_[i].values == kept) {
        return entries_[i].counter;
      }
    }
    // No place is left and no entry matches, so the count goes to the last entry. This also keeps
    // the write to entries_[n] below inside the array.
    if (n == kMaxChildren) {
      return entries_[n - 1].counter;
    }
  }
  prometheus::Labels labels;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    labels[labels_[i]] = kept[i];
  }
  // The labels were copied from kept above, so it can be moved now.
  entries_[n].values = std::move(kept);
  entries_[n].counter = Counter(&family_.Add(labels));
  // Must come after both writes to the entry: once the number is raised, find reads the entry
  // without a lock. If Add throws, the number stays as it was and the place is filled anew next
  // time.
  published_.store(n + 1, std::memory_order_release);
  return entries_[n].counter;
}

// Testing from the highest class down needs only lower limits: 404 fails the first test and counts
// in c4xx. Anything from 500 up, even 600, counts in c5xx.
void HttpListener::answered(unsigned status) const {
  if (status >= 500) {
    c5xx.inc();
  } else if (status >= 400) {
    c4xx.inc();
  } else if (status >= 300) {
    c3xx.inc();
  } else if (status >= 200) {
    c2xx.inc();
  }
}

// The histograms' own exposition, in the library's families.
struct Metrics::Histograms {
  struct Child {
    prometheus::Labels labels;
    // Not owned: points at a member of Metrics or at a histogram held by engineConnect_, both of
    // which keep their address.
    const Histogram* histogram;
  };
  struct Family {
    std::string name;
    std::string help;
    std::vector<Child> children;
  };
  // Filled by the Metrics constructor and only read afterwards, in the order in which the families
  // are exposed.
  std::vector<Family> families;

  std::vector<prometheus::MetricFamily> collect() const {
    std::vector<prometheus::MetricFamily> out;
    for (const auto& f : families) {
      prometheus::MetricFamily mf{f.name, f.help, prometheus::MetricType::Histogram, {}};
      for (const auto& c : f.children) {
        prometheus::ClientMetric m;
        for (const auto& [k, v] : c.labels) {
          m.label.push_back({k, v});
        }
        // There is one more count than there are bounds, and that last one is given the bound
        // infinity below.
        const auto counts = c.histogram->cumulative();
        const auto bounds = c.histogram->bounds();
        for (std::size_t i = 0; i < counts.size(); ++i) {
          m.histogram.bucket.push_back(
              {counts[i], i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity()});
        }
        // The count is the +Inf bucket, so the two always agree.
        m.histogram.sample_count = counts.back();
        // Read after the buckets, so the sum may include an observation that the counts miss.
        m.histogram.sample_sum = c.histogram->sum();
        mf.metric.push_back(std::move(m));
      }
      out.push_back(std::move(mf));
    }
    return out;
  }
};

// Delegates so that the registry exists before the member initializers register their families in
// it.
Metrics::Metrics()
    : Metrics(std::make_shared<prometheus::Registry>()) {}

// Members are initialized in declaration order, which puts registry_ after the metrics above it.
// That is why they can use reg before it is moved; a metric declared after registry_ and built
// from reg would dereference null.
Metrics::Metrics(std::shared_ptr<prometheus::Registry> reg)
    : relaysActive(gauge(*reg, "velmora_relays_active", "Live translation relays.")),
      relaysStarted(counter(*reg, "velmora_relays_started_total",
                            "Translations started (a session opened).")),
      relaysEnded(counterFamily(*reg, "velmora_relays_ended_total",
                                "Translations ended, by the session's end reason."),
                  {"reason"}),
      refusals(counterFamily(*reg, "velmora_relay_refusals_total",
                             "Translations refused before a session opened, by the code sent."),
               {"code"}),
      audioChargedMs(counter(*reg, "velmora_audio_charged_milliseconds_total",
                             "Audio charged to users, in milliseconds.")),
      audioPackets(counter(*reg, "velmora_audio_packets_total", "Audio packets charged.")),
      chargeDuration(kChargeBuckets),
      captionLatency(kCaptionBuckets),
      storeLockWait(kLockWaitBuckets),
      providerTokens(counterFamily(*reg, "velmora_provider_tokens_total",
                                   "Provider tokens recorded, by model and kind."),
                     {"model", "kind"}),
      estimatedCostYuan(counter(*reg, "velmora_estimated_cost_yuan_total",
                                "Estimated provider cost of the recorded usage, in yuan.")),
      signInCodes(counterFamily(*reg, "velmora_sign_in_codes_total",
                                "Sign-in code requests, by outcome."),
                  {"result"}),
      mailFailures(counterFamily(*reg, "velmora_mail_failures_total",
                                 "Sign-in mails not handed over, by cause."),
                   {"cause"}),
      signIns(counterFamily(*reg, "velmora_sign_ins_total", "Code verifications, by outcome."),
              {"result"}),
      adminLogins(counterFamily(*reg, "velmora_admin_logins_total",
                                "Admin console logins, by outcome."),
                  {"result"}),
      connectionsRefused(counter(*reg, "velmora_http_connections_refused_total",
                                 "Connections closed unanswered at the connection cap.")),
      cleanupRuns(counterFamily(*reg, "velmora_cleanup_runs_total",
                                "Retention cleanup runs, by outcome."),
                  {"result"}),
      cleanupDuration(kCleanupBuckets),
      cleanupRows(counterFamily(*reg, "velmora_cleanup_rows_total",
                                "Rows removed by retention cleanup, by step."),
                  {"kind"}),
      journalEntries(gauge(*reg, "velmora_journal_entries", "Entries in the deletion journal.")),
      journalBytes(gauge(*reg, "velmora_journal_bytes", "Size of the deletion journal file.")),
      journalLimitBytes(gauge(*reg, "velmora_journal_limit_bytes",
                              "Largest deletion journal the service reads.")),
      registry_(std::move(reg)),
      histograms_(std::make_unique<Histograms>()) {
  // reg is empty by now, so the body goes through registry_.
  auto& r = *registry_;
  auto& reserved = gaugeFamily(r, "velmora_service_audio_reserved_milliseconds",
                               "Service audio reserved in the current service day or month.");
  // Kept so that enablePilotBudget can add the "total" child later.
  reservedFamily_ = &reserved;
  serviceAudioReservedDay = Gauge(&reserved.Add({{"period", "day"}}));
  serviceAudioReservedMonth = Gauge(&reserved.Add({{"period", "month"}}));
  auto& ceiling = gaugeFamily(r, "velmora_service_audio_ceiling_milliseconds",
                              "Service audio ceiling of a service day or month, or the pilot's "
                              "whole budget.");
  ceilingFamily_ = &ceiling;
  serviceAudioCeilingDay = Gauge(&ceiling.Add({{"period", "day"}}));
  serviceAudioCeilingMonth = Gauge(&ceiling.Add({{"period", "month"}}));
  servicePaused = gauge(r, "velmora_service_paused", "1 while new translations are paused.");
  ready = gauge(r, "velmora_ready",
                "1 while the store answers within the readiness deadline and this instance "
                "holds it, as last checked.");
  auto& role = gaugeFamily(r, "velmora_role",
                           "1 on this instance's role: active (holds the database and serves) "
                           "or standby (waits for the database's lock).");
  roleActive_ = Gauge(&role.Add({{"role", "active"}}));
  roleStandby_ = Gauge(&role.Add({{"role", "standby"}}));
  // Needs both role handles set just above; starts with active at 1 and standby at 0.
  setStandby(false);
  // The value stays 1 and the information is in the label. Set on the library's gauge directly, so
  // it does not depend on updating().
  gaugeFamily(r, "velmora_build_info", "The running build.")
      .Add({{"version", VELMORA_VERSION}})
      .Set(1);

  // Makes these children now so they are exposed as 0. relaysEnded, mailFailures and
  // providerTokens are left out and get theirs on first use.
  prepareEach(refusals, known::kRefusals);
  prepareEach(signInCodes, known::kCodeResults);
  prepareEach(signIns, known::kSignInResults);
  prepareEach(adminLogins, known::kAdminLoginResults);
  prepareEach(cleanupRuns, known::kCleanupResults);
  prepareEach(cleanupRows, known::kCleanupKinds);

  auto& requests = counterFamily(r, "velmora_http_requests_total",
                                 "HTTP answers, by listener and status class.");
  auto& connections = gaugeFamily(r, "velmora_http_connections_active",
                                  "Open connections, WebSockets included, by listener.");
  // Pushed in the order of known::kListeners, because http() uses one index for both.
  for (std::string_view l : known::kListeners) {
    const std::string name(l);
    listeners_.push_back(HttpListener{
        Counter(&requests.Add({{"listener", name}, {"class", "2xx"}})),
        Counter(&requests.Add({{"listener", name}, {"class", "3xx"}})),
        Counter(&requests.Add({{"listener", name}, {"class", "4xx"}})),
        Counter(&requests.Add({{"listener", name}, {"class", "5xx"}})),
        Gauge(&connections.Add({{"listener", name}})),
    });
  }

  Histograms::Family connect{"velmora_engine_connect_seconds",
                             "Time to open a translation stream with the engine.", {}};
  auto& failures = counterFamily(r, "velmora_engine_failures_total",
                                 "Engine failures, by engine and kind.");
  for (std::string_view e : known::kEngines) {
    const std::string name(e);
    // Held by pointer so the histogram does not move when the vector grows; the exposition and the
    // Engine entry both keep its address.
    engineConnect_.push_back(std::make_unique<Histogram>(kConnectBuckets));
    connect.children.push_back({{{"engine", name}}, engineConnect_.back().get()});
    engines_.push_back(Engine{engineConnect_.back().get(),
                              Counter(&failures.Add({{"engine", name}, {"kind", "connect"}})),
                              Counter(&failures.Add({{"engine", name}, {"kind", "stream"}})),
                              Counter(&failures.Add(
                                  {{"engine", name}, {"kind", "content_blocked"}}))});
  }
  // Points into engines_, so it is set once the vector is complete, and the vector must not grow
  // afterwards. The first known engine is current until useEngine names another.
  engine_.store(&engines_.front());

  histograms_->families.push_back(
      {"velmora_charge_duration_seconds",
       "From reading an audio packet to its committed charge.",
       {{{}, &chargeDuration}}});
  histograms_->families.push_back(
      {"velmora_caption_latency_seconds",
       "From the engine's event to its being written to the client.",
       {{{}, &captionLatency}}});
  histograms_->families.push_back({"velmora_store_lock_wait_seconds",
                                   "Waits for the store lock.",
                                   {{{}, &storeLockWait}}});
  histograms_->families.push_back(std::move(connect));
  histograms_->families.push_back({"velmora_cleanup_duration_seconds",
                                   "Duration of retention cleanup runs.",
                                   {{{}, &cleanupDuration}}});
}

// Relies on engines_ having the order of known::kEngines. An unknown name leaves the current
// engine in place.
void Metrics::useEngine(std::string_view name) {
  for (std::size_t i = 0; i < engines_.size(); ++i) {
    if (known::kEngines[i] == name) {
      engine_.store(&engines_[i], std::memory_order_release);
    }
  }
}

const HttpListener& Metrics::http(std::string_view listener) const {
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    if (known::kListeners[i] == listener) {
      return listeners_[i];
    }
  }
  // An unknown name counts under the first listener, "client", instead of failing.
  return listeners_.front();
}

void Metrics::setScrapeHook(std::function<void()> hook) {
  // exposition holds this mutex while the hook runs, so replacing the hook waits for a running
  // one. The hook itself must therefore call neither this nor exposition.
  std::lock_guard<std::mutex> lock(scrapeMu_);
  scrapeHook_ = std::move(hook);
}

// Until this is called the two handles are empty: setting them does nothing and no "total" line is
// exposed. They are assigned without a lock, so call this before other threads use them.
void Metrics::enablePilotBudget() {
  serviceAudioReservedTotal = Gauge(&reservedFamily_->Add({{"period", "total"}}));
  serviceAudioCeilingTotal = Gauge(&ceilingFamily_->Add({{"period", "total"}}));
}

// Two separate stores, so a scrape in between can briefly show both roles at the same value.
void Metrics::setStandby(bool standby) {
  roleActive_.set(standby ? 0 : 1);
  roleStandby_.set(standby ? 1 : 0);
}

// Registered only on request, so that without it the series is absent rather than shown as 0,
// which would read as a run in 1970.
void Metrics::enableCleanupTimestamp() {
  cleanupLastSuccess = gauge(*registry_, "velmora_cleanup_last_success_timestamp_seconds",
                             "When the last retention cleanup run that finished its work ended.");
}

std::string Metrics::exposition() {
  std::lock_guard<std::mutex> lock(scrapeMu_);
  // Runs before Collect so that the gauges it sets appear in this same answer. An empty
  // std::function must be skipped, as calling it throws.
  if (scrapeHook_) {
    scrapeHook_();
  }
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  for (auto& f : histograms_->collect()) {
    families.push_back(std::move(f));
  }
  for (auto& f : processFamilies(readProcessFigures())) {
    families.push_back(std::move(f));
  }
  return prometheus::TextSerializer().Serialize(families);
}

Metrics& metrics() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race for it.
  static Metrics instance;
  return instance;
}

}  // namespace velmora::metrics
