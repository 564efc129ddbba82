// The desk's dictation state: status, level history and the two slots the
// desk frame drains each frame. Capture and transcription land with the
// audio work; until then starting does nothing and nothing is ever busy.
#pragma once
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"

namespace brinvel {

namespace dictation_status {
struct Idle {};
struct Downloading {
  float progress = 0;  // 0..1
};
struct Listening {};
struct Transcribing {};
struct Error {
  std::string text;
};
}  // namespace dictation_status

// Tags in order: Idle, Downloading, Listening, Transcribing, Error.
using DictationStatus = std::variant<dictation_status::Idle, dictation_status::Downloading,
                                     dictation_status::Listening, dictation_status::Transcribing,
                                     dictation_status::Error>;

inline constexpr size_t DICTATION_LEVELS_KEPT = 64;

// The voice_model and voice_on_device settings live with the other settings
// in the desk's Settings record.
struct DictationState {
  bool target_code = false;  // the last capture was started for the code composer
  double started_at = 0;     // frame time of the capture's start
  std::shared_ptr<Shared<DictationStatus>> status = std::make_shared<Shared<DictationStatus>>();
  std::shared_ptr<Shared<std::deque<float>>> levels = std::make_shared<Shared<std::deque<float>>>();
  // Taken by the desk frame each frame.
  std::shared_ptr<Shared<std::optional<std::string>>> text = std::make_shared<Shared<std::optional<std::string>>>();
  std::shared_ptr<Shared<std::optional<std::string>>> message =
      std::make_shared<Shared<std::optional<std::string>>>();
};

// Starts capturing for the given composer; a text to show as a notice, if any.
std::optional<std::string> dictation_start(DictationState& state, bool target_code, double now);
void dictation_stop(DictationState& state);
void dictation_cancel(DictationState& state);
// Downloading or transcribing.
bool dictation_busy(const DictationState& state);

}  // namespace brinvel
