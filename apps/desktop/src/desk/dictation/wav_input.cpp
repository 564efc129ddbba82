// A WAV file played as a microphone, chosen with BRINVEL_MIC: it lets the
// desk and whole-program tests speak to dictation without a sound card. The
// file is delivered in 10 ms callbacks paced by the clock, then silence.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "desk/dictation/audio_input.h"

namespace brinvel {

namespace {

// Once loaded this is shared as const between the input and its streams, so a playing stream reads
// it without a lock and keeps it alive.
struct WavFile {
  InputConfig config;
  std::vector<char> data;  // interleaved samples in the file's format
};

// Copies the bytes because a field can sit at an unaligned address; the value is right on a
// little-endian host.
uint32_t le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t le16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Walks the chunks after the 12-byte RIFF header, skipping unknown ones, so the format and the
// data may come in either order. Both must be found.
Result<WavFile> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("can't read " + path);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return std::unexpected(path + " is not a WAV file");
  WavFile wav;
  bool have_fmt = false, have_data = false;
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    const std::string_view id(bytes.data() + pos, 4);
    const uint32_t size = le32(bytes.data() + pos + 4);
    const size_t body = pos + 8;
    // A chunk that claims more bytes than the file has is cut at the end, so a truncated recording
    // still plays what is there.
    const size_t len = std::min<size_t>(size, bytes.size() - body);
    if (id == "fmt " && len >= 16) {
      uint16_t tag = le16(bytes.data() + body);
      const uint16_t channels = le16(bytes.data() + body + 2);
      const uint32_t rate = le32(bytes.data() + body + 4);
      const uint16_t bits = le16(bytes.data() + body + 14);
      if (tag == 0xFFFE && len >= 26) tag = le16(bytes.data() + body + 24);  // extensible: the sub-format
      SampleFormat f;
      if (tag == 3 && bits == 32) f = SampleFormat::F32;
      else if (tag == 3 && bits == 64) f = SampleFormat::F64;
      else if (tag == 1 && bits == 8) f = SampleFormat::U8;
      else if (tag == 1 && bits == 16) f = SampleFormat::I16;
      else if (tag == 1 && bits == 24) f = SampleFormat::I24;
      else if (tag == 1 && bits == 32) f = SampleFormat::I32;
      else return std::unexpected(path + ": unsupported WAV encoding");
      wav.config = {.channels = channels, .rate = rate, .format = f};
      have_fmt = true;
    } else if (id == "data") {
      wav.data.assign(bytes.data() + body, bytes.data() + body + len);
      have_data = true;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 6. The claimed size is used
    // here, not the cut one, so a truncated chunk ends the loop.
    pos = body + size + (size & 1);
  }
  if (!have_fmt || !have_data) return std::unexpected(path + " has no audio");
  return wav;
}

// Plays a loaded file from a thread of its own, which makes the data callbacks. Destroying the
// stream waits for that thread, so no callback runs afterwards; for the same reason it must not be
// destroyed from inside its own callback.
class WavStream final : public InputStream {
 public:
  WavStream(std::shared_ptr<const WavFile> wav, InputConfig config, InputCallbacks callbacks)
      : wav_(std::move(wav)), config_(config), callbacks_(std::move(callbacks)) {}
  ~WavStream() override {
    {
      // The flag is set under the mutex so that the thread cannot check it, miss the change and
      // then sleep through the notification.
      std::lock_guard g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    // Not joinable when start was never called.
    if (thread_.joinable()) thread_.join();
  }
  // To be called once per stream: assigning over a running std::thread ends the program.
  Result<void> start() override {
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    const size_t sample_bytes = sample_format_bytes(wav_->config.format);
    // At least 1, because the frame size computed from it is a divisor below.
    const size_t file_channels = std::max<uint32_t>(wav_->config.channels, 1);
    // The frames in 10 ms: 480 at 48000 Hz, 441 at 44100 Hz. A rate under 100 still gives one
    // frame.
    const size_t frames_per_block = std::max<uint32_t>(config_.rate / 100, 1);
    const size_t frame_bytes = sample_bytes * file_channels;
    std::vector<char> block(frames_per_block * config_.channels * sample_bytes);
    std::vector<char> silence(block.size(), 0);
    if (config_.format == SampleFormat::U16)
      for (size_t i = 0; i + 1 < silence.size(); i += 2) silence[i + 1] = static_cast<char>(0x80);
    size_t frame = 0;
    // The division drops an incomplete frame at the end of the data.
    const size_t total_frames = wav_->data.size() / frame_bytes;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Deadlines are counted from the previous deadline, not from now, so time spent in a
      // callback does not add up to drift.
      next += std::chrono::milliseconds(10);
      {
        std::unique_lock lock(m_);
        // True means a stop was asked for; reaching the deadline gives false and goes on to
        // deliver. The lock is gone before the callback runs, so the destructor can set the flag
        // meanwhile.
        if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
      }
      if (frame >= total_frames) {
        callbacks_.on_data(silence.data(), frames_per_block * config_.channels);
        continue;
      }
      // The stream may open fewer channels than the file holds: the first ones.
      const size_t n = std::min(frames_per_block, total_frames - frame);
      // With a stereo 16-bit file opened as mono, 2 bytes are taken from each 4-byte frame. The
      // last block may be shorter and is not padded.
      for (size_t f = 0; f < n; ++f)
        std::memcpy(block.data() + f * config_.channels * sample_bytes,
                    wav_->data.data() + (frame + f) * frame_bytes, config_.channels * sample_bytes);
      frame += n;
      // The count is in samples over all channels, not in frames.
      callbacks_.on_data(block.data(), n * config_.channels);
    }
  }

  std::shared_ptr<const WavFile> wav_;
  InputConfig config_;
  InputCallbacks callbacks_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// Reads the file at first need and keeps it, so later changes on disk go unnoticed. A failed read
// is not kept and is tried again on the next call.
class WavInput final : public AudioInput {
 public:
  explicit WavInput(std::string path) : path_(std::move(path)) {}
  bool has_default_device() override { return load().has_value(); }
  Result<InputConfig> default_config() override {
    auto wav = load();
    if (!wav) return std::unexpected(wav.error());
    return (*wav)->config;
  }
  Result<std::unique_ptr<InputStream>> open(const InputConfig& config, InputCallbacks callbacks) override {
    auto wav = load();
    if (!wav) return std::unexpected(wav.error());
    // The stream copies raw sample bytes without converting, so the format must be the file's, and
    // more channels than the file has would read beyond a frame.
    if (config.channels > (*wav)->config.channels || config.channels == 0 || config.format != (*wav)->config.format)
      return std::unexpected(std::string("the configuration does not match the file"));
    return std::unique_ptr<InputStream>(std::make_unique<WavStream>(*wav, config, std::move(callbacks)));
  }

 private:
  Result<std::shared_ptr<const WavFile>> load() {
    if (!wav_) {
      auto wav = read_wav(path_);
      if (!wav) return std::unexpected(wav.error());
      wav_ = std::make_shared<const WavFile>(std::move(*wav));
    }
    return wav_;
  }
  std::string path_;
  std::shared_ptr<const WavFile> wav_;
};

}  // namespace

// Nothing is read here: a missing file shows up later as having no default device.
std::shared_ptr<AudioInput> wav_file_input(std::string path) { return std::make_shared<WavInput>(std::move(path)); }

}  // namespace brinvel
