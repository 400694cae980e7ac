/*
 * Exercises the settings of pilot mode: how invitation text is parsed, which configurations
 * App::start accepts, and what it says about the others. The fixture builds a configuration that
 * starts, a test alters part of it, and start() runs a real App and returns the error text, empty
 * when it started. The last test gives one invitation file first to start-up and then to a serving
 * API harness, to hold both to the same rules. Files, links and extra databases go into the
 * fixture's temporary directory, where a shared counter keeps generated names apart.
 */
#include "app/pilot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/invitations.hpp"
#include "app/app.hpp"
#include "base/crypto.hpp"
#include "support/capture_stderr.hpp"
#include "support/temp_dir.hpp"
#include "unit/api/api_harness.hpp"

namespace velmora::app {
namespace {

using test::captureStderr;

TEST(Pilot, InvitationLines) {
  auto got = api::parseInvitations("  Pilot@Example.COM \r\n\n# a remark\nsecond@example.com\n"
                                   "third@example.com #note\n#\n   \nlast@example.com");
  std::set<std::string> want = {"pilot@example.com", "second@example.com",
                                "third@example.com #note", "last@example.com"};
  EXPECT_EQ(got, want);
  // A byte order mark is dropped in front only; anywhere else it stays text.
  EXPECT_EQ(api::parseInvitations("\xEF\xBB\xBF" "a@example.com\n\xEF\xBB\xBF" "b@example.com"),
            (std::set<std::string>{"a@example.com", "\xEF\xBB\xBF" "b@example.com"}));
}

// Pilot start-up refusals in the order they are checked, through App::start
// with a store in a temporary file: each case changes one setting of a
// configuration that would otherwise get as far as the mail server.
class PilotStart : public ::testing::Test {
 protected:
  Config config() {
    Config c;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    c.listen = "127.0.0.1:0";
    c.databasePath = dir_.file("backend.sqlite");
    c.pilot = true;
    Config::Pilot& p = c.pilotSettings;
    p.totalAudioMinutes = "600";
    p.inviteFile = invites("ops@example.com\n", 0600);
    // 32 bytes before encoding; Refusals shows that 31 are too few.
    p.pepperB64 = base64Encode(std::string(32, 'k'));
    p.smtpPassword = "secret";
    // No test here runs a mail server, yet start() returns "" with this address. Success therefore
    // means that the mail settings were accepted, not that mail can be delivered.
    p.smtpAddress = "127.0.0.1:1";
    p.smtpMode = "starttls";
    p.smtpFrom = "velmora@example.com";
    p.smtpUser = "velmora";
    return c;
  }
  // Uses a new name at each call, since an ordinary user could not reopen an earlier 0400 file for
  // writing. The explicit chmod matters because the mode of a newly created file depends on the
  // umask.
  std::string invites(const std::string& content, mode_t mode) {
    const std::string path = dir_.file("invites-" + std::to_string(++files_));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode changes and its path is handed out.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Works on its own copy, so callers can go on changing and reusing their Config. The App is
  // stopped after a refusal as well as after a success, which lets the next start open the same
  // database path.
  static std::string start(Config c) {
    App app(std::move(c));
    Error e = app.start();
    app.stop(std::chrono::steady_clock::now());
    return e.text();
  }

  test::TempDir dir_;
  int files_ = 0;
};

TEST_F(PilotStart, AcceptsAWholeConfiguration) {
  EXPECT_EQ(start(config()), "");
  Config c = config();
  // The largest accepted value: times 60,000 it is 9,223,372,036,854,720,000 ms, which still fits
  // a signed 64-bit integer. One minute more, as in Refusals, gives 9,223,372,036,854,780,000 and
  // passes the limit of 9,223,372,036,854,775,807.
  c.pilotSettings.totalAudioMinutes = "153722867280912";
  c.pilotSettings.inviteFile = invites("ops@example.com\n", 0400);
  // A new database keeps whatever the first start stored under 600 minutes out of this one.
  c.databasePath = dir_.file("other.sqlite");
  EXPECT_EQ(start(c), "");
}

TEST_F(PilotStart, Refusals) {
  const std::string kMinutes = "邀请测试必须设置正整数 VELMORA_PILOT_TOTAL_AUDIO_MINUTES";
  const std::string kInvites = "邀请名单须是仅当前用户可读的普通文件（chmod 600）";
  struct Case {
    std::function<void(Config::Pilot&)> change;
    std::string want;
  } cases[] = {
      {[](Config::Pilot& p) { p.totalAudioMinutes = ""; }, kMinutes},
      {[](Config::Pilot& p) { p.totalAudioMinutes = "0"; }, kMinutes},
      {[](Config::Pilot& p) { p.totalAudioMinutes = "-5"; }, kMinutes},
      {[](Config::Pilot& p) { p.totalAudioMinutes = "abc"; }, kMinutes},
      {[](Config::Pilot& p) { p.totalAudioMinutes = "153722867280913"; }, kMinutes},
      {[](Config::Pilot& p) { p.totalAudioMinutes = " 5"; }, kMinutes},
      {[&](Config::Pilot& p) { p.inviteFile = invites("a@example.com\n", 0640); }, kInvites},
      {[&](Config::Pilot& p) { p.inviteFile = invites("a@example.com\n", 0604); }, kInvites},
      {[&](Config::Pilot& p) { p.inviteFile = dir_.path(); }, kInvites},
      {[&](Config::Pilot& p) { p.inviteFile = dir_.file("missing"); }, kInvites},
      {[&](Config::Pilot& p) { p.inviteFile = invites("a@example.com #note\n", 0600); },
       "invalid invitation email"},
      {[](Config::Pilot& p) { p.pepperB64 = "not base64!"; }, "验证码密钥必须是 Base64"},
      {[](Config::Pilot& p) { p.pepperB64 = base64Encode(std::string(31, 'k')); },
       "pilot authentication is not fully configured"},
      {[](Config::Pilot& p) { p.smtpPasswordB64 = "%%%%"; }, "邮件密码编码无效"},
      {[](Config::Pilot& p) { p.smtpPassword.clear(); },
       "邮件配置无效：invalid SMTP sender or credentials"},
      {[](Config::Pilot& p) { p.smtpUser.clear(); },
       "邮件配置无效：invalid SMTP sender or credentials"},
      {[](Config::Pilot& p) { p.smtpFrom = "Ops <ops@example.com>"; },
       "邮件配置无效：invalid SMTP sender or credentials"},
      {[](Config::Pilot& p) { p.smtpMode = "ssl"; },
       "邮件配置无效：invalid SMTP address or TLS mode"},
      {[](Config::Pilot& p) { p.smtpAddress = ""; },
       "邮件配置无效：invalid SMTP address or TLS mode"},
      {[&](Config::Pilot& p) { p.smtpCaFile = dir_.file("missing.pem"); },
       "VELMORA_SMTP_CA_FILE 指向的文件不存在或不可读"},
      {[&](Config::Pilot& p) { p.smtpCaFile = dir_.path(); },
       "VELMORA_SMTP_CA_FILE 指向的文件不存在或不可读"},
      {[&](Config::Pilot& p) { p.smtpCaFile = invites("ops@example.com\n", 0644); },
       "VELMORA_SMTP_CA_FILE 中没有 PEM 格式的证书"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case, so that no change leaks into the next. Cases that need
    // a file create it only when change() runs.
    Config cfg = config();
    c.change(cfg.pilotSettings);
    EXPECT_EQ(start(cfg), c.want);
  }
  // A decoded password is preferred to the plain one.
  Config cfg = config();
  // An empty plain password alone is refused in the table above, so this start can succeed only
  // through the Base64 one.
  cfg.pilotSettings.smtpPassword.clear();
  cfg.pilotSettings.smtpPasswordB64 = base64Encode("secret");
  EXPECT_EQ(start(cfg), "");
  cfg.trustedProxyIp = "10.0.0.1";
  EXPECT_EQ(start(cfg), "可信代理配置无效：trusted proxy must be a loopback IP in pilot mode");
  cfg.trustedProxyIp = "127.0.0.1";
  EXPECT_EQ(start(cfg), "");
  // The proxy is checked after the server's own settings.
  cfg.trustedProxyIp = "10.0.0.1";
  // Two settings are now wrong at once. Getting the message about the key rather than the one
  // about the proxy is what proves the order.
  cfg.pilotSettings.pepperB64 = base64Encode(std::string(31, 'k'));
  EXPECT_EQ(start(cfg), "pilot authentication is not fully configured");
}

// Start-up and the code requests read the invitation file with one reader:
// what one refuses, the other refuses too, and serving says why in its log.
TEST_F(PilotStart, InvitationFileRulesHoldAtStartUpAndWhileServing) {
  const std::string kInvites = "邀请名单须是仅当前用户可读的普通文件（chmod 600）";
  const std::string line = "ops@example.com\n";
  // Comment lines that bring the file to a given size.
  auto sized = [&](std::size_t bytes) {
    std::string content = line;
    while (content.size() < bytes) {
      // A full line takes 82 bytes: #, 80 x and a newline. For 1 MiB, 16 bytes of invitation and
      // 12,787 full lines leave 26 bytes, filled by # and 25 x without a newline, so the size is
      // met exactly.
      content += "#" + std::string(std::min<std::size_t>(80, bytes - content.size() - 1), 'x');
      content += content.size() < bytes ? "\n" : "";
    }
    return content.substr(0, bytes);
  };
  struct Case {
    const char* name;
    std::function<std::string()> file;  // the path to use
    std::string startUp;                // "" when start-up succeeds
    std::string refused;                // "" when serving invites ops@example.com
  } cases[] = {
      {"plain", [&] { return invites(line, 0600); }, "", ""},
      {"read-only", [&] { return invites(line, 0400); }, "", ""},
      {"byte order mark", [&] { return invites("\xEF\xBB\xBF" + line, 0600); }, "", ""},
      {"exactly 1 MiB", [&] { return invites(sized(1 << 20), 0600); }, "", ""},
      {"1 MiB and a byte", [&] { return invites(sized((1 << 20) + 1), 0600); },
       "邀请名单文件不能超过 1 MiB", "too_large"},
      {"symbolic link",
       [&] {
         // The target is a proper 0600 file, so the link itself is the only ground for refusal.
         const std::string link = dir_.file("link-" + std::to_string(++files_));
         ::symlink(invites(line, 0600).c_str(), link.c_str());
         return link;
       },
       kInvites, "unsafe"},
      {"group readable", [&] { return invites(line, 0640); }, kInvites, "unsafe"},
      {"directory", [&] { return dir_.path(); }, kInvites, "unsafe"},
      {"missing", [&] { return dir_.file("missing"); }, kInvites, "missing"},
  };
  // Runs one file through both readers. Start-up gives the same text for a missing file and a
  // wrongly protected one; the reason in the serving log tells them apart.
  auto check = [&](const std::string& name, const std::string& path, const std::string& startUp,
                   const std::string& refused) {
    Config c = config();
    c.pilotSettings.inviteFile = path;
    c.databasePath = dir_.file("db-" + std::to_string(++files_));
    EXPECT_EQ(start(c), startUp) << name;

    test::HarnessOptions o;
    o.pilot = true;
    o.invitationFile = path;
    test::ApiHarness h(o);
    bool invited = false;
    const std::string log = captureStderr([&] { invited = h.server().isInvited("ops@example.com"); });
    EXPECT_EQ(invited, refused.empty()) << name;
    if (refused.empty()) {
      EXPECT_EQ(log, "") << name;
    } else {
      EXPECT_NE(log.find("calvaret_ops invitation_file_refused reason=" + refused + "\n"),
                std::string::npos)
          << name << ": " << log;
      // The log must give the reason without disclosing the address that was asked about.
      EXPECT_EQ(log.find("ops@example.com"), std::string::npos) << name;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << name;
    }
  };
  for (const auto& c : cases) {
    check(c.name, c.file(), c.startUp, c.refused);
  }
  // Another owner's file: only root can make one here.
  if (::geteuid() == 0) {
    // Content and mode equal those of the "plain" case, which leaves the owner as the only
    // difference.
    const std::string path = invites(line, 0600);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    check("another owner", path, kInvites, "unsafe");
  }
}

}  // namespace
}  // namespace velmora::app
