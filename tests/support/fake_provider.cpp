/*
 * Runs a TLS WebSocket server on a loopback port that plays a scripted realtime session against
 * the client under test. The constructor makes certificates, binds and starts one I/O thread, on
 * which acceptLoop spawns a session for a new connection. After the handshakes two coroutines
 * share the socket: readClient records what the client sent, and runScript sends frames when the
 * script and the counts of that record call for them. The record is guarded by a mutex because
 * test threads read it as well, and a Wake timer tells the runner that it changed. The functions
 * in namespace fake build the JSON events.
 */
#include "support/fake_provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/crypto.hpp"
#include "engine/stream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "support/wait.hpp"

namespace velmora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Sets no kind, so this factory and json rely on Kind::text being the default of FakeFrame.
FakeFrame FakeFrame::text(std::string s) {
  FakeFrame f;
  f.data = std::move(s);
  return f;
}
FakeFrame FakeFrame::json(const json::value& v) { return text(json::serialize(v)); }
FakeFrame FakeFrame::binary(std::string s) {
  FakeFrame f;
  f.kind = Kind::binary;
  f.data = std::move(s);
  return f;
}
FakeFrame FakeFrame::close(int code) {
  FakeFrame f;
  f.kind = Kind::close;
  f.closeCode = code;
  return f;
}
FakeFrame FakeFrame::drop() {
  FakeFrame f;
  f.kind = Kind::drop;
  return f;
}
// Keeps the wanted message length alone; play builds the long body when the frame's turn comes.
FakeFrame FakeFrame::oversize(std::size_t bytes) {
  FakeFrame f;
  f.kind = Kind::oversize;
  f.bytes = bytes;
  return f;
}
FakeFrame FakeFrame::waitAudio(std::size_t bytes) {
  FakeFrame f;
  f.kind = Kind::waitAudio;
  f.bytes = bytes;
  return f;
}
FakeFrame FakeFrame::waitFinish() {
  FakeFrame f;
  f.kind = Kind::waitFinish;
  return f;
}
FakeFrame FakeFrame::pause(std::chrono::milliseconds d) {
  FakeFrame f;
  f.kind = Kind::pause;
  f.pauseFor = d;
  return f;
}

// Names are compared without regard to case. When a header is repeated the first one sent is
// returned.
std::optional<std::string> FakeConnection::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) {
      return v;
    }
  }
  return std::nullopt;
}

// Parses the stored texts again and returns the matches in order of arrival. Text that is not a
// JSON object, or has no string "type", is skipped. Audio appends come back with nothing but their
// type, because readClient stores a stub for them.
std::vector<json::object> FakeConnection::messagesOfType(std::string_view type) const {
  std::vector<json::object> out;
  for (const auto& m : messages) {
    boost::system::error_code ec;
    json::value v = json::parse(m, ec);
    if (!ec && v.is_object()) {
      const auto* t = v.get_object().if_contains("type");
      if (t != nullptr && t->is_string() && t->get_string() == type) {
        out.push_back(std::move(v.get_object()));
      }
    }
  }
  return out;
}

