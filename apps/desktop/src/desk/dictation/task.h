// The transcription task: a finished recording becomes composer text on a
// thread of its own (resampled, gated, recognised, tidied) and is published
// into the result slot, or ends as one message in the status. It holds no
// lock while it works and never two at once.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desk/dictation/state.h"

namespace brinvel {

inline constexpr std::string_view NO_SPEECH_TEXT = "Didn't catch any speech";

// Everything the task owns, fixed at the stop: the route does not follow a
// settings change made while it runs.
struct TranscriptionJob {
  std::vector<float> samples;  // mono at sample_rate
  uint32_t sample_rate = 0;
  bool on_device = false;
  uint64_t voice_model = 0;
  std::shared_ptr<RecognizerCache> recognizer;
  std::shared_ptr<ResultSlot> result;
  std::shared_ptr<Shared<DictationStatus>> status;
};

// The two recognition routes; tests put recorders or failing stand-ins here.
struct Recognizers {
  std::function<Result<std::string>(RecognizerCache&, uint64_t, std::span<const float>)> on_device;
  std::function<Result<std::string>(std::span<const float>)> cloud;
};
Recognizers default_recognizers();

// The thread body. Whatever happens, the status leaves Transcribing.
void transcription_task(TranscriptionJob job, const Recognizers& recognize = default_recognizers());

}  // namespace brinvel
