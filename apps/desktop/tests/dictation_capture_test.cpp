// Dictation capture: the mono mix and level meter, the start/stop/cancel
// rules against a scripted capture facility, and the real PortAudio backend
// on ALSA configurations written by the test.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include "account.h"
#include "config.h"
#include "desk/dictation/dictation.h"
#include "desk/dictation/models.h"
#include "desk/system/settings.h"
#include "support/capture_stderr.h"
#include "support/fake_http.h"
#include "support/temp_home.h"

namespace brinvel {
namespace {

namespace ds = dictation_status;
namespace fs = std::filesystem;

TEST(DictationMix, ConversionsAveragingAndLevels) {
  // Unsigned samples are centred on 32768 and divided by 32768: 0 gives -1, while 65535 gives
  // 32767/32768, just short of 1.
  const uint16_t u16[] = {32768, 0, 65535};
  EXPECT_EQ(mix_to_mono(u16, 3, SampleFormat::U16, 1), (std::vector<float>{0.0f, -1.0f, 32767.0f / 32768}));
  // Signed samples are divided by 32768, so the lowest value is exactly -1 and 16384 is 0.5.
  const int16_t i16[] = {-32768, 16384};
  EXPECT_EQ(mix_to_mono(i16, 2, SampleFormat::I16, 1), (std::vector<float>{-1.0f, 0.5f}));
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float f32[] = {0.25f, nan, inf, 0.5f, 0.75f};
  // Stereo: pairs averaged, NaN and infinity as 0, the short last frame
  // divided by two as well.
  EXPECT_EQ(mix_to_mono(f32, 5, SampleFormat::F32, 2), (std::vector<float>{0.125f, 0.25f, 0.375f}));
  EXPECT_EQ(mix_to_mono(f32, 1, SampleFormat::F32, 1), (std::vector<float>{0.25f}));
  // With three channels the second frame has only 0.5 and 0.75, and their sum 1.25 is still
  // divided by three.
  EXPECT_EQ(mix_to_mono(f32, 5, SampleFormat::F32, 3), (std::vector<float>{0.25f / 3, 1.25f / 3}));

  // The meter shows six times the loudness, capped at 1: 0.1 gives 0.6, and 0.2 would give 1.2 and
  // is cut to 1. The sign of the samples makes no difference, and an empty chunk gives 0.
  const std::vector<float> loud(100, 0.2f), quiet(100, -0.1f);
  EXPECT_FLOAT_EQ(input_level(loud), 1.0f);
  EXPECT_FLOAT_EQ(input_level(quiet), 0.6f);
  EXPECT_EQ(input_level({}), 0.0f);
}

TEST(DictationMix, LevelsKeepTheLast64AndTheCapStopsAppending) {
  DictationState state;
  for (int i = 0; i < 100; ++i) {
    const float chunk[] = {float(i), float(i)};
    // Each chunk adds two samples under a cap of 150, so the samples are full after 75 chunks. The
    // levels go on past the cap: 100 are sent, the last 64 stay, and the oldest of those is number
    // 36, or 0.36.
    dictation_append_audio(*state.levels, *state.samples, float(i) / 100, chunk, 150, *state.capped);
  }
  const auto levels = state.levels->get();
  ASSERT_EQ(levels.size(), 64u);
  EXPECT_FLOAT_EQ(levels.front(), 0.36f);
  EXPECT_FLOAT_EQ(levels.back(), 0.99f);
  EXPECT_EQ(state.samples->get().size(), 150u);
  EXPECT_TRUE(state.capped->load());
}

// A capture facility whose answers the test sets, with a source that keeps
// pushing one value per callback until the stream is closed.
struct ScriptedInput : AudioInput {
  bool device = true;
  // Held as a Result so that a test can put an error in place of a configuration. The default is
  // one that a start accepts.
  Result<InputConfig> config = InputConfig{.channels = 2, .rate = 48000, .format = SampleFormat::F32};
  // When set, the matching step fails with this text. The start error is copied into the stream at
  // open, so it must be set before then.
  std::optional<std::string> open_error, start_error;
  // The configuration last passed to open, which may differ from the one the device reported.
  InputConfig opened;
  // The first counts calls to open, failed ones included. The second counts streams that exist,
  // started or not, so a stream left behind by a failed start shows up.
  int opens = 0, live = 0;

