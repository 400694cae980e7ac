/*
 * Plays scripted provider messages into an open stream and checks which events come out of its
 * queue and which lines reach the log. Small builders make the messages, a table row pairs a list
 * of them with the expected outcome, and runCases opens a new stream per row, drains it and
 * compares. Events are compared as strings made by describe, so their order, number and printed
 * fields are checked together. A row also says who ends the stream, because the queue must have
 * ended once it is drained.
 */
#include <boost/json/serialize.hpp>

#include "unit/qwen/qwen_harness.hpp"

namespace velmora::engine::qwen::testing {
namespace {

namespace json = boost::json;
namespace fake = test::fake;
using test::FakeFrame;
using test::FakeScript;

// A compact, comparable picture of an event.
std::string describe(const SubtitleEvent& ev) {
  // An event of another type, or a usage event without its report, yields just its type, so an
  // unexpected one still shows up in the compared list.
  std::string s = ev.type;
  if (ev.type == "caption") {
    s += "|" + ev.sentenceId + "|" + ev.text + (ev.isFinal ? "|final" : "|partial");
    // Source text is printed only when there is some, so a caption that gains one by mistake no
    // longer matches its row.
    if (!ev.sourceText.empty()) {
      s += "|src=" + ev.sourceText;
    }
    // The test is on the optional, not on the number, so speaker 0 prints as spk=0 and stays
    // distinct from having no speaker.
    if (ev.speakerId) {
      s += "|spk=" + std::to_string(*ev.speakerId);
    }
  } else if (ev.type == "error") {
    s += "|" + ev.code;
  } else if (ev.type == "provider_usage" && ev.providerUsage) {
    const auto& u = *ev.providerUsage;
    // Seven characters are enough to tell the models apart: qwen3.5-livetranslate-flash-realtime
    // becomes qwen3.5.
    s += "|" + u.responseId + "|" + u.model.substr(0, 7);
    // A missing report prints no-usage instead of a total of 0, so it cannot pass for a report
    // that counted nothing.
    s += u.usagePresent ? "|" + std::to_string(u.tokens.total) : "|no-usage";
    s += u.detailsPresent ? "|details" : "";
  }
  return s;
}

// Without an item the message has no item_id member at all, which is how most rows here send a
// delta that cannot be tied to a source.
FakeFrame delta(const std::string& rid, const std::string& text, const std::string& item = "") {
  json::object f{{"response_id", rid}, {"output_index", 0}, {"content_index", 0}, {"delta", text}};
  if (!item.empty()) {
    f["item_id"] = item;
  }
  return FakeFrame::json(fake::event("response.text.delta", std::move(f)));
}

// The text member is sent even when it is empty; rows rely on that to make the stream fall back on
// the collected deltas.
FakeFrame done(const std::string& rid, const std::string& text) {
  return FakeFrame::json(fake::event("response.text.done", {{"response_id", rid}, {"text", text}}));
}

// For usage, nullopt means no value was given while nullptr becomes a JSON null; rows use both,
// and both must read as absent usage.
FakeFrame responseDone(const std::string& rid, const std::string& status,
                       std::optional<json::value> usage, const std::string& output = "") {
  return FakeFrame::json(fake::responseDone(rid, status, std::move(usage), output));
}

// The response carries a valid usage of 10 tokens, so a failed response is expected to report its
// usage first and its error second.
FakeFrame failed(const std::string& rid, const std::string& type, const std::string& code) {
  auto ev = fake::responseDone(rid, "failed", fake::usage(10, 10, 0), "");
  ev["response"].as_object()["status_details"] = json::object{
      {"type", "failed"}, {"error", json::object{{"type", type}, {"code", code}}}};
  return FakeFrame::json(ev);
}

// Rows are filled by position. The model stands last with a default so that only a row needing
// another one has to name it.
struct Case {
  const char* name;
  std::vector<FakeFrame> frames;
  // True: the provider ends the stream itself; false: the test closes it.
  bool endsByItself;
  // The complete list in order of delivery: an extra, missing or swapped event fails the row.
  std::vector<std::string> events;
  std::vector<std::string> log;
  const char* model = "standard";
};

// Plays each case's frames after the handshake and compares what the queue
// delivered and what was logged.
class QwenReceiveTest : public QwenTest {
 protected:
  void runCases(std::vector<Case>& cases) {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The log is shared by the rows of a test and keeps growing, so the row's own lines are
      // those past this count.
      const auto linesBefore = log_.lines().size();
      FakeScript script;
      script.afterConfirm = c.frames;
      auto stream = open(script, config(c.model));
      // A failed open leaves runCases at once, so later rows are not played either.
      ASSERT_TRUE(stream);
      if (!c.endsByItself) {
        // Closing asks for the end of the session; the provider still sends
        // everything scripted before "session.finished", quietly ending the queue.
        stream->close();
      }
      // For a row that ends by itself nothing has closed the stream yet, so the end seen here has
      // to come from the provider's side.
      Drained d = drain(*stream);
      EXPECT_TRUE(d.ended);
      std::vector<std::string> got;
      for (const auto& ev : d.events) {
        got.push_back(describe(ev));
      }
      EXPECT_EQ(got, c.events);
      auto lines = log_.lines();
      std::vector<std::string> newLines(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                        lines.end());
      EXPECT_EQ(newLines, c.log);
      // Rows that closed the stream above reach a second close here, so closing twice has to be
      // harmless.
      stream->close();
    }
  }
};

TEST_F(QwenReceiveTest, ProviderEventsBecomeCaptionsUsageAndErrors) {
  // The tokens are 27 + 20 + 0 + 9 = 56, which is the 56 in the expected usage strings; the split
  // adds up, hence the details mark.
  const auto usage56 = fake::usageWithDetails(27, 20, 0, 9);
  // The final caption comes from the completed response, not from response.text.done, which yields
  // one more partial. The final's text is the done text if there is one, else the deltas, else the
  // response's output: "Hi", then done "Hi there", then output "out" ends as "Hi there". With no
  // text at all there is only the usage event. In the malformed usage row, R has shown "Hi" but
  // gets neither usage nor final, just an error, and U is still translated afterwards.
  std::vector<Case> cases = {
      {"deltas build the text; a blank first delta is forgotten",
       {delta("R", "  "), delta("R", "Hel"), delta("R", "lo")},
       false,
       {"caption|R|Hel|partial", "caption|R|Hello|partial"},
       {}},
      {"text.done without text repeats the deltas, then the final after the usage",
       {delta("R", "Hi"), done("R", ""), responseDone("R", "completed", usage56)},
       false,
       {"caption|R|Hi|partial", "caption|R|Hi|partial", "provider_usage|R|qwen3.5|56|details",
        "caption|R|Hi|final"},
       {}},
      {"text.done text wins over the deltas for the final",
       {delta("R", "Hi"), done("R", "Hi there"), responseDone("R", "completed", usage56, "out")},
       false,
       {"caption|R|Hi|partial", "caption|R|Hi there|partial",
        "provider_usage|R|qwen3.5|56|details", "caption|R|Hi there|final"},
       {}},
      {"text.text shows text and stash",
       {FakeFrame::json(fake::event("response.text.text",
                                    {{"response_id", "B"}, {"text", "How are"}, {"stash", " you?"}}))},
       false,
       {"caption|B|How are you?|partial"},
       {}},
      {"a completed response without text events takes the output's text",
       {responseDone("R1", "completed", fake::usage(5, 5, 0), "Hola"),
        responseDone("R2", "completed", fake::usage(5, 5, 0), "")},
       false,
       {"provider_usage|R1|qwen3.5|5", "caption|R1|Hola|final", "provider_usage|R2|qwen3.5|5"},
       {}},
      {"missing usage is reported as absent",
       {responseDone("R", "completed", std::nullopt, "x"), responseDone("S", "in_progress", nullptr)},
       false,
       {"provider_usage|R|qwen3.5|no-usage", "caption|R|x|final", "provider_usage|S|qwen3.5|no-usage"},
       {}},
      {"malformed usage is an error, yet the stream goes on",
       {delta("R", "Hi"), done("R", ""), responseDone("R", "completed", json::value("56")),
        responseDone("S", "completed", fake::usage(12.5, 12, 0)),
        responseDone("T", "completed", fake::usage(-1, 0, 0)), responseDone("", "completed", nullptr),
        delta("U", "next")},
       false,
       {"caption|R|Hi|partial", "caption|R|Hi|partial", "error|translator_unavailable",
        "error|translator_unavailable", "error|translator_unavailable",
        "error|translator_unavailable", "caption|U|next|partial"},
       {"qwen invalid usage response: model=standard", "qwen invalid usage response: model=standard",
        "qwen invalid usage response: model=standard", "qwen invalid usage response: model=standard"}},
      {"usage whose split does not add up is still delivered",
       {responseDone("R", "completed",
                     json::object{{"total_tokens", 10}, {"input_tokens", 10}, {"output_tokens", 0},
                                  {"input_tokens_details", {{"audio_tokens", 7}, {"text_tokens", 2}}},
                                  {"output_tokens_details", json::object{}}})},
       false,
       {"provider_usage|R|qwen3.5|10"},
       {}},
      {"a failed response blocked by content inspection",
       {delta("R", "Hi"), failed("R", "content_filter", "data_inspection_failed"), delta("S", "on")},
       false,
       {"caption|R|Hi|partial", "provider_usage|R|qwen3.5|10", "error|content_check_blocked",
        "caption|S|on|partial"},
       {"qwen response failed: model=standard type=content_filter code=data_inspection_failed"}},
      {"a failed response for another reason",
       {failed("R", "server error", std::string(65, 'c'))},
       false,
       {"provider_usage|R|qwen3.5|10", "error|translator_unavailable"},
       {"qwen response failed: model=standard type=unknown code=unknown"}},
      {"undecodable, binary and unknown messages change nothing",
       {FakeFrame::text("{not json"), FakeFrame::binary("\x00\x01"), FakeFrame::text("[]"),
        FakeFrame::json(fake::event("input_audio_buffer.committed", {{"item_id", "i"}})),
        FakeFrame::text(R"({"type":"response.text.delta","response_id":"R","delta":"ok","extra":{"a":[1,2.5]}})")},
       false,
       {"caption|R|ok|partial"},
       {}},
      {"a provider error ends the stream",
       {delta("R", "Hi"), FakeFrame::json(fake::error("data_inspection_error", "data_inspection_failed")),
        delta("R", " never")},
       true,
       {"caption|R|Hi|partial", "error|content_check_blocked"},
       {"qwen provider error: model=standard type=data_inspection_error code=data_inspection_failed"}},
      {"a provider error with odd identifiers is logged filtered",
       {FakeFrame::json(fake::error("bad type", std::string(64, 'x'))),
        FakeFrame::json(fake::error("x", "y"))},
       true,
       {"error|translator_unavailable"},
       {"qwen provider error: model=standard type=unknown code=" + std::string(64, 'x')}},
      {"an unexpected session.finished",
       {delta("R", "Hi"), FakeFrame::json(fake::event("session.finished", {}))},
       true,
       {"caption|R|Hi|partial", "error|translator_unavailable"},
       {"qwen session finished unexpectedly: model=standard"}},
      {"the provider closes with a status",
       {delta("R", "Hi"), FakeFrame::close(1011)},
       true,
       {"caption|R|Hi|partial", "error|translator_unavailable"},
       {"qwen stream closed unexpectedly: model=standard close_status=1011 "
        "last_event=response.text.delta"}},
      {"the connection drops",
       {FakeFrame::json(fake::event("input_audio_buffer.speech_stopped", {})), FakeFrame::drop()},
       true,
       {"error|translator_unavailable"},
       {"qwen stream closed unexpectedly: model=standard close_status=-1 "
        "last_event=input_audio_buffer.speech_stopped"}},
      {"a message at the limit is read, one byte more ends the stream",
       {FakeFrame::oversize(262144), FakeFrame::oversize(262145)},
       true,
       // The messages carry no response id, so they show nothing.
       {"error|translator_unavailable"},
       {"qwen stream closed unexpectedly: model=standard close_status=-1 "
        "last_event=response.text.delta"}},
  };
  // Errors split into those the stream survives and those that end it. A failed response yields
  // its error and S still shows "on"; a provider error, an early session.finished or a lost
  // connection is the last event, so " never" is not shown and a second provider error is neither
  // delivered nor logged. Logged identifiers are filtered: 64 times x passes, while 65 times c or
  // a type with a space becomes unknown. The size limit is 262144 bytes, which is 256 * 1024; the
  // message at the limit still counts as last_event.
  runCases(cases);
}

// Source text and speaker reach a caption through items: a speech item holds them, and a
// translation item points to it by its previous_item_id.
TEST_F(QwenReceiveTest, CaptionsCarryTheirSourceTextAndSpeaker) {
  fake::Utterance first;
  first.speaker = 2;
  fake::Utterance second;
  // The second utterance needs ids of its own, or its source and captions would mix with those of
  // the first. Its speaker is left at the default, expected as spk=0.
  second.sourceItem = "item_3";
  second.targetItem = "item_4";
  second.responseId = "resp_2";
  second.source = "你好";
  second.deltas = {"Hello"};
  std::vector<FakeFrame> frames = fake::utterance(first);
  for (auto& f : fake::utterance(second)) {
    // Both utterances run in one stream, so the second arrives while the first one's items may
    // still be known; speaker 2 must not carry over to resp_2.
    frames.push_back(std::move(f));
  }
  std::vector<Case> cases = {
      {"speaker detection",
       frames,
       false,
       {"caption|resp_1|The weather |partial|src=今天天|spk=2",
        "caption|resp_1|The weather is nice |partial|src=今天天气真好|spk=2",
        "caption|resp_1|The weather is nice today.|partial|src=今天天气真好|spk=2",
        "caption|resp_1|The weather is nice today.|partial|src=今天天气真好|spk=2",
        "provider_usage|resp_1|qwen3.8|56|details",
        "caption|resp_1|The weather is nice today.|final|src=今天天气真好|spk=2",
        "caption|resp_2|Hello|partial|src=你|spk=0", "caption|resp_2|Hello|partial|src=你好|spk=0",
        "provider_usage|resp_2|qwen3.8|56|details", "caption|resp_2|Hello|final|src=你好|spk=0"},
       {},
       "advanced"},
      {"a translation item announced without its source",
       {FakeFrame::json(fake::event("conversation.item.created",
                                    {{"item", {{"id", "t"}, {"role", "assistant"}}}})),
        delta("R", "Hi", "t")},
       false,
       {"caption|R|Hi|partial"},
       {}},
      {"a source item without a speech start has no speaker",
       {FakeFrame::json(fake::event("conversation.item.input_audio_transcription.completed",
                                    {{"item_id", "s"}, {"transcript", "hola"}})),
        FakeFrame::json(fake::event("conversation.item.created",
                                    {{"previous_item_id", "s"}, {"item", {{"id", "t"}, {"role", "assistant"}}}})),
        FakeFrame::json(fake::event("conversation.item.created",
                                    {{"previous_item_id", "s"}, {"item", {{"id", "u"}, {"role", "user"}}}})),
        delta("R", "hello", "t"), delta("S", "other", "u")},
       false,
       {"caption|R|hello|partial|src=hola", "caption|S|other|partial"},
       {}},
  };
  // The source may grow between captions without the translation changing: "Hello" is shown once
  // with 你 and again with 你好. In the last row items t and u both follow s, but only t has the
  // assistant role, so only its delta gets src=hola. No speech start came for s, so there is no
  // speaker rather than speaker 0.
  runCases(cases);
}

}  // namespace
}  // namespace velmora::engine::qwen::testing
