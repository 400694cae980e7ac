#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

namespace velmora::app {

// Reads one environment variable; unset and empty read alike.
using Env = std::function<std::string(const char* name)>;
// The process environment.
std::string processEnv(const char* name);

// The settings of one run, read once at start-up.
struct Config {
  std::string listen = "127.0.0.1:8787";  // VELMORA_BACKEND_LISTEN
  std::string postgresDsn;                // VELMORA_POSTGRES_DSN; empty: SQLite
  std::string databasePath;               // VELMORA_BACKEND_DB or the default file
  bool standby = false;                   // VELMORA_STANDBY=1: wait for the database's lock
  std::string translator = "mock";        // VELMORA_TRANSLATOR: "mock" or "qwen"
  bool pilot = false;                     // VELMORA_PILOT=1
  std::string trustedProxyIp;             // VELMORA_TRUSTED_PROXY_IP
  std::string privacyJournal;             // VELMORA_PRIVACY_JOURNAL
  std::string privacyPepperB64;           // VELMORA_AUTH_PEPPER_B64, read only with a journal
  std::string privacyCleanup;             // VELMORA_PRIVACY_CLEANUP, read only with a journal
  std::string adminToken;                 // VELMORA_ADMIN_TOKEN: the console is served when set
  std::string adminListen;                // VELMORA_ADMIN_LISTEN, read only with a token
  // VELMORA_METRICS_LISTEN: when set, a loopback listener of its own serves
  // GET /metrics alone (the admin listener serves it too, when there is one).
  std::string metricsListen;

  // Pilot mode, read only when pilot is set; checked in start-up order by
  // the pilot start-up, which needs the store for the budget.
  struct Pilot {
    std::string totalAudioMinutes;  // VELMORA_PILOT_TOTAL_AUDIO_MINUTES
    std::string inviteFile;         // VELMORA_INVITE_FILE
    std::string pepperB64;          // VELMORA_AUTH_PEPPER_B64
    std::string smtpPassword;       // VELMORA_SMTP_PASSWORD
    std::string smtpPasswordB64;    // VELMORA_SMTP_PASSWORD_B64
    std::string smtpAddress;        // VELMORA_SMTP_ADDRESS
    std::string smtpMode;           // VELMORA_SMTP_MODE
    std::string smtpFrom;           // VELMORA_SMTP_FROM
    std::string smtpUser;           // VELMORA_SMTP_USER
    // VELMORA_SMTP_CA_FILE: PEM certificates trusted for the mail server in
    // place of the system roots; empty: the system roots.
    std::string smtpCaFile;
  } pilotSettings;

  // The Qwen engine, read only when translator is "qwen"; checked when the
  // engine is built.
  std::string qwenRegion = "cn-beijing";  // DASHSCOPE_REGION
  std::string qwenApiKey;                 // DASHSCOPE_API_KEY
  std::string qwenWorkspaceId;            // DASHSCOPE_WORKSPACE_ID
  std::string qwenVadThreshold;           // CALVARET_STANDARD_VAD_THRESHOLD, as written
  bool qwenDiagnostics = false;           // CALVARET_TRANSLATION_DIAGNOSTICS=1
  // Never read from the environment: tests point the engine at a provider on
  // loopback and trust its certificate authority besides the system roots.
  std::string qwenTestEndpoint;
  std::string qwenTestCaPem;

  // The first refusal in start-up order, as its one fatal log line; empty
  // when the settings are usable. Settings checked before the store is opened
  // refuse with refusedBeforeStore set; the others are reported only once the
  // store has opened, so a store failure is what an operator sees first.
  std::string refusal;
  bool refusedBeforeStore = false;
};

// Reads and checks the settings. Touches no file and no network.
Config readConfig(const Env& env);

// Whether "host:port" names a literal loopback IP (IPv6 in brackets).
bool isLoopbackListenAddress(const std::string& hostPort);
// backend.sqlite in the VelmoraDev folder of the user's configuration directory.
Result<std::string> defaultDatabasePath(const Env& env);

}  // namespace velmora::app
