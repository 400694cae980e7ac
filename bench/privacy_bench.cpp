// Retention cleanup under live traffic, and the accounting export over the
// same database. The database is filled with raw SQL: 10,000 sessions that
// ended more than 90 days ago with their usage and provider-usage rows, and
// expired sign-in, admin and audit rows (1,041,000 rows for the cleanup to
// remove), beside 3,100 sessions of the last 31 days that stay. Every
// measurement runs in a child process of its own, so that neither the filling
// nor another measurement counts in its peak memory.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "admin/console.hpp"
#include "app/app.hpp"
#include "app/prices.hpp"
#include "bench_support.hpp"
#include "engine/mock/mock_stream.hpp"
#include "privacy/privacy.hpp"
#include "store/statements.hpp"
#include "support/store_peer.hpp"

namespace velmora::bench {

namespace {

// One token serves both sides: the admin console or service is set up with it, and the benchmark's
// own admin requests present it.
constexpr std::string_view kAdminToken = "bench-admin-bootstrap-token-0123456789";
constexpr std::string_view kJournalKey = "bench data-protection key, 32 bytes or more";

// The mix. Every session has kUsagePerSession charges of 2 s of audio and,
// unless it is one of every kUnmeteredEvery, kProviderPerSession usage
// reports with growing running totals; some reports carry no usage.
constexpr std::int64_t kUsers = 1'000;
// With 50 charges a session and 50 reports for the 9,800 metered ones, this makes 10,000 + 500,000
// + 490,000 rows. The expired tokens, challenges, rate limits, admin sessions and audit rows add
// 41,000.
constexpr std::int64_t kOldSessions = 10'000;
constexpr std::int64_t kLiveSessions = 3'100;
constexpr std::int64_t kUsagePerSession = 50;
constexpr std::int64_t kProviderPerSession = 50;
constexpr std::int64_t kUnmeteredEvery = 50;
// Equal to kNumbers, the most one SELECT from bench_n can give. A larger value here would silently
// insert no more rows, because only fillSessions works in slices.
constexpr std::int64_t kOldTokens = 20'000;
constexpr std::int64_t kLiveTokens = 2'000;
constexpr std::int64_t kOldChallenges = 5'000;
constexpr std::int64_t kOldRateLimits = 5'000;
constexpr std::int64_t kOldAdminSessions = 1'000;
constexpr std::int64_t kOldAudit = 10'000;
// The backlog: sessions enough for about ten million expired ledger rows.
constexpr std::int64_t kBacklogSessions = 101'000;
// The helper table of numbers 0..kNumbers-1 that every fill statement selects from.
constexpr std::int64_t kNumbers = 20'000;
// Must divide kNumbers: the insert loop does not shorten its last batch. Here it makes 20
// statements of 1,000 values.
constexpr std::int64_t kNumbersPerInsert = 1'000;
constexpr store::Millis kDay = store::kDayMs;
constexpr store::Millis kHour = 3'600'000;

// Ten relays at the pace of live speech.
constexpr int kRelays = 10;
// Must stay at eight bytes or more, since speak() writes an eight-byte capture time over the start
// of the packet.
constexpr std::size_t kPacketBytes = 20 * engine::kBytesPerMillisecond;  // 20 ms of audio
constexpr std::int64_t kPacketPeriodNs = 20'000'000;
constexpr std::string_view kStart =
    R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"})";
constexpr std::string_view kStop = R"({"type":"stop"})";
constexpr int kClientSendBuffer = 16384;
constexpr double kWarmSeconds = 1.0;
constexpr double kBaselineSeconds = 5.0;
// The relays keep talking this long after the cleanup, so audio held up behind it still reaches
// the engine and is stamped.
constexpr double kTailSeconds = 3.0;
// Audio older than this when the engine gets it counts as held up.
constexpr std::int64_t kLateNs = 100'000'000;

// Kept odd so that the middle element of the sorted times is the median: with 3 runs, index 1.
constexpr int kExportRuns = 3;

// ---------------------------------------------------------------------------
// Filling

void execSql(store::Store& s, const std::string& sql) {
  auto r = store::StoreTestPeer::exec(s, Ctx::background(), sql);
  if (!r.ok()) {
    // The statement is cut to 120 characters because the bench_n inserts carry a thousand values
    // each.
    throw std::runtime_error("fill: " + r.error().text() + " in " + sql.substr(0, 120));
  }
}

// Returns the first column of the query's row as an integer; a failed query throws instead of
// counting as zero.
std::int64_t countOf(store::Store& s, const std::string& sql) {
  auto row = store::StoreTestPeer::queryRow(s, Ctx::background(), sql);
  if (!row.ok()) {
    throw std::runtime_error("count: " + row.error().text() + " in " + sql);
  }
  return row->int64(0);
}

std::string num(std::int64_t v) { return std::to_string(v); }

// A text expression as a blob column value.
std::string blobOf(Backend backend, const std::string& text) {
  // SQLite gets bytes from a cast, PostgreSQL from convert_to, which yields bytea. The argument is
  // an SQL expression such as 'tok-'||n, not a finished string, so it is pasted in unquoted.
  return backend == Backend::sqlite ? "CAST((" + text + ") AS BLOB)"
                                    : "convert_to(" + text + ",'UTF8')";
}

// One family of sessions: ids prefix||n for n below count, each ended at the
// time `ended` computes from the alias's n.
struct SessionFamily {
  std::string prefix;
  std::int64_t count;
  // Returns SQL text, not a time: n is itself an SQL expression, and the database evaluates the
  // result for each row.
  std::string (*ended)(store::Millis now, const std::string& n);
  std::int64_t offset = 0;  // n runs from offset to offset + count - 1
};

// Ended 91 to 121 days ago: one of 30 days, spread over its hours.
std::string oldEnded(store::Millis now, const std::string& n) {
  // Both divisions are integer ones. For n=61 the end is 91 days + 1 day + 2*200 s before now.
  // With 10,000 sessions the last term stays below 333.4*200 s, about 18.5 hours, so the oldest is
  // under 121 days. The larger backlog family reaches back about 128 days, which is still expired.
  return "(" + num(now - 91 * kDay) + "-(" + n + "%30)*" + num(kDay) + "-(" + n + "/30)*200000)";
}

// Ended in the last 31 days, at least an hour ago.
std::string liveEnded(store::Millis now, const std::string& n) {
  // For n=3099, the last one, n%31 is 30 and n/31 is 99, so it ended 1 hour, 30 days and 16.5
  // hours ago. The family thus stays inside 31 days, well clear of the 90-day limit that the audit
  // and session rows are aged against.
  return "(" + num(now - kHour) + "-(" + n + "%31)*" + num(kDay) + "-(" + n + "/31)*600000)";
}

// Writes three tables for a family: the sessions, their charges and their provider reports. It
// needs bench_n to be filled already, and works by INSERT ... SELECT so that the database
// generates the rows itself.
void fillSessions(store::Store& s, const SessionFamily& f, store::Millis now) {
  // The numbers table is short: a larger family is filled in slices of it.
  if (f.count > kNumbers) {
    // A backlog of 101,000 becomes five slices of 20,000 and one of 1,000. No slice exceeds
    // kNumbers, so the recursion is one level deep.
    for (std::int64_t from = 0; from < f.count; from += kNumbers) {
      SessionFamily slice = f;
      slice.offset = f.offset + from;
      // The last slice takes just what remains, or the family would gain sessions beyond its
      // count.
      slice.count = std::min(kNumbers, f.count - from);
      fillSessions(s, slice, now);
    }
    return;
  }
  // Adding the offset makes the ids of a slice continue where the previous one ended; without it
  // the slices would repeat the same ids. The WHERE clauses below still compare the plain s.n with
  // the slice's count.
  const std::string n = "(s.n+" + num(f.offset) + ")";
  const std::string ended = f.ended(now, n);
  // A session lasts 110 s. Its 50 charges fall 2 to 100 s after the start and the reports half a
  // second after each charge, so the last row, at 100.5 s, still lies before the end.
  const std::string started = "(" + ended + "-110000)";
  // used_ms is 50*2000 = 100,000, the sum of the session's charges written next, so the session
  // and its ledger agree. One session in twenty ends as disconnected, the others as stopped.
  execSql(s,
          "INSERT INTO translation_sessions(id,user_id,started_at,ended_at,used_ms,end_reason) "
          "SELECT '" +
              f.prefix + "'||" + n + ",'bu_'||(" + n + "%" + num(kUsers) + ")," + started + "," +
              ended + "," + num(kUsagePerSession * 2000) + ",CASE WHEN " + n + "%20=0 THEN " +
              store::sql::quoted(store::EndReason::disconnected) + " ELSE " +
              store::sql::quoted(store::EndReason::stopped) +
              " END "
              "FROM bench_n s WHERE s.n<" +
              num(f.count));
  // The cross join pairs each session with k.n from 0 to 49. A full slice therefore writes
  // 20,000*50 = 1,000,000 charges in a single statement.
  execSql(s,
          "INSERT INTO usage_ledger(session_id,user_id,delta_ms,created_at) "
          "SELECT '" +
              f.prefix + "'||" + n + ",'bu_'||(" + n + "%" + num(kUsers) + "),2000," + started +
              "+(k.n+1)*2000 FROM bench_n s CROSS JOIN bench_n k WHERE s.n<" + num(f.count) +
              " AND k.n<" + num(kUsagePerSession));
  // The last report of one session in ten carries no usage.
  const std::string p =
      "(CASE WHEN k.n=" + num(kProviderPerSession - 1) + " AND " + n + "%10=1 THEN 0 ELSE 1 END)";
  // Running totals: with 70 per report the first shows 70 and the fiftieth 3,500. The factor p
  // turns a report without usage into zeros, and the same p fills the two presence columns, so the
  // flags and the figures cannot disagree.
  auto tokens = [&](int perReport) { return num(perReport) + "*(k.n+1)*" + p; };
  // Sessions whose n divides by 50 are left out and have charges but no provider reports. Those
  // with the blank last report have n%10=1, so the two special cases never fall on the same
  // session. Per report, 50 input and 20 output tokens make up the total of 70.
  execSql(s,
          "INSERT INTO provider_usage_ledger(session_id,response_id,model,total_tokens,"
          "input_tokens,output_tokens,input_audio_tokens,input_text_tokens,output_audio_tokens,"
          "output_text_tokens,details_present,usage_present,created_at) "
          "SELECT '" +
              f.prefix + "'||" + n + ",'resp_'||k.n,'qwen3.5-livetranslate-flash-realtime'," +
              tokens(70) + "," + tokens(50) + "," + tokens(20) + "," + tokens(50) + ",0,0," +
              tokens(20) + "," + p + "," + p + "," + started +
              "+(k.n+1)*2000+500 "
              "FROM bench_n s CROSS JOIN bench_n k WHERE s.n<" +
              num(f.count) + " AND " + n + "%" + num(kUnmeteredEvery) + "<>0 AND k.n<" +
              num(kProviderPerSession));
}

// The helper table of numbers and the users every session belongs to.
void fillNumbersAndUsers(store::Store& s, store::Millis now) {
  // A scratch table: fill() and runPrivacyBacklog() drop it once the rows are made, so it is not
  // part of the database that is measured.
  execSql(s, "CREATE TABLE bench_n(n BIGINT PRIMARY KEY)");
  for (std::int64_t from = 0; from < kNumbers; from += kNumbersPerInsert) {
    std::string sql = "INSERT INTO bench_n(n) VALUES ";
    for (std::int64_t n = from; n < from + kNumbersPerInsert; ++n) {
      // Builds (0),(1),... with a comma before each value but the first of the batch.
      sql += (n > from ? ",(" : "(") + num(n) + ")";
    }
    execSql(s, sql);
  }
  // Gives ids bu_0 to bu_999, which the other statements reach with n%1000. The accounts are 200
  // days old, older than the oldest session.
  execSql(s,
          "INSERT INTO users(id,email,created_at,disabled) SELECT 'bu_'||n,'history'||n||"
          "'@bench.example'," +
              num(now - 200 * kDay) + ",0 FROM bench_n WHERE n<" + num(kUsers));
}

// The numbers table comes first because the later statements select from it, and it is dropped
// last. All times derive from the one `now`, so census() can find the same rows again with the
// same value.
void fill(store::Store& s, Backend backend, store::Millis now) {
  fillNumbersAndUsers(s, now);
  fillSessions(s, {"bench-old-", kOldSessions, oldEnded}, now);
  fillSessions(s, {"bench-live-", kLiveSessions, liveEnded}, now);
  // Expired between one second and about 5.6 hours before now, access and refresh tokens in turn.
  execSql(s, "INSERT INTO auth_tokens(token_hash,user_id,kind,expires_at) SELECT " +
                 blobOf(backend, "'tok-'||n") + ",'bu_'||(n%" + num(kUsers) +
                 "),CASE WHEN n%2=0 THEN 'access' ELSE 'refresh' END," + num(now - 1000) +
                 "-n*1000 FROM bench_n WHERE n<" + num(kOldTokens));
  // These expire in 20 days or more and must survive. They show that the cleanup goes by expiry
  // and does not empty the table.
  execSql(s, "INSERT INTO auth_tokens(token_hash,user_id,kind,expires_at) SELECT " +
                 blobOf(backend, "'live-tok-'||n") + ",'bu_'||(n%" + num(kUsers) + "),'refresh'," +
                 num(now + 20 * kDay) + "+n FROM bench_n WHERE n<" + num(kLiveTokens));
  // Issued ten minutes and expired one minute before now, each a further n milliseconds back.
  execSql(s,
          "INSERT INTO auth_challenges(email,code_hash,issued_at,expires_at,attempts) SELECT "
          "'pending'||n||'@bench.example'," +
              blobOf(backend, "'code-'||n") + "," + num(now - 600'000) + "-n," + num(now - 60'000) +
              "-n,0 FROM bench_n WHERE n<" + num(kOldChallenges));
  // The windows began at least 25 hours ago, an hour past the 24-hour cutoff that census() counts
  // by.
  execSql(s, "INSERT INTO auth_rate_limits(key,window_start,attempts) SELECT 'ip:bench-'||n," +
                 num(now - 25 * kHour) + "-n*1000,1 FROM bench_n WHERE n<" + num(kOldRateLimits));
  execSql(s, "INSERT INTO admin_sessions(token_hash,expires_at) SELECT " +
                 blobOf(backend, "'admin-'||n") + "," + num(now - 1000) +
                 "-n FROM bench_n WHERE n<" + num(kOldAdminSessions));
  // Changed 91 days ago or earlier, one second apart, so the whole set is past the 90-day cutoff.
  execSql(s,
          "INSERT INTO entitlement_audit(user_id,old_grant_ms,new_grant_ms,old_daily_limit_ms,"
          "new_daily_limit_ms,changed_at) SELECT 'bu_'||(n%" +
              num(kUsers) + "),1800000,3600000,NULL,NULL," + num(now - 91 * kDay) +
              "-n*1000 FROM bench_n WHERE n<" + num(kOldAudit));
  execSql(s, "DROP TABLE bench_n");
  if (backend == Backend::postgres) {
    // PostgreSQL gathers planner statistics here instead of leaving it to autovacuum, which might
    // otherwise start in the middle of a measurement or leave the plans to work from no
    // statistics.
    execSql(s, "ANALYZE");
  }
}

// Rows the cleanup must remove, by kind, and rows it must leave.
struct Census {
  std::int64_t removable = 0;
  std::int64_t kept = 0;
  // Rows of privacy_retired_days; a cleanup that folded expired sessions into daily figures leaves
  // at least one.
  std::int64_t retiredDays = 0;
};

// Called with the fill time both before and after the cleanup. With the current time instead, rows
// that expired in between would shift from one count to the other and the comparison in
// runPrivacy() would fail.
Census census(store::Store& s, store::Millis now) {
  Census c;
  for (const std::string& sql :
       {std::string("SELECT COUNT(*) FROM translation_sessions WHERE id LIKE 'bench-old-%'"),
        std::string("SELECT COUNT(*) FROM usage_ledger WHERE session_id LIKE 'bench-old-%'"),
        std::string("SELECT COUNT(*) FROM provider_usage_ledger WHERE session_id LIKE "
                    "'bench-old-%'"),
        "SELECT COUNT(*) FROM auth_tokens WHERE expires_at<=" + num(now),
        "SELECT COUNT(*) FROM auth_challenges WHERE expires_at<=" + num(now),
        "SELECT COUNT(*) FROM auth_rate_limits WHERE window_start<=" + num(now - 24 * kHour),
        "SELECT COUNT(*) FROM admin_sessions WHERE expires_at<=" + num(now),
        "SELECT COUNT(*) FROM entitlement_audit WHERE changed_at<=" + num(now - 90 * kDay)}) {
    // After fill() this adds up to 1,041,000, and to zero once the cleanup is done.
    c.removable += countOf(s, sql);
  }
  for (const std::string& sql :
       {std::string("SELECT COUNT(*) FROM translation_sessions WHERE id LIKE 'bench-live-%'"),
        std::string("SELECT COUNT(*) FROM usage_ledger WHERE session_id LIKE 'bench-live-%'"),
        std::string("SELECT COUNT(*) FROM provider_usage_ledger WHERE session_id LIKE "
                    "'bench-live-%'"),
        "SELECT COUNT(*) FROM auth_tokens WHERE user_id LIKE 'bu_%' AND expires_at>" + num(now)}) {
    // After fill() this is 3,100 sessions, 155,000 charges, 151,900 reports and 2,000 tokens,
    // 312,000 in all. The cleanup must leave the figure unchanged.
    c.kept += countOf(s, sql);
  }
  c.retiredDays = countOf(s, "SELECT COUNT(*) FROM privacy_retired_days");
  return c;
}

// Opens the filled database again after another process has worked on it. `database` is a file
// path for SQLite and a connection string for PostgreSQL, as openStore() handed it out.
std::unique_ptr<store::Store> reopen(Backend backend, const std::string& database) {
  auto opened = backend == Backend::sqlite
                    ? store::Store::open(database, app::providerPrices())
                    : store::Store::openPostgres(Ctx::withTimeout(std::chrono::seconds(30)),
                                                 database, app::providerPrices());
  if (!opened.ok()) {
    throw std::runtime_error("store: " + opened.error().text());
  }
  return std::move(opened.value());
}

// ---------------------------------------------------------------------------
// Timing the relays

struct Stamp {
  std::int64_t at;  // monotonic ns when it was taken
  std::int64_t ns;  // the duration that ended then
};

// Every charged packet and every packet handed to the engine, from any thread.
class Timeline {
 public:
  void charged(std::int64_t ns) { add(charged_, ns); }
  void handedOver(std::int64_t ageNs) { add(handed_, ageNs); }
  // Gives a copy, so the caller can filter and sort while other threads may still be adding
  // stamps.
  std::vector<Stamp> chargedStamps() const { return copy(charged_); }
  std::vector<Stamp> handedStamps() const { return copy(handed_); }

