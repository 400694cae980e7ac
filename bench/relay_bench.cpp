// Live relays under load: ten clients send 20 ms packets as fast as the relay
// takes them, with the simulated engine, while the server's observer times
// every packet and the clients time every caption.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "base/metrics.hpp"
#include "engine/event_queue.hpp"
#include "engine/mock/mock_stream.hpp"
#include "bench_support.hpp"

extern char** environ;

namespace velmora::bench {

namespace {

constexpr int kRelays = 10;
constexpr std::size_t kPacketBytes = 20 * engine::kBytesPerMillisecond;  // 20 ms of audio
constexpr std::chrono::milliseconds kPacketPeriod{20};
constexpr std::string_view kStart =
    R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"})";
constexpr std::string_view kStop = R"({"type":"stop"})";
// Small client send buffers keep the audio queued in the kernel short, so a
// relay's backlog drains quickly once the clients stop.
constexpr int kClientSendBuffer = 16384;

using Clock = std::chrono::steady_clock;

// The simulated engine, with each event's sentence id replaced by the
// monotonic time at which the engine produced it.
class StampingStream : public engine::TranslationStream {
 public:
  explicit StampingStream(std::shared_ptr<engine::TranslationStream> inner)
      : inner_(std::move(inner)),
        out_(std::make_shared<engine::EventQueue>(engine::MockStream::kQueueCapacity)) {}

  void close() override {
    inner_->close();
    out_->close();
  }
  std::shared_ptr<engine::EventQueue> events() override { return out_; }

  boost::asio::awaitable<Error> sendAudio(std::string_view audio) override {
    Error e = co_await inner_->sendAudio(audio);
    // The simulated engine queues its caption while taking the packet, so
    // whatever it queued was made just now.
    auto queue = inner_->events();
    while (queue->size() > 0) {
      auto ev = co_await queue->pop();
      if (!ev) {
        break;
      }
      ev->sentenceId = std::to_string(nowNs());
      out_->tryPush(std::move(*ev));
    }
    co_return e;
  }

 private:
  std::shared_ptr<engine::TranslationStream> inner_;
  std::shared_ptr<engine::EventQueue> out_;
};

class StampingFactory : public engine::StreamFactory {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<engine::TranslationStream>>> start(
      const Ctx& ctx, const engine::StartConfig& config) override {
    auto inner = co_await mock_.start(ctx, config);
    if (!inner.ok()) {
      co_return inner.error();
    }
    co_return std::shared_ptr<engine::TranslationStream>(
        std::make_shared<StampingStream>(inner.value()));
  }

