/*
 * Runs one dictation from the microphone to the transcription job. dictation_start checks that a
 * voice model or cloud credentials are there, opens the default input device and wires its
 * callback to an AudioSink that shares the levels, samples and capped flag with the state. On the
 * stream's thread each callback is mixed to mono, metered and appended. dictation_stop closes the
 * stream, takes the recording and hands it to a task, while dictation_cancel drops it. A non-null
 * state.capture marks a recording in progress, and it is reset before the samples are touched.
 */
#include "desk/dictation/dictation.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "account.h"
#include "desk/dictation/download.h"
#include "desk/dictation/models.h"
#include "desk/dictation/task.h"
#include "desk/system/models.h"
#include "desk/system/settings.h"

namespace brinvel {

namespace {

constexpr uint8_t OPENROUTER = 7;
// The recording list is reserved for this long at start, so the audio thread
// rarely allocates.
constexpr double RESERVED_SECONDS = 30;

// One NaN or infinity would otherwise spoil its whole frame's average and then the level's running
// sums.
float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

// Averages each interleaved frame into one float, passing every sample through `convert` first.
// Seven samples at 3 channels give full = 2 and an output of 3, the last one made from the single
// leftover sample. `channels` must not be 0, which mix_to_mono_into ensures.
template <typename T, typename Convert>
void mix(std::vector<float>& out, const T* in, size_t count, uint32_t channels, Convert convert) {
  const size_t full = count / channels;
  out.resize(full + (count % channels != 0));
  auto sample = [&](size_t k) { return finite_or_zero(convert(in[k])); };
  // Mono and stereo, nearly every device, get loops the compiler can vectorise.
  if (channels == 1) {
    for (size_t f = 0; f < full; ++f) out[f] = sample(f);
  } else if (channels == 2) {
    for (size_t f = 0; f < full; ++f) out[f] = (sample(2 * f) + sample(2 * f + 1)) / 2.0f;
  } else {
    for (size_t f = 0; f < full; ++f) {
      float sum = 0;
      for (size_t k = f * channels; k < (f + 1) * channels; ++k) sum += sample(k);
      out[f] = sum / static_cast<float>(channels);
    }
  }
  // The leftover frame is divided by the full channel count, so a lone stereo sample of 0.5 comes
  // out as 0.25.
  if (full < out.size()) {
    float sum = 0;
    for (size_t k = full * channels; k < count; ++k) sum += sample(k);
    out[full] = sum / static_cast<float>(channels);
  }
}

// Uses the state's own launcher when one is set, else a detached thread. Nothing joins that
// thread, so `body` must own all it uses. Creating it can throw std::system_error, which both
// callers turn into an Error status.
void start_task(DictationState& state, std::function<void()> body) {
  if (state.start_task) return state.start_task(std::move(body));
  std::thread(std::move(body)).detach();
}

// Rate-limited writes of the stream's own errors: at most one a second.
void report_stream_error(std::string_view error) {
  // Starting at -1000 lets the first error through even if the clock reads close to 0.
  static std::atomic<int64_t> last_ms = -1000;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t prev = last_ms.load();
  // When two threads report at once, the exchange succeeds for only one of them and the other
  // drops its message.
  if (now - prev < 1000 || !last_ms.compare_exchange_strong(prev, now)) return;
  std::fprintf(stderr, "[dictation] %.*s\n", static_cast<int>(error.size()), error.data());
}

}  // namespace

void mix_to_mono_into(std::vector<float>& out, const void* data, size_t count, SampleFormat format,
                      uint32_t channels) {
  // Guards the divisions in mix against a channel count of 0.
  channels = std::max<uint32_t>(channels, 1);
  switch (format) {
    case SampleFormat::F32:
      return mix(out, static_cast<const float*>(data), count, channels, [](float x) { return x; });
    case SampleFormat::I16:
      return mix(out, static_cast<const int16_t*>(data), count, channels,
                 [](int16_t x) { return static_cast<float>(x) / 32768.0f; });
    // Unsigned samples are centred on 32768: 0 becomes -1, 32768 becomes 0 and 65535 just under 1.
    case SampleFormat::U16:
      return mix(out, static_cast<const uint16_t*>(data), count, channels,
                 [](uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; });
    // Formats without a conversion give an empty mix; dictation_start turns them away before a
    // stream is opened.
    default:
      out.clear();
  }
}

std::vector<float> mix_to_mono(const void* data, size_t count, SampleFormat format, uint32_t channels) {
  std::vector<float> out;
  mix_to_mono_into(out, data, count, format, channels);
  return out;
}

void on_audio_data(AudioSink& sink, const void* data, size_t count) {
  // sink.mono keeps its storage between callbacks and must be filled first, as both the level and
  // the append read it.
  mix_to_mono_into(sink.mono, data, count, sink.format, sink.channels);
  dictation_append_audio(*sink.levels, *sink.samples, input_level(sink.mono), sink.mono, sink.cap, *sink.capped);
}

// A steady amplitude of 0.1 has an RMS of 0.1 and reads 0.6; from about 0.167 upward the meter
// shows 1.
float input_level(std::span<const float> mono) {
  // Eight running sums in single precision: independent lanes the compiler
  // can vectorise, and ample precision for a meter over one callback.
  float sums[8] = {};
  size_t i = 0;
  for (; i + 8 <= mono.size(); i += 8)
    for (size_t k = 0; k < 8; ++k) sums[k] += mono[i + k] * mono[i + k];
  // The last one to seven samples, which don't fill a block of eight, go into the first lane.
  for (; i < mono.size(); ++i) sums[0] += mono[i] * mono[i];
  const double sum = ((double(sums[0]) + sums[1]) + (double(sums[2]) + sums[3])) +
                     ((double(sums[4]) + sums[5]) + (double(sums[6]) + sums[7]));
  // The divisor is at least 1, so an empty callback gives 0 rather than 0 / 0.
  const double rms = std::sqrt(sum / static_cast<double>(std::max<size_t>(mono.size(), 1)));
  return static_cast<float>(std::min(rms * 6.0, 1.0));
}

bool dictation_capturing(const DictationState& state) { return state.capture != nullptr; }

std::optional<std::string> dictation_start(DictationState& state, const Settings& settings, bool target_code,
                                           double now) {
  // A start while busy or already capturing changes nothing and shows no notice.
  if (dictation_busy(state) || state.capture) return std::nullopt;
  if (settings.voice_on_device && !voice_model_ready(settings.voice_model)) {
    const uint64_t model = settings.voice_model;
    // The task gets its own handle on the status instead of a reference to `state`, since it may
    // outlive this call. Downloading is set before the task starts, so it can't overwrite a status
    // the task has already written.
    const auto status = state.status;
    status->set(dictation_status::Downloading{0});
    try {
      start_task(state, [status, model] { download_voice_model_task(status, model); });
    } catch (const std::system_error& e) {
      status->set(dictation_status::Error{fmt::format("Couldn't start dictation: {}", e.code().message())});
      return std::nullopt;
    }
    return fmt::format("Getting the voice model ({}). Dictation is ready when it finishes.",
                       voice_model(model).size);
  }
  if (!settings.voice_on_device && !account_token() && !api_key(OPENROUTER))
    return "Cloud dictation needs your Brinvel sign-in or an OpenRouter key. Or switch it to on-device in Settings "
           "> General.";
  // Created on the first start that gets this far, then kept for later ones.
  if (!state.audio) state.audio = default_audio_input();
  AudioInput& audio = *state.audio;
  if (!audio.has_default_device()) return "No microphone found";
  auto config = audio.default_config();
  if (!config) return fmt::format("Microphone unavailable: {}", config.error());
  // A configuration without channels or rate is no configuration at all.
  if (config->channels == 0) return "Microphone unavailable: the device reports no input channels";
  if (config->rate == 0) return "Microphone unavailable: the device reports no sample rate";
  // Devices can report many channels (ALSA's default device offers 128):
  // averaging them all would bury the voice, so at most two are opened.
  InputConfig open_config = *config;
  open_config.channels = std::min<uint32_t>(open_config.channels, 2);
  const SampleFormat format = open_config.format;
  // These three are the formats mix_to_mono_into can convert; with another one the recording would
  // stay empty.
  if (format != SampleFormat::F32 && format != SampleFormat::I16 && format != SampleFormat::U16)
    return fmt::format("Unsupported microphone format {}", sample_format_name(format));

  const double seconds = settings.voice_on_device ? ON_DEVICE_RECORDING_SECONDS : CLOUD_RECORDING_SECONDS;
  // The cap counts mono samples at the device's rate: at 48 kHz, 120 s in the cloud is 5,760,000
  // and 600 s on the device is 28,800,000.
  const size_t cap = static_cast<size_t>(seconds * open_config.rate);
  // Emptied before the stream opens, so no callback can append to an older recording.
  // dictation_stop moves the vector's storage away, so the room has to be reserved again each
  // time.
  state.samples->with([&](std::vector<float>& s) {
    s.clear();
    s.reserve(static_cast<size_t>(RESERVED_SECONDS * open_config.rate));
  });
  state.levels->with([](std::deque<float>& l) { l.clear(); });
  state.capped->store(false);

  // std::function needs a copyable callable, so the sink sits behind a shared pointer: copies of
  // the callback then share one mono buffer, which lives as long as the callback does.
  auto sink = std::make_shared<AudioSink>(AudioSink{.levels = state.levels,
                                                    .samples = state.samples,
                                                    .capped = state.capped,
                                                    .channels = open_config.channels,
                                                    .format = format,
                                                    .cap = cap});
  // Room for a generous callback, so the mix rarely grows its buffer.
  sink->mono.reserve(static_cast<size_t>(open_config.rate / 10));
  InputCallbacks callbacks{
      .on_data = [sink](const void* data, size_t count) { on_audio_data(*sink, data, count); },
      .on_error = report_stream_error,
  };
  auto stream = audio.open(open_config, std::move(callbacks));
  if (!stream) return fmt::format("Couldn't open the microphone: {}", stream.error());
  // Callbacks may run from here on, before the fields below are set; they use only the sink. If
  // the start fails, the stream is closed and state.capture stays null, so the next start is not
  // blocked by it.
  if (auto started = (*stream)->start(); !started) {
    stream->reset();
    return fmt::format("Couldn't start the microphone: {}", started.error());
  }
  state.capture = std::move(*stream);
  state.sample_rate = open_config.rate;
  state.target_code = target_code;
  state.started_at = now;
  state.status->set(dictation_status::Listening{});
  return std::nullopt;
}

void dictation_stop(DictationState& state, const Settings& settings) {
  // Makes a second stop, or one after a cancel, do nothing instead of queueing an empty job.
  if (!state.capture) return;
  state.capture.reset();  // no callback runs after this
  // Moves the recording out under the lock without copying it and leaves an empty vector behind.
  std::vector<float> recording = state.samples->with([](std::vector<float>& s) { return std::exchange(s, {}); });
  state.capped->store(false);
  state.status->set(dictation_status::Transcribing{});
  // The job carries copies of the settings it needs along with its handles, so it refers to
  // neither `state` nor `settings` once this returns.
  TranscriptionJob job{.samples = std::move(recording),
                       .sample_rate = state.sample_rate,
                       .on_device = settings.voice_on_device,
                       .voice_model = settings.voice_model,
                       .recognizer = state.recognizer,
                       .result = state.result,
                       .status = state.status};
  try {
    // `mutable` lets the recording be moved into the task rather than copied, so the body is good
    // for one call.
    start_task(state, [job = std::move(job)]() mutable { transcription_task(std::move(job)); });
  } catch (const std::system_error& e) {
    state.status->set(dictation_status::Error{fmt::format("Couldn't start dictation: {}", e.code().message())});
  }
}

void dictation_shutdown(DictationState& state) {
  // The stream must be closed first, as PortAudio may only be terminated with no stream left open.
  state.capture.reset();
  portaudio_shutdown();
}

void dictation_cancel(DictationState& state) {
  // Closing first keeps a late callback from appending after the clear. With no open stream this
  // does nothing, and the rest still resets the state to Idle.
  state.capture.reset();
  state.samples->with([](std::vector<float>& s) { s.clear(); });
  state.capped->store(false);
  state.status->set(dictation_status::Idle{});
}

}  // namespace brinvel
