#include "client/console_writer.hpp"

#include <unistd.h>

#include <cerrno>

namespace velmora::client {

namespace {

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // A closed or failing output loses what it was to show, nothing more.
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ConsoleWriter::ConsoleWriter() : thread_([this] { run(); }) {}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void ConsoleWriter::write(int fd, std::string bytes) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(fd, std::move(bytes));
  }
  ready_.notify_one();
}

void ConsoleWriter::run() {
  std::unique_lock lock(mu_);
  while (true) {
    ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;
    }
    auto [fd, bytes] = std::move(queue_.front());
    queue_.pop_front();
    // The lock is not held while writing: the I/O thread keeps queueing.
    lock.unlock();
    writeAll(fd, bytes);
    lock.lock();
  }
}

}  // namespace velmora::client
