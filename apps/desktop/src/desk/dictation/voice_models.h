// The on-device voice models: the catalogue the voice_model setting indexes,
// where each model's files live under the home folder, whether a model is
// there, and its removal. The download itself belongs to dictation's start.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace brinvel {

struct VoiceModel {
  std::string_view caption;    // shown in the settings
  std::string_view repo_name;  // also the model's folder name
  std::string_view size;       // download size as shown
};
inline constexpr std::array<VoiceModel, 2> VOICE_MODELS = {{
    {"Fast \u00b7 English", "sherpa-onnx-moonshine-tiny-en-int8", "117 MB"},
    {"Accurate \u00b7 English", "sherpa-onnx-moonshine-base-en-int8", "272 MB"},
}};
inline constexpr std::array<std::string_view, 5> VOICE_MODEL_FILES = {
    "preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx", "cached_decode.int8.onnx", "tokens.txt"};

// Row 0 for index 0, row 1 for any other.
const VoiceModel& voice_model_row(uint64_t index);
// {home}/voice/{repo name}.
std::filesystem::path voice_model_dir(uint64_t index);
// Every model file has an entry in the model's folder, whatever its size.
bool voice_model_ready(uint64_t index);
// Removes the model's folder and everything in it; a missing folder is not
// an error.
Result<void> delete_voice_model(uint64_t index);

}  // namespace brinvel
