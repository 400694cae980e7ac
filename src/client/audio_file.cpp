// Recordings: decoded with libsndfile, mixed down to mono, resampled to
// 16 kHz with libsamplerate and cut into packets.
#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "client/audio_source.hpp"
#include "client/exit_status.hpp"

namespace velmora::client {

namespace {

constexpr int kServiceRate = 16000;
constexpr std::size_t kSamplesPerMs = kBytesPerMs / 2;
constexpr std::size_t kPacketSamples = kPacketBytes / 2;
// Frames decoded per step: about a tenth of a second at common rates.
constexpr sf_count_t kBlockFrames = 4096;

// Samples as little-endian bytes.
void appendLittleEndian(const std::int16_t* samples, std::size_t n, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + 2 * n);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data() + at, samples, 2 * n);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint16_t>(samples[i]);
      out[at + 2 * i] = static_cast<char>(v & 0xFF);
      out[at + 2 * i + 1] = static_cast<char>(v >> 8);
    }
  }
}

class FileSource final : public AudioSource {
 public:
  FileSource(SNDFILE* file, const SF_INFO& info, SRC_STATE* resampler)
      : file_(file),
        channels_(info.channels),
        rate_(info.samplerate),
        resampler_(resampler),
        interleaved_(static_cast<std::size_t>(kBlockFrames) * info.channels),
        mono_(static_cast<std::size_t>(kBlockFrames)),
        resampled_(static_cast<std::size_t>(kBlockFrames)) {}

  ~FileSource() override {
    if (resampler_ != nullptr) {
      src_delete(resampler_);
    }
    sf_close(file_);
  }

  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  Result<std::optional<std::string>> read() override {
    while (pendingSize() < kPacketSamples && !finished_) {
      if (auto err = decodeMore()) {
        return err;
      }
    }
    const std::size_t n = std::min(pendingSize(), kPacketSamples);
    if (n == 0) {
      return std::optional<std::string>();
    }
    std::string packet;
    appendLittleEndian(pending_.data() + head_, n, packet);
    head_ += n;
    // The consumed front is dropped now and then, not after every packet.
    if (head_ >= kPacketSamples * 16) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return std::optional<std::string>(std::move(packet));
  }

 private:
  Error decodeMore() {
    const sf_count_t frames = sf_readf_float(file_, interleaved_.data(), kBlockFrames);
    if (frames <= 0) {
      if (sf_error(file_) != SF_ERR_NO_ERROR) {
        return because(ErrAudioUnreadable, sf_strerror(file_));
      }
      return finish();
    }
    const auto count = static_cast<std::size_t>(frames);
    const float* mono = interleaved_.data();
    if (channels_ > 1) {
      const auto n = static_cast<std::size_t>(channels_);
      for (std::size_t f = 0; f < count; ++f) {
        float sum = 0;
        for (std::size_t c = 0; c < n; ++c) {
          sum += interleaved_[f * n + c];
        }
        mono_[f] = sum / static_cast<float>(n);
      }
      mono = mono_.data();
    }
    inputFrames_ += count;
    if (resampler_ == nullptr) {
      push(mono, count);
      return {};
    }
    return resample(mono, count, false);
  }

  // Feeds frames through the resampler; at the end, drains what it holds.
  Error resample(const float* in, std::size_t frames, bool last) {
    SRC_DATA d{};
    d.src_ratio = static_cast<double>(kServiceRate) / rate_;
    d.end_of_input = last ? 1 : 0;
    while (true) {
      d.data_in = in;
      d.input_frames = static_cast<long>(frames);
      d.data_out = resampled_.data();
      d.output_frames = static_cast<long>(resampled_.size());
      if (const int rc = src_process(resampler_, &d); rc != 0) {
        return because(ErrAudioUnreadable, std::string("resampling: ") + src_strerror(rc));
      }
      push(resampled_.data(), static_cast<std::size_t>(d.output_frames_gen));
      in += d.input_frames_used;
      frames -= static_cast<std::size_t>(d.input_frames_used);
      if (frames == 0 && (!last || d.output_frames_gen == 0)) {
        return {};
      }
    }
  }

  Error finish() {
    if (resampler_ != nullptr) {
      if (auto err = resample(mono_.data(), 0, true)) {
        return err;
      }
    }
    // The recording keeps its exact length: the resampler's last fraction of
    // a sample is rounded, padded with silence or cut to it.
    const auto expected = static_cast<std::size_t>(
        std::llround(static_cast<double>(inputFrames_) * kServiceRate / rate_));
    if (produced_ < expected) {
      pending_.resize(pending_.size() + (expected - produced_), 0);
      produced_ = expected;
    }
    const std::size_t excess = std::min(produced_ - expected, pendingSize());
    pending_.resize(pending_.size() - excess);
    // The service takes whole milliseconds; a last fraction of one is dropped.
    pending_.resize(pending_.size() - std::min(pendingSize(), expected % kSamplesPerMs));
    finished_ = true;
    return {};
  }

  // Appends samples in [-1, 1], scaled and clipped to 16 bits.
  void push(const float* samples, std::size_t n) {
    const std::size_t at = pending_.size();
    pending_.resize(at + n);
    src_float_to_short_array(samples, pending_.data() + at, static_cast<int>(n));
    produced_ += n;
  }

  std::size_t pendingSize() const { return pending_.size() - head_; }

  SNDFILE* file_;
  int channels_;
  int rate_;
  SRC_STATE* resampler_;  // null when the file is already at 16 kHz
  std::vector<float> interleaved_;
  std::vector<float> mono_;
  std::vector<float> resampled_;
  std::vector<std::int16_t> pending_;  // converted samples; those before head_ are sent
  std::size_t head_ = 0;
  std::size_t inputFrames_ = 0;
  std::size_t produced_ = 0;
  bool finished_ = false;
};

}  // namespace

Result<std::unique_ptr<AudioSource>> openAudioFile(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    std::string why = sf_strerror(nullptr);
    if (sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT) {
      why += "; raw PCM goes to standard input: velmora translate - < FILE";
    }
    return because(ErrAudioUnreadable, path + ": " + why);
  }
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(file);
    return because(ErrAudioUnreadable, path + ": no audio channels");
  }
  SRC_STATE* resampler = nullptr;
  if (info.samplerate != kServiceRate) {
    int err = 0;
    // The fastest band-limited converter: ample for speech, and keeps the
    // client far from being the slow end of a fast translation.
    resampler = src_new(SRC_SINC_FASTEST, 1, &err);
    if (resampler == nullptr) {
      sf_close(file);
      return because(ErrAudioUnreadable, std::string("resampling: ") + src_strerror(err));
    }
  }
  return std::unique_ptr<AudioSource>(std::make_unique<FileSource>(file, info, resampler));
}

}  // namespace velmora::client