namespace fake {

// The counter is shared by the whole process and atomic, since several providers, each with its
// own thread, may build events at once. The fields are laid on last, so a "type" or "event_id"
// among them would replace the one set here.
json::object event(const std::string& type, json::object fields) {
  // The service puts event_id first and type somewhere after it.
  static std::atomic<int> next{1};
  json::object ev;
  ev["event_id"] = "event_" + std::to_string(next++);
  ev["type"] = type;
  for (auto& kv : fields) {
    ev[kv.key()] = std::move(kv.value());
  }
  return ev;
}

json::object usage(double total, double input, double output) {
  return json::object{{"total_tokens", total}, {"input_tokens", input}, {"output_tokens", output}};
}

// The sums are formed as doubles and then cut to integers. With 27, 20, 0 and 9 the event carries
// 47 input tokens, 9 output tokens and 56 in total. usage() above keeps its doubles as they are
// and has no details.
json::object usageWithDetails(double inputAudio, double inputText, double outputAudio,
                              double outputText) {
  json::object u;
  // Counts the service writes as integers.
  auto count = [](double x) -> json::value {
    return static_cast<std::int64_t>(x);
  };
  u["total_tokens"] = count(inputAudio + inputText + outputAudio + outputText);
  u["input_tokens"] = count(inputAudio + inputText);
  u["output_tokens"] = count(outputAudio + outputText);
  u["input_tokens_details"] =
      json::object{{"text_tokens", count(inputText)}, {"audio_tokens", count(inputAudio)},
                   {"cached_tokens", 0}};
  u["output_tokens_details"] =
      json::object{{"text_tokens", count(outputText)}, {"audio_tokens", count(outputAudio)}};
  return u;
}

json::object responseDone(const std::string& id, const std::string& status,
                          std::optional<json::value> usageValue, const std::string& outputText) {
  json::array content;
  // An empty text gives an output item with an empty content array, not a text part with an empty
  // string. In the same way a missing usageValue leaves the "usage" key out altogether, whereas a
  // JSON null passed in is sent as null.
  if (!outputText.empty()) {
    content.push_back(json::object{{"type", "text"}, {"text", outputText}});
  }
  json::object response{
      {"id", id},
      {"object", "realtime.response"},
      {"status", status},
      {"output", json::array{json::object{{"id", "item_out_" + id},
                                          {"object", "realtime.item"},
                                          {"type", "message"},
                                          {"status", status},
                                          {"role", "assistant"},
                                          {"content", std::move(content)}}}},
  };
  if (usageValue) {
    response["usage"] = std::move(*usageValue);
  }
  return event("response.done", json::object{{"response", std::move(response)}});
}

json::object error(const std::string& type, const std::string& code) {
  return event("error", json::object{{"error", json::object{{"type", type},
                                                           {"code", code},
                                                           {"message", "refused by the fake"},
                                                           {"param", nullptr}}}});
}

// Builds the events of one spoken utterance in the order they are to be sent; nothing is sent
// here. Source transcript and translation overlap, so the two are told apart by sourceItem and
// targetItem rather than by position.
std::vector<FakeFrame> utterance(const Utterance& u) {
  std::vector<FakeFrame> out;
  auto add = [&out](json::object ev) { out.push_back(FakeFrame::json(ev)); };
  json::object started{{"item_id", u.sourceItem}, {"audio_start_ms", 200}};
  if (u.speaker) {
    started["speaker_id"] = *u.speaker;
  }
  add(event("input_audio_buffer.speech_started", std::move(started)));
  // The source item: its role is "assistant" too.
  add(event("conversation.item.created",
            json::object{{"item", json::object{{"id", u.sourceItem},
                                               {"object", "realtime.item"},
                                               {"type", "message"},
                                               {"status", "in_progress"},
                                               {"role", "assistant"},
                                               {"content", json::array{json::object{
                                                               {"type", "input_audio"}}}}}}}));
  add(event("response.created",
            json::object{{"response", json::object{{"id", u.responseId},
                                                   {"object", "realtime.response"},
                                                   {"status", "in_progress"},
                                                   {"output", json::array{}}}}}));
  add(event("conversation.item.created",
            json::object{{"previous_item_id", u.sourceItem},
                         {"item", json::object{{"id", u.targetItem},
                                               {"object", "realtime.item"},
                                               {"type", "message"},
                                               {"status", "in_progress"},
                                               {"role", "assistant"},
                                               {"content", json::array{}}}}}));
  // The transcript arrives in two parts, split between characters.
  std::size_t half = u.source.size() / 2;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to the byte that
  // starts one. For three characters of three bytes, half is 4 and moves to 3: one character goes
  // first, two follow. A single such character moves from 1 to 0 and leaves the first part empty.
  // An empty source stops at the test for half > 0.
  while (half > 0 && (static_cast<unsigned char>(u.source[half]) & 0xC0) == 0x80) {
    --half;
  }
  add(event("conversation.item.input_audio_transcription.text",
            json::object{{"item_id", u.sourceItem},
                         {"content_index", 0},
                         {"text", ""},
                         {"stash", u.source.substr(0, half)},
                         {"language", "zh"}}));
  std::string target;
  for (std::size_t i = 0; i < u.deltas.size(); ++i) {
    target += u.deltas[i];
    add(event("response.text.delta", json::object{{"response_id", u.responseId},
                                                   {"item_id", u.targetItem},
                                                   {"output_index", 0},
                                                   {"content_index", 0},
                                                   {"delta", u.deltas[i]}}));
    // The rest of the transcript comes once, after the first piece of translation. With no deltas
    // it is not sent, and the full source then appears first in the completed event below.
    if (i == 0) {
      add(event("conversation.item.input_audio_transcription.delta",
                json::object{{"item_id", u.sourceItem},
                             {"content_index", 0},
                             {"delta", u.source.substr(half)},
                             {"obfuscation", "IRFtayAfmrdQD7"}}));
    }
  }
  add(event("input_audio_buffer.speech_stopped",
            json::object{{"item_id", u.sourceItem}, {"audio_end_ms", 2730.5}}));
  add(event("conversation.item.input_audio_transcription.completed",
            json::object{{"item_id", u.sourceItem}, {"content_index", 0}, {"transcript", u.source}}));
  add(event("response.text.done", json::object{{"response_id", u.responseId},
                                               {"item_id", u.targetItem},
                                               {"output_index", 0},
                                               {"content_index", 0},
                                               {"text", target}}));
  // The value is passed on in either case, so the response.done of an utterance has a "usage" key
  // even when the caller set none.
  json::value usageValue = u.usage ? *u.usage : json::value(usageWithDetails(27, 20, 0, 9));
  add(responseDone(u.responseId, u.status, std::move(usageValue), target));
  return out;
}

// The effective configuration the service reports for a model, before the
// client's own settings are laid over it.
json::object defaultSession(const std::string& model, int n) {
  json::object s{{"id", "sess_" + std::to_string(n)},
                 {"object", "realtime.session"},
                 {"model", model}};
  // The model name picks the shape of the settings: with "3.8" in it the audio settings are nested
  // and speaker detection is on, otherwise they are flat with server_vad. A connection without a
  // model parameter has an empty name and gets the flat shape.
  if (model.find("3.8") != std::string::npos) {
    json::object detection{{"type", "speaker_detection"},
                           {"create_response", true},
                           {"interrupt_response", true}};
    s["output_modalities"] = json::array{"text"};
    s["input_modalities"] = json::array{"audio"};
    s["audio"] = json::object{
        {"input", json::object{{"format", json::object{{"type", "pcm"}, {"sample_rate", 16000}}},
                               {"turn_detection", detection}}}};
    // The service repeats the detection settings at the top.
    s["turn_detection"] = detection;
    s["translation"] = json::object{{"language", "en"}};
  } else {
    s["modalities"] = json::array{"text"};
    s["sample_rate"] = 16000;
    s["input_audio_format"] = "pcm";
    s["input_audio_transcription"] = json::object{{"model", "qwen3-asr-flash-realtime"}};
    s["translation"] = json::object{{"language", "en"}};
    s["turn_detection"] = json::object{{"type", "server_vad"},
                                       {"threshold", 0.5},
                                       {"prefix_padding_ms", 300},
                                       {"silence_duration_ms", 500},
                                       {"create_response", true},
                                       {"interrupt_response", true}};
    s["temperature"] = 0.8;
  }
  return s;
}

// Lays what the client sent over the defaults, object by object.
void merge(json::object& into, const json::object& from) {
  // Goes deeper only where both sides hold an object; otherwise the client's value replaces the
  // default, arrays and null included. Over the flat defaults, {"turn_detection": {"threshold":
  // 0.2}} changes the threshold and keeps silence_duration_ms at 500, while {"turn_detection":
  // null} removes the whole object.
  for (const auto& kv : from) {
    auto* existing = into.if_contains(kv.key());
    if (existing != nullptr && existing->is_object() && kv.value().is_object()) {
      merge(existing->get_object(), kv.value().get_object());
    } else {
      into[kv.key()] = kv.value();
    }
  }
}

}  // namespace fake

