// Dictation in the built program under an Xvfb of the test's own: a WAV file
// of speech as the microphone (BRINVEL_MIC), xdotool holding Ctrl+Space, the
// account service faked on 127.0.0.1. Cloud dictation ends in a sent message;
// on-device dictation with a damaged model ends in a notice with the program
// still running; quitting mid-recording or mid-transcription exits cleanly.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <random>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "config.h"
#include "desk/dictation/cloud.h"
#include "desk/dictation/models.h"
#include "support/fake_http.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

// Last: Xlib's macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace brinvel;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::sse_data;
using brinvel::testing::TempDir;
using brinvel::testing::Xvfb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string TRANSCRIBE(CLOUD_TRANSCRIBE_PATH);
const std::string VOICE_LOAD_FAILED = "Couldn't load the voice model. Delete it in Settings and download again.";

// The program is built beside this test.
fs::path program_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "brinvel"; }

std::string reply_stream() {
  std::string s = sse_data(json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", "Noted."}}}}})}});
  s += sse_data(json{{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}});
  return s + "data: [DONE]\n\n";
}

template <class F>
bool wait_until(F pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// The widest run of the notice toast's fill along the rows where the toast
// sits (40 points above the bottom edge, centred), in pixels.
size_t toast_run(const std::string& ppm) {
  int w = 0, h = 0, max = 0, used = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || w <= 0 || h <= 0) return 0;
  const size_t header = static_cast<size_t>(used) + 1;
  if (ppm.size() < header + size_t(w) * size_t(h) * 3) return 0;
  const auto* px = reinterpret_cast<const uint8_t*>(ppm.data() + header);
  const int fill = 40;  // the toast's grey
  size_t longest = 0;
  for (int y = std::max(0, h - 48); y < h - 32; ++y) {
    size_t run = 0;
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = px + (size_t(y) * size_t(w) + size_t(x)) * 3;
      const bool grey = std::abs(p[0] - fill) <= 3 && std::abs(p[1] - fill) <= 3 && std::abs(p[2] - fill) <= 3;
      run = grey ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  return longest;
}

// Whether the toast band of two pictures of one size holds different text.
bool toast_differs(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return true;
  int w = 0, h = 0, max = 0, used = 0;
  if (std::sscanf(a.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3) return true;
  const size_t header = static_cast<size_t>(used) + 1;
  size_t differing = 0;
  for (int y = std::max(0, h - 52); y < h - 28; ++y)
    for (int x = w / 4; x < w * 3 / 4; ++x) {
      const size_t at = header + (size_t(y) * size_t(w) + size_t(x)) * 3;
      differing += std::abs(int(uint8_t(a[at])) - int(uint8_t(b[at]))) > 40;
    }
  return differing > 40;
}

// One run of the built program on its own X server and home folder.
class ProgramRun {
 public:
  FakeHttpServer service;
  TempDir home;
  Xvfb xvfb;
  Process program;
  std::string window;  // X window id

  bool setup() {
    if (!xvfb.start(1280, 1024)) return false;
    std::ofstream(home.path() / "account.json") << R"({"token":"bv_xvfb"})";
    const fs::path wav = home.path() / "speech.wav";
    const auto made = brinvel::testing::run_command(
        fmt::format("espeak-ng -w '{}' 'send the weekly report to the team'", wav.string()));
    EXPECT_EQ(made.status, 0) << made.output;
    wav_ = wav;
    return true;
  }

  void launch(std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", xvfb.name()},
                                                            {"BRINVEL_HOME", home.path().string()},
                                                            {"BRINVEL_URL", service.url()},
                                                            {"BRINVEL_MIC", wav_.string()},
                                                            {"BRINVEL_START", "desk"}};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto p = Process::spawn(
        {.argv = {program_path().string()}, .env = env, .stdout_mode = ChildOutput::Null, .stderr_mode = ChildOutput::Null});
    ASSERT_TRUE(p) << p.error();
    program = std::move(*p);
    // The window, focused for xdotool's keys; then a first frame drawn.
    ASSERT_TRUE(wait_until([&] { return !(window = first_line(xdo({"search", "--name", "^Brinvel$"}))).empty(); },
                           std::chrono::seconds(40)))
        << "no window";
    ASSERT_TRUE(wait_until([&] { return drawn(grab()); }, std::chrono::seconds(60))) << "no frame drawn";
    xdo({"windowfocus", "--sync", window});
  }

  // The window's picture as the X server holds it now (P6), taken whenever the
  // test needs one, however slowly the program starts.
  std::string grab() const {
    const auto [x, y, w, h] = geometry();
    if (w <= 0 || h <= 0) return "";
    Display* display = XOpenDisplay(xvfb.name().c_str());
    if (display == nullptr) return "";
    std::string out;
    if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap)) {
      out = fmt::format("P6 {} {} 255\n", w, h);
      out.reserve(out.size() + size_t(w) * size_t(h) * 3);
      for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
          const unsigned long p = XGetPixel(image, col, row);
          out += char((p >> 16) & 255);
          out += char((p >> 8) & 255);
          out += char(p & 255);
        }
      XDestroyImage(image);
    }
    XCloseDisplay(display);
    return out;
  }

  // Whether a picture shows a drawn frame rather than an empty window.
  static bool drawn(const std::string& ppm) {
    const size_t body = ppm.find("255\n");
    if (body == std::string::npos || ppm.size() < body + 4 + 3) return false;
    for (size_t i = body + 4 + 3; i + 3 <= ppm.size(); i += 3)
      if (ppm.compare(i, 3, ppm, body + 4, 3) != 0) return true;
    return false;
  }

  // Clicks into the chat home composer, so that Enter sends it.
  void click_composer() {
    const auto [x, y, w, h] = geometry();
    xdo({"mousemove", std::to_string(x + w * 61 / 100), std::to_string(y + h * 515 / 1000)});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    xdo({"click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  bool running() { return program.pid() > 0 && !program.peek().value_or(std::nullopt); }

  // From now on, keeps every new notice toast the window shows, so a check
  // finds it however late it comes and however briefly it stays.
  void watch_toasts() {
    watcher_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::string shot = grab();
        if (toast_run(shot) > 300) {
          std::lock_guard g(toasts_lock_);
          if (toasts_.empty() || toast_differs(shot, toasts_.back())) toasts_.push_back(std::move(shot));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  std::vector<std::string> toasts() const {
    std::lock_guard g(toasts_lock_);
    return toasts_;
  }

  // Holds the keys until `seen` holds; a hold that the program's frames did
  // not see (a machine busy elsewhere) changes nothing and is made again.
  template <class F>
  bool hold_until(double seconds, F seen, std::chrono::seconds limit, int tries = 4) {
    for (int i = 0; i < tries; ++i) {
      hold_to_talk(seconds);
      if (wait_until(seen, limit)) return true;
    }
    return false;
  }

  // Holds Ctrl+Space for `seconds` of real time.
  void hold_to_talk(double seconds) {
    xdo({"keydown", "ctrl+space"});
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    xdo({"keyup", "ctrl+space"});
  }

  // Clicks the window's close control (the strip's rightmost button).
  void click_close() {
    const auto [x, y, w, h] = geometry();
    xdo({"mousemove", std::to_string(x + w - 34), std::to_string(y + 23)});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    xdo({"click", "1"});
  }

  // The window's position and size on the screen.
  std::array<int, 4> geometry() const {
    const std::string text = xdo({"getwindowgeometry", "--shell", window});
    std::array<int, 4> g{};
    for (const auto& [key, slot] : {std::pair{"X=", 0}, {"Y=", 1}, {"WIDTH=", 2}, {"HEIGHT=", 3}})
      if (const size_t at = text.find(std::string("\n") + key); at != std::string::npos)
        g[slot] = std::atoi(text.c_str() + at + 1 + std::strlen(key));
    return g;
  }

  size_t posts(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : service.requests()) n += r.method == "POST" && r.path == path;
    return n;
  }

  std::string session_text() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home.path() / "sessions", ec))
      if (e.path().extension() == ".jsonl") return read_file_bytes(e.path()).value_or("");
    return "";
  }

  std::string xdo(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    auto p = Process::spawn({.argv = args, .env = {{"DISPLAY", xvfb.name()}}, .stderr_mode = ChildOutput::Null});
    if (!p) return "";
    UniqueFd out = p->take_stdout();
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    (void)p->reap();
    return text;
  }

  ~ProgramRun() {
    if (program.pid() > 0 && !program.reaped()) program.kill_tree();
    service.release();
  }

 private:
  static std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }
  fs::path wav_;
  mutable std::mutex toasts_lock_;
  std::vector<std::string> toasts_;
  std::jthread watcher_;  // last: stops first
};

}  // namespace

