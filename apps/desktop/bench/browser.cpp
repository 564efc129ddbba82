// The built-in browser against one headless Chromium and a page on 127.0.0.1:
// - frame to texture: a script changes the page's colour; the time until the
//   browser panel's texture shows it, beside a Page.captureScreenshot round
//   trip issued right after the same change;
// - the bridge: one Eval from a worker while the desk draws at 60 frames a
//   second (woken early by requests, as the window loop is), beside a direct
//   Runtime.evaluate on the UI thread;
// - the UI thread's cost per frame of showing a new 1280 x 800 page frame (the
//   upload; decoding happens on the reader thread, reported beside it).
// Each reports p50 and p99 in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <epoxy/gl.h>
#include <fmt/format.h>

#include "base/encoding.h"
#include "desk/browser/browser.h"
#include "desk/mod/browser_panel.h"
#include "platform/webview/chromium.h"
#include "support/bench_desk.h"
#include "support/fake_http.h"
#include "support/fake_web_view.h"

using namespace brinvel;
using namespace brinvel::testing;

namespace {

using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}
void report(benchmark::State& state, const std::vector<double>& samples, const char* prefix = "") {
  state.counters[fmt::format("{}p50_ms", prefix)] = percentile(samples, 0.5);
  state.counters[fmt::format("{}p99_ms", prefix)] = percentile(samples, 0.99);
}

const gui::Rect PANEL(560, 0, 1280, 800);

// One Chromium for the process, drawn into the shared headless window by the
// browser panel of a desk of its own.
struct World {
  FakeHttpServer server;
  BrowserBridge bridge;
  Desk desk;
  std::mutex wake_mutex;
  std::condition_variable woken_cv;
  bool woken = false;

  World() {
    (void)bench_home();
    bridge.set_wake([this] {
      std::lock_guard g(wake_mutex);
      woken = true;
      woken_cv.notify_one();
    });
    desk.browser = new_browser_pane(bridge, [this](const WebViewStart& s) {
      return start_chromium({.profile = std::filesystem::path(bench_home()) / "browser", .wake = [this] { bridge.wake(); }},
                            s);
    });
    desk.browser.start_page = "about:blank";
    server.script("/colour", {FakeResponse{.content_type = "text/html",
                                           .body = "<body style='margin:0;background:rgb(0,0,0)'></body>"}});
    browser_go(desk.browser, server.url() + "/colour");
    desk.browser.open = true;
    // Until the page shows.
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end && !(desk.browser.texture && desk.browser.url.ends_with("/colour"))) {
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!desk.browser.texture) fmt::print(stderr, "the page never showed: {}\n", desk.browser.start_error.value_or(""));
  }

  // One desk frame of the panel, then the pane's update, as the program runs them.
  void frame() {
    gui::Headless& h = bench_driver();
    h.advance(1.0 / 60);
    h.frame([&](gui::Ui& ui) { browser_panel(ui, desk, PANEL, 1.0f); });
    update_browser_pane(desk.browser);
  }
  gui::Color32 centre() { return bench_driver().pixel(desk.browser.bounds.center()); }
  WebView& view() { return *desk.browser.web_view; }

  // Pumps the pane (without drawing) until `done` holds.
  template <class F>
  void pump_until(F&& done) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < end) {
      update_browser_pane(desk.browser);
      std::this_thread::yield();
    }
  }
};

World& world() {
  static World w;
  return w;
}

bool near(gui::Color32 c, int red) { return std::abs(c.r - red) <= 12 && c.g <= 12 && c.b <= 12; }

std::string colour_script(int red) { return fmt::format("document.body.style.background = 'rgb({},0,0)'", red); }

constexpr int SAMPLES = 60;

void BM_FrameToTexture(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::vector<double> samples;
    for (int i = 0; i < SAMPLES; ++i) {
      const int red = i % 2 ? 40 : 220;
      const auto t0 = Clock::now();
      (void)w.view().execute(colour_script(red));
      while (!near(w.centre(), red) && Clock::now() - t0 < std::chrono::seconds(5)) w.frame();
      samples.push_back(ms(Clock::now() - t0));
    }
    report(state, samples);
  }
}

void BM_CaptureScreenshotBaseline(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::vector<double> samples;
    for (int i = 0; i < SAMPLES; ++i) {
      const int red = i % 2 ? 40 : 220;
      bool done = false;
      const auto t0 = Clock::now();
      (void)w.view().execute(colour_script(red));
      (void)chromium_page_command(w.view(), "Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 80}},
                                  [&](json) { done = true; });
      w.pump_until([&] { return done; });
      samples.push_back(ms(Clock::now() - t0));
    }
    report(state, samples);
  }
}

