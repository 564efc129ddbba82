// The on-device recogniser over the speech library: the configuration for a
// Moonshine voice model and the loading that turns every failure, the
// library's own exceptions included, into "no recogniser".
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "desk/dictation/state.h"

namespace brinvel {

inline constexpr std::string_view VOICE_MODEL_LOAD_FAILED =
    "Couldn't load the voice model. Delete it in Settings and download again.";

// Half the logical processors, at least 1 and at most 4; 2 when the count is
// unknown (0).
int32_t recognizer_threads(unsigned processors);

struct RecognizerOptions {
  std::filesystem::path folder;  // the model's five files
  int32_t threads = 2;
  bool debug = false;  // the library prints its settings to standard error
};

// A recogniser for the Moonshine model in `folder`, or VOICE_MODEL_LOAD_FAILED.
Result<std::unique_ptr<Recognizer>> load_moonshine_recognizer(const RecognizerOptions& options);

// Loads the voice model of row `model` with the machine's thread count.
Result<std::unique_ptr<Recognizer>> load_voice_model(uint64_t model);

}  // namespace brinvel
