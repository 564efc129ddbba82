// Before recognition a recording is brought to 16 kHz and cut to its speech:
// 20 ms frames clearly louder than the recording's own background are kept
// with 200 ms of context, long pauses are squeezed to 200 ms of zeros, and a
// recording with too little speech is given up. Pure functions.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brinvel {

inline constexpr uint32_t DICTATION_SAMPLE_RATE = 16000;  // Hz
inline constexpr size_t GATE_FRAME = 320;                 // samples, 20 ms at 16 kHz
inline constexpr size_t GATE_CONTEXT_FRAMES = 10;         // kept on each side of speech
inline constexpr size_t GATE_PAUSE_FRAMES = 10;           // longest run of zeros kept in a pause
inline constexpr size_t GATE_SPEECH_FRAMES = 12;          // fewer is no speech
inline constexpr float GATE_THRESHOLD_FACTOR = 3.0f;
inline constexpr float GATE_THRESHOLD_FLOOR = 0.006f;

// Linear interpolation without a filter, holding the last sample at the end.
// A rate of 0 gives an empty list.
std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t from_rate, uint32_t to_rate);

// The gated 16 kHz samples, or none when there are too few speech frames.
std::optional<std::vector<float>> trim_silence(std::span<const float> samples);

// Frames within GATE_CONTEXT_FRAMES of any speech frame.
std::vector<bool> speech_window_mask(const std::vector<bool>& speech);

// Root mean square of each frame (the last may be shorter); a non-finite
// sample counts as 0.
std::vector<float> frame_levels(std::span<const float> samples);

}  // namespace brinvel
