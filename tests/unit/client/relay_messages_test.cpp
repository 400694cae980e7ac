// The live translation's messages: what the client sends, and what it makes
// of what the service sends, including messages it cannot use.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "client/exit_status.hpp"
#include "client/relay_messages.hpp"

namespace velmora::client {
namespace {

namespace json = boost::json;

// The inputs fall into three groups: text that is not exactly one complete JSON value (empty, bare
// words, cut off, or two objects in a row), valid JSON that is not an object, and objects whose
// type is missing, empty or not a string.
TEST(RelayMessages, MalformedMessagesAreUnexpectedAnswers) {
  const std::string cases[] = {
      "",
      "caption",
      "[]",
      R"(["type","caption"])",
      R"("caption")",
      "null",
      R"({"type":"caption")",
      R"({"type":"caption"} {"type":"stopped"})",
      "{}",
      R"({"type":""})",
      R"({"type":5})",
      R"({"type":null})",
      R"({"type":{"name":"caption"}})",
      R"({"kind":"caption"})",
  };
  for (const auto& text : cases) {
    auto m = parseRelayMessage(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_TRUE(m.error().is(ErrUnexpectedAnswer)) << text;
    // The exit status is derived from the error alone, so a change to the error kind also changes
    // what the process returns.
    EXPECT_EQ(exitStatusOf(m.error()), ExitStatus::failure) << text;
  }
}

TEST(RelayMessages, TypesTheClientDoesNotKnowStillParse) {
  // A newer service may send more kinds; the session passes them by.
  auto m = parseRelayMessage(R"({"type":"progress_v2","sent_ms":100,"extra":[1,2]})");
  // An unknown type is no parse error, and the body keeps members the client has no use for,
  // nested arrays included.
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->type, "progress_v2");
  EXPECT_EQ(intMember(m->body, "sent_ms"), 100);
  EXPECT_EQ(m->body.at("extra"), json::parse("[1,2]"));
}

TEST(RelayMessages, MembersOfTheWrongTypeReadAsAbsent) {
  const auto body = json::parse(R"({"n":7,"neg":-3,"big":18446744073709551615,"float":1.5,
                                   "text":"7","s":"hi","t":true})")
                        .as_object();
  EXPECT_EQ(intMember(body, "n"), 7);
  EXPECT_EQ(intMember(body, "neg"), -3);
  // This is 2^64 - 1, which Boost.JSON holds as an unsigned number; it does not fit the signed
  // result and reads as 0 instead of wrapping to -1.
  EXPECT_EQ(intMember(body, "big"), 0);
  EXPECT_EQ(intMember(body, "float"), 0);
  EXPECT_EQ(intMember(body, "text"), 0);
  // A missing number and a stated 0 give the same result, so a caller that must tell them apart
  // cannot use intMember.
  EXPECT_EQ(intMember(body, "missing"), 0);
  EXPECT_EQ(textMember(body, "s"), "hi");
  EXPECT_EQ(textMember(body, "n"), "");
  EXPECT_EQ(textMember(body, "t"), "");
  EXPECT_EQ(textMember(body, "missing"), "");
}

TEST(RelayMessages, Captions) {
  struct Case {
    std::string json;
    Caption want;
  };
  const Case cases[] = {
      {R"({"type":"caption","sentence_id":"s1","text":"Hello","is_final":true,
           "source_text":"Hallo","speaker_id":2})",
       {"s1", "Hello", true, "Hallo", 2}},
      // Only what the service states counts: a missing or mistyped flag is
      // no final sentence, a mistyped speaker no speaker.
      {R"({"type":"caption","sentence_id":"s2","text":"Hi"})", {"s2", "Hi", false, "", {}}},
      {R"({"type":"caption","sentence_id":"s3","text":"Hi","is_final":"true","speaker_id":"1"})",
       {"s3", "Hi", false, "", {}}},
      {R"({"type":"caption","is_final":1,"speaker_id":1.0})", {"", "", false, "", {}}},
      {R"({"type":"caption","speaker_id":0})", {"", "", false, "", 0}},
  };
  for (const auto& c : cases) {
    auto m = parseRelayMessage(c.json);
    ASSERT_TRUE(m.ok()) << c.json << ": " << m.error().text();
    // No caption here is an error: absent members fall back to empty text, false or no speaker.
    const Caption got = captionOf(m->body);
    EXPECT_EQ(got.sentenceId, c.want.sentenceId) << c.json;
    EXPECT_EQ(got.text, c.want.text) << c.json;
    EXPECT_EQ(got.isFinal, c.want.isFinal) << c.json;
    EXPECT_EQ(got.sourceText, c.want.sourceText) << c.json;
    // The speaker is optional, so 0 and none differ: speaker_id 0 is a speaker, while 1.0 parses
    // as a floating-point number and gives none.
    EXPECT_EQ(got.speakerId, c.want.speakerId) << c.json;
  }
}

TEST(RelayMessages, StartAndStop) {
  TranslateOptions t;
  t.to = "ja";
  // Compared as text, this pins the member order as well as the two defaults, since only the
  // target language was set.
  EXPECT_EQ(
      startMessage(t),
      R"({"model":"standard","source_language":"auto","target_language":"ja","type":"start"})");
  t.from = "en";
  t.model = "advanced";
  // Parsed before comparing, so only the values count here and not their order.
  const auto start = json::parse(startMessage(t)).as_object();
  EXPECT_EQ(start.at("source_language"), "en");
  EXPECT_EQ(start.at("model"), "advanced");
  EXPECT_EQ(json::parse(stopMessage()), json::parse(R"({"type":"stop"})"));
}

}  // namespace
}  // namespace velmora::client