 private:
  engine::MockStreamFactory mock_;
};

class Observer : public api::RelayObserver {
 public:
  void packetCharged(std::chrono::nanoseconds elapsed) override {
    packets.fetch_add(1, std::memory_order_relaxed);
    perPacket.add(elapsed.count());
  }
  void eventWritten(const engine::SubtitleEvent&) override {
    events.fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<std::int64_t> packets{0};
  std::atomic<std::int64_t> events{0};
  Samples perPacket;
};

std::unique_ptr<WsConn> openRelay(unsigned short port, const std::string& token) {
  auto ws = std::make_unique<WsConn>(port, "/v1/translate", token);
  ws->sendText(kStart);
  if (!ws->readType("ready")) {
    throw std::runtime_error("relay did not become ready");
  }
  return ws;
}

// A child process running "idle-clients"; talks over its standard streams.
class IdleClients {
 public:
  IdleClients(const std::string& self, unsigned short port,
              const std::vector<std::string>& tokens) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> args = {self, "idle-clients", std::to_string(port)};
    args.insert(args.end(), tokens.begin(), tokens.end());
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    const int rc = posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (rc != 0) {
      throw std::runtime_error("posix_spawn failed");
    }
    in_ = toChild[1];
    out_ = ::fdopen(fromChild[0], "r");
  }
  ~IdleClients() {
    if (in_ >= 0) {
      ::close(in_);
    }
    if (out_ != nullptr) {
      std::fclose(out_);
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::string readLine() {
    char line[256];
    if (std::fgets(line, sizeof line, out_) == nullptr) {
      return {};
    }
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
      s.pop_back();
    }
    return s;
  }
  void finish() {
    ::close(in_);
    in_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// Server memory per idle relay: the clients live in a child process, so the
// difference in this process's resident set is the server's alone.
double memoryPerRelayKib(BenchServer& server, const std::string& self,
                         const std::vector<std::string>& tokens) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::int64_t before = residentKib(::getpid());
  IdleClients child(self, server.port(), tokens);
  if (child.readLine() != "ready") {
    throw std::runtime_error("idle clients did not open their relays");
  }
  // Let the relays reach their idle state (progress timers armed, buffers settled).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::int64_t after = residentKib(::getpid());
  child.finish();
  if (!server.waitSessionsEnded(std::chrono::seconds(10))) {
    throw std::runtime_error("idle relays did not end their sessions");
  }
  note("resident set " + std::to_string(before) + " KiB -> " + std::to_string(after) +
       " KiB with " + std::to_string(tokens.size()) + " idle relays");
  return static_cast<double>(after - before) / static_cast<double>(tokens.size());
}

struct Throughput {
  double packetsPerSecond = 0;
  double packetP50Us = 0;
  double packetP99Us = 0;
  double captionP50Us = 0;
  double captionP99Us = 0;
  std::size_t packets = 0;
  std::size_t captions = 0;
};

// Sends audio on every token's relay for the given time: flat out, or paced
// at real time (one packet per 20 ms) when paced is set.
Throughput pumpAudio(BenchServer& server, Observer& obs, const std::vector<std::string>& tokens,
                     double seconds, bool paced = false) {
  Samples captionLatency;
  std::vector<std::unique_ptr<WsConn>> conns;
  for (const auto& token : tokens) {
    conns.push_back(openRelay(server.port(), token));
    conns.back()->limitSendBuffer(kClientSendBuffer);
  }
  const std::string packet = WsConn::frame(false, std::string(kPacketBytes, '\x01'));
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    WsConn* ws = conns[i].get();
    // Reader: drains everything the relay writes; times captions.
    threads.emplace_back([&, ws] {
      for (;;) {
        WsConn::Message m = ws->read();
        if (m.closed) {
          return;
        }
        if (!m.text) {
          continue;
        }
        const std::string type = jsonValue(m.data, "type");
        if (type == "caption") {
          const std::int64_t stamp = std::atoll(jsonValue(m.data, "sentence_id").c_str());
          if (stamp > 0 && measuring) {
            captionLatency.add(nowNs() - stamp);
          }
        } else if (type == "stopped") {
          return;
        } else if (type != "relay_progress") {
          note("unexpected relay message: " + m.data);
          ++unexpected;
          return;
        }
      }
    });
    // Writer: flat out, one packet after another, the relay's reading being
    // the throttle; or one packet per period.
    threads.emplace_back([&, ws, i] {
      // Live speakers do not start in step: spread the relays over one period.
      auto next = Clock::now() + kPacketPeriod * i / conns.size();
      if (paced) {
        std::this_thread::sleep_until(next);
      }
      while (!stop.load(std::memory_order_relaxed)) {
        if (!ws->sendRaw(packet)) {
          return;
        }
        if (paced) {
          next += kPacketPeriod;
          std::this_thread::sleep_until(next);
        }
      }
      ws->sendText(kStop);
    });
  }
  // Skip the ramp-up: the first packets meet cold caches and empty queues.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  obs.perPacket.clear();
  measuring = true;
  const std::int64_t p0 = obs.packets.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::int64_t p1 = obs.packets.load();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  measuring = false;
  Throughput out;
  out.packetsPerSecond = static_cast<double>(p1 - p0) / elapsed;
  out.packets = obs.perPacket.count();
  out.packetP50Us = obs.perPacket.percentile(50) / 1000.0;
  out.packetP99Us = obs.perPacket.percentile(99) / 1000.0;
  out.captions = captionLatency.count();
  out.captionP50Us = captionLatency.percentile(50) / 1000.0;
  out.captionP99Us = captionLatency.percentile(99) / 1000.0;
  stop = true;
  for (auto& t : threads) {
    t.join();
  }
  conns.clear();
  if (unexpected > 0) {
    throw std::runtime_error("relays answered with errors");
  }
  if (!server.waitSessionsEnded(std::chrono::seconds(30))) {
    throw std::runtime_error("relays did not end their sessions");
  }
  return out;
}

}  // namespace

int runRelay(Backend backend, double seconds, const std::string& self) {
  const std::string name(backendName(backend));
  StampingFactory engine;
  Observer obs;
  BenchServer server(backend, engine, &obs);
  server.openTheTaps();
  std::vector<std::string> tokens;
  for (int i = 0; i < kRelays; ++i) {
    tokens.push_back(server.signIn("relay" + std::to_string(i) + "@bench.example"));
  }

  // One relay end to end first, so one-time set-up is not counted as per-relay memory.
  {
    auto ws = openRelay(server.port(), tokens[0]);
    const std::string packet = WsConn::frame(false, std::string(kPacketBytes, '\x01'));
    for (int i = 0; i < 100; ++i) {
      ws->sendRaw(packet);
    }
    ws->sendText(kStop);
    if (!ws->readType("stopped")) {
      throw std::runtime_error("warm-up relay did not stop");
    }
  }
  if (!server.waitSessionsEnded(std::chrono::seconds(10))) {
    throw std::runtime_error("warm-up relay did not end its session");
  }

  const double perRelayKib = memoryPerRelayKib(server, self, tokens);
  // One relay alone shows the path's own cost; ten show it under contention.
  const Throughput one = pumpAudio(server, obs, {tokens[0]}, seconds / 2);
  const Throughput ten = pumpAudio(server, obs, tokens, seconds);
  // Ten relays at the pace of live speech: the load the service is built for.
  const Throughput live = pumpAudio(server, obs, tokens, seconds / 2, true);
  for (const auto& [label, t] :
       {std::pair{"relay1", one}, std::pair{"relay", ten}, std::pair{"relaylive", live}}) {
    note(name + ": " + label + " " + std::to_string(t.packetsPerSecond) + " packets/s, " +
         std::to_string(t.packets) + " timed packets, " + std::to_string(t.captions) +
         " timed captions");
    const std::string suffix = "." + name;
    result(std::string(label) + ".pps" + suffix, t.packetsPerSecond);
    result(std::string(label) + ".packet_p50_us" + suffix, t.packetP50Us);
    result(std::string(label) + ".packet_p99_us" + suffix, t.packetP99Us);
    result(std::string(label) + ".caption_p50_us" + suffix, t.captionP50Us);
    result(std::string(label) + ".caption_p99_us" + suffix, t.captionP99Us);
    result(std::string(label) + ".captions" + suffix, static_cast<double>(t.captions));
  }
  result("relay.kib_per_relay." + name, perRelayKib);
  // The same ten relays with metric updates switched off (each update then
  // costs one relaxed load): what counting adds to the per-packet path.
  metrics::setUpdating(false);
  const Throughput quiet = pumpAudio(server, obs, tokens, seconds);
  metrics::setUpdating(true);
  result("relay_nometrics.pps." + name, quiet.packetsPerSecond);
  result("relay_nometrics.packet_p50_us." + name, quiet.packetP50Us);
  result("relay_nometrics.packet_p99_us." + name, quiet.packetP99Us);
  return 0;
}

int runIdleClients(unsigned short port, const std::vector<std::string>& tokens) {
  std::vector<std::unique_ptr<WsConn>> conns;
  for (const auto& token : tokens) {
    conns.push_back(openRelay(port, token));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Hold the relays open until the parent has read its memory (it closes our input).
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  for (auto& ws : conns) {
    ws->sendText(kStop);
  }
  for (auto& ws : conns) {
    ws->readType("stopped");
  }
  return 0;
}

}  // namespace velmora::bench
