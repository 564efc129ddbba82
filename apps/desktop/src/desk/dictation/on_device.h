// On-device recognition with a downloaded voice model, through the shared
// recogniser cache. Until the voice models arrive every call reports that
// the model could not be loaded, and the cache is left alone.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "desk/dictation/state.h"

namespace brinvel {

// `model` is the row of the voice-model table; samples are 16 kHz mono.
Result<std::string> transcribe_on_device(RecognizerCache& cache, uint64_t model, std::span<const float> samples);

}  // namespace brinvel
