// The desk's dictation state: the status the microphone button shows, the
// recording and its level meter, the finished text waiting for a composer and
// the loaded on-device recogniser. Every slot has its own lock, held only for
// a copy, an append or a swap; the audio callback alone nests them, levels
// then samples.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "desk/dictation/audio_input.h"

namespace brinvel {

namespace dictation_status {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Downloading {
  float progress = 0;  // 0..1
  bool operator==(const Downloading&) const = default;
};
struct Listening {
  bool operator==(const Listening&) const = default;
};
struct Transcribing {
  bool operator==(const Transcribing&) const = default;
};
// Shown once as the desk notice, then reset to Idle by the desk.
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
}  // namespace dictation_status

// Tags in order: Idle, Downloading, Listening, Transcribing, Error.
using DictationStatus = std::variant<dictation_status::Idle, dictation_status::Downloading,
                                     dictation_status::Listening, dictation_status::Transcribing,
                                     dictation_status::Error>;

inline constexpr size_t DICTATION_LEVELS_KEPT = 64;

// An on-device speech recogniser for one voice model; 16 kHz mono in, raw
// transcript out.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual Result<std::string> decode(std::span<const float> samples) = 0;
};

struct LoadedRecognizer {
  uint64_t model = 0;  // row of the voice-model table
  std::unique_ptr<Recognizer> recognizer;
};

// One recogniser kept between recordings. Its lock is held through loading
// and decoding (with()), so on-device transcriptions run one at a time.
using RecognizerCache = Shared<std::optional<LoadedRecognizer>>;

using ResultSlot = Shared<std::optional<std::string>>;

// The voice_model and voice_on_device settings live with the other settings
// in the desk's Settings record; the stop hands their values to the task.
struct DictationState {
  bool target_code = false;  // the composer of the current capture: false chat, true code
  double started_at = 0;     // frame time of the capture's start
  uint32_t sample_rate = 0;  // Hz, of the current capture stream
  std::shared_ptr<Shared<DictationStatus>> status = std::make_shared<Shared<DictationStatus>>();
  // The recording so far: mono at sample_rate, nominally -1..1.
  std::shared_ptr<Shared<std::vector<float>>> samples = std::make_shared<Shared<std::vector<float>>>();
  // Input levels 0..1, oldest first, at most DICTATION_LEVELS_KEPT.
  std::shared_ptr<Shared<std::deque<float>>> levels = std::make_shared<Shared<std::deque<float>>>();
  // A finished transcript waiting to be appended to the target composer.
  std::shared_ptr<ResultSlot> result = std::make_shared<ResultSlot>();
  std::shared_ptr<RecognizerCache> recognizer = std::make_shared<RecognizerCache>();

  // The open input stream while recording; closing it stops the callbacks.
  std::unique_ptr<InputStream> capture;
  // Set by the audio thread when the recording reached its length limit; the
  // desk then stops the capture as if the user had.
  std::shared_ptr<std::atomic<bool>> capped = std::make_shared<std::atomic<bool>>(false);
  // The capture facility; made on the first start unless a test set one.
  std::shared_ptr<AudioInput> audio;
  // Starts a background task (the download, the transcription); throws
  // std::system_error when the system refuses a thread.
  std::function<void(std::function<void()>)> start_task;
};

// Downloading or transcribing: no new recording and no settings change.
bool dictation_busy(const DictationState& state);

// The desk's once-a-frame step: an Error status becomes Idle and its text is
// returned for the notice.
std::optional<std::string> dictation_take_error(DictationState& state);

// The audio callback's append: one level (the oldest dropped past 64) and the
// callback's mono samples, taking the levels lock and then the samples lock.
// Samples past `cap` are dropped and raise `capped`.
void dictation_append_audio(Shared<std::deque<float>>& levels, Shared<std::vector<float>>& samples, float level,
                            std::span<const float> mono, size_t cap, std::atomic<bool>& capped);

}  // namespace brinvel
