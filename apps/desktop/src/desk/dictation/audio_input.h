// The capture facility dictation records through: the default input device,
// its default configuration, and an input stream that hands interleaved
// samples to a data callback on its own thread. Two backends: PortAudio for a
// real microphone, and a WAV file played as a microphone (BRINVEL_MIC, a test
// hook).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel {

enum class SampleFormat : uint8_t { F32, I16, U16, I8, I24, I32, I64, U8, U32, U64, F64 };
// "F32", "I24", ...
std::string_view sample_format_name(SampleFormat f);
// Bytes of one sample.
size_t sample_format_bytes(SampleFormat f);

struct InputConfig {
  uint32_t channels = 1;
  uint32_t rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
};

struct InputCallbacks {
  // `count` interleaved samples of the stream's format at `data`.
  std::function<void(const void* data, size_t count)> on_data;
  std::function<void(std::string_view error)> on_error;
};

class InputStream {
 public:
  virtual ~InputStream() = default;  // closes: no callback runs after it returns
  virtual Result<void> start() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // False when the host has no default input device.
  virtual bool has_default_device() = 0;
  virtual Result<InputConfig> default_config() = 0;
  virtual Result<std::unique_ptr<InputStream>> open(const InputConfig& config, InputCallbacks callbacks) = 0;
};

// PortAudio, initialised on first use.
std::shared_ptr<AudioInput> portaudio_input();
// Terminates PortAudio when it was initialised; every stream must be closed
// first. For the program's exit.
void portaudio_shutdown();
// A WAV file (8, 16, 24 or 32-bit integer, 32 or 64-bit float) delivered in
// 10 ms callbacks paced by the clock, then silence.
std::shared_ptr<AudioInput> wav_file_input(std::string path);
// The WAV file named by BRINVEL_MIC when set, else PortAudio.
std::shared_ptr<AudioInput> default_audio_input();

}  // namespace brinvel