 private:
  void add(std::vector<Stamp>& v, std::int64_t ns) {
    // The time is taken before the lock, so waiting for another thread does not push it back.
    // Stamps can therefore lie slightly out of time order, and readers must scan the whole list.
    const std::int64_t at = nowNs();
    std::lock_guard<std::mutex> l(mu_);
    v.push_back({at, ns});
  }
  std::vector<Stamp> copy(const std::vector<Stamp>& v) const {
    std::lock_guard<std::mutex> l(mu_);
    return v;
  }

  mutable std::mutex mu_;
  std::vector<Stamp> charged_;  // guarded by mu_
  std::vector<Stamp> handed_;   // guarded by mu_
};

// Turns the relay's charge notices into stamps. It holds a reference, so the timeline must outlive
// it and the server that calls it.
class Observer : public api::RelayObserver {
 public:
  explicit Observer(Timeline& t) : timeline_(t) {}
  void packetCharged(std::chrono::nanoseconds elapsed) override {
    timeline_.charged(elapsed.count());
  }
  void eventWritten(const engine::SubtitleEvent&) override {}

 private:
  Timeline& timeline_;
};

// The simulated engine, noting how old each packet's audio is when it
// arrives: the client writes the time the audio was captured into its first
// eight bytes, so time spent queued in the sockets behind a held relay counts.
class AgeStream : public engine::TranslationStream {
 public:
  AgeStream(std::shared_ptr<engine::TranslationStream> inner, Timeline& t)
      : inner_(std::move(inner)), timeline_(t) {}
  void close() override { inner_->close(); }
  std::shared_ptr<engine::EventQueue> events() override { return inner_->events(); }
  // Stamps the packet on arrival and then passes the same bytes on, so the time the inner engine
  // takes is not part of the age.
  boost::asio::awaitable<Error> sendAudio(std::string_view audio) override {
    std::int64_t captured = 0;
    // A packet too short to hold a time is passed on without a stamp. memcpy is used because the
    // audio view need not be aligned for a 64-bit read.
    if (audio.size() >= sizeof captured) {
      std::memcpy(&captured, audio.data(), sizeof captured);
      // The subtraction works because client and server share one process and both times are
      // monotonic nanoseconds.
      timeline_.handedOver(nowNs() - captured);
    }
    co_return co_await inner_->sendAudio(audio);
  }