namespace {

using ServerStream = beast::ssl_stream<beast::tcp_stream>;
using ServerSocket = websocket::stream<ServerStream>;

// Wakes the script runner when the client did something. One waiter, one
// thread: checking and starting the wait cannot miss a wake-up.
struct Wake {
  explicit Wake(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  // Ends a wait in progress and leaves no trace when there is none, so the state must be updated
  // before this call and checked before wait.
  void notify() { timer.cancel(); }
  asio::awaitable<void> wait() {
    // Setting the expiry cancels a wait already pending on the timer, which is why a second waiter
    // would break the first. The wait below ends by cancellation, which as_tuple delivers as an
    // error code instead of an exception.
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  asio::steady_timer timer;
};

}  // namespace

// Holds the server's state at a fixed address. The coroutines and the I/O thread keep plain
// pointers to it, so it must outlive them, and the order of its members decides what is still
// alive while they are destroyed.
struct FakeProvider::Impl {
  explicit Impl(Options opts)
      : options(std::move(opts)), tls(asio::ssl::context::tls_server), acceptor(io) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Declared before io: the connections that io's coroutines own use them
  // until io is destroyed.
  Options options;
  asio::ssl::context tls;
  TempDir dir;
  std::string caPem;
  std::string caPemPath;
  mutable std::mutex mu;
  FakeScript script;                        // guarded by mu
  std::vector<FakeConnection> connections;  // guarded by mu
  int sessionCounter = 0;                   // I/O thread only
  // Destroying io destroys the coroutines of every connection still open.
  asio::io_context io;
  // Built from io and so declared after it; it is also destroyed first.
  tcp::acceptor acceptor;
  std::thread thread;

