// Attaching a 6,000 x 4,000 JPEG photo (decode, Lanczos3 to 1568 x 1045, PNG,
// then the JPEG the PNG's size calls for) beside decoding it alone, and the
// steps apart; they run
// inside a frame, so the figure is a frame's stall. Also a chat composer frame
// holding 100 KB and 1 MB of text (focused) beside an empty one: the paste
// limit comes from these.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <random>
#include <string>

#include "base/files.h"
#include "desk/chat/attachments.h"
#include "desk/mod/desk.h"
#include "desk/mod/frame.h"
#include "fonts_install.h"
#include "gui/headless.h"
#include "support/bench_desk.h"
#include "platform/picture.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::bench_home;
using brinvel::testing::bench_driver;
using brinvel::testing::build_desk_frame;

namespace {

// A photo-like picture: smooth gradients with sensor-like noise.
const std::string& photo_path() {
  static const std::string path = [] {
    platform::Picture p{6000, 4000, std::vector<uint8_t>(size_t{6000} * 4000 * 4)};
    // Grain in 4 x 4 blocks survives the scaling, as a real photo's detail
    // does, so the PNG passes 3 MiB and the JPEG step runs too.
    std::mt19937 rng(11);
    std::vector<int> grain(1500 * 1000);
    for (int& g : grain) g = static_cast<int>(rng() % 81) - 40;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        uint8_t* px = &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4];
        const int n = grain[(y / 4) * 1500 + x / 4];
        px[0] = static_cast<uint8_t>(std::clamp(x * 255 / p.width + n, 0, 255));
        px[1] = static_cast<uint8_t>(std::clamp(y * 255 / p.height + n, 0, 255));
        px[2] = static_cast<uint8_t>(std::clamp(128 + n + ((x / 300 + y / 300) % 2) * 60, 0, 255));
        px[3] = 255;
      }
    const std::string path = bench_home() + "/photo.jpg";
    (void)write_file_atomic(path, platform::encode_jpeg(p, 90).value());
    return path;
  }();
  return path;
}

void BM_DecodePhotoAlone(benchmark::State& state) {
  const std::string bytes = read_file_bytes(photo_path()).value();
  for (auto _ : state) benchmark::DoNotOptimize(platform::decode_picture(bytes));
}
BENCHMARK(BM_DecodePhotoAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The steps after decoding, apart: scaling, then PNG and JPEG encoding.
void BM_ScalePhoto(benchmark::State& state) {
  const platform::Picture photo = platform::decode_picture(read_file_bytes(photo_path()).value()).value();
  for (auto _ : state) benchmark::DoNotOptimize(platform::resize_lanczos3(photo, 1568, 1045));
}
BENCHMARK(BM_ScalePhoto)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeScaledPhoto(benchmark::State& state) {
  const platform::Picture scaled =
      platform::resize_lanczos3(platform::decode_picture(read_file_bytes(photo_path()).value()).value(), 1568, 1045);
  size_t png = 0, jpeg = 0;
  for (auto _ : state) {
    png = platform::encode_png(scaled).value().size();
    jpeg = platform::encode_jpeg(scaled, 75).value().size();
  }
  state.counters["png_bytes"] = static_cast<double>(png);
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg);
}
BENCHMARK(BM_EncodeScaledPhoto)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AttachPhoto(benchmark::State& state) {
  const std::vector<std::string> paths{photo_path()};
  std::string type;
  for (auto _ : state) {
    Desk desk;
    attach_file(desk, paths);
    if (!desk.attachments.empty()) type = desk.attachments[0].content.substr(5, 10);
  }
  state.SetLabel(type);
}
BENCHMARK(BM_AttachPhoto)->Unit(benchmark::kMillisecond)->UseRealTime();

// A chat-home frame with the composer focused on `bytes` of text in lines
// of 80 characters.
void BM_ComposerFrame(benchmark::State& state) {
  bench_home();
  Desk desk = new_desk();
  desk.settings.sky = false;
  desk.window_buttons_width = 112;
  std::string text;
  const size_t bytes = static_cast<size_t>(state.range(0));
  while (text.size() < bytes) text += std::string(79, 'x') + '\n';
  text.resize(bytes);
  desk.chat_input = text;
  Headless& h = bench_driver();
  double t = 100;
  const auto focus = [](const Ui& ui) { ui.request_focus(Id::of("chat_text", "home").with("ta")); };
  for (int i = 0; i < 8; ++i) build_desk_frame(h.ctx(), desk, t += 0.05, focus);
  for (auto _ : state) build_desk_frame(h.ctx(), desk, t += 0.016);
  state.counters["ms_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ComposerFrame)->Arg(0)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
