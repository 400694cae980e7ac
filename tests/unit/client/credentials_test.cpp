// The credentials file: one sign-in per service, the others kept as they
// were, and a file that is damaged or not private never used nor overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "client/credentials.hpp"
#include "client/exit_status.hpp"
#include "support/temp_dir.hpp"

namespace velmora::client {
namespace {

using test::readFile;
using test::TempDir;

// Sets, or with nullptr clears, a variable of this test process's
// environment; each test sets what it reads.
void setEnv(const char* name, const char* value) {
  // Unset and empty are different states, and the folder test below uses both: nullptr removes the
  // variable, while "" sets it to nothing.
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

// lstat does not follow links, so a link in place of the file would show its own mode and not that
// of its target. A missing path gives 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Derives the remaining fields from the two arguments so that each can be recognised after
// loading: access "a1" goes with refresh token "refresh-a1", and the user id is "id-" and the
// address.
StoredSignIn signIn(const std::string& email, const std::string& access) {
  return StoredSignIn{email, "id-" + email, access, 1'700'000'000'000, "refresh-" + access};
}

// Gives each test a fresh temporary folder as the configuration home, so no test meets the
// credentials of another or of the person running it.
class Credentials : public ::testing::Test {
 protected:
  // home_ is declared last in the class but is a member, so it is already constructed when this
  // body runs.
  Credentials() { setEnv("XDG_CONFIG_HOME", home_.path().c_str()); }

  CredentialsStore open() {
    auto store = CredentialsStore::open();
    EXPECT_TRUE(store.ok()) << store.error().text();
    return store.value();
  }
  std::string file() const { return home_.file("velmora/credentials.json"); }
  // Open the store first: a file stream creates no folders, and opening is what makes the velmora
  // folder. The chmod is needed because a usual umask leaves new files readable by others, and the
  // store would then refuse the file for its mode, not for the content under test.
  void write(const std::string& content) {
    std::ofstream(file(), std::ios::trunc) << content;
    ::chmod(file().c_str(), 0600);
  }

  TempDir home_;
};

TEST_F(Credentials, EachServiceKeepsItsOwnSignIn) {
  const CredentialsStore store = open();
  EXPECT_EQ(store.path(), file());
  // No file exists yet. That is an ordinary state, a successful result with no sign-in inside, and
  // not an error.
  auto nothing = store.load("http://127.0.0.1:8787");
  ASSERT_TRUE(nothing.ok()) << nothing.error().text();
  EXPECT_FALSE(nothing.value());

  // store returns an Error that tests false on success, hence ASSERT_FALSE for a write that must
  // work.
  ASSERT_FALSE(store.store("http://127.0.0.1:8787", signIn("ann@example.com", "a1")));
  ASSERT_FALSE(store.store("https://velmora.example:443", signIn("bob@example.com", "b1")));
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(home_.file("velmora")), 0700u);

  auto ann = store.load("http://127.0.0.1:8787");
  // ok() alone does not say that someone is signed in; the optional inside has to hold a value as
  // well.
  ASSERT_TRUE(ann.ok() && ann.value()) << ann.error().text();
  EXPECT_EQ(ann.value()->email, "ann@example.com");
  EXPECT_EQ(ann.value()->userId, "id-ann@example.com");
  EXPECT_EQ(ann.value()->accessToken, "a1");
  EXPECT_EQ(ann.value()->refreshToken, "refresh-a1");
  EXPECT_EQ(ann.value()->accessExpiresAtMs, 1'700'000'000'000);

  // Replacing one and forgetting another leave the rest alone.
  ASSERT_FALSE(store.store("http://127.0.0.1:8787", signIn("ann@example.com", "a2")));
  EXPECT_EQ(store.load("http://127.0.0.1:8787").value()->accessToken, "a2");
  EXPECT_EQ(store.load("https://velmora.example:443").value()->accessToken, "b1");
  // An empty optional removes the entry of this service.
  ASSERT_FALSE(store.store("https://velmora.example:443", std::nullopt));
  EXPECT_FALSE(store.load("https://velmora.example:443").value());
  EXPECT_EQ(store.load("http://127.0.0.1:8787").value()->accessToken, "a2");
  // Forgetting what is not there is no failure.
  EXPECT_FALSE(store.store("https://other.example:443", std::nullopt));
  // A similar key is another service.
  EXPECT_FALSE(store.load("http://127.0.0.1:8788").value());
}

TEST_F(Credentials, EntriesOfOtherServicesAreWrittenBackAsTheyWere) {
  const CredentialsStore store = open();
  // The entry carries members that StoredSignIn has no field for. A store that rebuilt the file
  // from its own fields would lose "scopes" and "note".
  write(R"({"accounts":{"https://newer.example:443":{"access_token":"n","refresh_token":"r",)"
        R"("scopes":["a"],"note":"kept"}},"version":2})");
  ASSERT_FALSE(store.store("http://127.0.0.1:8787", signIn("ann@example.com", "a1")));
  const std::string content = readFile(file());
  // The search compares bytes, so the entry has to come back with the same order of members and no
  // added spaces.
  EXPECT_NE(content.find(R"("https://newer.example:443":{"access_token":"n","refresh_token":"r",)"
                         R"("scopes":["a"],"note":"kept"})"),
            std::string::npos)
      << content;
  EXPECT_EQ(store.load("https://newer.example:443").value()->accessToken, "n");
}

TEST_F(Credentials, DamagedFilesAreRefusedAndLeftAsTheyAre) {
  const CredentialsStore store = open();
  const std::string key = "http://127.0.0.1:8787";
  struct Case {
    std::string content;
    // In the true rows the document or its "accounts" is unusable, so nothing can be merged into
    // it. In the others the rest of the file can still be read, and the loop makes no claim about
    // storing.
    bool storeFails;  // false: only the entry of this service is unusable
  };
  const Case cases[] = {
      {"", true},
      {"not json", true},
      {"[]", true},
      {R"({"accounts":[]})", true},
      {R"({"accounts":{"http://127.0.0.1:8787":"token"}})", false},
      {R"({"accounts":{"http://127.0.0.1:8787":{"refresh_token":"r"}}})", false},
      {R"({"accounts":{"http://127.0.0.1:8787":{"access_token":"a"}}})", false},
      {R"({"accounts":{"http://127.0.0.1:8787":{"access_token":"a","refresh_token":7}}})", false},
  };
  for (const auto& c : cases) {
    write(c.content);
    auto loaded = store.load(key);
    ASSERT_FALSE(loaded.ok()) << c.content;
    EXPECT_TRUE(loaded.error().is(ErrCredentialsDamaged)) << c.content;
    EXPECT_NE(loaded.error().text().find(file()), std::string::npos) << loaded.error().text();
    if (c.storeFails) {
      const Error err = store.store(key, signIn("ann@example.com", "a1"));
      EXPECT_TRUE(err.is(ErrCredentialsDamaged)) << c.content;
      // Byte for byte the old content: a damaged file is not replaced, even when a new sign-in is
      // at hand.
      EXPECT_EQ(readFile(file()), c.content);
    }
  }
  // Without "accounts", or with an expiry of another type, it is usable.
  write(R"({"other":1})");
  // A valid object without "accounts" counts as holding no sign-in, not as damage.
  EXPECT_FALSE(store.load(key).value());
  write(R"({"accounts":{"http://127.0.0.1:8787":{"access_token":"a","refresh_token":"r",)"
        R"("access_expires_at":"soon"}}})");
  auto loaded = store.load(key);
  ASSERT_TRUE(loaded.ok() && loaded.value()) << loaded.error().text();
  // Only the two tokens are required. An expiry that is not a number reads as 0, and a missing
  // address as empty text.
  EXPECT_EQ(loaded.value()->accessExpiresAtMs, 0);
  EXPECT_EQ(loaded.value()->email, "");
}

TEST_F(Credentials, AFileOthersCouldReadOrThatLeadsElsewhereIsNotUsed) {
  const CredentialsStore store = open();
  const std::string key = "http://127.0.0.1:8787";
  ASSERT_FALSE(store.store(key, signIn("ann@example.com", "a1")));
  const std::string content = readFile(file());

  ::chmod(file().c_str(), 0640);
  auto loaded = store.load(key);
  EXPECT_TRUE(loaded.error().is(ErrCredentialsUnsafe)) << loaded.error().text();
  // Forgetting a sign-in is refused as well, since the entries of the other services would have to
  // be read from this file and written back.
  EXPECT_TRUE(store.store(key, std::nullopt).is(ErrCredentialsUnsafe));
  EXPECT_EQ(readFile(file()), content);
  ::chmod(file().c_str(), 0600);

  const std::string elsewhere = home_.file("elsewhere.json");
  // The moved file keeps its content and its mode 0600, so the link is the only reason left to
  // refuse it.
  ASSERT_EQ(::rename(file().c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), file().c_str()), 0);
  EXPECT_TRUE(store.load(key).error().is(ErrCredentialsUnsafe));
  EXPECT_TRUE(store.store(key, std::nullopt).is(ErrCredentialsUnsafe));
  // Reading the target directly shows that nothing was written through the link.
  EXPECT_EQ(readFile(elsewhere), content);
}

TEST_F(Credentials, TheFolderIsPrivateAndFoundByTheBaseDirectoryRules) {
  // A folder others could enter is narrowed, since it holds tokens.
  ASSERT_EQ(::mkdir(home_.file("velmora").c_str(), 0755), 0);
  // Called for its effect on the folder; the returned store is not needed.
  open();
  EXPECT_EQ(modeOf(home_.file("velmora")), 0700u);

  struct Case {
    const char* xdg;
    const char* home;
    std::string path;  // empty: no folder can be named
  };
  // The table keeps pointers into this string, so it has to live as long as the cases.
  const std::string h = home_.path();
  const Case cases[] = {
      {"", h.c_str(), h + "/.config/velmora/credentials.json"},
      {nullptr, h.c_str(), h + "/.config/velmora/credentials.json"},
      // A relative value is ignored, as the base-directory convention says.
      {"relative/config", h.c_str(), h + "/.config/velmora/credentials.json"},
      {"relative/config", nullptr, ""},
      {nullptr, "relative-home", ""},
  };
  for (const auto& c : cases) {
    // Replaces what the fixture set. Unlike userConfigFolder, which reports a relative
    // $XDG_CONFIG_HOME as an error, the store goes on to $HOME and fails only when that gives no
    // absolute path either.
    setEnv("XDG_CONFIG_HOME", c.xdg);
    setEnv("HOME", c.home);
    auto store = CredentialsStore::open();
    if (c.path.empty()) {
      ASSERT_FALSE(store.ok());
      EXPECT_TRUE(store.error().is(ErrCredentialsIo)) << store.error().text();
    } else {
      ASSERT_TRUE(store.ok()) << store.error().text();
      EXPECT_EQ(store->path(), c.path);
    }
  }
}

}  // namespace
}  // namespace velmora::client
