// Raw PCM from standard input, read in packets as it arrives.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/audio_source.hpp"
#include "client/exit_status.hpp"

namespace velmora::client {

namespace {

class StdinSource final : public AudioSource {
 public:
  StdinSource(int wakeRead, int wakeWrite) : wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  ~StdinSource() override {
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }
  StdinSource(const StdinSource&) = delete;
  StdinSource& operator=(const StdinSource&) = delete;

  Result<std::optional<std::string>> read() override {
    std::string packet;
    packet.reserve(kPacketBytes);
    char buf[kPacketBytes];
    while (packet.size() < kPacketBytes && !ended_) {
      // Waits for input or for interrupt(), whichever comes first; a pipe
      // from a silent microphone may hold nothing for a long time.
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return because(ErrAudioUnreadable, std::string("standard input: ") + std::strerror(errno));
      }
      if (fds[1].revents != 0) {
        return ErrCanceled;
      }
      const ssize_t n = ::read(STDIN_FILENO, buf, kPacketBytes - packet.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        return because(ErrAudioUnreadable, std::string("standard input: ") + std::strerror(errno));
      }
      if (n == 0) {
        ended_ = true;
        break;
      }
      packet.append(buf, static_cast<std::size_t>(n));
    }
    // Only the end of the input can leave a fraction of a millisecond.
    packet.resize(packet.size() - packet.size() % kBytesPerMs);
    if (packet.empty()) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(packet));
  }

  void interrupt() override {
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing else can go wrong here.
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
  }

 private:
  int wakeRead_;
  int wakeWrite_;
  bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<AudioSource>> openStandardInput() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return because(ErrAudioUnreadable, std::string("standard input: ") + std::strerror(errno));
  }
  return std::unique_ptr<AudioSource>(std::make_unique<StdinSource>(fds[0], fds[1]));
}

}  // namespace velmora::client