 private:
  std::shared_ptr<engine::TranslationStream> inner_;
  Timeline& timeline_;
};

// Wraps each stream the mock engine starts in an AgeStream that reports to the shared timeline; a
// failed start is handed on unchanged.
class AgeFactory : public engine::StreamFactory {
 public:
  explicit AgeFactory(Timeline& t) : timeline_(t) {}
  boost::asio::awaitable<Result<std::shared_ptr<engine::TranslationStream>>> start(
      const Ctx& ctx, const engine::StartConfig& config) override {
    auto inner = co_await mock_.start(ctx, config);
    if (!inner.ok()) {
      co_return inner.error();
    }
    co_return std::shared_ptr<engine::TranslationStream>(
        std::make_shared<AgeStream>(inner.value(), timeline_));
  }

 private:
  engine::MockStreamFactory mock_;
  Timeline& timeline_;
};

// Sleeps to an absolute time, so an interrupted sleep resumes without drifting. A time already
// past returns at once, which lets a speaker that fell behind catch up.
void sleepUntilNs(std::int64_t t) {
  timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Ten clients, each sending one 20 ms packet per period on its own schedule
// (spread over one period, as live speakers do not start in step) and
// draining whatever its relay answers.
class PacedClients {
 public:
  // The relays are opened one after another and must all be ready before a thread starts. A
  // failure here thus throws with no thread running, and the schedules share one starting time.
  PacedClients(unsigned short port, const std::vector<std::string>& tokens) {
    for (const auto& token : tokens) {
      auto ws = std::make_unique<WsConn>(port, "/v1/translate", token);
      ws->sendText(kStart);
      if (!ws->readType("ready")) {
        throw std::runtime_error("relay did not become ready");
      }
      ws->limitSendBuffer(kClientSendBuffer);
      conns_.push_back(std::move(ws));
    }
    const std::int64_t begin = nowNs();
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      // The raw pointer stays valid when conns_ moves its elements, since the connection lives on
      // the heap. stop() joins the threads before it frees the connections.
      WsConn* ws = conns_[i].get();
      threads_.emplace_back([this, ws] { drain(*ws); });
      threads_.emplace_back(
          [this, ws,
           first = begin + kPacketPeriodNs * static_cast<std::int64_t>(i) /
                               static_cast<std::int64_t>(conns_.size())] { speak(*ws, first); });
    }
  }
  // Joins the threads if an exception skipped the explicit stop(); destroying a joinable
  // std::thread would end the process.
  ~PacedClients() { stop(); }
  PacedClients(const PacedClients&) = delete;
  PacedClients& operator=(const PacedClients&) = delete;

  // Sends every relay its stop and waits for the answers.
  void stop() {
    // The flag ends the speakers, which then send the stop message; the drainers read on until the
    // relay answers or closes. The connections are freed after both kinds have joined, because the
    // threads still use them until then.
    stop_ = true;
    for (auto& t : threads_) {
      t.join();
    }
    // Empties the list so that a second stop(), from the destructor, finds nothing to join.
    threads_.clear();
    conns_.clear();
  }
  std::int64_t sent() const { return sent_.load(); }
  int unexpected() const { return unexpected_.load(); }

 private:
  // `next` is the scheduled time of the coming packet and moves by whole periods, however long a
  // send takes.
  void speak(WsConn& ws, std::int64_t next) {
    std::string audio(kPacketBytes, '\x01');
    // Relaxed order is enough: the flag and the counter protect no other data, and the join in
    // stop() orders the final reads.
    while (!stop_.load(std::memory_order_relaxed)) {
      sleepUntilNs(next);
      // The capture time, not the sending time: a send held up by a full
      // socket must not hide how late the audio is.
      std::memcpy(audio.data(), &next, sizeof next);
      // A failed send means the connection is gone, so the speaker leaves without sending a stop
      // message.
      if (!ws.sendRaw(WsConn::frame(false, audio))) {
        return;
      }
      sent_.fetch_add(1, std::memory_order_relaxed);
      // After a send that blocked for 100 ms about five due times are already past. Those packets
      // go out back to back, each with its own capture time, so the delay shows in their ages.
      next += kPacketPeriodNs;
    }
    ws.sendText(kStop);
  }

  // Reads without pause so that captions do not pile up unread and hold the relay back. It ends on
  // "stopped", on a closed connection or on a message it does not expect.
  void drain(WsConn& ws) {
    for (;;) {
      WsConn::Message m = ws.read();
      if (m.closed) {
        return;
      }
      if (!m.text) {
        continue;
      }
      const std::string type = jsonValue(m.data, "type");
      if (type == "stopped") {
        return;
      }
      if (type != "caption" && type != "relay_progress") {
        note("unexpected relay message: " + m.data);
        // runPrivacyCleanup() rejects the whole run if this is above zero, as the timings would
        // come from a broken relay.
        ++unexpected_;
        return;
      }
    }
  }

  std::vector<std::unique_ptr<WsConn>> conns_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> sent_{0};
  std::atomic<int> unexpected_{0};
};

struct Spread {
  double p50Us = 0;
  double p99Us = 0;
  double maxUs = 0;
  std::size_t count = 0;
};

// Spread of the stamps that `keep` accepts, converted from nanoseconds to microseconds. With no
// match the figures are zero, so the count must be read along with them.
template <typename Keep>
Spread spreadOf(const std::vector<Stamp>& stamps, Keep keep) {
  std::vector<std::int64_t> v;
  for (const Stamp& s : stamps) {
    if (keep(s)) {
      v.push_back(s.ns);
    }
  }
  Spread out;
  out.count = v.size();
  if (v.empty()) {
    return out;
  }
  std::sort(v.begin(), v.end());
  auto at = [&](double p) {
    // Nearest rank, rounded: for 200 values p99 gives 0.99*199+0.5 = 197.51, so index 197, and p50
    // gives index 100.
    const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1000.0;
  };
  out.p50Us = at(50);
  out.p99Us = at(99);
  out.maxUs = static_cast<double>(v.back()) / 1000.0;
  return out;
}

// The suffixes form the keys that runPrivacy() looks up in the child's output, so a change here
// needs the same change there.
void resultSpread(const std::string& key, const Spread& s) {
  result(key + "_p50_us", s.p50Us);
  result(key + "_p99_us", s.p99Us);
  result(key + "_max_us", s.maxUs);
  result(key + "_n", static_cast<double>(s.count));
}

// ---------------------------------------------------------------------------
// The export

std::uint32_t fnv1a(std::string_view bytes) {
  // FNV-1a with 32 bits: the XOR comes before the multiplication, which wraps by unsigned
  // arithmetic. A 32-bit value fits exactly in the double that the results are passed as.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h = (h ^ c) * 16777619u;
  }
  return h;
}

// Sums of two integer columns (1-based) over the day lines of the CSV.
std::pair<std::int64_t, std::int64_t> sumColumns(const std::string& csv, int a, int b) {
  std::pair<std::int64_t, std::int64_t> sums{0, 0};
  // Starting at the first newline skips the header line. A text with no newline, or nothing after
  // it, gives zero sums.
  std::size_t line = csv.find('\n');
  while (line != std::string::npos && line + 1 < csv.size()) {
    const std::size_t end = csv.find('\n', line + 1);
    // If the last line has no newline, `end` is npos and substr stops at the end of the text; the
    // outer loop then ends too.
    const std::string text = csv.substr(line + 1, end - line - 1);
    int column = 1;
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = text.find(',', from);
      // Fields are split at plain commas. For the line "d,100,5,7" with a=4 and b=2 the sums grow
      // by 7 and 100.
      const std::string field = text.substr(from, comma - from);
      if (column == a) {
        // atoll gives 0 for an empty or non-numeric field, so such a field adds nothing.
        sums.first += std::atoll(field.c_str());
      }
      if (column == b) {
        sums.second += std::atoll(field.c_str());
      }
      if (comma == std::string::npos) {
        break;
      }
      from = comma + 1;
      ++column;
    }
    line = end;
  }
  return sums;
}