  // Takes an index and not a reference, because a new connection may make the vector reallocate.
  // Elements are not removed, so an index stays valid. f runs with mu held and must not call
  // update, snapshot or counts, which would lock it again.
  template <class F>
  void update(std::size_t index, F f) {
    std::lock_guard lock(mu);
    f(connections[index]);
  }

  FakeConnection snapshot(std::size_t index) const {
    std::lock_guard lock(mu);
    return connections[index];
  }

  // What the script runner waits on, read without copying the messages,
  // which grow with every audio packet.
  struct Counts {
    std::size_t audioBytes = 0;
    int updates = 0;
    int finishes = 0;
    bool ended = false;
  };
  Counts counts(std::size_t index) const {
    std::lock_guard lock(mu);
    const FakeConnection& c = connections[index];
    return Counts{c.audioBytes, c.updates, c.finishes, c.ended};
  }

  // Waits until done(counts) holds; false when the connection ends first.
  template <class Done>
  static asio::awaitable<bool> waitFor(Impl* self, std::size_t index, Wake& wake, Done done) {
    for (;;) {
      const Counts c = self->counts(index);
      // Checked before ended: a condition that was met counts even if the client has left since,
      // and the next write then fails instead. Nothing suspends between reading the counts and
      // starting the wait, so readClient cannot slip a change in between on the single I/O thread.
      if (done(c)) {
        co_return true;
      }
      if (c.ended) {
        co_return false;
      }
      co_await wake.wait();
    }
  }

