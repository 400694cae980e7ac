// The admin console under a large provider-usage ledger: the summary's time
// and the serving process's peak memory at 100,000 and 1,000,000 rows (the
// summary reads the ledger's running totals, so memory must stay flat; the
// rows go in past the store, and the ledger's triggers still fold each one),
// and /healthz while wrong admin logins derive their keys off the I/O threads.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "app/app.hpp"
#include "bench_support.hpp"
#include "store/statements.hpp"

namespace velmora::bench {

namespace {

constexpr std::string_view kAdminToken = "bench-admin-bootstrap-token-0123456789";
constexpr std::string_view kAdminPassword = "bench admin password 1";
constexpr std::int64_t kRowsPerSession = 1000;
constexpr std::int64_t kRowsPerInsert = 1000;
constexpr std::int64_t kInsertsPerTransaction = 20;
constexpr int kSummaryRuns = 3;
constexpr int kWrongLogins = 4;
constexpr int kLoginRounds = 4;
constexpr int kHealthzClients = 4;
constexpr double kIdleSeconds = 3.0;

using Clock = std::chrono::steady_clock;

// Raw SQL on the benchmark's database, past the store, for filling it fast.
class RawDb {
 public:
  RawDb(Backend backend, const std::string& database) : backend_(backend) {
    if (backend == Backend::sqlite) {
      if (sqlite3_open(database.c_str(), &lite_) != SQLITE_OK) {
        throw std::runtime_error("sqlite open failed");
      }
      sqlite3_busy_timeout(lite_, 30000);
    } else {
      pg_ = PQconnectdb(database.c_str());
      if (PQstatus(pg_) != CONNECTION_OK) {
        throw std::runtime_error(std::string("postgres: ") + PQerrorMessage(pg_));
      }
    }
  }
  ~RawDb() {
    if (lite_ != nullptr) {
      sqlite3_close(lite_);
    }
    if (pg_ != nullptr) {
      PQfinish(pg_);
    }
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    if (backend_ == Backend::sqlite) {
      char* err = nullptr;
      if (sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string text = err != nullptr ? err : "unknown";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + text);
      }
      return;
    }
    PGresult* r = PQexec(pg_, sql.c_str());
    const auto st = PQresultStatus(r);
    const std::string text = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      throw std::runtime_error("postgres: " + text);
    }
  }

 private:
  Backend backend_;
  sqlite3* lite_ = nullptr;
  PGconn* pg_ = nullptr;
};

// Adds ledger rows [from, to): ended sessions of one user, kRowsPerSession
// rows each, with running totals that grow as the real provider's do.
void fillLedger(RawDb& db, const std::string& userId, std::int64_t from, std::int64_t to) {
  const std::int64_t now = store::systemNowMs();
  std::int64_t row = from;
  while (row < to) {
    db.exec("BEGIN");
    for (std::int64_t n = 0; n < kInsertsPerTransaction && row < to; ++n) {
      // Each session's row first, in the transaction that adds its first ledger row.
      std::string sql =
          "INSERT INTO provider_usage_ledger(session_id,response_id,model,total_tokens,"
          "input_tokens,output_tokens,input_audio_tokens,input_text_tokens,output_audio_tokens,"
          "output_text_tokens,details_present,usage_present,created_at) VALUES ";
      const std::int64_t end = std::min(to, row + kRowsPerInsert);
      for (std::int64_t r = row; r < end; ++r) {
        const std::int64_t session = r / kRowsPerSession;
        const std::int64_t k = r % kRowsPerSession + 1;
        const std::string sid = "'bench-session-" + std::to_string(session) + "'";
        if (k == 1) {
          db.exec(
              "INSERT INTO translation_sessions(id,user_id,started_at,ended_at,used_ms,"
              "end_reason) VALUES(" +
              sid + ",'" + userId + "'," + std::to_string(now - 3600000) + "," +
              std::to_string(now - 60000) + ",60000," +
              store::sql::quoted(store::EndReason::stopped) + ")");
        }
        if (r > row) {
          sql.push_back(',');
        }
        // Totals as the provider reports them: the session's running sums.
        sql += "(" + sid + ",'resp_" + std::to_string(k) +
               "','qwen3.5-livetranslate-flash-realtime'," + std::to_string(70 * k) + "," +
               std::to_string(50 * k) + "," + std::to_string(20 * k) + "," +
               std::to_string(50 * k) + ",0,0," + std::to_string(20 * k) + ",1,1," +
               std::to_string(now - 3600000 + k) + ")";
      }
      db.exec(sql);
      row = end;
    }
    db.exec("COMMIT");
  }
}

app::Config serviceConfig(Backend backend, const std::string& database) {
  app::Config c;
  c.listen = "127.0.0.1:" + std::to_string(freePort());
  if (backend == Backend::sqlite) {
    c.databasePath = database;
  } else {
    c.postgresDsn = database;
  }
  c.adminToken = std::string(kAdminToken);
  c.adminListen = "127.0.0.1:" + std::to_string(freePort());
  return c;
}

std::unique_ptr<app::App> startService(const app::Config& config) {
  auto a = std::make_unique<app::App>(config);
  if (Error e = a->start()) {
    throw std::runtime_error("service: " + e.text());
  }
  return a;
}

// Rows added so far, then the summary measured in a fresh process.
void measureSummary(const std::string& self, Backend backend, const std::string& database,
                    const std::string& label) {
  const std::string out =
      runSelf(self, {"admin-summary", std::string(backendName(backend)), database});
  const std::string name(backendName(backend));
  for (const char* key : {"summary_ms", "summary_first_ms", "rss_start_kib", "peak_kib"}) {
    result("admin." + std::string(key) + "." + label + "." + name, resultIn(out, key));
  }
}