struct Range {
  std::string from;
  std::string to;
};

// The 31 days that end today.
Range recentRange() {
  const store::Millis now = store::systemNowMs();
  // Both ends belong to the range: 30 days back plus today makes 31.
  return {store::serviceDay(now - 30 * kDay), store::serviceDay(now)};
}

// The 31 days that hold every expired session of a fill made at fillNow.
Range expiredRange(store::Millis fillNow) {
  // Based on the fill time and not the current one, so the exports before and after the cleanup
  // ask for the same days even if midnight passes between them.
  return {store::serviceDay(fillNow - 121 * kDay), store::serviceDay(fillNow - 91 * kDay)};
}

struct ExportFigures {
  double firstMs = 0;
  double medianMs = 0;
  double rssStartKib = 0;
  double peakBeforeKib = 0;
  double peakKib = 0;
  double bytes = 0;
  double hash = 0;
  double responses = 0;
  double chargedMs = 0;
};

// Runs one export in a child and reads its figures back by key. The keys must match those
// runPrivacyExport() prints.
ExportFigures measureExport(const std::string& self, Backend backend, const std::string& database,
                            const Range& r) {
  const std::string out =
      runSelf(self, {"privacy-export", std::string(backendName(backend)), database, r.from, r.to});
  ExportFigures f;
  f.firstMs = resultIn(out, "export_first_ms");
  f.medianMs = resultIn(out, "export_ms");
  f.rssStartKib = resultIn(out, "rss_start_kib");
  f.peakBeforeKib = resultIn(out, "peak_before_kib");
  f.peakKib = resultIn(out, "peak_kib");
  f.bytes = resultIn(out, "bytes");
  f.hash = resultIn(out, "hash");
  f.responses = resultIn(out, "responses");
  f.chargedMs = resultIn(out, "charged_ms");
  return f;
}

