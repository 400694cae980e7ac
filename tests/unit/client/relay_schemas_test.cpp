// The client against the published relay schemas (docs/schemas): it reads
// every example message the way the schema means it, knows every error code
// the relay can send, sends start and stop messages as the examples show them,
// and offers exactly the languages and models the start schema allows.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "client/exit_status.hpp"
#include "client/options.hpp"
#include "client/relay_messages.hpp"

namespace velmora::client {
namespace {

namespace json = boost::json;

// The codes a client only gets when it is itself at fault; they stay
// unexpected answers rather than sentences for the user.
const std::set<std::string> kClientFaultCodes = {"invalid_start", "invalid_control",
                                                 "invalid_audio"};

json::object readSchema(const std::string& name) {
  std::ifstream in(std::filesystem::path(VELMORA_DOCS_DIR) / "schemas" / name);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str()).as_object();
}

// Message type -> schema, of the messages in one direction.
std::map<std::string, json::object> messageSchemas(std::string_view direction) {
  std::map<std::string, json::object> out;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(VELMORA_DOCS_DIR) / "schemas")) {
    auto schema = readSchema(entry.path().filename().string());
    const auto* d = schema.if_contains("x-direction");
    if (d != nullptr && d->is_string() && d->as_string() == direction) {
      out.emplace(std::string(schema.at("title").as_string()), std::move(schema));
    }
  }
  return out;
}

std::vector<std::string> strings(const json::value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) {
    out.emplace_back(v.as_string());
  }
  return out;
}

TEST(RelaySchemas, EveryExampleOfTheServiceReadsAsItsKind) {
  const auto schemas = messageSchemas("server");
  for (const char* kind : {"ready", "caption", "relay_progress", "stopped", "quota_exhausted",
                           "error"}) {
    EXPECT_TRUE(schemas.count(kind)) << "no schema for " << kind;
  }
  for (const auto& [kind, schema] : schemas) {
    ASSERT_TRUE(schema.contains("examples")) << kind;
    for (const auto& example : schema.at("examples").as_array()) {
      const std::string text = json::serialize(example);
      auto m = parseRelayMessage(text);
      ASSERT_TRUE(m.ok()) << text << ": " << m.error().text();
      EXPECT_EQ(m->type, kind) << text;
      const auto& body = example.as_object();
      // What the client takes from each kind is what the example states.
      for (const char* key : {"remaining_ms", "used_ms", "forwarded_audio_ms"}) {
        if (const auto* v = body.if_contains(key)) {
          EXPECT_EQ(intMember(m->body, key), v->as_int64()) << text;
        }
      }
      if (kind == "caption") {
        const Caption c = captionOf(m->body);
        EXPECT_EQ(c.sentenceId, std::string(body.at("sentence_id").as_string())) << text;
        EXPECT_EQ(c.text, std::string(body.at("text").as_string())) << text;
        EXPECT_EQ(c.isFinal, body.at("is_final").as_bool()) << text;
        const std::string source =
            body.contains("source_text") ? std::string(body.at("source_text").as_string()) : "";
        EXPECT_EQ(c.sourceText, source) << text;
        EXPECT_EQ(c.speakerId.has_value(), body.contains("speaker_id")) << text;
      }
      if (kind == "error") {
        const std::string code = textMember(m->body, "code");
        EXPECT_EQ(serviceError(code).is(ErrUnexpectedAnswer), kClientFaultCodes.count(code) != 0)
            << text;
      }
    }
  }
}

TEST(RelaySchemas, TheClientKnowsEveryErrorCodeOfTheRelay) {
  // The relay's own codes and the engine's, each with its sentence for the user.
  std::set<std::string> codes;
  const auto schema = readSchema("error.schema.json");
  for (const auto& variant : schema.at("oneOf").as_array()) {
    for (const auto& code : strings(variant.at("properties").at("code").at("enum"))) {
      codes.insert(code);
    }
  }
  ASSERT_FALSE(codes.empty());
  for (const auto& code : codes) {
    EXPECT_EQ(serviceError(code).is(ErrUnexpectedAnswer), kClientFaultCodes.count(code) != 0)
        << code;
  }
}

TEST(RelaySchemas, StartAndStopAreTheExamples) {
  const auto schemas = messageSchemas("client");
  ASSERT_TRUE(schemas.count("start"));
  ASSERT_TRUE(schemas.count("stop"));
  for (const auto& example : schemas.at("start").at("examples").as_array()) {
    TranslateOptions t;
    t.from = std::string(example.at("source_language").as_string());
    t.to = std::string(example.at("target_language").as_string());
    t.model = std::string(example.at("model").as_string());
    EXPECT_EQ(json::parse(startMessage(t)), example) << json::serialize(example);
  }
  EXPECT_EQ(json::parse(stopMessage()), schemas.at("stop").at("examples").at(0));
}

TEST(RelaySchemas, TheClientOffersTheLanguagesAndModelsOfTheStartSchema) {
  const auto common = readSchema("common.schema.json");
  const auto languages = strings(common.at("$defs").at("language").at("enum"));
  const auto start = readSchema("start.schema.json");
  const auto models = strings(start.at("properties").at("model").at("enum"));
  auto parses = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"translate", "talk.wav"});
    return parseOptions(args, nullptr).ok();
  };
  for (const auto& code : languages) {
    EXPECT_TRUE(parses({"--to", code})) << code;
    EXPECT_TRUE(parses({"--to", "en", "--from", code})) << code;
  }
  EXPECT_TRUE(parses({"--to", "en", "--from", "auto"}));
  EXPECT_FALSE(parses({"--to", "auto"}));
  for (const auto& model : models) {
    EXPECT_TRUE(parses({"--to", "en", "--model", model})) << model;
  }
}

}  // namespace
}  // namespace velmora::client
