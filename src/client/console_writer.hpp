#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// Writes to standard output and standard error on a thread of its own, in
// the order asked, so that a slow terminal or a full pipe never holds up the
// I/O thread.
namespace velmora::client {

class ConsoleWriter {
 public:
  ConsoleWriter();
  // Writes everything still queued, then ends the thread.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues bytes for a descriptor (STDOUT_FILENO or STDERR_FILENO).
  void write(int fd, std::string bytes);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::pair<int, std::string>> queue_;  // guarded by mu_
  bool closing_ = false;                           // guarded by mu_
  std::thread thread_;
};

}  // namespace velmora::client