// Ctrl+Space held for two seconds of speech, then Enter: the tidied text of
// the service's transcription is the sent user message.
TEST(DictationProgram, HoldToTalkThenEnterSendsTheTidiedText) {
  ASSERT_TRUE(fs::exists(program_path())) << program_path();
  ProgramRun run;
  BRINVEL_REQUIRE_TOOL(run.setup(), "Xvfb");
  ASSERT_FALSE(::testing::Test::HasFailure());
  run.service.script(TRANSCRIBE, {{.body = R"({"text":"um, send the the weekly report"})"}});
  run.service.script("/api/desktop/v1/chat/completions",
                     {{.content_type = "text/event-stream", .body = reply_stream()}});
  run.service.script("/api/desktop/me", {{.body = R"({"name":"Ada"})"}});
  ASSERT_NO_FATAL_FAILURE(run.launch());

  run.click_composer();
  ASSERT_TRUE(run.hold_until(2.0, [&] { return run.posts(TRANSCRIBE) == 1; }, std::chrono::seconds(20)))
      << "no transcription";
  // The text reaches the composer on a following frame; an Enter before it
  // sends nothing, so Enter is pressed until the message goes.
  std::string session;
  bool sent = false;
  for (int i = 0; i < 20 && !sent; ++i) {
    run.xdo({"key", "Return"});
    sent = wait_until([&] { return (session = run.session_text()).find("Noted.") != std::string::npos; },
                      std::chrono::seconds(3));
  }
  EXPECT_TRUE(sent);
  EXPECT_NE(session.find(R"({"content":"Send the weekly report.","role":"user"})"), std::string::npos) << session;
  (void)write_file_atomic(fs::current_path() / "dictation_session.jsonl", session);
  EXPECT_TRUE(run.running());
}