  // Accepts until the first error, then stops for good. Sessions run as coroutines of their own,
  // so a slow handshake does not hold up the next client.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return;
      }
      // Sends small frames without waiting to combine them, so that they leave at the script's
      // pace. A failure to set the option is ignored.
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      asio::co_spawn(io, session(this, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> session(Impl* self, tcp::socket socket) {
    ServerStream stream(beast::tcp_stream(std::move(socket)), self->tls);
    // One limit of ten seconds covers the TLS handshake, the reading of the upgrade request and,
    // where it is refused, the answer.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
    if (hec) {
      co_return;  // e.g. the client refused the certificate
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req,
                                               asio::as_tuple(asio::use_awaitable));
    if (rec) {
      co_return;
    }
    std::size_t index = 0;
    FakeScript script;
    {
      // The connection is recorded before the key is checked, so a refused upgrade shows up in
      // connections() too; a failed TLS handshake does not. The script is copied here, which means
      // that a later setScript leaves this connection alone.
      std::lock_guard lock(self->mu);
      FakeConnection c;
      c.target = std::string(req.target());
      // Without a target that parses or a "model" parameter in it, the model stays empty.
      if (auto url = boost::urls::parse_origin_form(req.target())) {
        auto it = url->params().find("model");
        if (it != url->params().end()) {
          c.model = (*it).value;
        }
      }
      for (const auto& f : req) {
        c.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      self->connections.push_back(std::move(c));
      index = self->connections.size() - 1;
      script = self->script;
    }
    // A bad key fails the upgrade itself; no WebSocket event follows.
    if (req[http::field::authorization] != "Bearer " + self->options.apiKey ||
        !websocket::is_upgrade(req)) {
      // The same answer goes to a request that is no WebSocket upgrade, even with the right key.
      // The record then has ended set and upgraded left false.
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"code":"InvalidApiKey","message":"Invalid API-key provided."})";
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      self->update(index, [](FakeConnection& c) { c.ended = true; });
      co_return;
    }
    // The WebSocket stream has timeouts of its own, and Beast wants those of the TCP stream below
    // it switched off first. Left on, the limit set above would cut a long session.
    beast::get_lowest_layer(stream).expires_never();
    // Shared by the reading and the writing coroutine, which end at different times; the stream
    // lives until both have let go.
    auto ws = std::make_shared<ServerSocket>(std::move(stream));
    ws->read_message_max(16 * 1024 * 1024);
    // Two seconds for the opening and the closing handshake, no idle limit and no pings. A client
    // that does not answer a close frame therefore holds up play for two seconds at most.
    ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(2),
                                                   websocket::stream_base::none(), false});
    auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) {
      self->update(index, [](FakeConnection& c) { c.ended = true; });
      co_return;
    }
    self->update(index, [](FakeConnection& c) { c.upgraded = true; });
    auto wake = std::make_shared<Wake>(self->io.get_executor());
    // Must come before the script is moved into runScript below. Beast allows one read and one
    // write in progress at a time, which is what the two coroutines need.
    asio::co_spawn(self->io, readClient(self, ws, index, wake, script.stopReadingAfterAudio),
                   asio::detached);
    co_await runScript(self, ws, index, wake, std::move(script));
  }

  static asio::awaitable<void> readClient(Impl* self,
                                          std::shared_ptr<ServerSocket> ws, std::size_t index,
                                          std::shared_ptr<Wake> wake, std::size_t readAudioUpTo) {
    beast::flat_buffer buffer;
    std::size_t audioRead = 0;
    for (;;) {
      // Tested before a read, so a limit of 0 means that not even session.update is read. With a
      // limit of 3200 and packets of 1600 decoded bytes, two are read and the third stays in the
      // socket. From then on the client's leaving goes unnoticed here, and ended is not set.
      if (audioRead >= readAudioUpTo) {
        // Reads no more until the provider stops.
        asio::steady_timer never(ws->get_executor(), std::chrono::hours(1));
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      // async_read appends to the buffer; without this a message would be stuck to the end of the
      // one before.
      buffer.clear();
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Tells an orderly WebSocket close from a connection that merely broke off. Both set ended
        // and wake the runner, whose waits would otherwise not finish.
        bool closeFrame = ec == websocket::error::closed;
        self->update(index, [closeFrame](FakeConnection& c) {
          c.closeFrameReceived = c.closeFrameReceived || closeFrame;
          c.ended = true;
        });
        wake->notify();
        co_return;
      }
      if (!ws->got_text()) {
        // Binary messages are noted but not kept, and the runner is not woken, as none of its
        // counts changed.
        self->update(index, [](FakeConnection& c) { c.binaryReceived = true; });
        continue;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      boost::system::error_code pec;
      json::value v = json::parse(text, pec);
      std::string type;
      std::string audio;
      if (!pec && v.is_object()) {
        if (auto* t = v.get_object().if_contains("type"); t != nullptr && t->is_string()) {
          type = t->get_string();
        }
        if (auto* a = v.get_object().if_contains("audio"); a != nullptr && a->is_string()) {
          audio = a->get_string();
        }
      }
      std::string pcm;
      // Decoding is tried for appends alone; for other types pcm stays empty and audioOk is true.
      // One append that fails to decode marks the connection with badAudio for good.
      bool audioOk = type != "input_audio_buffer.append" || base64Decode(audio, pcm);
      audioRead += pcm.size();
      self->update(index, [&](FakeConnection& c) {
        if (type == "input_audio_buffer.append") {
          ++c.appends;
          c.audioBytes += pcm.size();
          c.badAudio = c.badAudio || !audioOk;
          // Audio is counted, not kept: a long session would grow without end.
          c.messages.push_back(R"({"type":"input_audio_buffer.append"})");
          return;
        }
        if (type == "session.update") {
          ++c.updates;
        } else if (type == "session.finish") {
          ++c.finishes;
        }
        // Kept word for word even when it is not JSON. The count and the text are stored under one
        // lock, so whoever sees updates above 0 also finds the message.
        c.messages.push_back(text);
      });
      wake->notify();
    }
  }

  // Plays one frame and tells whether the script may go on. False means that a write failed, that
  // the client left during a wait, or that the frame itself ended the connection.
  static asio::awaitable<bool> play(Impl* self, ServerSocket& ws,
                                    std::size_t index, Wake& wake, const FakeFrame& f) {
    using Kind = FakeFrame::Kind;
    switch (f.kind) {
      case Kind::text:
      case Kind::binary: {
        // The stream remembers the message type, so it is set again before a write.
        ws.text(f.kind == Kind::text);
        auto [ec, n] = co_await ws.async_write(asio::buffer(f.data),
                                               asio::as_tuple(asio::use_awaitable));
        co_return !ec;
      }
      case Kind::oversize: {
        std::string body = R"({"type":"response.text.delta","delta":")";
        // f.bytes is the length of the whole message. The opening takes 39 bytes and the end 2, so
        // 100 asks for 59 letters. For 41 or less the test avoids an unsigned subtraction below
        // zero, and the message is 41 bytes long.
        body.append(f.bytes > body.size() + 2 ? f.bytes - body.size() - 2 : 0, 'x');
        body.append("\"}");
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(body),
                                               asio::as_tuple(asio::use_awaitable));
        co_return !ec;
      }
      case Kind::close:
      case Kind::drop: {
        if (f.kind == Kind::close) {
          // The close frame, then the connection goes whatever the client answers.
          co_await ws.async_close(
              websocket::close_reason(static_cast<std::uint16_t>(f.closeCode)),
              asio::as_tuple(asio::use_awaitable));
        }
        // A drop comes straight here, so the client sees TCP end with neither a close frame nor a
        // TLS shutdown. Errors are ignored, as the socket may be gone already. The read pending in
        // readClient fails and sets ended.
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).socket().close(ec);
        co_return false;
      }
      case Kind::waitAudio:
        // Counts from the start of the connection, not from the previous frame: after a wait for
        // 3200 bytes, a second wait for 3200 passes at once.
        co_return co_await waitFor(self, index, wake,
                                   [&f](const Counts& c) { return c.audioBytes >= f.bytes; });
      case Kind::waitFinish:
        co_return co_await waitFor(self, index, wake,
                                   [](const Counts& c) { return c.finishes > 0; });
      case Kind::pause: {
        // Does not watch for the client leaving; the pause runs its full length and a later frame
        // finds out.
        asio::steady_timer t(ws.get_executor(), f.pauseFor);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return true;
      }
    }
    co_return false;
  }

  // Stops at the first frame that returns false, so frames listed after a close or drop are not
  // played.
  static asio::awaitable<bool> playAll(Impl* self, ServerSocket& ws,
                                       std::size_t index, Wake& wake,
                                       const std::vector<FakeFrame>& frames) {
    for (const auto& f : frames) {
      if (!co_await play(self, ws, index, wake, f)) {
        co_return false;
      }
    }
    co_return true;
  }

  static asio::awaitable<void> runScript(Impl* self,
                                         std::shared_ptr<ServerSocket> ws, std::size_t index,
                                         std::shared_ptr<Wake> wake, FakeScript script) {
    const std::string model = self->snapshot(index).model;
    // Numbers the sessions in the order their scripts start, refused upgrades not counted. The
    // number is used for session.created and session.updated alike, so both carry the same session
    // id.
    const int n = ++self->sessionCounter;
    if (!co_await playAll(self, *ws, index, *wake, script.greeting)) {
      co_return;
    }
    for (int i = 0; i < script.sessionCreated; ++i) {
      json::object s = fake::defaultSession(model, n);
      const FakeFrame created =
          FakeFrame::json(fake::event("session.created", json::object{{"session", s}}));
      if (!co_await play(self, *ws, index, *wake, created)) {
        co_return;
      }
    }
    // With Reply::never there is no wait for session.update either; the frames of afterConfirm
    // follow at once.
    if (script.reply != FakeScript::Reply::never) {
      if (!co_await waitFor(self, index, *wake, [](const Counts& c) { return c.updates > 0; })) {
        co_return;
      }
      json::object reply;
      if (script.reply == FakeScript::Reply::error) {
        reply = fake::error("invalid_request_error", "invalid_value");
      } else {
        json::object session = fake::defaultSession(model, n);
        // The wait above guarantees at least one update, so front() has an element. The first
        // update is the one answered; later ones are recorded without a reply.
        auto updates = self->snapshot(index).messagesOfType("session.update");
        if (auto* sent = updates.front().if_contains("session"); sent && sent->is_object()) {
          fake::merge(session, sent->get_object());
        }
        // Runs on the I/O thread after the merge, so a test can make the confirmed settings differ
        // from those the client asked for.
        if (script.editEcho) {
          script.editEcho(session);
        }
        reply = fake::event("session.updated", json::object{{"session", std::move(session)}});
      }
      const FakeFrame replyFrame = FakeFrame::json(reply);
      if (!co_await play(self, *ws, index, *wake, replyFrame)) {
        co_return;
      }
    }
    if (!co_await playAll(self, *ws, index, *wake, script.afterConfirm)) {
      co_return;
    }
    // Then the live part: utterances at the pace of the audio, and the end
    // of the session when the client asks for it.
    const std::size_t bytesPerUtterance =
        static_cast<std::size_t>(script.utteranceEvery.count() * engine::kBytesPerMillisecond);
    std::size_t utterances = 0;
    for (;;) {
      const Counts c = self->counts(index);
      if (c.ended) {
        co_return;
      }
      // At 32000 bytes per utterance the first is due at 32000 and the second at 64000. If 70000
      // arrive together, two are sent, one per turn of the loop. A length of 0 turns them off. The
      // test stands before the one for finishes, so utterances already due go out ahead of the end
      // of the session.
      if (bytesPerUtterance > 0 && c.audioBytes >= (utterances + 1) * bytesPerUtterance) {
        ++utterances;
        fake::Utterance u;
        u.sourceItem = "item_s" + std::to_string(utterances);
        u.targetItem = "item_t" + std::to_string(utterances);
        u.responseId = "resp_" + std::to_string(utterances);
        u.deltas = {"caption ", std::to_string(utterances)};
        const std::vector<FakeFrame> frames = fake::utterance(u);
        if (!co_await playAll(self, *ws, index, *wake, frames)) {
          co_return;
        }
        continue;
      }
      if (c.finishes > 0) {
        if (!co_await playAll(self, *ws, index, *wake, script.afterFinish)) {
          co_return;
        }
        // When unset, the client gets no session.finished and the connection stays open until it
        // leaves.
        if (script.finishSession) {
          const FakeFrame finished =
              FakeFrame::json(fake::event("session.finished", json::object{}));
          co_await play(self, *ws, index, *wake, finished);
        }
        // The service does not answer a close frame; it waits for the client to go.
        co_await waitFor(self, index, *wake, [](const Counts& c) { return c.ended; });
        co_return;
      }
      // Reached when nothing was due in the counts just read. Changes made while frames were being
      // sent are not lost, because the loop reads the counts afresh after sending.
      co_await wake->wait();
    }
  }
};

