// On-device recognition with a downloaded voice model, through the shared
// recogniser cache: one model loaded at a time, kept between recordings.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "desk/dictation/state.h"

namespace brinvel {

using RecognizerLoader = std::function<Result<std::unique_ptr<Recognizer>>(uint64_t model)>;

// `model` is the row of the voice-model table; samples are 16 kHz mono. The
// cache's lock is held for the whole call, so transcriptions run one at a
// time. A failed load keeps what the cache held.
Result<std::string> transcribe_on_device(RecognizerCache& cache, uint64_t model, std::span<const float> samples,
                                         const RecognizerLoader& load);
// The same with the real recogniser library.
Result<std::string> transcribe_on_device(RecognizerCache& cache, uint64_t model, std::span<const float> samples);

}  // namespace brinvel