// Publishes one export's figures under its label. The hash is left out, as it serves just for the
// comparison in runPrivacy().
void resultExport(const std::string& label, const std::string& backend, const ExportFigures& f) {
  const std::string p = "privacy.export_" + label + ".";
  result(p + "first_ms." + backend, f.firstMs);
  result(p + "ms." + backend, f.medianMs);
  result(p + "rss_start_kib." + backend, f.rssStartKib);
  result(p + "peak_before_kib." + backend, f.peakBeforeKib);
  result(p + "peak_kib." + backend, f.peakKib);
  result(p + "responses." + backend, f.responses);
  result(p + "charged_ms." + backend, f.chargedMs);
}

}  // namespace

// Fills the database, exports twice, cleans up, checks the rows and exports the expired days
// again. The order matters: the expired range must be read while its rows still exist, and again
// after they are gone.
int runPrivacy(Backend backend, const std::string& self) {
  const std::string name(backendName(backend));
  TempDir dir;
  std::string database;
  const store::Millis fillNow = store::systemNowMs();
  Census before;
  {
    auto store = openStore(backend, dir, &database);
    const auto t0 = std::chrono::steady_clock::now();
    fill(*store, backend, fillNow);
    note(name + ": filled in " +
         std::to_string(
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()) +
         " s");
    before = census(*store, fillNow);
    // The parent closes its store before the children open the same database, so it holds no
    // connection or lock during their measurements.
    store->close();
  }
  note(name + ": " + std::to_string(before.removable) + " rows to remove, " +
       std::to_string(before.kept) + " to keep");

  // Exports before the cleanup: the last 31 days, and the 31 days of the
  // expired sessions while their rows are still there.
  const ExportFigures recent = measureExport(self, backend, database, recentRange());
  // The reference for expiredRetired below, taken from the original session and ledger rows.
  const ExportFigures expiredLive = measureExport(self, backend, database, expiredRange(fillNow));

  const std::string out = runSelf(self, {"privacy-cleanup", name, database});

  Census after;
  {
    auto store = reopen(backend, database);
    after = census(*store, fillNow);
    store->close();
  }
  // Three separate failures: expired rows left behind, live rows lost or added, or rows deleted
  // without a day being recorded as retired. Timings of a wrong cleanup are not reported.
  if (after.removable != 0 || after.kept != before.kept || after.retiredDays == 0) {
    throw std::runtime_error("cleanup left " + std::to_string(after.removable) +
                             " expired rows, kept " + std::to_string(after.kept) + " of " +
                             std::to_string(before.kept) + ", " +
                             std::to_string(after.retiredDays) + " retired days");
  }
  // The same days once their sessions are folded into daily aggregates: the
  // figures must not change.
  const ExportFigures expiredRetired =
      measureExport(self, backend, database, expiredRange(fillNow));
  // A difference does not stop the benchmark; it is noted here and shows as 0 in
  // export_retired_same.
  if (expiredRetired.hash != expiredLive.hash) {
    note(name + ": the export of the retired days differs from before the cleanup");
  }

  // Publishes the child's bare keys again with the prefix "privacy." and the backend's name.
  for (const char* key : {"cleanup_ms", "cleanup_runs", "rss_before_kib", "peak_before_kib",
                          "peak_after_kib", "relay_sent", "relay_charged", "late_after_ms"}) {
    result("privacy." + std::string(key) + "." + name, resultIn(out, key));
  }
  for (const char* spread : {"packet_base", "packet_during", "age_base", "age_during"}) {
    for (const char* stat : {"_p50_us", "_p99_us", "_max_us", "_n"}) {
      const std::string key = std::string(spread) + stat;
      result("privacy." + key + "." + name, resultIn(out, key));
    }
  }
  result("privacy.rows_removed." + name, static_cast<double>(before.removable));
  result("privacy.rows_kept." + name, static_cast<double>(before.kept));
  result("privacy.retired_days." + name, static_cast<double>(after.retiredDays));
  resultExport("recent", name, recent);
  resultExport("expired", name, expiredLive);
  resultExport("retired", name, expiredRetired);
  result("privacy.export_retired_same." + name, expiredRetired.hash == expiredLive.hash ? 1 : 0);
  return 0;
}

