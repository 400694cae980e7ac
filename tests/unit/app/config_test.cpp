#include "app/config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmora::app {
namespace {

// The map is moved into the closure, so the returned Env owns its variables and can outlive the
// argument. Missing names read as empty, the same as variables set to nothing.
Env envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Config, Defaults) {
  Config c = readConfig(envOf({{"HOME", "/home/op"}}));
  EXPECT_EQ(c.refusal, "");
  EXPECT_EQ(c.listen, "127.0.0.1:8787");
  EXPECT_EQ(c.databasePath, "/home/op/.config/VelmoraDev/backend.sqlite");
  EXPECT_EQ(c.translator, "mock");
  EXPECT_FALSE(c.pilot);

  // XDG_CONFIG_HOME wins over HOME when both are set, and replaces the whole /home/op/.config part
  // of the path.
  c = readConfig(envOf({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/op"}}));
  EXPECT_EQ(c.databasePath, "/cfg/VelmoraDev/backend.sqlite");
  // The mail server's CA file is a pilot setting, read only in pilot mode.
  c = readConfig(envOf({{"HOME", "/h"}, {"VELMORA_SMTP_CA_FILE", "/etc/velmora/mail-ca.pem"}}));
  EXPECT_EQ(c.pilotSettings.smtpCaFile, "");
  c = readConfig(envOf({{"HOME", "/h"},
                        {"VELMORA_PILOT", "1"},
                        {"VELMORA_SMTP_CA_FILE", "/etc/velmora/mail-ca.pem"}}));
  EXPECT_EQ(c.pilotSettings.smtpCaFile, "/etc/velmora/mail-ca.pem");
  // With a PostgreSQL DSN no file path is worked out, so a missing HOME is no reason to refuse.
  c = readConfig(envOf({{"VELMORA_POSTGRES_DSN", "host=/tmp"}}));
  EXPECT_EQ(c.refusal, "");
  EXPECT_EQ(c.postgresDsn, "host=/tmp");
  EXPECT_EQ(c.databasePath, "");
}

// The engine's own settings are read with the rest, only for the Qwen engine;
// the threshold is kept as written, for the engine to check.
TEST(Config, QwenEngineSettings) {
  struct Case {
    const char* translator;
    const char* diagnostics;  // nullptr: unset
    bool on;
  } cases[] = {{"qwen", nullptr, false}, {"qwen", "0", false}, {"qwen", "true", false},
               {"qwen", "1 ", false},    {"qwen", "1", true},   {"mock", "1", false}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars{{"HOME", "/h"},
                                            {"VELMORA_TRANSLATOR", c.translator},
                                            {"CALVARET_STANDARD_VAD_THRESHOLD", " abc "}};
    if (c.diagnostics != nullptr) {
      vars.emplace("CALVARET_TRANSLATION_DIAGNOSTICS", c.diagnostics);
    }
    Config got = readConfig(envOf(vars));
    SCOPED_TRACE(std::string(c.translator) + " " + (c.diagnostics ? c.diagnostics : "<unset>"));
    EXPECT_EQ(got.refusal, "");
    EXPECT_EQ(got.qwenDiagnostics, c.on);
    EXPECT_EQ(got.qwenVadThreshold, std::string(c.translator) == "qwen" ? " abc " : "");
  }
}

// Refusals in start-up order: the first one wins, and those checked after the
// store opens say so.
TEST(Config, Refusals) {
  const std::string kListen = "本地原型只能监听回环地址，例如 127.0.0.1:8787";
  const std::string kTranslator = "VELMORA_TRANSLATOR 只能是 mock 或 qwen";
  // The listen address must be a literal loopback address with a port: localhost, an unbracketed
  // ::1 and a missing port are refused. The case with two faults reports the listen address, which
  // shows that it is checked before the translator.
  struct Case {
    std::map<std::string, std::string> env;
    std::string refusal;
    bool beforeStore;
  } cases[] = {
      {{{"VELMORA_BACKEND_LISTEN", "localhost:8787"}}, kListen, true},
      {{{"VELMORA_BACKEND_LISTEN", "0.0.0.0:8787"}}, kListen, true},
      {{{"VELMORA_BACKEND_LISTEN", "::1:8787"}}, kListen, true},
      {{{"VELMORA_BACKEND_LISTEN", "127.0.0.1"}}, kListen, true},
      {{{"VELMORA_BACKEND_LISTEN", "10.0.0.1:8787"}, {"VELMORA_TRANSLATOR", "x"}}, kListen, true},
      {{{"HOME", ""}}, "neither $XDG_CONFIG_HOME nor $HOME are defined", true},
      {{{"XDG_CONFIG_HOME", "rel/dir"}}, "path in $XDG_CONFIG_HOME is relative", true},
      {{{"VELMORA_TRANSLATOR", "Mock"}}, kTranslator, false},
      {{{"VELMORA_TRANSLATOR", "test"}}, kTranslator, false},
      {{{"VELMORA_TRANSLATOR", "test"}, {"VELMORA_PILOT", "1"}}, kTranslator, false},
  };
  for (const auto& c : cases) {
    auto vars = c.env;
    // HOME is filled in only where a case doesn't set it, so the empty HOME case keeps its fault
    // and the others have just their own. The relative XDG_CONFIG_HOME is therefore refused even
    // though a usable HOME is there.
    vars.emplace("HOME", "/home/op");
    Config got = readConfig(envOf(vars));
    EXPECT_EQ(got.refusal, c.refusal) << c.refusal;
    EXPECT_EQ(got.refusedBeforeStore, c.beforeStore) << c.refusal;
  }
}

// VELMORA_METRICS_LISTEN: unset serves no listener of its own; set, it must
// be a literal loopback IP and port apart from the other listeners, and is
// refused before the store opens otherwise.
TEST(Config, MetricsListen) {
  const std::string refused = "指标监听必须使用独立回环地址";
  const struct {
    std::map<std::string, std::string> env;
    std::string refusal;
  } cases[] = {
      {{}, ""},
      {{{"VELMORA_METRICS_LISTEN", "127.0.0.1:9464"}}, ""},
      {{{"VELMORA_METRICS_LISTEN", "[::1]:9464"}}, ""},
      // Beside the console's own listener.
      {{{"VELMORA_METRICS_LISTEN", "127.0.0.1:9464"}, {"VELMORA_ADMIN_TOKEN", "t"}}, ""},
      {{{"VELMORA_METRICS_LISTEN", "0.0.0.0:9464"}}, refused},
      {{{"VELMORA_METRICS_LISTEN", "localhost:9464"}}, refused},
      {{{"VELMORA_METRICS_LISTEN", "127.0.0.1"}}, refused},
      {{{"VELMORA_METRICS_LISTEN", "127.0.0.1:"}}, refused},
      {{{"VELMORA_METRICS_LISTEN", "127.0.0.1:8787"}}, refused},
      {{{"VELMORA_METRICS_LISTEN", "127.0.0.1:8788"}, {"VELMORA_ADMIN_TOKEN", "t"}}, refused},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env["HOME"] = "/h";
    const Config config = readConfig(envOf(env));
    EXPECT_EQ(config.refusal, c.refusal) << config.metricsListen;
    if (!c.refusal.empty()) {
      EXPECT_TRUE(config.refusedBeforeStore);
    }
  }
}

// A standby needs PostgreSQL; its switch is "0" or "1", unset meaning "0".
// Both refusals come before the store is touched.
TEST(Config, Standby) {
  const std::string kValue = "VELMORA_STANDBY 只能是 0 或 1";
  const std::string kSqlite = "VELMORA_STANDBY=1 只能与 PostgreSQL（VELMORA_POSTGRES_DSN）一起使用";
  const std::string kDsn = "host=127.0.0.1 dbname=velmora";
  struct Case {
    std::string value;
    std::string dsn;
    bool standby;
    std::string refusal;
  } cases[] = {
      {"", kDsn, false, ""},        {"0", kDsn, false, ""},      {"1", kDsn, true, ""},
      {"0", "", false, ""},         {"1", "", true, kSqlite},    {"true", kDsn, false, kValue},
      {"yes", "", false, kValue},   {" 1", kDsn, false, kValue}, {"01", kDsn, false, kValue},
      {"1\n", kDsn, false, kValue},
  };
  for (const auto& c : cases) {
    Config got = readConfig(envOf(
        {{"HOME", "/home/op"}, {"VELMORA_STANDBY", c.value}, {"VELMORA_POSTGRES_DSN", c.dsn}}));
    EXPECT_EQ(got.standby, c.standby) << c.value << " / " << c.dsn;
    EXPECT_EQ(got.refusal, c.refusal) << c.value << " / " << c.dsn;
    EXPECT_EQ(got.refusedBeforeStore, !c.refusal.empty()) << c.value << " / " << c.dsn;
  }
}

}  // namespace
}  // namespace velmora::app