struct Window {
  std::int64_t answered = 0;
  double seconds = 0;
  double rate() const { return static_cast<double>(answered) / seconds; }
};

// Runs `during` and adds its span, and the /healthz answers within it, to window.
template <class F>
void measure(HealthzLoad& load, Window& window, F during) {
  const std::int64_t a0 = load.answered();
  const auto t0 = Clock::now();
  during();
  window.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  window.answered += load.answered() - a0;
}

// One round: kWrongLogins wrong logins at once; the window lasts until the
// last of them has been refused.
void wrongLogins(HealthzLoad& load, unsigned short adminPort, Window& window) {
  std::atomic<int> unexpected{0};
  measure(load, window, [&] {
    std::vector<std::thread> logins;
    for (int i = 0; i < kWrongLogins; ++i) {
      logins.emplace_back([&] {
        try {
          HttpConn conn(adminPort);
          if (conn.request("POST", "/api/login", R"({"password":"not the admin password"})")
                  .status != 401) {
            ++unexpected;
          }
        } catch (const std::exception& e) {
          note(std::string("wrong login: ") + e.what());
          ++unexpected;
        }
      });
    }
    for (auto& t : logins) {
      t.join();
    }
  });
  if (unexpected > 0) {
    throw std::runtime_error("a wrong admin login was not refused with 401");
  }
}

void idleWindow(HealthzLoad& load, Window& window) {
  measure(load, window,
          [] { std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds)); });
}

// /healthz answers per second while wrong logins are in flight, against the
// same without logins. The two kinds of window alternate (idle, logins, idle,
// ...), so a drift in the machine's speed weighs on both alike. A right login
// after each round resets the throttle, its key derivation outside every window.
void healthzDuringWrongLogins(HealthzLoad& load, unsigned short adminPort,
                              const std::string& name) {
  Window idle;
  Window loaded;
  idleWindow(load, idle);
  for (int round = 0; round < kLoginRounds; ++round) {
    wrongLogins(load, adminPort, loaded);
    try {
      HttpConn conn(adminPort);
      const Reply right = conn.request(
          "POST", "/api/login", R"({"password":")" + std::string(kAdminPassword) + R"("})");
      if (right.status != 200) {
        throw std::runtime_error("answered " + std::to_string(right.status));
      }
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("the right admin login: ") + e.what());
    }
    idleWindow(load, idle);
  }
  note("wrong-login windows: " + std::to_string(loaded.seconds) + " s, " +
       std::to_string(loaded.answered) + " /healthz answers");
  result("admin.healthz_idle_rps." + name, idle.rate());
  result("admin.healthz_logins_rps." + name, loaded.rate());
  result("admin.healthz_logins_pct." + name, 100.0 * loaded.rate() / idle.rate());
}

}  // namespace

int runAdmin(Backend backend, std::int64_t rows, const std::string& self) {
  const std::string name(backendName(backend));
  TempDir dir;
  std::string database;
  std::string userId;
  {
    auto store = openStore(backend, dir, &database);
    userId = createUser(*store, "ledger@bench.example");
    store->close();
  }
  RawDb db(backend, database);
  const std::int64_t small = rows / 10;
  auto t0 = Clock::now();
  fillLedger(db, userId, 0, small);
  note(name + ": " + std::to_string(small) + " ledger rows in " +
       std::to_string(std::chrono::duration<double>(Clock::now() - t0).count()) + " s");
  measureSummary(self, backend, database, "small");
  t0 = Clock::now();
  fillLedger(db, userId, small, rows);
  note(name + ": " + std::to_string(rows) + " ledger rows after " +
       std::to_string(std::chrono::duration<double>(Clock::now() - t0).count()) + " s more");
  if (backend == Backend::postgres) {
    db.exec("ANALYZE");
  }
  measureSummary(self, backend, database, "large");
  result("admin.rows.small." + name, static_cast<double>(small));
  result("admin.rows.large." + name, static_cast<double>(rows));

  // Logins: a password must exist for a login to derive a key.
  auto service = startService(serviceConfig(backend, database));
  {
    HttpConn conn(service->adminPort());
    const Reply set = conn.request("POST", "/api/password",
                                   R"({"password":")" + std::string(kAdminPassword) + R"("})",
                                   kAdminToken);
    if (set.status != 200) {
      throw std::runtime_error("setting the admin password answered " +
                               std::to_string(set.status) + ": " + set.body);
    }
  }
  HealthzLoad load(service->clientPort(), kHealthzClients);
  load.rate(0.5);  // warm-up
  healthzDuringWrongLogins(load, service->adminPort(), name);
  if (load.failed() > 0) {
    throw std::runtime_error("/healthz failed during the run");
  }
  return 0;
}

int runAdminSummary(Backend backend, const std::string& database) {
  auto service = startService(serviceConfig(backend, database));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  result("rss_start_kib", static_cast<double>(residentKib(::getpid())));
  HttpConn conn(service->adminPort());
  std::vector<double> ms;
  for (int i = 0; i < kSummaryRuns; ++i) {
    const auto t0 = Clock::now();
    const Reply r = conn.request("GET", "/api/summary", {}, kAdminToken);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status != 200) {
      throw std::runtime_error("summary answered " + std::to_string(r.status) + ": " + r.body);
    }
    if (i == 0) {
      note("summary: " + r.body.substr(0, 300));
    }
  }
  result("summary_first_ms", ms.front());
  std::sort(ms.begin(), ms.end());
  result("summary_ms", ms[ms.size() / 2]);
  result("peak_kib", static_cast<double>(peakRssKib()));
  return 0;
}

}  // namespace velmora::bench
