// Dictation on the desk, frame by frame on the headless driver: a WAV file
// of speech as the microphone, a fake account service as the cloud
// transcriber, Ctrl+Space held on the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "account.h"
#include "desk/dictation/cloud.h"
#include "desk/dictation/dictation.h"
#include "desk/mod/desk.h"
#include "desk/mod/frame.h"
#include "desk/mod/footer.h"
#include "desk/mod/notices.h"
#include "desk/mod/tabs.h"
#include "gui/headless.h"
#include "support/fake_http.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::TempHomeTest;
namespace fs = std::filesystem;

namespace {

const std::string TRANSCRIBE(CLOUD_TRANSCRIBE_PATH);
const Modifiers CTRL{.ctrl = true};

// A recording of speech: espeak-ng's 22,050 Hz mono 16-bit WAV.
fs::path speech_wav(const fs::path& dir) {
  const fs::path out = dir / "speech.wav";
  const std::string cmd = "espeak-ng -w '" + out.string() + "' 'send the weekly report to the team' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "espeak-ng";
  return out;
}

// The WAV file's samples as floats (16-bit mono only, as espeak-ng writes).
std::vector<float> wav_samples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out;
  const size_t data = bytes.find("data");
  if (data == std::string::npos) return out;
  for (size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, bytes.data() + i, 2);
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

// A microphone that plays the speech over and over, a second of it per
// millisecond: minutes of recording in a fraction of a second.
struct FastSpeech : AudioInput {
  std::vector<float> speech;
  struct Stream : InputStream {
    const std::vector<float>* speech;
    InputCallbacks callbacks;
    std::thread pusher;
    std::atomic<bool> stop = false;
    ~Stream() override {
      stop = true;
      if (pusher.joinable()) pusher.join();
    }
    Result<void> start() override {
      pusher = std::thread([this] {
        std::vector<float> block;
        size_t at = 0;
        while (!stop) {
          block.clear();
          for (int i = 0; i < 22050; ++i, at = (at + 1) % speech->size()) block.push_back((*speech)[at]);
          callbacks.on_data(block.data(), block.size());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      return {};
    }
  };
  bool has_default_device() override { return true; }
  Result<InputConfig> default_config() override {
    return InputConfig{.channels = 1, .rate = 22050, .format = SampleFormat::F32};
  }
  Result<std::unique_ptr<InputStream>> open(const InputConfig&, InputCallbacks callbacks) override {
    auto s = std::make_unique<Stream>();
    s->speech = &speech;
    s->callbacks = std::move(callbacks);
    return std::unique_ptr<InputStream>(std::move(s));
  }
};

class DictationDeskTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ::setenv("BRINVEL_URL", service.url().c_str(), 1);
    ::unsetenv("OPENROUTER_API_KEY");
    ASSERT_TRUE(write_account("bv_token"));
    reset_account_token_for_tests();
    wav = speech_wav(home());
    auto created = Headless::create({.size = {1280, 800}});
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
    desk = std::make_unique<Desk>(new_desk());
    desk->settings.sky = false;
    desk->dictation.audio = wav_file_input(wav.string());
    frame();
  }
  void TearDown() override {
    if (desk) desk->dictation.capture.reset();
    // The transcription task may still be waiting on the service.
    frames_until([this] { return !dictation_busy(desk->dictation); });
    desk.reset();
    h.reset();
    service.release();
    ::unsetenv("BRINVEL_URL");
    reset_account_token_for_tests();
    TempHomeTest::TearDown();
  }
  // Steps of 1/16 s keep the fake clock exact, so the timer reads whole seconds.
  const FrameOutput& frame(double dt = 0.0625) {
    h->advance(dt);
    return h->frame([this](Ui& ui) {
      desk->window_buttons_width = 112;
      desk_ui(*desk, ui);
    });
  }
  // Frames until `pred` holds or 20 s of real time pass.
  template <class F>
  bool frames_until(F pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      frame();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Holds Ctrl+Space for `seconds` on the fake clock, keeping pace with the
  // microphone's real clock; the last frame's repaint request.
  std::optional<double> hold(double seconds) {
    h->key_down(Key::Space, CTRL);
    const int frames = static_cast<int>(seconds * 16 + 0.5) + 1;  // the press's own frame first
    std::optional<double> repaint;
    for (int i = 0; i < frames; ++i) {
      repaint = frame().repaint_after;
      std::this_thread::sleep_for(std::chrono::microseconds(62'500));
    }
    return repaint;
  }
  // The transcription requests the service has seen.
  std::vector<brinvel::testing::CapturedRequest> posts() const {
    std::vector<brinvel::testing::CapturedRequest> out;
    for (auto& r : service.requests())
      if (r.method == "POST" && r.path == TRANSCRIBE) out.push_back(std::move(r));
    return out;
  }
  bool idle() const { return std::holds_alternative<dictation_status::Idle>(desk->dictation.status->get()); }

  FakeHttpServer service;
  fs::path wav;
  std::unique_ptr<Headless> h;
  std::unique_ptr<Desk> desk;
};

TEST_F(DictationDeskTest, HoldToTalkIntoTheComposerOfItsView) {
  struct Case {
    const char* name;
    uint64_t view;
    bool escape;  // pressed while still holding
    int status;   // the service's answer
    size_t posts;
    std::string chat, code;  // the composers afterwards
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"chat home", view_kind::CHAT_HOME, false, 200, 1, "draft Send the weekly report.", "code draft", {}},
      {"code home", view_kind::CODE_HOME, false, 200, 1, "draft", "code draft Send the weekly report.", {}},
      {"escape", view_kind::CHAT_HOME, true, 200, 0, "draft", "code draft", {}},
      {"signed out", view_kind::CHAT_HOME, false, 401, 1, "draft", "code draft",
       "Sign in to Brinvel again to dictate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = posts().size();
    service.script(TRANSCRIBE, {c.status == 200 ? FakeResponse{.body = R"({"text":"um, send the the weekly report"})"}
                                                : FakeResponse{.status = c.status, .body = R"({"error":"x"})"}});
    desk_navigate(*desk, c.view, 0);
    desk->chat_input = "draft";
    desk->code_input = "code draft";
    desk->notice.reset();
    frame();

    const double pressed_at = h->time() + 0.0625;
    const std::optional<double> repaint = hold(2.0);
    ASSERT_TRUE(dictation_capturing(desk->dictation));
    EXPECT_EQ(desk->dictation.target_code, c.view == view_kind::CODE_HOME);
    EXPECT_DOUBLE_EQ(desk->dictation.started_at, pressed_at) << "the timer runs on the frame clock";
    EXPECT_EQ(dictation_timer_text(desk->now - desk->dictation.started_at), "0:02");
    EXPECT_TRUE(h->find("Stop dictation"));
    EXPECT_EQ(repaint, 0.0) << "the meter and timer move while listening";
    EXPECT_FALSE(desk->dictation.levels->get().empty());

    if (c.escape) {
      h->key(Key::Escape, CTRL);
      frame();
    }
    h->key_up(Key::Space, CTRL);
    frame();
    EXPECT_FALSE(dictation_capturing(desk->dictation));
    ASSERT_TRUE(frames_until([&] { return idle() && !desk->dictation.result->get(); }));
    for (int i = 0; i < 4; ++i) frame();

    EXPECT_EQ(posts().size() - before, c.posts);
    EXPECT_EQ(desk->chat_input, c.chat);
    EXPECT_EQ(desk->code_input, c.code);
    EXPECT_EQ(desk->notice, c.notice);
    if (c.notice) {
      desk->notice.reset();
      frame();
      EXPECT_FALSE(desk->notice) << "said once";
    }
    frame(0.5);
    ASSERT_TRUE(h->output().repaint_after);
    EXPECT_GT(*h->output().repaint_after, 0.0) << "no repaint once idle";
  }
}

TEST_F(DictationDeskTest, TheCloudCapStopsALongRecordingByItself) {
  auto fast = std::make_shared<FastSpeech>();
  fast->speech = wav_samples(wav);
  ASSERT_FALSE(fast->speech.empty());
  desk->dictation.audio = fast;
  service.script(TRANSCRIBE, {{.body = R"({"text":"send the weekly report"})"}});
  desk->chat_input.clear();
  h->key_down(Key::Space, CTRL);
  frame();
  ASSERT_TRUE(dictation_capturing(desk->dictation));
  // Still held: the recording ends at the cap, not at the release.
  ASSERT_TRUE(frames_until([&] { return !dictation_capturing(desk->dictation); }));
  ASSERT_TRUE(frames_until([&] { return desk->chat_input == "Send the weekly report."; }))
      << "notice: " << desk->notice.value_or("");
  ASSERT_EQ(posts().size(), 1u);
  // Two minutes at 16 kHz as 16-bit WAV in Base64, with the body's fixed text.
  EXPECT_LE(posts()[0].body.size(), 5'120'103u);
  h->key_up(Key::Space, CTRL);
  frame();
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_FALSE(desk->notice);
}

}  // namespace

namespace {

// The user stops in chat home and opens the settings page before the service
// answers: the text still lands in the chat composer, once.
TEST_F(DictationDeskTest, AResultArrivingOnTheSettingsPageLandsInItsComposer) {
  service.script(TRANSCRIBE, {{.body = R"({"text":"send the weekly report"})", .stall_before_head = true}});
  desk_navigate(*desk, view_kind::CHAT_HOME, 0);
  desk->chat_input = "draft ";
  frame();
  hold(2.0);
  h->key_up(Key::Space, CTRL);
  frame();
  ASSERT_TRUE(frames_until([&] { return posts().size() == 1; }));
  desk_navigate(*desk, view_kind::SETTINGS, 0);
  frame();
  EXPECT_TRUE(dictation_busy(desk->dictation));
  EXPECT_EQ(h->output().repaint_after, 0.0) << "frames keep coming while the task runs";
  service.release();
  ASSERT_TRUE(frames_until([&] { return idle() && !desk->dictation.result->get(); }));
  EXPECT_EQ(desk->view.kind, view_kind::SETTINGS);
  EXPECT_EQ(desk->chat_input, "draft Send the weekly report.") << "no second space after one already there";
  EXPECT_EQ(desk->code_input, "");
  EXPECT_FALSE(desk->notice);
}

}  // namespace

namespace {

// Views without a composer ignore hold-to-talk; Escape with nothing recording
// leaves everything alone; nothing is sent and no notice shows.
TEST_F(DictationDeskTest, HoldToTalkOutsideTheComposerViewsDoesNothing) {
  for (const uint64_t view : {view_kind::PROJECTS, view_kind::PLUGINS, view_kind::SETTINGS}) {
    SCOPED_TRACE(view);
    desk_navigate(*desk, view, 0);
    desk->chat_input = "draft";
    frame();
    hold(0.5);
    EXPECT_FALSE(dictation_capturing(desk->dictation));
    h->key(Key::Escape);
    h->key_up(Key::Space, CTRL);
    frame();
    EXPECT_TRUE(idle());
    EXPECT_EQ(desk->chat_input, "draft");
    EXPECT_FALSE(desk->notice);
  }
  EXPECT_TRUE(posts().empty());
}

}  // namespace