// Runs in the child: ten paced relays and the cleanup share one server, and the time stamps are
// sorted afterwards into before, during and after. The timeline, engine and observer are declared
// before the server, so they are destroyed after it.
int runPrivacyCleanup(Backend backend, const std::string& database) {
  Timeline timeline;
  AgeFactory engine(timeline);
  Observer observer(timeline);
  BenchServer server(backend, database, engine, &observer);

  // The privacy component and the admin console over the same store and
  // blocking pool, as the service wires them.
  TempDir journalDir;
  privacy::Privacy privacy(server.store(), [s = &server.server()](const std::string& userId) {
    s->liveRelays().closeUser(userId);
  });
  if (Error e = privacy.configure(Ctx::background(), journalDir.file("deletions.journal"),
                                  kJournalKey, true)) {
    throw std::runtime_error("journal: " + e.text());
  }
  // A run that runs out of time with work left answers as a done one: the
  // benchmark asks again until one finishes, as the service's loop would.
  std::atomic<bool> finished{false};
  auto console = admin::Console::create(
      {.store = server.store(),
       .blocking = server.blocking(),
       .bootstrapToken = std::string(kAdminToken),
       .privacy = {[p = &privacy](const Ctx& ctx) { return p->status(ctx); },
                   [p = &privacy, &finished](store::Millis now) {
                     const privacy::CleanupReport r = p->cleanup(now);
                     // Set on a server thread and read by the request loop below once the reply is
                     // in. A run with an error never counts as finished.
                     finished = !r.error && r.finished;
                     return r.error;
                   }}});
  if (!console.ok()) {
    throw std::runtime_error("console: " + console.error().text());
  }
  // Uses the same executor as the client API, so admin requests compete with the relays for the
  // same threads.
  net::HttpServer adminHttp(server.executor(), console.value()->handler());
  if (Error e = adminHttp.listen("127.0.0.1:0")) {
    throw std::runtime_error("admin listen: " + e.text());
  }
  adminHttp.start();

  std::vector<std::string> tokens;
  for (int i = 0; i < kRelays; ++i) {
    tokens.push_back(server.signIn("relay" + std::to_string(i) + "@bench.example"));
  }
  server.openTheTaps();

  // Held by pointer so that the connections can be closed before the wait for the sessions to end.
  auto relays = std::make_unique<PacedClients>(server.port(), tokens);
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmSeconds));
  // The baseline starts after the warm-up, so the first second of the relays is not part of it.
  const std::int64_t baseFrom = nowNs();
  std::this_thread::sleep_for(std::chrono::duration<double>(kBaselineSeconds));
  result("rss_before_kib", static_cast<double>(residentKib(::getpid())));
  result("peak_before_kib", static_cast<double>(peakRssKib()));
  // Connected just now: an idle connection would be closed by the listener.
  HttpConn admin(adminHttp.localEndpoint().port());
  const std::int64_t cleanupFrom = nowNs();
  int runs = 0;
  // One request makes one bounded cleanup run. The loop goes on until the callback above reports a
  // finished one; any status but 200 ends the benchmark.
  while (!finished) {
    const Reply cleaned = admin.request("POST", "/api/privacy/cleanup", {}, kAdminToken);
    ++runs;
    if (cleaned.status != 200) {
      throw std::runtime_error("cleanup answered " + std::to_string(cleaned.status) + ": " +
                               cleaned.body);
    }
  }
  const std::int64_t cleanupTo = nowNs();
  // Read before the tail, so the figure covers the process up to the end of the cleanup and no
  // later growth.
  result("peak_after_kib", static_cast<double>(peakRssKib()));
  result("cleanup_runs", runs);
  std::this_thread::sleep_for(std::chrono::duration<double>(kTailSeconds));
  relays->stop();
  // Read after stop(), when no speaker is left to add to it, and before reset() destroys the
  // object.
  const std::int64_t sent = relays->sent();
  const int unexpected = relays->unexpected();
  relays.reset();
  if (unexpected > 0) {
    throw std::runtime_error("relays answered with errors");
  }
  if (!server.waitSessionsEnded(std::chrono::seconds(30))) {
    throw std::runtime_error("relays did not end their sessions");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  adminHttp.shutdown(deadline);

  result("cleanup_ms", static_cast<double>(cleanupTo - cleanupFrom) / 1e6);
  // Copied after the sessions have ended, so packets still under way at the stop are included.
  // relay_sent and relay_charged therefore both cover the whole run, warm-up included.
  const auto charged = timeline.chargedStamps();
  const auto handed = timeline.handedStamps();
  result("relay_sent", static_cast<double>(sent));
  result("relay_charged", static_cast<double>(charged.size()));
  // Packets charged in the quiet seconds before the cleanup.
  resultSpread("packet_base", spreadOf(charged, [&](const Stamp& s) {
                 return s.at >= baseFrom && s.at < cleanupFrom;
               }));
  // Packets whose read-to-charge time overlapped the cleanup.
  resultSpread("packet_during", spreadOf(charged, [&](const Stamp& s) {
                 // The packet's time runs from s.at - s.ns to s.at. With a cleanup from 10 s to 20
                 // s, a packet charged at 10.05 s after 100 ms counts, although it was read before
                 // the start.
                 return s.at > cleanupFrom && s.at - s.ns < cleanupTo;
               }));
  resultSpread("age_base", spreadOf(handed, [&](const Stamp& s) {
                 return s.at >= baseFrom && s.at < cleanupFrom;
               }));
  // Audio captured while the cleanup ran: how late the engine got it.
  resultSpread("age_during", spreadOf(handed, [&](const Stamp& s) {
                 // Chosen by capture and not by arrival: a packet recorded during the cleanup that
                 // arrives in the tail is just the one the cleanup delayed, and it must count.
                 const std::int64_t captured = s.at - s.ns;
                 return captured >= cleanupFrom && captured < cleanupTo;
               }));
  // How long after the cleanup the relays still handed over late audio.
  std::int64_t lastLate = cleanupTo;
  for (const Stamp& s : handed) {
    // A packet more than 100 ms old that arrives 250 ms after the cleanup makes late_after_ms 250.
    // Late ones during the cleanup change nothing, because lastLate starts at cleanupTo.
    if (s.ns > kLateNs && s.at > cleanupFrom) {
      lastLate = std::max(lastLate, s.at);
    }
  }
  result("late_after_ms", static_cast<double>(lastLate - cleanupTo) / 1e6);
  return 0;
}

