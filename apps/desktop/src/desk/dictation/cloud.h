// Cloud transcription: the gated 16 kHz recording as a WAV file in Base64,
// posted once either to the Brinvel account service (signed in) or to
// OpenRouter with the user's own key. Blocks the calling thread.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel {

inline constexpr size_t MAX_CLOUD_SAMPLES = 1'920'000;  // two minutes at 16 kHz
inline constexpr std::string_view CLOUD_TRANSCRIBE_PATH = "/api/desktop/v1/transcribe";
inline constexpr std::string_view OPENROUTER_TRANSCRIBE_PATH = "/api/v1/audio/transcriptions";
inline constexpr std::string_view OPENROUTER_TRANSCRIBE_MODEL = "nvidia/parakeet-tdt-0.6b-v3";

// Limits of the one exchange. A service that takes the upload and never
// answers must not leave dictation busy for good.
struct CloudLimits {
  int64_t stall_ms = 60'000;   // longest wait for the next byte
  int64_t total_ms = 300'000;  // the whole exchange
  uint64_t max_reply_bytes = 10'485'760;
};

// 16-bit PCM, mono, 16 kHz, with the 44-byte header. Samples are limited to
// -1..1 and scaled by 32767, truncating; a non-finite sample is written as 0.
std::string wav_file(std::span<const float> samples);

// The compact JSON bodies, keys ascending, around the Base64 text of the
// samples' WAV file.
std::string account_transcribe_body(std::span<const float> samples);
std::string openrouter_transcribe_body(std::span<const float> samples);

// The raw transcript (trimmed; empty when the reply holds no "text" string)
// or the message for the user.
Result<std::string> transcribe_cloud(std::span<const float> samples, const CloudLimits& limits = {});

}  // namespace brinvel
