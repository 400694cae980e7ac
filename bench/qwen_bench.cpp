// The Qwen engine against providers on loopback.
//
// 1. One stream flat out: a stamping provider (below) writes caption events as
//    fast as the engine reads them; the client counts captions per second.
//    Then it writes one event per millisecond, each carrying the monotonic
//    time just before it was handed to TLS; the client subtracts it from the
//    time it read the caption. That is provider write -> client receive: the
//    provider's TLS, the engine's read, parse and queue, the relay's JSON and
//    WebSocket write, and the client's read, nothing subtracted.
// 2. Ten relays at live pace, base64 and TLS to the provider: the fake
//    provider of the tests and the clients run in a child process, so this
//    process's CPU time (getrusage) is the service's own. The same clients
//    drive the simulated engine in the same server. Once with the client's
//    packets of 100 ms, ten a second, and once with packets of 20 ms, five
//    times as many: the per-packet costs weigh five times as much there.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench_support.hpp"
#include "engine/mock/mock_stream.hpp"
#include "engine/qwen/factory.hpp"
#include "support/fake_provider.hpp"
#include "support/test_tls.hpp"

// Measures the Qwen engine in two stages and reports the figures through result(). runQwen first
// reads one stream from an in-process provider, then starts this same program as a child and
// compares the simulated engine with Qwen at live pace. Parent and child talk in text lines over
// pipes: one run command goes out, and started, measured and done come back. Both stages reach
// their engine through one EngineSlot, which must be set before a relay opens and changed only
// after the server's sessions have ended. Failures are thrown as runtime_error and so end the run.
extern char** environ;

namespace velmora::bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kRelays = 10;
// The packets of velmora-client, and packets of a fifth of that.
constexpr int kClientPacketMs = 100;
constexpr int kSmallPacketMs = 20;
// The client may see fewer than are written; below half of them, 10000, oneStream rejects the run.
constexpr int kBurstEvents = 20000;
constexpr int kPacedEvents = 2000;
constexpr std::chrono::microseconds kPacedPeriod{1000};
constexpr std::chrono::milliseconds kSettle{1000};
// A caption set for every two seconds of speech, as a talker produces them.
constexpr std::chrono::milliseconds kUtteranceEvery{2000};
constexpr std::string_view kStart =
    R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"})";
constexpr std::string_view kStop = R"({"type":"stop"})";
constexpr std::string_view kApiKey = "test-key";

// A provider for one stream of the standard model: the session handshake,
// then kBurstEvents caption events back to back ("b<n>"), then kPacedEvents
// one per kPacedPeriod, each stamped with its write time ("p<ns>"), then the
// session ends when the client finishes it.
class StampingProvider {
 public:
  // Port 0 lets the system pick a free port. The socket already listens when the constructor
  // returns, so a client may connect at once. serve() is spawned before the thread starts, because
  // io_.run() would return immediately if it found no work.
  StampingProvider() : tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    const test::TestPki pki = test::makeTestPki({"127.0.0.1"});
    caPem_ = pki.caPem;
    tls_.use_certificate_chain(asio::buffer(pki.certPem));
    tls_.use_private_key(asio::buffer(pki.keyPem), asio::ssl::context::pem);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even while coroutines are still suspended, and the join keeps the
  // members alive until the thread has left them.
  ~StampingProvider() {
    io_.stop();
    thread_.join();
  }
  StampingProvider(const StampingProvider&) = delete;
  StampingProvider& operator=(const StampingProvider&) = delete;

  std::string url() const {
    return "wss://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "/api-ws/v1/realtime";
  }
  const std::string& caPem() const { return caPem_; }

