/*
 * Maps a model index to its table row and folder, and checks or removes the files there. All
 * functions resolve the index through voice_model, so they agree on the folder.
 */
#include "desk/dictation/models.h"

#include <system_error>

#include "desk/system/settings.h"

namespace brinvel {

const VoiceModel& voice_model(uint64_t index) { return VOICE_MODELS[index == 0 ? 0 : 1]; }

std::filesystem::path voice_model_dir(uint64_t index) {
  return desk_home_dir() / "voice" / std::string(voice_model(index).name);
}

bool voice_model_ready(uint64_t index) {
  const std::filesystem::path dir = voice_model_dir(index);
  for (std::string_view file : VOICE_MODEL_FILES) {
    std::error_code ec;
    const auto st = std::filesystem::status(dir / file, ec);
    if (ec || !std::filesystem::is_regular_file(st)) return false;
    // On failure file_size returns a huge value, not 0, so ec is tested after it.
    if (std::filesystem::file_size(dir / file, ec) == 0 || ec) return false;
  }
  return true;
}

Result<void> delete_voice_model(uint64_t index) {
  std::error_code ec;
  // An error midway leaves the files already removed gone.
  std::filesystem::remove_all(voice_model_dir(index), ec);
  if (ec) return fail("Couldn't delete the voice model: " + ec.message());
  return {};
}

}  // namespace brinvel
