// The on-device voice models: the catalogue, where a model lives in the home
// folder and whether all of its files are there.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace brinvel {

struct VoiceModel {
  std::string_view caption;  // shown to the user
  std::string_view name;     // the hub repository's name, under MODEL_HUB_OWNER
  std::string_view size;     // download size as shown to the user
};

// Indexed by the voice_model setting.
inline constexpr std::array<VoiceModel, 2> VOICE_MODELS{{
    {"Fast \xC2\xB7 English", "sherpa-onnx-moonshine-tiny-en-int8", "117 MB"},
    {"Accurate \xC2\xB7 English", "sherpa-onnx-moonshine-base-en-int8", "272 MB"},
}};

// In download order.
inline constexpr std::array<std::string_view, 5> VOICE_MODEL_FILES{
    "preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx", "cached_decode.int8.onnx", "tokens.txt"};

// Row 0 for index 0, row 1 for any other index.
const VoiceModel& voice_model(uint64_t index);
// home/voice/<repository name>
std::filesystem::path voice_model_dir(uint64_t index);
// All five files present and not empty: an empty file is what a cut-off
// download leaves, and the download fetches it again.
bool voice_model_ready(uint64_t index);
// Removes the model's folder with everything in it, so a damaged download can
// be fetched again; a missing folder is no error.
Result<void> delete_voice_model(uint64_t index);

}  // namespace brinvel