  struct Stream : InputStream {
    // Not owned. The input must outlive its streams, because the destructor still writes to it.
    ScriptedInput* owner;
    InputCallbacks callbacks;
    std::optional<std::string> start_error;
    std::thread pusher;
    // Atomic because the closing thread sets it while the pusher thread reads it.
    std::atomic<bool> stop = false;
    std::atomic<int> pushed = 0;
    Stream(ScriptedInput* o, InputCallbacks c, std::optional<std::string> e)
        : owner(o), callbacks(std::move(c)), start_error(std::move(e)) {
      ++owner->live;
    }
    // The flag is set before the join, or the join would never return. Once it does return no
    // callback can run any more, so a closed stream adds no samples. A stream that never started
    // has no thread to join.
    ~Stream() override {
      stop = true;
      if (pusher.joinable()) pusher.join();
      --owner->live;
    }
    Result<void> start() override {
      if (start_error) return std::unexpected(*start_error);
      pusher = std::thread([this] {
        while (!stop) {
          // Both channels hold 0.5, so a stereo mix gives one mono sample of 0.5 per callback. The
          // short sleep keeps the thread from flooding the lists.
          const float frame[2] = {0.5f, 0.5f};
          callbacks.on_data(frame, 2);
          ++pushed;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
      return {};
    }
  };

  bool has_default_device() override { return device; }
  Result<InputConfig> default_config() override { return config; }
  Result<std::unique_ptr<InputStream>> open(const InputConfig& c, InputCallbacks callbacks) override {
    // Counted before the error check, so that a test expecting no microphone use at all can assert
    // zero.
    ++opens;
    opened = c;
    if (open_error) return std::unexpected(*open_error);
    return std::unique_ptr<InputStream>(std::make_unique<Stream>(this, std::move(callbacks), start_error));
  }
};

// home is made public here because the arrange functions in the tables below reach it through a
// reference to the fixture. Some tests call TearDown and SetUp again for each case. That renews
// the home folder, the input and the task starter, but state, settings and tasks carry over.
class DictationCapture : public testing::TempHomeTest {
 public:
  using TempHomeTest::home;
  void SetUp() override {
    TempHomeTest::SetUp();
    input = std::make_shared<ScriptedInput>();
    // Without a key in the environment, the account file written below is the only thing that lets
    // cloud dictation start.
    unsetenv("OPENROUTER_API_KEY");
    // The token is kept in the process, so it is reset before each home folder gets its own
    // account file, and again on the way out.
    reset_account_token_for_tests();
    std::ofstream(home() / "account.json") << R"({"token":"bv_test"})";
    state.audio = input;
    // Tasks are kept and not run, so a test can look at the status while the work is still
    // pending, or run the body itself at a chosen moment.
    state.start_task = [this](std::function<void()> body) { tasks.push_back(std::move(body)); };
  }
  void TearDown() override {
    // The stream is closed first, while the input it points to and the lists its thread writes to
    // still exist.
    state.capture.reset();
    reset_account_token_for_tests();
    TempHomeTest::TearDown();
  }
  std::shared_ptr<ScriptedInput> input = std::make_shared<ScriptedInput>();
  DictationState state;
  Settings settings;
  std::vector<std::function<void()>> tasks;  // started tasks, not run
};

TEST_F(DictationCapture, StartChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(DictationCapture&)> arrange;
    std::optional<std::string> message;
    bool opened;
  };
  // Each row spoils one condition and leaves the others good. A start while transcribing or
  // downloading is ignored without a message. The format rows show that the reported configuration
  // is judged before the stream is opened.
  const std::vector<Case> cases = {
      {"busy transcribing", [](auto& t) { t.state.status->set(ds::Transcribing{}); }, std::nullopt, false},
      {"downloading", [](auto& t) { t.state.status->set(ds::Downloading{0.3f}); }, std::nullopt, false},
      {"cloud without sign-in or key",
       [](auto& t) {
         // Removing the file is not enough, because a token read earlier would still be held in
         // memory.
         fs::remove(t.home() / "account.json");
         reset_account_token_for_tests();
       },
       "Cloud dictation needs your Brinvel sign-in or an OpenRouter key. Or switch it to on-device in Settings > "
       "General.",
       false},
      {"no device", [](auto& t) { t.input->device = false; }, "No microphone found", false},
      {"config fails", [](auto& t) { t.input->config = std::unexpected(std::string("busy device")); },
       "Microphone unavailable: busy device", false},
      {"no channels", [](auto& t) { t.input->config = InputConfig{0, 48000, SampleFormat::F32}; },
       "Microphone unavailable: the device reports no input channels", false},
      {"rate 0", [](auto& t) { t.input->config = InputConfig{2, 0, SampleFormat::F32}; },
       "Microphone unavailable: the device reports no sample rate", false},
      {"24-bit", [](auto& t) { t.input->config = InputConfig{2, 48000, SampleFormat::I24}; },
       "Unsupported microphone format I24", false},
      {"64-bit float", [](auto& t) { t.input->config = InputConfig{1, 48000, SampleFormat::F64}; },
       "Unsupported microphone format F64", false},
      {"open fails", [](auto& t) { t.input->open_error = "device gone"; }, "Couldn't open the microphone: device gone",
       false},
      {"start fails", [](auto& t) { t.input->start_error = "no access"; },
       "Couldn't start the microphone: no access", false},
      {"starts", [](auto&) {}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Torn down first because the framework has already set the fixture up once. The last case is
    // torn down by the framework in the same way.
    TearDown();
    SetUp();
    // An old error must not block a new start. It also gives the failing cases a status that would
    // visibly change if a start touched it.
    state.status->set(ds::Error{"old"});
    c.arrange(*this);
    // Read after arrange, since the busy cases set the status there.
    const DictationStatus before = state.status->get();
    // No message can mean either started or ignored, so the checks on capturing and on live
    // streams tell the two apart.
    EXPECT_EQ(dictation_start(state, settings, true, 12.5), c.message);
    EXPECT_EQ(dictation_capturing(state), c.opened);
    EXPECT_EQ(input->live, c.opened ? 1 : 0);  // a failed start leaves nothing open
    if (c.opened) {
      EXPECT_EQ(state.status->get(), DictationStatus(ds::Listening{}));
      EXPECT_EQ(state.sample_rate, 48000u);
      EXPECT_TRUE(state.target_code);
      EXPECT_EQ(state.started_at, 12.5);
    } else {
      // A failed start reports through its return value only, and the status stays as it was.
      EXPECT_EQ(state.status->get(), before);
    }
  }
}

// Asks for the smaller of the device's channel count and two: 128 opens as 2, and 1 opens as 1.
TEST_F(DictationCapture, ManyChannelsOpenAtMostTwo) {
  input->config = InputConfig{.channels = 128, .rate = 44100, .format = SampleFormat::F32};
  ASSERT_EQ(dictation_start(state, settings, false, 0), std::nullopt);
  EXPECT_EQ(input->opened.channels, 2u);
  input->config = InputConfig{.channels = 1, .rate = 44100, .format = SampleFormat::F32};
  // The first stream has to be closed before the second start. The new configuration is read at
  // that start, so it can be changed while the first stream is still running.
  dictation_cancel(state);
  ASSERT_EQ(dictation_start(state, settings, false, 0), std::nullopt);
  EXPECT_EQ(input->opened.channels, 1u);
}

TEST_F(DictationCapture, StopHandsOverWhatWasRecordedBeforeTheClose) {
  ASSERT_EQ(dictation_start(state, settings, false, 0), std::nullopt);
  while (state.samples->get().size() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Shows that the capture held is the scripted stream. The stop below destroys it, so the pointer
  // must not be used after that.
  auto* stream = dynamic_cast<ScriptedInput::Stream*>(state.capture.get());
  ASSERT_NE(stream, nullptr);
  dictation_stop(state, settings);
  EXPECT_FALSE(dictation_capturing(state));
  // Zero live streams means the pusher thread has been joined, so the empty samples list cannot
  // fill again.
  EXPECT_EQ(input->live, 0);
  EXPECT_EQ(state.status->get(), DictationStatus(ds::Transcribing{}));
  EXPECT_TRUE(state.samples->get().empty());
  // The task is queued but not run, which is why the status above stays at Transcribing.
  ASSERT_EQ(tasks.size(), 1u);
  // The task got the recording; nothing was appended after the hand-over.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(state.samples->get().empty());
}

using testing::capture_stderr;

// A flood of stream errors (overflows, a device gone) is written, at most a
// line a second; the recording carries on and the status stays.
TEST_F(DictationCapture, StreamErrorsAreWrittenAtMostOnceASecond) {
  ASSERT_EQ(dictation_start(state, settings, false, 0), std::nullopt);
  auto* stream = dynamic_cast<ScriptedInput::Stream*>(state.capture.get());
  ASSERT_NE(stream, nullptr);
  // The first error is written at once and the other 49 fall within the same second and are
  // dropped, with no line to count them. The 1100 ms pause takes the last error past the limit, so
  // it is written.
  const std::string written = capture_stderr([&] {
    for (int i = 0; i < 50; ++i) stream->callbacks.on_error("input overflow");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    stream->callbacks.on_error("the input stream ended");
  });
  EXPECT_EQ(written, "[dictation] input overflow\n[dictation] the input stream ended\n");
  EXPECT_TRUE(dictation_capturing(state));
  EXPECT_EQ(state.status->get(), DictationStatus(ds::Listening{}));
}

TEST_F(DictationCapture, CancelDropsTheRecordingAndKeepsTheMeter) {
  // Cancel differs from stop in that no task is queued and the status goes straight back to Idle.
  // The levels are left as they were, while the samples are cleared.
  ASSERT_EQ(dictation_start(state, settings, false, 0), std::nullopt);
  while (state.levels->get().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  dictation_cancel(state);
  EXPECT_FALSE(dictation_capturing(state));
  EXPECT_EQ(state.status->get(), DictationStatus(ds::Idle{}));
  EXPECT_TRUE(state.samples->get().empty());
  EXPECT_FALSE(state.levels->get().empty());
  EXPECT_TRUE(tasks.empty());
}

TEST_F(DictationCapture, OnDeviceWithoutTheModelDownloadsIt) {
  testing::FakeHttpServer hub;
  // The origins are shared by the whole process, so the full set is copied here and put back at
  // the end, or later tests would call a server that no longer runs.
  const ServiceOrigins saved = service_origins();
  service_origins().model_hub = hub.url();
  service_origins().model_hub_owner = "o";
  // Each file of the model needs its own answer, because the model counts as ready only after the
  // download has fetched them. The content is not checked here, so a few bytes will do.
  for (std::string_view f : VOICE_MODEL_FILES)
    hub.script(fmt::format("/o/{}/resolve/main/{}", VOICE_MODELS[1].name, f), {{.body = "bytes"}});
  settings.voice_on_device = true;
  settings.voice_model = 1;
  // The returned text is a notice and not a failure. The microphone is not opened, and the user
  // starts again once the model is there.
  EXPECT_EQ(dictation_start(state, settings, false, 0),
            "Getting the voice model (272 MB). Dictation is ready when it finishes.");
  EXPECT_EQ(input->opens, 0);
  EXPECT_EQ(state.status->get(), DictationStatus(ds::Downloading{0}));
  ASSERT_EQ(tasks.size(), 1u);
  // Runs the download on this thread, so it has finished by the next line and no waiting is
  // needed.
  tasks[0]();
  EXPECT_EQ(state.status->get(), DictationStatus(ds::Idle{}));
  EXPECT_TRUE(voice_model_ready(1));
  service_origins() = saved;
}

// A refused thread must not leave the status at Downloading or Transcribing
// for ever: the system's own words come back as the error.
TEST_F(DictationCapture, AThreadThatCannotStartGivesAnError) {
  for (const bool on_device : {true, false}) {
    SCOPED_TRACE(on_device ? "the download" : "the transcription");
    TearDown();
    SetUp();
    // Set after SetUp, which installs the queueing starter and would overwrite this one.
    state.start_task = [](std::function<void()>) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    settings.voice_on_device = on_device;
    // On-device fails inside the start, because a fresh home has no model and the download needs a
    // thread. Cloud starts well, as recording needs no task, and fails only when stop hands the
    // samples over.
    if (on_device) {
      EXPECT_EQ(dictation_start(state, settings, false, 0), std::nullopt) << "no download notice";
    } else {
      ASSERT_EQ(dictation_start(state, settings, false, 0), std::nullopt);
      dictation_stop(state, settings);
    }
    // The wording belongs to the platform, so it is asked for here and not written out.
    const std::string expected =
        "Couldn't start dictation: " + std::make_error_code(std::errc::resource_unavailable_try_again).message();
    EXPECT_EQ(state.status->get(), DictationStatus(ds::Error{expected}));
    EXPECT_FALSE(dictation_busy(state));
    EXPECT_FALSE(dictation_capturing(state));
  }
}

// A WAV file of `frames` stereo frames in the given encoding: left a ramp,
// right its negative half.
std::string wav_bytes(uint16_t tag, uint16_t bits, uint32_t frames) {
  // The block is the size of one frame in bytes: two channels of 16 bits make 4.
  const uint16_t channels = 2, block = channels * bits / 8;
  // The four dots hold the place of the RIFF size, which is filled in once the full length is
  // known.
  std::string out = "RIFF....WAVEfmt ";
  // Appends the low n bytes of v, lowest first, as WAV headers and samples need. A negative sample
  // cast to uint64_t keeps its two's complement bits, so its low bytes are right at each width.
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The length of the format fields that follow, up to the "data" mark: 2 + 2 + 4 + 4 + 2 + 2 = 16
  // bytes.
  put(16, 4);
  put(tag, 2);
  put(channels, 2);
  put(16000, 4);
  put(16000u * block, 4);
  put(block, 2);
  put(bits, 2);
  out += "data";
  put(uint64_t(frames) * block, 4);
  for (uint32_t f = 0; f < frames; ++f) {
    // The ramp repeats every 100 frames. At frame 50 left is 0.25 and right is -0.125. The two
    // differ, so a mix that took just one channel would be noticed.
    for (const double v : {double(f % 100) / 200, -double(f % 100) / 400}) {
      if (tag == 3 && bits == 32) {
        const float x = static_cast<float>(v);
        out.append(reinterpret_cast<const char*>(&x), 4);
      } else if (tag == 3) {
        out.append(reinterpret_cast<const char*>(&v), 8);
      } else if (bits == 8) {
        // 8-bit WAV samples are unsigned around 128, so 0.25 is stored as 160. The wider integer
        // formats below are signed, and 0.25 in 16 bits is 8192.
        put(static_cast<uint64_t>(128 + std::lround(v * 128)), 1);
      } else {
        put(static_cast<uint64_t>(std::llround(v * double(1LL << (bits - 1)))), bits / 8);
      }
    }
  }
  // The RIFF size leaves out the first 8 bytes, which are the mark and the size itself. It is
  // copied in the machine's own byte order, as the float samples are, so this relies on a
  // little-endian machine.
  const uint32_t riff = static_cast<uint32_t>(out.size() - 8);
  std::memcpy(out.data() + 4, &riff, 4);
  return out;
}

// The WAV-file microphone reports the file's own format, so the start's
// format rule meets every encoding a file can hold; the accepted ones record
// the pairs averaged.
TEST_F(DictationCapture, WavMicrophoneFormats) {
  struct Case {
    const char* name;
    uint16_t tag, bits;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"16-bit", 1, 16, std::nullopt},
      {"32-bit float", 3, 32, std::nullopt},
      {"8-bit", 1, 8, "Unsupported microphone format U8"},
      {"24-bit", 1, 24, "Unsupported microphone format I24"},
      {"32-bit", 1, 32, "Unsupported microphone format I32"},
      {"64-bit float", 3, 64, "Unsupported microphone format F64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const fs::path file = home() / "mic.wav";
    // 1600 frames at 16000 a second is a tenth of a second of sound, well over the 300 samples
    // compared below.
    std::ofstream(file, std::ios::binary) << wav_bytes(c.tag, c.bits, 1600);
    // Replaces the scripted input that SetUp put in place, so it has to come after it.
    state.audio = wav_file_input(file.string());
    EXPECT_EQ(dictation_start(state, settings, false, 0), c.message);
    EXPECT_EQ(dictation_capturing(state), !c.message);
    if (c.message) continue;
    EXPECT_EQ(state.sample_rate, 16000u);
    std::vector<float> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition takes a fresh copy of the samples on each pass and stops at 300. If the
    // deadline passes first, the size check after the loop fails the test instead of letting it
    // hang.
    while (std::chrono::steady_clock::now() < deadline && (got = state.samples->get()).size() < 300)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dictation_cancel(state);
    ASSERT_GE(got.size(), 300u);
    // Left p/200 and right -p/400 average to p/800: at frame 50, 0.25 and -0.125 give 0.0625. The
    // tolerance leaves room for rounding to 16 bits.
    for (size_t f = 0; f < 300; ++f) EXPECT_NEAR(got[f], double(f % 100) / 800, 1e-4) << f;
  }
}

// The real PortAudio backend, each case in a child process of its own: ALSA
// reads its configuration once per process.
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  // _exit skips the exit handlers and buffered output inherited from the parent, which would
  // otherwise run or be printed a second time.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives 100 plus the signal number, so 111 for a segmentation fault.
  // Bodies should return less than 100 to keep the two apart.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(DictationPortAudio, NoCaptureDeviceMeansNoMicrophone) {
  testing::TempDir dir;
  // The default device is a sound card that does not exist.
  const fs::path conf = dir.write("asound.conf", "pcm.!default { type hw card 42 }\n");
  EXPECT_EQ(in_child([&] {
              // Set in the child and before the backend is made, so the parent keeps its own
              // environment and ALSA finds this file on its first read.
              setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
              auto input = portaudio_input();
              return input->has_default_device() ? 1 : 0;
            }),
            0);
}

// The real backend with a note of the configuration each stream was opened
// with.
struct NotingInput : AudioInput {
  std::shared_ptr<AudioInput> real = portaudio_input();
  std::vector<InputConfig> opened;
  bool has_default_device() override { return real->has_default_device(); }
  Result<InputConfig> default_config() override { return real->default_config(); }
  Result<std::unique_ptr<InputStream>> open(const InputConfig& c, InputCallbacks callbacks) override {
    // Noted before the call is passed on, so an open that fails is recorded too.
    opened.push_back(c);
    return real->open(c, std::move(callbacks));
  }
};

// Speech from espeak-ng as raw 16-bit 48 kHz stereo, read by ALSA's file
// plugin as the default capture device, which reports 128 channels.
TEST(DictationPortAudio, FileBackedDeviceKeepsTheLevel) {
  testing::TempDir dir;
  const fs::path wav = dir.path() / "speech.wav", raw = dir.path() / "speech.raw";
  // Needs espeak-ng and sox on the machine; without them the test fails here and is not skipped.
  ASSERT_EQ(testing::run_command(fmt::format("espeak-ng -w {} 'hello there, this is a dictation test'", wav.string()))
                .status,
            0);
  ASSERT_EQ(testing::run_command(fmt::format("sox {} -r 48000 -c 2 -b 16 -e signed-integer -t raw {}", wav.string(),
                                             raw.string()))
                .status,
            0);
  const fs::path conf = dir.write(
      "asound.conf",
      fmt::format("pcm.!default {{ type plug slave {{ pcm \"speech\" format S16_LE rate 48000 channels 2 }} }}\n"
                  "pcm.speech {{ type file slave.pcm \"silent\" file \"/dev/null\" infile \"{}\" format \"raw\" }}\n"
                  "pcm.silent {{ type null }}\n",
                  raw.string()));
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // A pair is two 16-bit samples, 4 bytes. The expected value is scaled and averaged as in the
  // mix: 16384 on the left and 0 on the right give 0.25.
  const size_t pairs = bytes.size() / 4;
  std::vector<float> expected(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    int16_t l, r;
    std::memcpy(&l, bytes.data() + 4 * i, 2);
    std::memcpy(&r, bytes.data() + 4 * i + 2, 2);
    expected[i] = (l / 32768.0f + r / 32768.0f) / 2;
  }

  const int rc = in_child([&] {
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    // Lets the cloud sign-in check pass; no request is made, because the recordings below either
    // drop their task or are cancelled.
    setenv("OPENROUTER_API_KEY", "sk-test", 1);
    auto input = std::make_shared<NotingInput>();
    // The number returned tells which step failed, as it is all the parent gets to see.
    if (!input->has_default_device()) return 2;
    auto config = input->default_config();
    if (!config || config->channels < 2) return 3;
    // Five recordings in a row, each stopped and closed: every one opens two
    // channels at the device's rate and hears the device.
    for (int round = 0; round < 5; ++round) {
      DictationState state;
      state.audio = input;
      // The task is dropped, so stop leaves the status at Transcribing and nothing is sent.
      state.start_task = [](std::function<void()>) {};
      Settings settings;
      if (dictation_start(state, settings, false, 0)) return 4;
      if (state.sample_rate != 48000 || input->opened.back().channels != 2) return 5;
      // Gives the backend time to deliver at least one chunk; the check after it needs a level to
      // have arrived.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (state.levels->get().empty()) return 6;
      dictation_stop(state, settings);
      if (dictation_capturing(state) || !std::holds_alternative<ds::Transcribing>(state.status->get())) return 6;
    }
    // A capture read straight from the samples list: the first samples are
    // the source's pairs averaged, and over the speech the level is kept
    // (averaging all 128 reported channels would make it 64 times quieter).
    DictationState state;
    state.audio = input;
    Settings settings;
    if (dictation_start(state, settings, false, 0)) return 7;
    std::vector<float> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until as many samples have come in as the source holds, for 10 seconds at most; a
    // shorter recording returns 8.
    while (std::chrono::steady_clock::now() < deadline && (got = state.samples->get()).size() < expected.size())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dictation_cancel(state);
    if (got.size() < expected.size()) return 8;
    // Only the start is compared sample by sample, since later blocks may be skipped or zeroed and
    // no longer line up with the source.
    for (size_t i = 0; i < 500; ++i)
      if (std::abs(got[i] - expected[i]) > 1e-4f) return 9;
    // ALSA's file plugin over an unpaced null device skips blocks of the
    // file and fills others with zeros, so the level is taken over the
    // samples above a -60 dB floor on both sides.
    const auto loud_rms = [](std::span<const float> x) {
      double sq = 0;
      size_t n = 0;
      for (const float v : x)
        if (std::abs(v) > 1e-3f) sq += double(v) * v, ++n;
      return n ? std::sqrt(sq / double(n)) : 0.0;
    };
    const double ratio = loud_rms(got) / loud_rms(expected);
    std::fprintf(stderr, "recorded/source RMS %.4f\n", ratio);
    // A tenth either way is allowed, because the two sides do not cover exactly the same samples.
    return std::abs(ratio - 1) <= 0.1 ? 0 : 10;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace brinvel
