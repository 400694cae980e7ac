#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

// Where the audio comes from: a recording decoded and resampled, or raw PCM
// on standard input. Either way it comes out as the service's format, 16 kHz
// mono signed 16-bit little-endian PCM, 32 bytes per millisecond.
namespace velmora::client {

inline constexpr std::size_t kBytesPerMs = 32;
inline constexpr std::size_t kPacketMs = 100;
inline constexpr std::size_t kPacketBytes = kPacketMs * kBytesPerMs;

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // The next packet: kPacketBytes, or fewer at the end, always a non-zero
  // multiple of kBytesPerMs. Nothing at the end of the audio; a failure is
  // ErrAudioUnreadable. Blocks, so it never runs on the I/O thread.
  virtual Result<std::optional<std::string>> read() = 0;
  // Makes a read() that waits for input give up soon (with ErrCanceled).
  // Safe from any thread.
  virtual void interrupt() {}
};

// A recording in any format libsndfile reads, downmixed to mono and
// resampled to 16 kHz with libsamplerate. Opening checks that the file is
// readable audio; failures are ErrAudioUnreadable.
Result<std::unique_ptr<AudioSource>> openAudioFile(const std::string& path);

// Raw service-format PCM from standard input, e.g. a microphone through
// arecord. A last fraction of a millisecond is dropped.
Result<std::unique_ptr<AudioSource>> openStandardInput();

}  // namespace velmora::client
