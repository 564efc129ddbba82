#include "desk/dictation/task.h"

#include <fmt/format.h>

#include <exception>

#include "desk/dictation/cloud.h"
#include "desk/dictation/gate.h"
#include "desk/dictation/on_device.h"
#include "desk/dictation/tidy.h"

namespace brinvel {

Recognizers default_recognizers() {
  return {
      .on_device = [](RecognizerCache& cache, uint64_t model,
                      std::span<const float> s) { return transcribe_on_device(cache, model, s); },
      .cloud = [](std::span<const float> s) { return transcribe_cloud(s); },
  };
}

namespace {

// The outcome: the tidied text, or the message for the status.
Result<std::string> transcribe(TranscriptionJob& job, const Recognizers& recognize) {
  std::vector<float> at_16k = resample_to_16k(job.samples, job.sample_rate, DICTATION_SAMPLE_RATE);
  job.samples = {};
  auto gated = trim_silence(at_16k);
  at_16k = {};
  if (!gated) return std::unexpected(std::string(NO_SPEECH_TEXT));
  Result<std::string> raw = job.on_device ? recognize.on_device(*job.recognizer, job.voice_model, *gated)
                                          : recognize.cloud(*gated);
  if (!raw) return raw;
  std::string text = tidy_transcript(*raw);
  if (text.empty()) return std::unexpected(std::string(NO_SPEECH_TEXT));
  return text;
}

}  // namespace

void transcription_task(TranscriptionJob job, const Recognizers& recognize) {
  Result<std::string> outcome;
  // A throw (out of memory on a long recording, an ICU failure) must still end
  // the Transcribing status, or dictation would stay busy until a restart.
  try {
    outcome = transcribe(job, recognize);
  } catch (const std::exception& e) {
    outcome = std::unexpected(fmt::format("Dictation failed: {}", e.what()));
  } catch (...) {
    outcome = std::unexpected(std::string("Dictation failed: unknown error"));
  }
  if (!outcome) {
    job.status->set(dictation_status::Error{std::move(outcome.error())});
    return;
  }
  // The slot first, then the status, never both locks at once: the desk may
  // see the text while the status still says Transcribing and takes it anyway.
  job.result->set(std::move(*outcome));
  job.status->set(dictation_status::Idle{});
}

}  // namespace brinvel
