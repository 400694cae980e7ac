// velmora translate against the built velmorad with the simulated engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fstream>

#include "client_harness.hpp"
#include "support/wait.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kMockCaption = "本地模拟字幕（非真实翻译）";

// The JSON lines of a --json run.
std::vector<json::object> messages(const std::string& out) {
  std::vector<json::object> all;
  for (const auto& line : lines(out)) {
    json::value v = json::parse(line);
    all.push_back(v.as_object());
  }
  return all;
}

std::vector<json::object> ofType(const std::vector<json::object>& all, const std::string& type) {
  std::vector<json::object> out;
  for (const auto& m : all) {
    if (m.at("type").as_string() == type) {
      out.push_back(m);
    }
  }
  return out;
}

class Translate : public ::testing::Test {
 protected:
  void login(const std::string& email) {
    auto r = home_.run({"login", email});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  json::object storedEntry() const {
    auto doc = json::parse(readFile(home_.credentialsFile())).as_object();
    return doc.at("accounts").as_object().begin()->value().as_object();
  }
  void rewriteEntry(const std::function<void(json::object&)>& change) const {
    auto doc = json::parse(readFile(home_.credentialsFile())).as_object();
    change(doc.at("accounts").as_object().begin()->value().as_object());
    std::ofstream(home_.credentialsFile(), std::ios::trunc) << json::serialize(doc);
  }

  Service service_;
  ClientHome home_{service_.url()};
};

// A recording in another rate and channel count is resampled to the
// service's format without losing or adding a millisecond, paced in real
// time, captioned, and charged exactly its length.
TEST_F(Translate, RecordingIsResampledCaptionedAndChargedItsLength) {
  login("rec@example.com");
  const std::string wav = home_.dir().file("five.wav");
  writeWav(wav, 44100, 2, 5.0);

  auto r = home_.run({"translate", wav, "--to", "en", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto all = messages(r.out);
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(all.front().at("type").as_string(), "ready");
  const auto sessionId = all.front().at("session_id").as_string();
  const auto captions = ofType(all, "caption");
  ASSERT_EQ(captions.size(), 5u) << r.out;
  for (const auto& c : captions) {
    EXPECT_EQ(c.at("text").as_string(), kMockCaption);
    EXPECT_EQ(c.at("session_id").as_string(), sessionId);
  }
  ASSERT_EQ(all.back().at("type").as_string(), "stopped") << r.out;
  EXPECT_EQ(all.back().at("used_ms").as_int64(), 5000);
  EXPECT_EQ(all.back().at("remaining_ms").as_int64(), 1'800'000 - 5000);

  // The same recording as fast as the service takes it, in text form: the
  // captions, then the totals.
  r = home_.run({"translate", wav, "--to", "en", "--fast"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto text = lines(r.out);
  ASSERT_EQ(text.size(), 6u) << r.out;
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(text[i], kMockCaption);
  }
  EXPECT_EQ(text[5], "Used 0.08 min (5.0 s); 29.83 min remaining.");

  r = home_.run({"me"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Signed in as rec@example.com"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Available now: 29.83 min"), std::string::npos) << r.out;
}

// Raw PCM from standard input; a last fraction of a millisecond is dropped
// rather than sent as a packet the service refuses.
TEST_F(Translate, RawPcmFromStandardInput) {
  login("raw@example.com");
  const std::string raw = home_.dir().file("speech.raw");
  writeRawPcm(raw, 2500);
  std::ofstream(raw, std::ios::app | std::ios::binary) << std::string(17, '\x01');

  auto r = home_.run({"translate", "-", "--to", "zh", "--from", "en", "--fast", "--json"}, raw);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto all = messages(r.out);
  EXPECT_EQ(ofType(all, "caption").size(), 2u) << r.out;
  ASSERT_EQ(all.back().at("type").as_string(), "stopped") << r.out;
  EXPECT_EQ(all.back().at("used_ms").as_int64(), 2500);
}

// An access token that has expired here, and one the service refuses, are
// both replaced by a refresh before the translation starts.
TEST_F(Translate, AccessTokenIsRefreshedOnTheFly) {
  login("refresh@example.com");
  const std::string raw = home_.dir().file("one.raw");
  writeRawPcm(raw, 1000);
  const std::vector<std::function<void(json::object&)>> spoil{
      [](json::object& e) { e["access_expires_at"] = 1; },
      [](json::object& e) { e["access_token"] = "no-such-token"; },
  };
  for (const auto& change : spoil) {
    const auto before = storedEntry();
    rewriteEntry(change);
    auto r = home_.run({"translate", "-", "--to", "en", "--fast", "--json"}, raw);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.out).back().at("used_ms").as_int64(), 1000);
    const auto after = storedEntry();
    EXPECT_NE(after.at("access_token"), before.at("access_token"));
    EXPECT_NE(after.at("refresh_token"), before.at("refresh_token"));
    EXPECT_GT(after.at("access_expires_at").as_int64(), before.at("access_expires_at").as_int64());
  }
}

// The allowance runs out in the middle of a recording: the captions of the
// charged audio, the totals, the sentence and its own exit status.
TEST_F(Translate, AllowanceRunsOutMidFile) {
  login("quota@example.com");
  service_.setGrantMinutes("quota@example.com", 1);
  const std::string wav = home_.dir().file("long.wav");
  writeWav(wav, 16000, 1, 65.0);

  auto r = home_.run({"translate", wav, "--to", "en", "--fast"});
  EXPECT_EQ(r.status, 7) << r.err;
  const auto text = lines(r.out);
  ASSERT_GE(text.size(), 2u) << r.out;
  EXPECT_EQ(text.front(), kMockCaption);
  EXPECT_EQ(text.back(), "Used 1.00 min (60.0 s); 0.00 min remaining.");
  EXPECT_NE(r.err.find("velmora: Your translation allowance is used up"), std::string::npos)
      << r.err;

  // The next one is refused at the start, with the same status.
  r = home_.run({"translate", wav, "--to", "en", "--fast", "--json"});
  EXPECT_EQ(r.status, 7) << r.err;
}

// A second translation of the same account while one runs is refused with
// its sentence; Ctrl-C then stops the first one cleanly, with its totals.
TEST_F(Translate, SecondTranslationIsRefusedAndCtrlCStopsCleanly) {
  login("busy@example.com");
  const std::string raw = home_.dir().file("minute.raw");
  writeRawPcm(raw, 60'000);
  auto first = home_.start({"translate", "-", "--to", "en"}, raw);
  // The first caption comes after a second of audio at real-time pace.
  ASSERT_TRUE(waitUntil([&] { return first->out().find(kMockCaption) != std::string::npos; }, 60s))
      << first->err();

  auto second = home_.run({"translate", "-", "--to", "en", "--fast"}, raw);
  EXPECT_EQ(second.status, 9);
  EXPECT_NE(second.err.find("velmora: Another translation of this account is already running"),
            std::string::npos)
      << second.err;

  first->signal(SIGINT);
  EXPECT_EQ(first->wait(60s), 0) << first->err();
  const auto text = lines(first->out());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back().rfind("Used ", 0), 0u) << first->out();
  EXPECT_EQ(text.back().find("Used 0.00 min"), std::string::npos) << first->out();
}

// Failures before any audio flows: each has its sentence and exit status,
// and an unreadable file is found before the service is asked anything.
TEST_F(Translate, FailuresHaveTheirSentenceAndStatus) {
  const std::string raw = home_.dir().file("short.raw");
  writeRawPcm(raw, 500);
  const std::string garbage = home_.dir().file("notes.wav");
  std::ofstream(garbage) << "these are no audio samples\n";
  const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string sentence;
  };
  const std::vector<Case> beforeSignIn{
      {"not signed in", {"translate", "-", "--to", "en"}, {}, 3, "You are not signed in"},
      {"missing file",
       {"translate", home_.dir().file("absent.wav"), "--to", "en"},
       {{"VELMORA_SERVER", closed}},
       12,
       "The audio could not be read"},
      {"not audio",
       {"translate", garbage, "--to", "en"},
       {{"VELMORA_SERVER", closed}},
       12,
       "The audio could not be read"},
      {"no service",
       {"login", "x@example.com"},
       {{"VELMORA_SERVER", closed}},
       11,
       "could not be reached"},
      {"unknown language", {"translate", "-", "--to", "xx"}, {}, 2, "not valid"},
      {"advanced model",
       {"translate", "-", "--to", "en", "--from", "ja", "--model", "advanced"},
       {},
       2,
       "not valid"},
      {"plain http far away",
       {"login", "x@example.com", "--server", "http://192.0.2.7:8787"},
       {},
       2,
       "Plain http:// is only for a service on this machine"},
  };
  for (const auto& c : beforeSignIn) {
    auto r = home_.run(c.args, raw, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.sentence), std::string::npos) << c.name << ": " << r.err;
  }

  login("refused@example.com");
  service_.setPaused(true);
  auto r = home_.run({"translate", "-", "--to", "en", "--fast"}, raw);
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_NE(r.err.find("The service is paused by its operator"), std::string::npos) << r.err;
  service_.setPaused(false);

  service_.setGrantMinutes("refused@example.com", 0);
  r = home_.run({"translate", "-", "--to", "en", "--fast"}, raw);
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.err.find("Your translation allowance is used up"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora::test
