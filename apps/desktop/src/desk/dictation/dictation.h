// The desk's dictation entry points, called by the desk frame for the
// microphone button, hold-to-talk and Escape. Capture arrives with the
// microphone work; until then starting does nothing and no recording is made.
#pragma once
#include <optional>
#include <string>

#include "desk/dictation/state.h"

namespace brinvel {

// Starts capturing for the given composer; a text to show as a notice, if any.
std::optional<std::string> dictation_start(DictationState& state, bool target_code, double now);
// Ends capture and hands the recording to the transcription task.
void dictation_stop(DictationState& state);
// Ends capture and throws the recording away.
void dictation_cancel(DictationState& state);

}  // namespace brinvel