// Calls the cleanup directly, with no server or relays, to time how long a large backlog takes.
// The 101,000 sessions bring 5,050,000 charges and 4,949,000 reports, 9,999,000 ledger rows.
int runPrivacyBacklog(Backend backend) {
  const std::string name(backendName(backend));
  TempDir dir;
  std::string database;
  const store::Millis now = store::systemNowMs();
  auto store = openStore(backend, dir, &database);
  const auto t0 = std::chrono::steady_clock::now();
  fillNumbersAndUsers(*store, now);
  fillSessions(*store, {"bench-old-", kBacklogSessions, oldEnded}, now);
  execSql(*store, "DROP TABLE bench_n");
  if (backend == Backend::postgres) {
    execSql(*store, "ANALYZE");
  }
  const std::int64_t ledger = countOf(*store, "SELECT COUNT(*) FROM usage_ledger") +
                              countOf(*store, "SELECT COUNT(*) FROM provider_usage_ledger");
  note(name + ": " + std::to_string(ledger) + " expired ledger rows filled in " +
       std::to_string(
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()) +
       " s");

  TempDir journalDir;
  // No callback for closing a user's relays, as none run here.
  privacy::Privacy privacy(*store, nullptr);
  if (Error e = privacy.configure(Ctx::background(), journalDir.file("deletions.journal"),
                                  kJournalKey, true)) {
    throw std::runtime_error("journal: " + e.text());
  }
  // Runs as the hourly loop makes them, each under its deadline, until one
  // finishes the work.
  int runs = 0;
  std::int64_t rows = 0;
  const auto from = std::chrono::steady_clock::now();
  for (bool finished = false; !finished;) {
    // Each run gets the current time, and its row count adds to the total in the progress notes.
    const privacy::CleanupReport r = privacy.cleanup(store::systemNowMs());
    ++runs;
    if (r.error) {
      throw std::runtime_error("cleanup run " + std::to_string(runs) + ": " + r.error.text());
    }
    rows += r.rows;
    finished = r.finished;
    note(name + ": run " + std::to_string(runs) + ", " + std::to_string(rows) + " rows so far");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  // The fill made nothing but expired sessions, so the three tables must be empty at the end.
  const std::int64_t left = countOf(*store, "SELECT COUNT(*) FROM usage_ledger") +
                            countOf(*store, "SELECT COUNT(*) FROM provider_usage_ledger") +
                            countOf(*store, "SELECT COUNT(*) FROM translation_sessions");
  store->close();
  if (left != 0) {
    throw std::runtime_error(std::to_string(left) + " rows left after the backlog");
  }
  result("privacy_backlog.ledger_rows." + name, static_cast<double>(ledger));
  result("privacy_backlog.runs." + name, runs);
  result("privacy_backlog.seconds." + name, seconds);
  return 0;
}

// Runs in the child: starts the full service on the given database and times the CSV export
// through its admin port. Client and service share the process, so the peak memory includes the
// client's copy of the reply.
int runPrivacyExport(Backend backend, const std::string& database, const std::string& from,
                     const std::string& to) {
  app::Config c;
  c.listen = "127.0.0.1:" + std::to_string(freePort());
  if (backend == Backend::sqlite) {
    c.databasePath = database;
  } else {
    c.postgresDsn = database;
  }
  c.adminToken = std::string(kAdminToken);
  c.adminListen = "127.0.0.1:" + std::to_string(freePort());
  auto service = std::make_unique<app::App>(c);
  if (Error e = service->start()) {
    throw std::runtime_error("service: " + e.text());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  result("rss_start_kib", static_cast<double>(residentKib(::getpid())));
  result("peak_before_kib", static_cast<double>(peakRssKib()));
  // One connection carries all the requests, so connecting is not part of the times.
  HttpConn conn(service->adminPort());
  const std::string target = "/api/accounting.csv?from=" + from + "&to=" + to;
  std::vector<double> ms;
  std::string first;
  for (int i = 0; i < kExportRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = conn.request("GET", target, {}, kAdminToken);
    // The time covers the request up to the complete reply, and is taken before the status is
    // checked.
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 200) {
      throw std::runtime_error("export answered " + std::to_string(r.status) + ": " + r.body);
    }
    if (i == 0) {
      // Keeps the first body alone; the size, hash and sums all come from it.
      first = r.body;
    }
  }
  // Read before the hashing and parsing below, so their memory does not count.
  result("peak_kib", static_cast<double>(peakRssKib()));
  // Must come before the sort, after which the front is the fastest run and no longer the first.
  result("export_first_ms", ms.front());
  std::sort(ms.begin(), ms.end());
  result("export_ms", ms[ms.size() / 2]);
  result("bytes", static_cast<double>(first.size()));
  result("hash", static_cast<double>(fnv1a(first)));
  // Column 4 counts usage reports, column 2 the charged milliseconds.
  const auto [responses, charged] = sumColumns(first, 4, 2);
  result("responses", static_cast<double>(responses));
  result("charged_ms", static_cast<double>(charged));
  return 0;
}

}  // namespace velmora::bench
