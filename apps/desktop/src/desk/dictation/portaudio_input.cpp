// The real microphone through PortAudio. The stream is always opened as
// 32-bit float (PortAudio converts whatever the device delivers).
#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "desk/dictation/audio_input.h"

namespace brinvel {

namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

std::once_flag INITIALISED;
// Written under INITIALISED and read by every entry point; a failed start is remembered and not
// tried again.
PaError INITIALISE_RESULT = paNotInitialized;

// Initialised once, on the first use rather than at program start: it probes
// every host, and ALSA prints its findings unless told not to.
PaError initialise() {
  std::call_once(INITIALISED, [] {
    // The final 0 keeps a value the user has already set.
    setenv("JACK_NO_START_SERVER", "1", 0);
    // Must precede Pa_Initialize, whose probing triggers the messages.
    snd_lib_error_set_handler(quiet_alsa);
    INITIALISE_RESULT = Pa_Initialize();
  });
  return INITIALISE_RESULT;
}

// PortAudio keeps this object's address as callback data, so the object must stay in place until
// its stream is closed.
class PortAudioStream final : public InputStream {
 public:
  PortAudioStream(InputCallbacks callbacks, uint32_t channels) : callbacks_(std::move(callbacks)), channels_(channels) {}
  ~PortAudioStream() override {
    if (!stream_) return;
    // Set before the abort, so that on_finished doesn't report a deliberate close as a lost
    // device.
    closing_ = true;
    Pa_AbortStream(stream_);
    // Closing comes before the members are destroyed, because the callbacks use them.
    Pa_CloseStream(stream_);
  }
  PaError open(PaDeviceIndex device, double rate) {
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = static_cast<int>(channels_);
    in.sampleFormat = paFloat32;
    in.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    // The buffer size is left to PortAudio, so on_buffer must take any frame count.
    const PaError err = Pa_OpenStream(&stream_, &in, nullptr, rate, paFramesPerBufferUnspecified, paNoFlag,
                                      &PortAudioStream::on_buffer, this);
    if (err != paNoError) {
      // Keeps the destructor from closing a stream that never opened.
      stream_ = nullptr;
      return err;
    }
    // PortAudio accepts this callback only while the stream is stopped, so it is set before
    // start().
    Pa_SetStreamFinishedCallback(stream_, &PortAudioStream::on_finished);
    return paNoError;
  }
  Result<void> start() override {
    const PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return std::unexpected(std::string(Pa_GetErrorText(err)));
    started_ = true;
    return {};
  }

 private:
  static int on_buffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    // An overflow means input was lost before this buffer; the buffer itself is still delivered
    // and the stream goes on.
    if (flags & paInputOverflow) self->callbacks_.on_error("input overflow");
    // The count is in samples across all channels: 256 stereo frames are passed as 512.
    if (input) self->callbacks_.on_data(input, frames * self->channels_);
    return paContinue;
  }
  // Runs when the stream ends by itself (the device went away) and when it
  // is closed; only the first counts as an error.
  static void on_finished(void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    if (self->started_ && !self->closing_) self->callbacks_.on_error("the input stream ended");
  }

  InputCallbacks callbacks_;
  uint32_t channels_;
  PaStream* stream_ = nullptr;
  // Both flags are atomic because the owner's thread writes them while PortAudio's thread may read
  // them.
  std::atomic<bool> started_ = false;
  std::atomic<bool> closing_ = false;
};

class PortAudioInput final : public AudioInput {
 public:
  bool has_default_device() override {
    // The order matters: devices can be queried only after a successful initialisation.
    return initialise() == paNoError && Pa_GetDefaultInputDevice() != paNoDevice;
  }
  Result<InputConfig> default_config() override {
    if (const PaError err = initialise(); err != paNoError) return std::unexpected(std::string(Pa_GetErrorText(err)));
    const PaDeviceIndex dev = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = dev == paNoDevice ? nullptr : Pa_GetDeviceInfo(dev);
    if (!info) return std::unexpected(std::string("the default input device went away"));
    // Negative values are raised to 0 before the casts, which would otherwise wrap them to huge
    // unsigned numbers.
    return InputConfig{.channels = static_cast<uint32_t>(std::max(info->maxInputChannels, 0)),
                       .rate = static_cast<uint32_t>(std::lround(std::max(info->defaultSampleRate, 0.0))),
                       .format = SampleFormat::F32};
  }
  Result<std::unique_ptr<InputStream>> open(const InputConfig& config, InputCallbacks callbacks) override {
    if (const PaError err = initialise(); err != paNoError) return std::unexpected(std::string(Pa_GetErrorText(err)));
    // The default device is looked up again, so it may differ from the one default_config()
    // described.
    const PaDeviceIndex dev = Pa_GetDefaultInputDevice();
    if (dev == paNoDevice) return std::unexpected(std::string("no default input device"));
    auto stream = std::make_unique<PortAudioStream>(std::move(callbacks), config.channels);
    if (const PaError err = stream->open(dev, config.rate); err != paNoError)
      return std::unexpected(std::string(Pa_GetErrorText(err)));
    return std::unique_ptr<InputStream>(std::move(stream));
  }
};

}  // namespace

std::shared_ptr<AudioInput> portaudio_input() { return std::make_shared<PortAudioInput>(); }

void portaudio_shutdown() {
  // Marks PortAudio as used, so a start after this fails instead of
  // initialising it again.
  std::call_once(INITIALISED, [] {});
  // Pa_Terminate may only balance a successful Pa_Initialize. It also closes streams still open,
  // so their owners must have destroyed them before this.
  if (INITIALISE_RESULT == paNoError) Pa_Terminate();
  // Makes a second shutdown do nothing.
  INITIALISE_RESULT = paNotInitialized;
}

}  // namespace brinvel