FakeProvider::FakeProvider() : FakeProvider(Options{}) {}

FakeProvider::FakeProvider(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  TestPki pki = makeTestPki(impl_->options.certNames);
  impl_->caPem = pki.caPem;
  impl_->caPemPath = impl_->dir.file("ca.pem");
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // client can be given its path.
  std::ofstream(impl_->caPemPath) << pki.caPem;
  impl_->tls.use_certificate_chain(asio::buffer(pki.certPem));
  impl_->tls.use_private_key(asio::buffer(pki.keyPem), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port, so providers can run side by side; port() reads
  // back which one it was.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when there is no work. The
  // thread comes last, when the certificates and the listening socket are in place.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Scripts are cut off where they stand, not played to the end. The join must come before impl_ is
// destroyed, since the thread uses its members; the suspended coroutines are then destroyed on the
// calling thread.
FakeProvider::~FakeProvider() {
  // Stopping drops every connection with the coroutines that own them.
  impl_->io.stop();
  impl_->thread.join();
}

// Takes effect for connections whose upgrade request is read afterwards, so it belongs before the
// client connects.
void FakeProvider::setScript(FakeScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

unsigned short FakeProvider::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeProvider::url() const {
  return "wss://127.0.0.1:" + std::to_string(port()) + "/api-ws/v1/realtime";
}

// Needs no lock: the string is written in the constructor before the thread starts. The reference
// is good as long as the provider lives.
const std::string& FakeProvider::caPem() const { return impl_->caPem; }

const std::string& FakeProvider::caPemPath() const { return impl_->caPemPath; }

// Returns a copy made under the lock, which does not change as the session goes on.
std::vector<FakeConnection> FakeProvider::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

bool FakeProvider::waitUntil(const std::function<bool(const std::vector<FakeConnection>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  // The test:: is needed, as the member of the same name would hide the free function. pred gets a
  // fresh copy and runs without the lock, so it may itself call connections().
  return test::waitUntil([&] { return pred(connections()); }, timeout);
}

}  // namespace velmora::test
