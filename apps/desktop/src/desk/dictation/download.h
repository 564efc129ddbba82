// The voice-model download: the five files of a model fetched one by one into
// its folder, each through a ".part" file renamed when complete, with the
// progress in the dictation status.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.h"
#include "desk/dictation/state.h"

namespace brinvel {

// The hub's base URL: BRINVEL_MODEL_HUB when set (a trailing '/' removed),
// else the build setting.
std::string model_hub_base_url();

struct VoiceDownloadOptions {
  int64_t stall_timeout_ms = 60'000;  // no byte for this long ends the file
};

// The body of the download thread, started with the status at Downloading(0).
// It ends with Idle, or Error with the first failure's text; no ".part" file
// is left behind.
void download_voice_model_task(std::shared_ptr<Shared<DictationStatus>> status, uint64_t index,
                               VoiceDownloadOptions options = {});

}  // namespace brinvel
