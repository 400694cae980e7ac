/*
 * Runs the service and client binaries as child processes and generates the audio that is fed to
 * them. A service must be listening before a client home is pointed at it; each client run then
 * gets its home's environment and writes its output to files there. The allowance and pause
 * settings are changed over HTTP on the admin port while the service runs.
 */
#include "client_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

namespace velmora::test {

namespace {

constexpr const char* kAdminToken = "client-test-admin-bootstrap-token-0123456789";

// Shared by every client process started here, so runs in one folder get different output files.
std::atomic<int> runCounter{0};

// Appends the low bytes of v, least significant first: 16 in 4 bytes becomes 10 00 00 00 in hex.
// bytes may be at most 4, since a wider shift of a 32-bit value is undefined.
void putLe(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

// A frame is one sample for each channel, all with the same value, so the result has frames *
// channels * 2 bytes.
std::string tone(int rate, int channels, std::int64_t frames) {
  std::string pcm;
  pcm.reserve(static_cast<std::size_t>(frames * channels * 2));
  for (std::int64_t i = 0; i < frames; ++i) {
    // The factor 0.3 keeps the peak near 9830, well inside the 16-bit range.
    const double x = 0.3 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate);
    const auto s = static_cast<std::int16_t>(std::lrint(x * 32767.0));
    for (int c = 0; c < channels; ++c) {
      putLe(pcm, static_cast<std::uint16_t>(s), 2);
    }
  }
  return pcm;
}

}  // namespace

ClientProcess::ClientProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const std::string& dir,
                             const std::string& stdinPath) {
  const int n = runCounter++;
  outPath_ = dir + "/run" + std::to_string(n) + ".out";
  errPath_ = dir + "/run" + std::to_string(n) + ".err";
  process_ = std::make_unique<ChildProcess>(VELMORA_CLIENT_BINARY, args, env,
                                            ChildProcess::Stdio{stdinPath, outPath_, errPath_});
}

// Reads the file anew at each call; the text is complete only once the process has ended.
std::string ClientProcess::out() const { return readFile(outPath_); }
std::string ClientProcess::err() const { return readFile(errPath_); }

Service::Service() {
  port_ = freePort();
  adminPort_ = freePort();
  while (adminPort_ == port_) {
    adminPort_ = freePort();
  }
  std::map<std::string, std::string> env{
      {"HOME", dir_.path()},
      {"VELMORA_BACKEND_DB", dir_.file("db/backend.sqlite")},
      {"VELMORA_BACKEND_LISTEN", "127.0.0.1:" + std::to_string(port_)},
      {"VELMORA_ADMIN_TOKEN", kAdminToken},
      {"VELMORA_ADMIN_LISTEN", "127.0.0.1:" + std::to_string(adminPort_)},
  };
  process_ = std::make_unique<ChildProcess>(VELMORAD_BINARY, env, dir_.file("velmorad.log"));
  // Both listeners must accept connections before the constructor returns, because the setters
  // post to the admin port without retrying.
  if (!waitForPort(port_, std::chrono::seconds(60)) ||
      !waitForPort(adminPort_, std::chrono::seconds(60))) {
    throw std::runtime_error("velmorad did not start: " + log());
  }
}

// Stops the process before the members, including its folder, are destroyed.
Service::~Service() {
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(30));
}

std::string Service::log() const { return readFile(dir_.file("velmorad.log")); }

// The email is put into the JSON as it is, so it must not need escaping.
void Service::setGrantMinutes(const std::string& email, std::int64_t minutes) {
  auto r =
      postJson(adminPort_, "/api/quota",
               R"({"email":")" + email + R"(","grant_minutes":)" + std::to_string(minutes) + "}",
               kAdminToken);
  if (r.status != 200) {
    throw std::runtime_error("quota not set: " + r.body);
  }
}

// Each call sends the other limits as well, so pausing or resuming also resets them to these
// values.
void Service::setPaused(bool paused) {
  auto r = postJson(adminPort_, "/api/safety",
                    std::string(R"({"test_total_audio_ms":0,"max_sessions":2,)") +
                        R"("daily_audio_ms":1800000,"monthly_audio_ms":18000000,)" +
                        R"("warning_fen":100,"paused":)" + (paused ? "true" : "false") + "}",
                    kAdminToken);
  if (r.status != 200) {
    throw std::runtime_error("safety not set: " + r.body);
  }
}

std::map<std::string, std::string> ClientHome::env() const {
  return {
      {"HOME", dir_.path()}, {"XDG_CONFIG_HOME", dir_.file("config")}, {"VELMORA_SERVER", server_}};
}

ClientResult ClientHome::run(const std::vector<std::string>& args, const std::string& stdinPath,
                             std::map<std::string, std::string> extraEnv) const {
  auto env = this->env();
  // An extra entry replaces one of the same name from env().
  for (auto& [k, v] : extraEnv) {
    env[k] = v;
  }
  ClientProcess p(args, env, dir_.path(), stdinPath);
  ClientResult r;
  // Waiting comes first so that the output read below is complete.
  r.status = p.wait();
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::unique_ptr<ClientProcess> ClientHome::start(const std::vector<std::string>& args,
                                                 const std::string& stdinPath) const {
  return std::make_unique<ClientProcess>(args, env(), dir_.path(), stdinPath);
}

void writeWav(const std::string& path, int rate, int channels, double seconds) {
  const auto frames = static_cast<std::int64_t>(std::llround(seconds * rate));
  const std::string pcm = tone(rate, channels, frames);
  std::string wav = "RIFF";
  // The RIFF size leaves out the first 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
  // data header make 36. One second of 16 kHz mono gives 32036.
  putLe(wav, static_cast<std::uint32_t>(36 + pcm.size()), 4);
  wav += "WAVEfmt ";
  putLe(wav, 16, 4);
  putLe(wav, 1, 2);  // PCM
  putLe(wav, static_cast<std::uint32_t>(channels), 2);
  putLe(wav, static_cast<std::uint32_t>(rate), 4);
  putLe(wav, static_cast<std::uint32_t>(rate * channels * 2), 4);
  putLe(wav, static_cast<std::uint32_t>(channels * 2), 2);
  putLe(wav, 16, 2);
  wav += "data";
  putLe(wav, static_cast<std::uint32_t>(pcm.size()), 4);
  wav += pcm;
  std::ofstream(path, std::ios::binary) << wav;
}

void writeRawPcm(const std::string& path, int milliseconds) {
  // 16 kHz is 16 frames per millisecond, so 1000 ms gives 16000 frames.
  std::ofstream(path, std::ios::binary) << tone(16000, 1, milliseconds * 16);
}

// A final line feed adds no empty line, but blank lines inside are kept; empty text gives an empty
// vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(line);
  }
  return out;
}

}  // namespace velmora::test