 private:
  using Socket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // Serves a single connection and then accepts no more. as_tuple turns errors into values, so a
  // failed step ends the coroutine instead of throwing.
  asio::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    // As a real provider's events, each leaves at once.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls_);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
    if (hec) {
      co_return;
    }
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    // The upgrade request is read by hand because its query names the model; async_accept below
    // then takes the request already read.
    auto [rec, rn] =
        co_await beast::http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      co_return;
    }
    std::string model;
    if (auto url = boost::urls::parse_origin_form(req.target())) {
      if (auto it = url->params().find("model"); it != url->params().end()) {
        model = (*it).value;
      }
    }
    // Shared because the detached readClient uses the same socket and may outlast this coroutine,
    // or end before it.
    auto ws = std::make_shared<Socket>(std::move(stream));
    ws->read_message_max(16 * 1024 * 1024);
    auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) {
      co_return;
    }
    ws->text(true);
    if (!co_await write(*ws,
                        sessionEvent("session.created", test::fake::defaultSession(model, 1)))) {
      co_return;
    }
    // The client's session.update, echoed over the defaults.
    json::object update;
    // Messages that are not valid JSON, not objects or have no "session" key are skipped, so the
    // captions cannot start before the client has configured its session.
    while (!update.contains("session")) {
      buffer.clear();
      auto [rdec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (rdec) {
        co_return;
      }
      boost::system::error_code pec;
      json::value v = json::parse(beast::buffers_to_string(buffer.data()), pec);
      if (!pec && v.is_object() && v.get_object().contains("session")) {
        update = v.get_object();
      }
    }
    json::object session = test::fake::defaultSession(model, 1);
    // A "session" that is not an object leaves the defaults as they are.
    if (update["session"].is_object()) {
      test::fake::merge(session, update["session"].get_object());
    }
    if (!co_await write(*ws, sessionEvent("session.updated", std::move(session)))) {
      co_return;
    }
    // A plain bool is enough: both coroutines run on io_, which has a single thread.
    auto finish = std::make_shared<bool>(false);
    asio::co_spawn(io_, readClient(ws, finish), asio::detached);
    // Each write is awaited before the next, as a Beast stream allows one outstanding write at a
    // time. The wait also sets the pace: once the socket buffers are full, a write completes only
    // as the engine reads.
    for (int i = 0; i < kBurstEvents; ++i) {
      if (!co_await write(*ws, caption(i, "b" + std::to_string(i)))) {
        co_return;
      }
    }
    asio::steady_timer timer(io_);
    // Let the burst drain from every queue and buffer first, so that no
    // stamped event waits behind it.
    timer.expires_after(kSettle);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Deadlines advance from this start and not from each wake-up, so a late event does not push
    // back the ones after it; overdue timers fire at once until the schedule is caught up.
    auto next = Clock::now();
    for (int i = 0; i < kPacedEvents; ++i) {
      next += kPacedPeriod;
      timer.expires_at(next);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Numbering goes on from the burst, so event ids stay unique: the first stamped event is
      // event_c20000, the last event_c21999.
      std::string event = caption(kBurstEvents + i, "p" + std::to_string(nowNs()));
      if (!co_await write(*ws, event)) {
        co_return;
      }
    }
    // Awaiting the timer frees the only thread for readClient, which sets the flag; a loop without
    // the wait would never see it change.
    while (!*finish) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await write(*ws, R"({"event_id":"event_end","type":"session.finished"})");
    // The provider does not answer a close frame; the reader ends with the client.
    while (ws->is_open()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  static std::string sessionEvent(const std::string& type, json::object session) {
    json::object ev;
    ev["event_id"] = "event_" + type;
    ev["type"] = type;
    ev["session"] = std::move(session);
    return json::serialize(ev);
  }

  // The text is pasted in without JSON escaping, so it must hold no quotes, backslashes or control
  // characters. The callers pass one letter and digits: caption(3, "b3") yields id event_c3 and
  // text b3.
  static std::string caption(int n, const std::string& text) {
    // The whole translation so far, as the provider's text.text event carries it.
    return R"({"event_id":"event_c)" + std::to_string(n) +
           R"(","type":"response.text.text","response_id":"resp_1","item_id":"item_2",)"
           R"("output_index":0,"content_index":0,"text":")" +
           text + R"(","stash":""})";
  }

  // Returns false on error. The text is held by reference until the write completes; a temporary
  // passed within the caller's co_await expression lives long enough.
  static asio::awaitable<bool> write(Socket& ws, const std::string& text) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Reads on for the life of the connection, as unread audio would in time block the client's
  // writes. A read error sets the flag too, so serve() does not wait for a finish that can no
  // longer come. The search includes the closing quote, so "session.finished" would not match.
  static asio::awaitable<void> readClient(std::shared_ptr<Socket> ws,
                                          std::shared_ptr<bool> finish) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        *finish = true;
        co_return;
      }
      if (beast::buffers_to_string(buffer.data()).find("\"session.finish\"") !=
          std::string::npos) {
        *finish = true;
      }
    }
  }

  // Members are destroyed in reverse order: io_, with any coroutine still suspended on it, goes
  // before the TLS context that its streams were made from.
  asio::ssl::context tls_;
  std::string caPem_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The engine the server uses, switched between runs.
