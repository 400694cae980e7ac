/*
 * Runs the journal tool, the privacy start-up checks, the cleanup loop and account deletion
 * against real files and a real App. The fixture gives the tool and the service the same journal
 * path, database and key, so what one writes the other has to accept. A journal must be made with
 * init before an App with these settings can start. Tests then act through the admin API or open
 * the database directly to plant and count rows. Deletions leave traces in both journal and
 * database, and several tests set the two at odds to provoke a refusal.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/app.hpp"
#include "app/journal_tool.hpp"
#include "app/prices.hpp"
#include "base/crypto.hpp"
#include "privacy/privacy.hpp"
#include "privacy/startup.hpp"
#include "store/store.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/store_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace velmora::app {
namespace {

namespace http = boost::beast::http;

const std::string kAdminToken(32, 't');
// Encodes 32 k bytes. TheJournalCheckNamesWhatIsWrong passes the same bytes undecoded to
// Privacy::configure, so the two must change together or the journal signature no longer matches.
const std::string kPepper = base64Encode(std::string(32, 'k'));

class PrivacyStart : public ::testing::Test {
 protected:
  std::string journal() const { return dir_.file("journal.json"); }
  std::string db() const { return dir_.file("backend.sqlite"); }

  // Builds a lookup that stands in for the process environment; an unset name reads as an empty
  // string. emplace leaves existing keys alone, so a HOME or database path given by the caller
  // wins over these defaults.
  Env env(std::map<std::string, std::string> vars) {
    vars.emplace("HOME", dir_.path());
    // The tool needs the service's database too: init refuses when that database already records
    // deletions.
    vars.emplace("VELMORA_BACKEND_DB", db());
    // The map is captured by value because the lookup outlives this call.
    return [vars](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  }
  // Runs velmora-journal; returns its status, what it printed in out and err.
  int tool(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
    std::ostringstream o;
    std::ostringstream e;
    // Each call replaces out_ and err_, so a test has to look at them before it runs the tool
    // again.
    const int status = runJournalTool(args, env(std::move(vars)), o, e);
    out_ = o.str();
    err_ = e.str();
    return status;
  }
  // cleanup is the raw text of the switch: "1" turns deletion of expired records on, "" leaves it
  // off. The client port is picked beforehand, while the admin port is 0 and is known only from
  // app.adminPort() after start-up.
  Config config(const std::string& cleanup) {
    Config c = readConfig(env({{"VELMORA_BACKEND_LISTEN", "127.0.0.1:" + std::to_string(test::freePort())},
                               {"VELMORA_PRIVACY_JOURNAL", journal()},
                               {"VELMORA_AUTH_PEPPER_B64", kPepper},
                               {"VELMORA_PRIVACY_CLEANUP", cleanup},
                               {"VELMORA_ADMIN_TOKEN", kAdminToken},
                               {"VELMORA_ADMIN_LISTEN", "127.0.0.1:0"}}));
    EXPECT_EQ(c.refusal, "");
    return c;
  }
  // Needs an App that has started, because the port is read from it at each call. The token must
  // equal the one config() sets.
  test::HttpReply admin(App& app, http::verb method, const std::string& target,
                        const std::string& body = {}) {
    return test::httpRequest(app.adminPort(), method, target, body,
                             {{"Authorization", "Bearer " + kAdminToken},
                              {"Content-Type", "application/json"}});
  }

  test::TempDir dir_;
  std::string out_;
  std::string err_;
};

TEST_F(PrivacyStart, TheJournalToolProvisionsWhatTheServiceAccepts) {
  EXPECT_EQ(tool({"--help"}), kToolOk);
  EXPECT_NE(out_.find("velmora-journal init"), std::string::npos);
  EXPECT_EQ(tool({}), kToolUsage);
  EXPECT_EQ(tool({"init", journal()}), kToolFailed) << "no key";
  // A key that decodes to only 5 bytes is refused like a missing one.
  EXPECT_EQ(tool({"init", journal()}, {{"VELMORA_AUTH_PEPPER_B64", base64Encode("short")}}),
            kToolFailed);
  struct stat st {};
  // Neither failed init may leave a file behind, since an existing file would make the proper init
  // below fail.
  EXPECT_NE(::lstat(journal().c_str(), &st), 0);

  // Here the path comes from the environment instead of an argument; both ways must lead to the
  // same file.
  ASSERT_EQ(tool({"init"}, {{"VELMORA_PRIVACY_JOURNAL", journal()},
                            {"VELMORA_AUTH_PEPPER_B64", kPepper}}),
            kToolOk)
      << err_;
  ASSERT_EQ(::lstat(journal().c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the mode must be 0600 and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string created = test::readFile(journal());
  // An existing journal is never replaced.
  EXPECT_EQ(tool({"init", journal()}, {{"VELMORA_AUTH_PEPPER_B64", kPepper}}), kToolFailed);
  EXPECT_NE(err_.find("already exists"), std::string::npos) << err_;
  EXPECT_EQ(test::readFile(journal()), created);

  App app(config("1"));
  // start() returns an Error that tests false when there is none, so ASSERT_FALSE means the
  // service is up.
  ASSERT_FALSE(app.start());
  auto status = admin(app, http::verb::get, "/api/privacy");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(test::jsonField(status.body, "journal_ready"), "true") << status.body;
  EXPECT_EQ(test::jsonField(status.body, "enabled"), "true") << status.body;
  // The loop's first run happens at start-up.
  EXPECT_TRUE(test::waitUntil([&] {
    return test::jsonField(admin(app, http::verb::get, "/api/privacy").body, "last_cleanup_at") !=
           "0";
  }));
  EXPECT_EQ(admin(app, http::verb::post, "/api/privacy/cleanup").body, "{\"cleaned\":true}\n");
  app.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

TEST_F(PrivacyStart, RefusalsNameTheirCause) {
  // No init has run yet, so the configured path names no file.
  App missing(config("1"));
  EXPECT_EQ(missing.start().text(), privacy::kJournalMissingLine);
  missing.stop(std::chrono::steady_clock::now());

  ASSERT_EQ(tool({"init", journal()}, {{"VELMORA_AUTH_PEPPER_B64", kPepper}}), kToolOk) << err_;
  Config otherKey = config("1");
  // The journal is intact but was made under the k key. The service must report it as unavailable,
  // not as missing.
  otherKey.privacyPepperB64 = base64Encode(std::string(32, 'x'));
  App foreign(otherKey);
  EXPECT_EQ(foreign.start().text(), privacy::kJournalUnavailableLine);
  foreign.stop(std::chrono::steady_clock::now());
}

// velmora-journal check says in one sentence why the service would refuse
// a journal, and init never makes one afresh for a database that has ever
// recorded a deletion, also after its entry and row were released.
TEST_F(PrivacyStart, TheJournalCheckNamesWhatIsWrong) {
  const std::map<std::string, std::string> keyed{{"VELMORA_AUTH_PEPPER_B64", kPepper}};
  ASSERT_EQ(tool({"init", journal()}, keyed), kToolOk) << err_;
  // Kept from before the deletion: the "rolled back" case puts it back to simulate an old journal
  // beside a newer database.
  const std::string empty = test::readFile(journal());
  {
    // Ann's account is deleted, as the console would.
    auto s = store::Store::open(db(), providerPrices());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(store::StoreTestPeer::exec(*s.value(), Ctx::background(),
                                           "INSERT INTO users(id,email,created_at) "
                                           "VALUES('u_a','ann@example.com',1)")
                    .ok());
    privacy::Privacy p(*s.value(), nullptr);
    ASSERT_FALSE(p.configure(Ctx::background(), journal(), std::string(32, 'k'), false));
    // Leaves an entry in the journal and a row in privacy_deletions. The cases below rely on both.
    ASSERT_FALSE(p.deleteAccount(Ctx::background(), "ann@example.com", "u_a", 1773115200000));
    s.value()->close();
  }
  // Read after the deletion, so this copy holds the entry that the database expects.
  const std::string current = test::readFile(journal());
  auto lay = [&](const std::string& bytes, mode_t mode) {
    // Removing the old file first means that neither its mode nor its content carries over. The
    // chmod then sets the exact mode whatever the umask is.
    std::filesystem::remove(journal());
    std::ofstream(journal(), std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(journal().c_str(), mode), 0);
  };
  // One run of the tool after setUp has arranged the files. says may turn up in either output
  // stream. The last case deletes the rows of privacy_deletions, so it has to stay last: "rolled
  // back" needs them to notice the lost entry.
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    int status;
    std::string says;
  } cases[] = {
      {"sound", [&] { lay(current, 0600); }, {"check", journal()}, keyed, kToolOk, "is sound"},
      {"from the environment", [&] { lay(current, 0600); }, {"check"},
       {{"VELMORA_AUTH_PEPPER_B64", kPepper}, {"VELMORA_PRIVACY_JOURNAL", journal()}}, kToolOk,
       "is sound"},
      {"relative path", [&] {}, {"check"},
       {{"VELMORA_AUTH_PEPPER_B64", kPepper}, {"VELMORA_PRIVACY_JOURNAL", "journal.json"}},
       kToolFailed, "must be an absolute path"},
      {"open to others", [&] { lay(current, 0644); }, {"check", journal()}, keyed, kToolFailed,
       "has mode 0644"},
      {"missing", [&] { std::filesystem::remove(journal()); }, {"check", journal()}, keyed,
       kToolFailed, "there is no journal"},
      {"another key", [&] { lay(current, 0600); }, {"check", journal()},
       {{"VELMORA_AUTH_PEPPER_B64", base64Encode(std::string(32, 'x'))}}, kToolFailed,
       "signature does not match"},
      {"rolled back", [&] { lay(empty, 0600); }, {"check", journal()}, keyed, kToolFailed,
       "does not hold"},
      {"made afresh after the release",
       [&] {
         // Journal and rows are both gone now, yet init must still refuse, so the refusal cannot
         // rest on rows in privacy_deletions.
         std::filesystem::remove(journal());
         auto s = store::Store::open(db(), providerPrices());
         ASSERT_TRUE(s.ok());
         ASSERT_TRUE(store::StoreTestPeer::exec(*s.value(), Ctx::background(),
                                                "DELETE FROM privacy_deletions")
                         .ok());
         s.value()->close();
       },
       {"init", journal()}, keyed, kToolFailed, "already records deletions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    // A failed init prints two lines and every other case here one, which the count below checks
    // over both streams.
    EXPECT_EQ(tool(c.args, c.vars), c.status) << out_ << err_;
    EXPECT_NE((out_ + err_).find(c.says), std::string::npos) << out_ << err_;
    // One sentence.
    EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n') +
                  std::count(err_.begin(), err_.end(), '\n'),
              c.status == kToolFailed && c.args[0] == "init" ? 2 : 1)
        << out_ << err_;
  }
  // The last case was the refused init, which must not have created a journal.
  EXPECT_NE(::access(journal().c_str(), F_OK), 0);
}

// Switched off, the loop still runs and deletes nothing, and the console
// refuses an on-demand cleanup; switched on, expired records go at every run.
TEST_F(PrivacyStart, TheCleanupLoopRunsAtItsIntervalAndHonoursTheSwitch) {
  ASSERT_EQ(tool({"init", journal()}, {{"VELMORA_AUTH_PEPPER_B64", kPepper}}), kToolOk) << err_;
  // Issued at 1 and expired at 2, far in the past for any current clock, so a cleanup that is
  // switched on may take the row at once.
  const std::string expired =
      "INSERT INTO auth_challenges(email,code_hash,issued_at,expires_at) "
      "VALUES('old@example.com',x'00',1,2)";
  // Counts through a store of its own while the App is running. A failed query gives -1, which
  // cannot be mistaken for the 0 that the waits below look for.
  auto countExpired = [&](App&) {
    auto s = store::Store::open(db(), providerPrices());
    EXPECT_TRUE(s.ok());
    auto row = store::StoreTestPeer::queryRow(*s.value(), Ctx::background(),
                                              "SELECT COUNT(*) FROM auth_challenges");
    const std::int64_t n = row.ok() ? row->int64(0) : -1;
    s.value()->close();
    return n;
  };
  {
    auto s = store::Store::open(db(), providerPrices());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(store::StoreTestPeer::exec(*s.value(), Ctx::background(), expired).ok());
    s.value()->close();
  }
  {
    // The short interval lets many runs fall within the time a test can wait. The block ends this
    // App before the next one opens the same database and journal.
    App off(config(""), {.cleanup = std::chrono::milliseconds(20)});
    ASSERT_FALSE(off.start());
    auto refused = admin(off, http::verb::post, "/api/privacy/cleanup");
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(refused.body.find("\"privacy_unavailable\""), std::string::npos) << refused.body;
    // The row planted before start-up must survive both the loop and the refused request.
    EXPECT_EQ(countExpired(off), 1);
    off.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  App on(config("1"), {.cleanup = std::chrono::milliseconds(20)});
  ASSERT_FALSE(on.start());
  // The same row that the first App left alone disappears without any request, so the loop itself
  // removed it.
  EXPECT_TRUE(test::waitUntil([&] { return countExpired(on) == 0; }));
  // Rows that expire later go at a later run.
  {
    auto s = store::Store::open(db(), providerPrices());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(store::StoreTestPeer::exec(*s.value(), Ctx::background(), expired).ok());
    s.value()->close();
  }
  EXPECT_TRUE(test::waitUntil([&] { return countExpired(on) == 0; }));
  on.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

// The account goes while its relay streams: the socket closes at once and
// the service's totals stay what they were.
TEST_F(PrivacyStart, DeletingAStreamingUser) {
  // The journal has to exist before start-up, and its entry is what later blocks the address.
  ASSERT_EQ(tool({"init", journal()}, {{"VELMORA_AUTH_PEPPER_B64", kPepper}}), kToolOk) << err_;
  App app(config("1"));
  ASSERT_FALSE(app.start());
  auto signedIn = test::signInLocal(app.clientPort(), "ann@example.com");
  const std::string token = test::jsonField(signedIn.body, "access_token");
  ASSERT_FALSE(token.empty()) << signedIn.body;
  test::WsClient relay(app.clientPort(), "/v1/translate", token);
  relay.sendText(
      R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"})");
  auto ready = relay.readType("ready", std::chrono::seconds(30));
  ASSERT_TRUE(ready);
  for (int i = 0; i < 5; ++i) {
    // Five packets of 3,200 bytes count as 500 ms in the checks below, so each stands for 100 ms
    // of audio.
    relay.sendBinary(std::string(3200, '\0'));
  }
  // Charged before it is forwarded: once all five are forwarded, all are charged.
  ASSERT_TRUE(test::waitUntil([&] {
    // Each try reads one progress message; earlier ones may report less than 500, so reading goes
    // on until the full amount shows.
    auto p = relay.readType("relay_progress", std::chrono::seconds(5));
    return p && test::jsonField(*p, "forwarded_audio_ms") == "500";
  }));
  auto before = admin(app, http::verb::get, "/api/summary");
  // Fixes the total before the deletion, so that the same check afterwards shows that the used
  // time outlived the user.
  ASSERT_EQ(test::jsonField(before.body, "used_ms"), "500") << before.body;

  auto users = admin(app, http::verb::get, "/api/users?search=ann");
  ASSERT_GT(users.body.size(), 2u);
  // The reply is a JSON array, and jsonField is given only the object inside it. For [{}] the last
  // bracket is at index 3, so substr(1, 2) yields {}.
  const std::string id = test::jsonField(users.body.substr(1, users.body.rfind(']') - 1), "id");
  ASSERT_FALSE(id.empty()) << users.body;
  // The address is sent in mixed case and the confirmation in lower case, and the request must
  // still succeed: neither has to match the other letter for letter.
  auto deleted = admin(app, http::verb::post, "/api/privacy/delete-account",
                       R"({"email":"Ann@Example.com","user_id":")" + id +
                           R"(","confirmation":"ann@example.com"})");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(relay.waitClosed(std::chrono::seconds(5)));

  auto after = admin(app, http::verb::get, "/api/summary");
  EXPECT_EQ(test::jsonField(after.body, "used_ms"), "500") << after.body;
  EXPECT_EQ(test::jsonField(after.body, "users"), "0") << after.body;
  auto status = admin(app, http::verb::get, "/api/privacy");
  // The entry stays pending after the account is gone, and while it is held the address remains
  // blocked.
  EXPECT_EQ(test::jsonField(status.body, "pending_backup_deletions"), "1") << status.body;
  // The address cannot sign in again while its entry is held.
  auto again = test::postJson(app.clientPort(), "/v1/auth/request-code",
                              R"({"email":"ann@example.com"})");
  EXPECT_NE(again.status, 200) << again.body;
  app.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));

  // With deletions recorded, a lost journal is never made afresh.
  std::filesystem::rename(journal(), dir_.file("saved.json"));
  EXPECT_EQ(tool({"init", journal()}, {{"VELMORA_AUTH_PEPPER_B64", kPepper}}), kToolFailed);
  EXPECT_NE(err_.find("already records deletions"), std::string::npos) << err_;
  // Moving the journal aside instead of deleting it allows the original to come back. Its entry
  // matches the deletion in the database, so the restarted service accepts the pair.
  std::filesystem::rename(dir_.file("saved.json"), journal());
  App restarted(config("1"));
  EXPECT_FALSE(restarted.start());
  restarted.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

}  // namespace
}  // namespace velmora::app
