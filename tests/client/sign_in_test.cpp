// velmora login, me and logout, and the credentials file they keep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>

#include "client_harness.hpp"

namespace velmora::test {
namespace {

namespace json = boost::json;

class SignIn : public ::testing::Test {
 protected:
  json::object accounts() const {
    return json::parse(readFile(home_.credentialsFile())).as_object().at("accounts").as_object();
  }

  Service service_;
  ClientHome home_{service_.url()};
};

TEST_F(SignIn, LoginMeLogout) {
  auto r = home_.run({"login", "  Person@Example.com "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Signed in as person@example.com.\n");

  r = home_.run({"me"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Signed in as person@example.com (u_"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Allowance: 30.00 min granted, 0.00 min used, 30.00 min remaining"),
            std::string::npos)
      << r.out;
  r = home_.run({"me", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto me = json::parse(r.out).as_object();
  EXPECT_EQ(me.at("balance").at("available_ms").as_int64(), 1'800'000);

  // Logging out revokes the pair at the service: a copy kept aside no
  // longer works, even through a refresh, and is then forgotten.
  const std::string kept = readFile(home_.credentialsFile());
  r = home_.run({"logout"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Signed out.\n");
  EXPECT_TRUE(accounts().empty());
  r = home_.run({"me"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("You are not signed in"), std::string::npos) << r.err;
  r = home_.run({"logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "You were not signed in.\n");

  auto doc = json::parse(kept).as_object();
  doc.at("accounts").as_object().begin()->value().as_object()["access_expires_at"] = 1;
  std::ofstream(home_.credentialsFile(), std::ios::trunc) << json::serialize(doc);
  r = home_.run({"me"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(accounts().empty());
}

// The folder is 0700 and the file 0600; every change replaces the file in
// one step and keeps the sign-ins of other services.
TEST_F(SignIn, CredentialsFileIsPrivateAndReplacedWhole) {
  ::mkdir(home_.dir().file("config").c_str(), 0755);
  ::mkdir(home_.credentialsDir().c_str(), 0755);
  const std::string other =
      R"({"accounts":{"https://other.example:443":{"access_expires_at":1,"access_token":"a",)"
      R"("email":"x@other.example","refresh_token":"r","user_id":"u_x"}}})";
  {
    std::ofstream f(home_.credentialsFile());
    f << other;
  }
  ::chmod(home_.credentialsFile().c_str(), 0600);
  struct stat before {};
  ASSERT_EQ(::stat(home_.credentialsFile().c_str(), &before), 0);

  auto r = home_.run({"login", "files@example.com"});
  ASSERT_EQ(r.status, 0) << r.err;

  struct stat st {};
  ASSERT_EQ(::stat(home_.credentialsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home_.credentialsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(st.st_ino, before.st_ino) << "the file was rewritten in place";
  const auto all = accounts();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("https://other.example:443").at("email").as_string(), "x@other.example");
  // Filed under the service's own address, so it is only ever sent there.
  const std::string key = service_.url();
  ASSERT_TRUE(all.contains(key));
  EXPECT_EQ(all.at(key).at("email").as_string(), "files@example.com");
  // Nothing but the file and its lock stays behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home_.credentialsDir())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"credentials.json", "credentials.lock"}));
}

// A credentials file others could read or have swapped is not used, and
// nothing is written through it.
TEST_F(SignIn, UnsafeCredentialsFileIsRefused) {
  ASSERT_EQ(home_.run({"login", "safe@example.com"}).status, 0);
  const std::string content = readFile(home_.credentialsFile());

  ::chmod(home_.credentialsFile().c_str(), 0644);
  auto r = home_.run({"me"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("readable by you alone"), std::string::npos) << r.err;
  ::chmod(home_.credentialsFile().c_str(), 0600);

  const std::string elsewhere = home_.dir().file("elsewhere.json");
  std::filesystem::rename(home_.credentialsFile(), elsewhere);
  ::symlink(elsewhere.c_str(), home_.credentialsFile().c_str());
  r = home_.run({"login", "safe@example.com"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("readable by you alone"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(elsewhere), content);
}

}  // namespace
}  // namespace velmora::test