class EngineSlot : public engine::StreamFactory {
 public:
  void use(engine::StreamFactory* f) { current_ = f; }
  asio::awaitable<Result<std::shared_ptr<engine::TranslationStream>>> start(
      const Ctx& ctx, const engine::StartConfig& config) override {
    co_return co_await current_->start(ctx, config);
  }

 private:
  engine::StreamFactory* current_ = nullptr;
};

std::shared_ptr<engine::qwen::Factory> qwenFactory(const std::string& url,
                                                   const std::string& caPem) {
  engine::qwen::FactoryOptions options;
  options.endpoint = url;
  options.extraCaPem = caPem;
  options.log = [](std::string_view) {};
  auto f = engine::qwen::newFactory(kApiKey, "ws-bench", "cn-beijing", std::move(options));
  if (!f.ok()) {
    throw std::runtime_error("qwen factory: " + f.error().text());
  }
  return f.value();
}

// Returns only after the relay has reported ready, so callers can send audio or begin timing
// without counting the set-up.
std::unique_ptr<WsConn> openRelay(unsigned short port, const std::string& token) {
  auto ws = std::make_unique<WsConn>(port, "/v1/translate", token);
  ws->sendText(kStart);
  if (!ws->readType("ready")) {
    throw std::runtime_error("relay did not become ready");
  }
  return ws;
}

// One stream flat out, then paced and stamped.
void oneStream(BenchServer& server, EngineSlot& slot, const std::string& token,
               const std::string& name) {
  StampingProvider provider;
  auto factory = qwenFactory(provider.url(), provider.caPem());
  slot.use(factory.get());
  auto ws = openRelay(server.port(), token);
  Samples latency;
  int burst = 0;
  int paced = 0;
  Clock::time_point firstBurst;
  Clock::time_point lastBurst;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (paced < kPacedEvents && Clock::now() < until) {
    WsConn::Message m = ws->read();
    if (m.closed) {
      throw std::runtime_error("the relay ended the stream early");
    }
    if (!m.text || jsonValue(m.data, "type") != "caption") {
      continue;
    }
    const std::string text = jsonValue(m.data, "text");
    if (!text.empty() && text[0] == 'b') {
      if (burst++ == 0) {
        firstBurst = Clock::now();
      }
      lastBurst = Clock::now();
    } else if (!text.empty() && text[0] == 'p') {
      latency.add(nowNs() - std::atoll(text.c_str() + 1));
      ++paced;
    }
  }
  ws->sendText(kStop);
  ws->readType("stopped");
  ws.reset();
  if (!server.waitSessionsEnded(std::chrono::seconds(10))) {
    throw std::runtime_error("the Qwen relay did not end its session");
  }
  slot.use(nullptr);
  const double burstSeconds = std::chrono::duration<double>(lastBurst - firstBurst).count();
  note(name + ": " + std::to_string(burst) + " of " + std::to_string(kBurstEvents) +
       " burst captions in " + std::to_string(burstSeconds) + " s, " + std::to_string(paced) +
       " stamped captions");
  if (burst < kBurstEvents / 2 || burstSeconds <= 0) {
    throw std::runtime_error("too few burst captions arrived");
  }
  result("qwen.captions_per_s." + name, (burst - 1) / burstSeconds);
  result("qwen.latency_p50_us." + name, latency.percentile(50) / 1000.0);
  result("qwen.latency_p99_us." + name, latency.percentile(99) / 1000.0);
  result("qwen.latency_samples." + name, static_cast<double>(latency.count()));
}

