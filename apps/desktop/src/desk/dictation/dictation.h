// The desk's dictation entry points, called by the desk frame for the
// microphone button, hold-to-talk and Escape: capture from the default input
// device into the shared state, then the transcription task.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desk/dictation/state.h"

namespace brinvel {

struct Settings;

// Starts capturing for the given composer; a text to show as a notice, if any.
std::optional<std::string> dictation_start(DictationState& state, const Settings& settings, bool target_code,
                                           double now);
// Ends capture and hands the recording to the transcription task.
void dictation_stop(DictationState& state, const Settings& settings);
// Ends capture and throws the recording away; the meter keeps its levels.
void dictation_cancel(DictationState& state);
// For the program's exit: closes an open stream, then the audio system. The
// download and transcription tasks hold only shared handles and may be left.
void dictation_shutdown(DictationState& state);
// A capture stream is open.
bool dictation_capturing(const DictationState& state);

// One callback's interleaved samples (`count` of them, F32, I16 or U16) as
// mono: each frame of `channels` samples averaged, a shorter last frame
// divided by the channel count too. NaN and infinite samples count as 0.
std::vector<float> mix_to_mono(const void* data, size_t count, SampleFormat format, uint32_t channels);
// The same into `out`, whose storage is reused.
void mix_to_mono_into(std::vector<float>& out, const void* data, size_t count, SampleFormat format,
                      uint32_t channels);
// RMS x 6, at most 1; 0 for no samples.
float input_level(std::span<const float> mono);

// What the capture stream's data callback writes into, with a buffer of its
// own for the mono mix so that the audio thread does not allocate for it.
struct AudioSink {
  std::shared_ptr<Shared<std::deque<float>>> levels;
  std::shared_ptr<Shared<std::vector<float>>> samples;
  std::shared_ptr<std::atomic<bool>> capped;
  uint32_t channels = 1;
  SampleFormat format = SampleFormat::F32;
  size_t cap = 0;  // samples kept at most
  std::vector<float> mono;
};
// The data callback: mix, level, then the locked append.
void on_audio_data(AudioSink& sink, const void* data, size_t count);

// Recordings stop by themselves at these lengths: the cloud service takes two
// minutes, on-device dictation ten.
inline constexpr double CLOUD_RECORDING_SECONDS = 120;
inline constexpr double ON_DEVICE_RECORDING_SECONDS = 600;

}  // namespace brinvel
