#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// One step of what the fake provider does on a connection.
struct FakeFrame {
  enum class Kind {
    text,       // a text message
    binary,     // a binary message
    close,      // a close frame with closeCode, then the connection is dropped
    drop,       // the TCP connection is closed without a close frame
    oversize,   // a text message of `bytes` bytes
    waitAudio,  // waits until the client has sent `bytes` bytes of audio in total
    waitFinish, // waits for the client's "session.finish"
    pause,      // waits `pause`
  };
  Kind kind = Kind::text;
  std::string data;
  int closeCode = 0;
  std::size_t bytes = 0;
  std::chrono::milliseconds pauseFor{0};

  static FakeFrame text(std::string s);
  static FakeFrame json(const boost::json::value& v);
  static FakeFrame binary(std::string s);
  static FakeFrame close(int code);
  static FakeFrame drop();
  static FakeFrame oversize(std::size_t bytes);
  static FakeFrame waitAudio(std::size_t bytes);
  static FakeFrame waitFinish();
  static FakeFrame pause(std::chrono::milliseconds d);
};

// What the fake provider plays on each connection. The default is a
// well-behaved provider session that translates nothing.
struct FakeScript {
  // Sent before the first "session.created".
  std::vector<FakeFrame> greeting;
  // How many "session.created" events open the session.
  int sessionCreated = 1;
  // The answer to the client's first "session.update".
  enum class Reply { echo, never, error } reply = Reply::echo;
  // Changes the echoed effective configuration ("session" of "session.updated").
  std::function<void(boost::json::object& session)> editEcho;
  // Played once the session is confirmed (or at once with Reply::never).
  std::vector<FakeFrame> afterConfirm;
  // Results still sent after the client's "session.finish".
  std::vector<FakeFrame> afterFinish;
  // Whether "session.finish" is answered with "session.finished".
  bool finishSession = true;
  // Live pace: one utterance with usage for each this much audio (0: none).
  std::chrono::milliseconds utteranceEvery{0};
  // Once the client has sent this much audio (decoded bytes), the provider
  // reads nothing more: the connection's buffers fill and the client's
  // writes stall.
  std::size_t stopReadingAfterAudio = static_cast<std::size_t>(-1);
};

// What one client connection did, for assertions.
struct FakeConnection {
  std::string target;         // request target of the upgrade
  std::string model;          // its "model" query value
  std::vector<std::pair<std::string, std::string>> headers;
  bool upgraded = false;      // the WebSocket was accepted
  std::vector<std::string> messages;  // text messages, in order
  int updates = 0;
  int appends = 0;
  int finishes = 0;
  std::size_t audioBytes = 0;  // decoded audio received
  bool badAudio = false;       // an append whose audio was not valid base64
  bool binaryReceived = false;
  bool closeFrameReceived = false;
  bool ended = false;          // the connection is gone

  std::optional<std::string> header(const std::string& name) const;
  // The text messages of the given type, parsed.
  std::vector<boost::json::object> messagesOfType(std::string_view type) const;
};

// A provider speaking the realtime protocol over TLS on 127.0.0.1, on its own
// thread, with a certificate authority made for it. Stopped on destruction.
class FakeProvider {
 public:
  struct Options {
    // Names in the server certificate; another name makes verification fail.
    std::vector<std::string> certNames{"127.0.0.1", "localhost"};
    // The only key accepted; the upgrade of any other is refused with 401.
    std::string apiKey = "test-key";
  };

  FakeProvider();
  explicit FakeProvider(Options options);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // For connections accepted from now on.
  void setScript(FakeScript script);

  unsigned short port() const;
  // wss://127.0.0.1:PORT/api-ws/v1/realtime
  std::string url() const;
  const std::string& caPem() const;
  // A file holding the CA, for OpenSSL's SSL_CERT_FILE.
  const std::string& caPemPath() const;

  std::vector<FakeConnection> connections() const;
  // Polls until pred holds for the connections seen so far.
  bool waitUntil(const std::function<bool(const std::vector<FakeConnection>&)>& pred,
                 std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Realistic provider events, shaped as the real service sends them.
namespace fake {

// The usage block of a response; counts are written as given.
boost::json::object usage(double total, double input, double output);
boost::json::object usageWithDetails(double inputAudio, double inputText, double outputAudio,
                                     double outputText);

struct Utterance {
  std::string sourceItem = "item_1";
  std::string targetItem = "item_2";
  std::string responseId = "resp_1";
  std::string source = "今天天气真好";
  std::vector<std::string> deltas{"The weather ", "is nice ", "today."};
  std::optional<int> speaker;  // only the speaker-detection model sends one
  // The whole "usage" value of response.done; absent: a realistic one.
  std::optional<boost::json::value> usage;
  std::string status = "completed";
};
// speech_started, the source and translation items, response.created,
// interleaved transcription and text deltas, speech_stopped, the completed
// transcript, text done and response.done, in the order the service sends them.
std::vector<FakeFrame> utterance(const Utterance& u);

// {"type":"response.done","response":{...}} with the given parts.
boost::json::object responseDone(const std::string& id, const std::string& status,
                                 std::optional<boost::json::value> usage,
                                 const std::string& outputText);
boost::json::object error(const std::string& type, const std::string& code);
boost::json::object event(const std::string& type, boost::json::object fields);

// The effective configuration ("session") the service reports for a provider
// model, numbered n, before the client's own settings are laid over it.
boost::json::object defaultSession(const std::string& model, int n);
// Lays what the client sent over the defaults, object by object, as the
// service echoes a "session.update".
void merge(boost::json::object& into, const boost::json::object& from);

}  // namespace fake

}  // namespace velmora::test