// The child "qwen-peer", spoken to over its standard streams.
class Peer {
 public:
  // Runs the program at path self again with the argument "qwen-peer", its standard input and
  // output replaced by two pipes.
  explicit Peer(const std::string& self) {
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps the original pipe ends out of the child; the copies that dup2 puts on 0 and
    // 1 do stay open. If the child inherited the write end of its own input, it would never see
    // end of file.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::string a0 = self;
    std::string a1 = "qwen-peer";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    // The parent then closes its copies of the child's ends. Otherwise it would hold the output
    // pipe open itself, and readLine() could not notice that the child had exited.
    const int rc = posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (rc != 0) {
      throw std::runtime_error("posix_spawn failed");
    }
    in_ = ::fdopen(toChild[1], "w");
    out_ = ::fdopen(fromChild[0], "r");
  }
  // Closing the child's input comes first: it ends the child's command loop and lets it exit.
  // Waiting before that would block for good.
  ~Peer() {
    if (in_ != nullptr) {
      std::fclose(in_);
    }
    if (out_ != nullptr) {
      std::fclose(out_);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
  }
  // Throws at end of file, so a child that died ends the run instead of leaving an empty answer.
  std::string readLine() {
    char line[8192];
    if (std::fgets(line, sizeof line, out_) == nullptr) {
      throw std::runtime_error("the qwen peer ended");
    }
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
      s.pop_back();
    }
    return s;
  }
  // The rest of a line that starts with word.
  std::string expect(const std::string& word) {
    // Drops the word and the one separator after it: with "measured", the line "measured 42" gives
    // "42", while "done" alone gives an empty string.
    const std::string line = readLine();
    if (line.rfind(word, 0) != 0) {
      throw std::runtime_error("qwen peer said: " + line);
    }
    return line.size() > word.size() ? line.substr(word.size() + 1) : std::string();
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

struct LiveRun {
  double cpuPerRelayPct = 0;  // % of one core per relay
  // Total over all relays of the run, not per relay.
  double captions = 0;
};

LiveRun liveRelays(Peer& peer, unsigned short port, const std::vector<std::string>& tokens,
                   double seconds, int packetMs) {
  std::string cmd = "run " + std::to_string(port) + " " + std::to_string(seconds) + " " +
                    std::to_string(packetMs);
  for (const auto& t : tokens) {
    cmd += " " + t;
  }
  peer.send(cmd);
  peer.expect("started");
  const double cpu0 = processCpuSeconds();
  const auto t0 = Clock::now();
  const std::string captions = peer.expect("measured");
  const double cpu1 = processCpuSeconds();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  peer.expect("done");
  LiveRun r;
  r.cpuPerRelayPct = 100.0 * (cpu1 - cpu0) / static_cast<double>(tokens.size()) / elapsed;
  r.captions = std::atof(captions.c_str());
  return r;
}

}  // namespace

int runQwen(Backend backend, double seconds, const std::string& self) {
  const std::string name(backendName(backend));
  EngineSlot slot;
  engine::MockStreamFactory mock;
  BenchServer server(backend, slot);
  server.openTheTaps();
  std::vector<std::string> tokens;
  for (int i = 0; i < kRelays; ++i) {
    tokens.push_back(server.signIn("qwen" + std::to_string(i) + "@bench.example"));
  }

  oneStream(server, slot, tokens[0], name);

  Peer peer(self);
  const std::string url = peer.expect("provider");
  std::ifstream caFile(peer.expect("ca"));
  const std::string caPem((std::istreambuf_iterator<char>(caFile)),
                          std::istreambuf_iterator<char>());
  auto factory = qwenFactory(url, caPem);
  // Simulated engine first, then Qwen, against the same clients and server;
  // the client's packets first, then the small ones.
  struct Window {
    int packetMs;
    std::string suffix;  // of the result keys
  };
  for (const Window& w : {Window{kClientPacketMs, "_100ms"}, Window{kSmallPacketMs, ""}}) {
    slot.use(&mock);
    const LiveRun simulated = liveRelays(peer, server.port(), tokens, seconds, w.packetMs);
    if (!server.waitSessionsEnded(std::chrono::seconds(30))) {
      throw std::runtime_error("simulated relays did not end their sessions");
    }
    slot.use(factory.get());
    const LiveRun qwen = liveRelays(peer, server.port(), tokens, seconds, w.packetMs);
    if (!server.waitSessionsEnded(std::chrono::seconds(30))) {
      throw std::runtime_error("Qwen relays did not end their sessions");
    }
    slot.use(nullptr);
    note(name + ", " + std::to_string(w.packetMs) + " ms packets: live captions " +
         std::to_string(simulated.captions) + " simulated, " + std::to_string(qwen.captions) +
         " Qwen");
    if (qwen.captions <= 0) {
      throw std::runtime_error("no Qwen captions reached the live clients");
    }
    result("qwen.live_cpu_pct_per_relay" + w.suffix + "." + name, qwen.cpuPerRelayPct);
    result("qwen.live_cpu_pct_per_relay_mock" + w.suffix + "." + name, simulated.cpuPerRelayPct);
    result("qwen.live_captions" + w.suffix + "." + name, qwen.captions);
  }
  return 0;
}

int runQwenPeer() {
  test::FakeProvider provider;
  test::FakeScript script;
  script.utteranceEvery = kUtteranceEvery;
  provider.setScript(script);
  std::printf("provider %s\nca %s\n", provider.url().c_str(), provider.caPemPath().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word;
    unsigned short port = 0;
    double seconds = 0;
    int packetMs = 0;
    in >> word >> port >> seconds >> packetMs;
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) {
      tokens.push_back(t);
    }
    std::vector<std::unique_ptr<WsConn>> conns;
    for (const auto& t : tokens) {
      conns.push_back(openRelay(port, t));
    }
    const std::chrono::milliseconds period(packetMs);
    const std::string packet = WsConn::frame(
        false, std::string(static_cast<std::size_t>(packetMs) * engine::kBytesPerMillisecond, '\x01'));
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> captions{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      WsConn* ws = conns[i].get();
      threads.emplace_back([&, ws] {
        for (;;) {
          WsConn::Message m = ws->read();
          if (m.closed) {
            return;
          }
          const std::string type = m.text ? jsonValue(m.data, "type") : std::string();
          if (type == "caption") {
            ++captions;
          } else if (type == "stopped") {
            return;
          }
        }
      });
      threads.emplace_back([&, ws, i] {
        // Live speakers do not start in step: spread the relays over one period.
        auto next = Clock::now() + period * i / conns.size();
        while (!stop) {
          std::this_thread::sleep_until(next);
          if (!ws->sendRaw(packet)) {
            return;
          }
          next += period;
        }
        ws->sendText(kStop);
      });
    }
    std::printf("started\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::printf("measured %lld\n", static_cast<long long>(captions.load()));
    std::fflush(stdout);
    stop = true;
    for (auto& t : threads) {
      t.join();
    }
    conns.clear();
    std::printf("done\n");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace velmora::bench
