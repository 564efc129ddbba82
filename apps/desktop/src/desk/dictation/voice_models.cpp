/*
 * Maps a settings index to a catalogue row and from there to a folder, which the readiness check
 * and the removal both go through, so they agree on the place.
 */
#include "desk/dictation/voice_models.h"

#include <system_error>

#include "desk/system/settings.h"

namespace brinvel {

namespace fs = std::filesystem;

const VoiceModel& voice_model_row(uint64_t index) { return VOICE_MODELS[index == 0 ? 0 : 1]; }

fs::path voice_model_dir(uint64_t index) {
  return desk_home_dir() / "voice" / std::string(voice_model_row(index).repo_name);
}

bool voice_model_ready(uint64_t index) {
  const fs::path dir = voice_model_dir(index);
  for (std::string_view name : VOICE_MODEL_FILES) {
    std::error_code ec;
    // Links are not followed, so a dangling link counts as present; a failed lookup counts as
    // absent.
    if (!fs::exists(fs::symlink_status(dir / std::string(name), ec))) return false;
  }
  return true;
}

Result<void> delete_voice_model(uint64_t index) {
  std::error_code ec;
  fs::remove_all(voice_model_dir(index), ec);
  if (ec) return std::unexpected("Couldn't delete the voice model: " + ec.message());
  return {};
}

}  // namespace brinvel
