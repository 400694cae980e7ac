/*
 * Collects the service's settings from environment variables into one Config, through an Env
 * function that a caller can replace. A bad setting does not end the reading: readConfig notes a
 * refusal and carries on, and App::start later turns it into the start-up error. Since only one
 * refusal is kept, the order of the checks decides which one an operator sees.
 */
#include "app/config.hpp"

#include <cstdlib>

#include "admin/metrics_route.hpp"
#include "base/private_folder.hpp"
#include "net/ip.hpp"

namespace velmora::app {

// getenv returns null for an unset variable, and a std::string must not be built from null.
std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Config readConfig(const Env& env) {
  Config c;
  // The first refusal wins, text and flag together: with a non-loopback listen address and
  // translator "foo", the address line stays, with refusedBeforeStore true.
  auto refuse = [&c](std::string line, bool beforeStore) {
    if (c.refusal.empty()) {
      c.refusal = std::move(line);
      c.refusedBeforeStore = beforeStore;
    }
  };
  if (std::string v = env("VELMORA_BACKEND_LISTEN"); !v.empty()) {
    c.listen = v;
  }
  if (!isLoopbackListenAddress(c.listen)) {
    refuse("本地原型只能监听回环地址，例如 127.0.0.1:8787", true);
  }
  c.postgresDsn = env("VELMORA_POSTGRES_DSN");
  // With a DSN the path stays empty and no default is derived, so a failing default folder cannot
  // refuse a PostgreSQL set-up.
  if (c.postgresDsn.empty()) {
    c.databasePath = env("VELMORA_BACKEND_DB");
    if (c.databasePath.empty()) {
      auto def = defaultDatabasePath(env);
      if (def.ok()) {
        c.databasePath = def.value();
      } else {
        refuse(def.error().text(), true);
      }
    }
  }
  // A standby waits for the lock of a database that another instance shares;
  // an SQLite file has no such lock.
  if (std::string v = env("VELMORA_STANDBY"); v == "1") {
    c.standby = true;
  } else if (!v.empty() && v != "0") {
    refuse("VELMORA_STANDBY 只能是 0 或 1", true);
  }
  if (c.standby && c.postgresDsn.empty()) {
    refuse("VELMORA_STANDBY=1 只能与 PostgreSQL（VELMORA_POSTGRES_DSN）一起使用", true);
  }
  if (std::string v = env("VELMORA_TRANSLATOR"); !v.empty()) {
    c.translator = v;
  }
  // buildEngine takes anything but "qwen" as the mock, so without this check a misspelt "qwenn"
  // would start the mock engine.
  if (c.translator != "mock" && c.translator != "qwen") {
    refuse("VELMORA_TRANSLATOR 只能是 mock 或 qwen", false);
  }
  if (c.translator == "qwen") {
    if (std::string v = env("DASHSCOPE_REGION"); !v.empty()) {
      c.qwenRegion = v;
    }
    c.qwenApiKey = env("DASHSCOPE_API_KEY");
    c.qwenWorkspaceId = env("DASHSCOPE_WORKSPACE_ID");
    c.qwenVadThreshold = env("CALVARET_STANDARD_VAD_THRESHOLD");
    c.qwenDiagnostics = env("CALVARET_TRANSLATION_DIAGNOSTICS") == "1";
  }
  c.pilot = env("VELMORA_PILOT") == "1";
  if (c.pilot) {
    Config::Pilot& p = c.pilotSettings;
    p.totalAudioMinutes = env("VELMORA_PILOT_TOTAL_AUDIO_MINUTES");
    p.inviteFile = env("VELMORA_INVITE_FILE");
    p.pepperB64 = env("VELMORA_AUTH_PEPPER_B64");
    p.smtpPassword = env("VELMORA_SMTP_PASSWORD");
    p.smtpPasswordB64 = env("VELMORA_SMTP_PASSWORD_B64");
    p.smtpAddress = env("VELMORA_SMTP_ADDRESS");
    p.smtpMode = env("VELMORA_SMTP_MODE");
    p.smtpFrom = env("VELMORA_SMTP_FROM");
    p.smtpUser = env("VELMORA_SMTP_USER");
    p.smtpCaFile = env("VELMORA_SMTP_CA_FILE");
  }
  c.trustedProxyIp = env("VELMORA_TRUSTED_PROXY_IP");
  c.privacyJournal = env("VELMORA_PRIVACY_JOURNAL");
  if (!c.privacyJournal.empty()) {
    c.privacyPepperB64 = env("VELMORA_AUTH_PEPPER_B64");
    c.privacyCleanup = env("VELMORA_PRIVACY_CLEANUP");
  }
  c.adminToken = env("VELMORA_ADMIN_TOKEN");
  if (!c.adminToken.empty()) {
    c.adminListen = env("VELMORA_ADMIN_LISTEN");
    if (c.adminListen.empty()) {
      c.adminListen = "127.0.0.1:8788";
    }
  }
  c.metricsListen = env("VELMORA_METRICS_LISTEN");
  // Runs after listen and adminListen have their final values, because the check compares against
  // both; adminListen is empty here when no token is set.
  if (!c.metricsListen.empty()) {
    if (Error e = admin::checkMetricsListen(c.metricsListen, c.listen, c.adminListen)) {
      refuse(e.text(), true);
    }
  }
  return c;
}

bool isLoopbackListenAddress(const std::string& hostPort) {
  std::string host;
  std::string port;
  if (!net::splitHostPort(hostPort, host, port)) {
    return false;
  }
  auto ip = net::parseIp(host);
  return ip && net::isLoopback(*ip);
}

Result<std::string> defaultDatabasePath(const Env& env) {
  auto dir = userConfigFolder(env("XDG_CONFIG_HOME"), env("HOME"));
  if (!dir.ok()) {
    return dir.error();
  }
  // Only the path is formed here; App::openStore makes the folder before it opens the file.
  return dir.value() + "/VelmoraDev/backend.sqlite";
}

}  // namespace velmora::app
