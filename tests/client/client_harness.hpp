#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

// The built velmorad and velmora, run as a person would run them.
namespace velmora::test {

// A velmora process with its standard input from a file and its output
// captured in files.
class ClientProcess {
 public:
  ClientProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& dir, const std::string& stdinPath = "/dev/null");
  ~ClientProcess() = default;
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  void signal(int sig) { process_->signal(sig); }
  // The exit status, or nullopt if it did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    return process_->wait(timeout);
  }
  std::string out() const;
  std::string err() const;

 private:
  std::string outPath_;
  std::string errPath_;
  std::unique_ptr<ChildProcess> process_;
};

struct ClientResult {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// velmorad in local mode with the simulated engine, its own database, and an
// admin listener opened with a bootstrap token (which authorizes the admin
// API until a password is set).
class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Sets a user's total allowance, in whole minutes.
  void setGrantMinutes(const std::string& email, std::int64_t minutes);
  // Pauses or resumes the service.
  void setPaused(bool paused);
  std::string log() const;

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  unsigned short adminPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A client's home: its own configuration folder, pointed at one service.
class ClientHome {
 public:
  explicit ClientHome(std::string serverUrl) : server_(std::move(serverUrl)) {}
  std::map<std::string, std::string> env() const;
  std::string credentialsDir() const { return dir_.file("config/velmora"); }
  std::string credentialsFile() const { return credentialsDir() + "/credentials.json"; }
  const TempDir& dir() const { return dir_; }
  // Runs velmora to its end.
  ClientResult run(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null",
                   std::map<std::string, std::string> extraEnv = {}) const;
  std::unique_ptr<ClientProcess> start(const std::vector<std::string>& args,
                                       const std::string& stdinPath = "/dev/null") const;

 private:
  TempDir dir_;
  std::string server_;
};

// Test audio: a sine tone as 16-bit PCM.
// A WAV file of the given rate, channel count and length.
void writeWav(const std::string& path, int rate, int channels, double seconds);
// Raw 16 kHz mono PCM of the given length in milliseconds.
void writeRawPcm(const std::string& path, int milliseconds);

// The lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text);

}  // namespace velmora::test