// On-device dictation with no model downloads one from the hub; a model of
// random bytes then fails to load with the notice, and the program runs on.
TEST(DictationProgram, OnDeviceWithADamagedModelSaysSoAndRunsOn) {
  ASSERT_TRUE(fs::exists(program_path())) << program_path();
  ProgramRun run;
  BRINVEL_REQUIRE_TOOL(run.setup(), "Xvfb");
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::ofstream(run.home.path() / "settings.json") << R"({"voice_on_device": true, "voice_model": 0})";
  FakeHttpServer hub;
  std::mt19937 rng(11);
  for (std::string_view file : VOICE_MODEL_FILES) {
    std::string noise(48 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    hub.script(fmt::format("/{}/{}/resolve/main/{}", service_origins().model_hub_owner, VOICE_MODELS[0].name, file),
               {{.content_type = "application/octet-stream", .body = noise}});
  }
  ASSERT_NO_FATAL_FAILURE(run.launch({{"BRINVEL_MODEL_HUB", hub.url()}}));

  run.watch_toasts();

  // The first press starts the download; nothing is recorded.
  const fs::path model = run.home.path() / "voice" / std::string(VOICE_MODELS[0].name);
  ASSERT_TRUE(run.hold_until(
      1.0,
      [&] {
        return std::ranges::all_of(VOICE_MODEL_FILES, [&](std::string_view f) {
          std::error_code ec;
          return fs::file_size(model / f, ec) == 48 * 1024 && !ec;
        });
      },
      std::chrono::seconds(30)))
      << "the model folder was not filled";
  EXPECT_EQ(hub.request_count(), VOICE_MODEL_FILES.size());
  ASSERT_TRUE(run.running());
  std::string download_picture;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto shots = run.toasts();
        if (!shots.empty()) download_picture = shots.front();
        return !download_picture.empty();
      },
      std::chrono::seconds(30)))
      << "no download notice in the pictures";

  // The second press records; the model fails to load and a notice other
  // than the download's shows.
  const size_t before = run.toasts().size();
  std::string notice_picture;
  EXPECT_TRUE(run.hold_until(
      2.0,
      [&] {
        const auto shots = run.toasts();
        for (size_t i = before; i < shots.size(); ++i) {
          if (toast_differs(shots[i], download_picture)) {
            notice_picture = shots[i];
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30), 2))
      << "no load notice in the pictures";
  // Left beside the test for a look.
  (void)write_file_atomic(fs::current_path() / "dictation_notice.ppm", notice_picture);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(run.running()) << "the program ended";
}

// Closing the window while the microphone is open, or while a transcription
// waits for the service, ends the program at once and cleanly.
TEST(DictationProgram, QuittingMidDictationExitsCleanly) {
  ASSERT_TRUE(fs::exists(program_path())) << program_path();
  for (const bool transcribing : {false, true}) {
    SCOPED_TRACE(transcribing ? "a transcription waits" : "the microphone is open");
    ProgramRun run;
    BRINVEL_REQUIRE_TOOL(run.setup(), "Xvfb");
    ASSERT_FALSE(::testing::Test::HasFailure());
    run.service.script(TRANSCRIBE, {{.body = R"({"text":"never"})", .stall_before_head = true}});
    ASSERT_NO_FATAL_FAILURE(run.launch());
    if (transcribing) {
      ASSERT_TRUE(run.hold_until(2.0, [&] { return run.posts(TRANSCRIBE) == 1; }, std::chrono::seconds(20)));
    } else {
      run.xdo({"keydown", "ctrl+space"});
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    run.click_close();
    auto status = run.program.wait_exit(15'000);
    if (!transcribing) run.xdo({"keyup", "ctrl+space"});
    ASSERT_TRUE(status && *status) << "the program did not end";
    EXPECT_TRUE((*status)->success()) << "exit " << (*status)->exit_code();
  }
}