// The desk's loop: a frame every 1/60 s, or at once when something asks for one.
void BM_BridgeEvalAt60Hz(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::vector<double> samples;
    auto worker = std::async(std::launch::async, [&] {
      for (int i = 0; i < SAMPLES; ++i) {
        const auto t0 = Clock::now();
        (void)w.bridge.send({BrowserCommand::Tag::Eval, "1 + 1"});
        samples.push_back(ms(Clock::now() - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(7));  // land anywhere in a frame
      }
    });
    while (worker.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      w.frame();
      std::unique_lock lock(w.wake_mutex);
      w.woken_cv.wait_for(lock, std::chrono::microseconds(16'667), [&] { return w.woken; });
      w.woken = false;
    }
    worker.get();
    report(state, samples);
  }
}

void BM_DirectEvaluateBaseline(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::vector<double> samples;
    for (int i = 0; i < SAMPLES; ++i) {
      bool done = false;
      const auto t0 = Clock::now();
      (void)chromium_page_command(w.view(), "Runtime.evaluate", {{"expression", "1 + 1"}, {"returnByValue", true}},
                                  [&](json) { done = true; });
      w.pump_until([&] { return done; });
      samples.push_back(ms(Clock::now() - t0));
    }
    report(state, samples);
  }
}

// A real 1280 x 800 page frame, as the screencast sends it.
std::string jpeg_1280x800() {
  World& w = world();
  (void)chromium_page_command(w.view(), "Emulation.setDeviceMetricsOverride",
                              {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}}, [](json) {});
  (void)w.view().execute(
      "document.body.innerHTML = '<h1>Frame</h1>' + 'text and colour '.repeat(4000);"
      "document.body.style.background = 'linear-gradient(90deg, #c33, #33c)'");
  std::string bytes;
  bool done = false;
  (void)chromium_page_command(w.view(), "Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 80}}, [&](json r) {
    std::string data = r.value("data", "");
    std::erase(data, '=');
    for (char& c : data) c = c == '+' ? '-' : c == '/' ? '_' : c;
    if (auto decoded = base64url_decode(data)) bytes = std::move(*decoded);
    done = true;
  });
  w.pump_until([&] { return done; });
  return bytes;
}

void BM_UploadFrame1280x800(benchmark::State& state) {
  const std::string jpeg = jpeg_1280x800();
  auto decoded = decode_jpeg_frame(jpeg);
  if (!decoded || decoded->width != 1280) {
    state.SkipWithError("no 1280 x 800 frame");
    return;
  }
  // The reader thread's decode, for the record.
  std::vector<double> decode;
  for (int i = 0; i < SAMPLES; ++i) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(decode_jpeg_frame(jpeg));
    decode.push_back(ms(Clock::now() - t0));
  }
  // The panel over a fake view that has a new frame every time: what the UI
  // thread spends on it is the upload.
  Desk desk;
  auto fake = std::make_shared<FakeWebView>();
  desk.browser.web_view = fake;
  desk.browser.open = true;
  gui::Headless& h = bench_driver();
  uint64_t serial = 0;
  for (auto _ : state) {
    std::vector<double> ui_ms, empty_ms;
    for (int i = 0; i < SAMPLES; ++i) {
      for (bool with_frame : {false, true}) {
        if (with_frame) {
          auto next = std::make_shared<WebFrame>(*decoded);
          next->serial = ++serial;
          fake->latest = std::move(next);
        }
        double spent = 0;
        h.advance(1.0 / 60);
        h.frame([&](gui::Ui& ui) {
          glFinish();  // the earlier frames' drawing is not ours to count
          const auto t0 = Clock::now();
          browser_panel(ui, desk, PANEL, 1.0f);
          glFinish();  // the texture upload is done by now
          spent = ms(Clock::now() - t0);
        });
        (with_frame ? ui_ms : empty_ms).push_back(spent);
      }
    }
    report(state, ui_ms);
    report(state, empty_ms, "same_frame_");
    report(state, decode, "decode_off_ui_");
  }
}

}  // namespace

BENCHMARK(BM_FrameToTexture)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureScreenshotBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeEvalAt60Hz)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectEvaluateBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFrame1280x800)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
