// The intro's frame cost on the CPU: bloom_frame at moments where the petal
// geometry is rebuilt (1.5, 3 and 5 s) and where it is cached (7 and 8.2 s),
// beside an empty loop; the software halo (two box averages and the
// composite); and one sky frame at 884 x 552 on the headless software
// renderer beside the same frame without the sky. Goal: a bloom_frame median
// under 8 ms, half a 60 Hz frame.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <memory>
#include <stdexcept>

#include "bloom.h"
#include "desk/clouds.h"
#include "gui/headless.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

BloomIntro& intro() {
  static BloomIntro s = [] {
    BloomIntro made = bloom_new(false);
    std::fill(made.glyph_atlas.begin(), made.glyph_atlas.end(), 200);  // every glyph blits all its pixels
    made.atlas_ready = true;
    return made;
  }();
  return s;
}

void BM_EmptyLoop(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
}

// state.range(0): the intro time in hundredths of a second.
void BM_BloomFrame(benchmark::State& state) {
  BloomIntro& s = intro();
  const double t = state.range(0) / 100.0;
  for (double warm = t - 1; warm < t; warm += 1.0 / 60) bloom_frame(s, warm);  // lit cells as on screen
  for (auto _ : state) {
    // Before 6.1 s every new frame time rebuilds the petals; repeat that here.
    if (t < 6.1) s.geometry_time.reset();
    bloom_frame(s, t);
    benchmark::DoNotOptimize(s.pixels.data());
  }
}

void BM_SoftwareHalo(benchmark::State& state) {
  BloomIntro& s = intro();
  bloom_frame(s, 5);
  const std::vector<uint32_t> frame(s.pixels);
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(frame.begin(), frame.end(), s.pixels.begin());
    state.ResumeTiming();
    box_downsample(s.pixels, s.halo_small, BLOOM_SMALL_WIDTH, BLOOM_SMALL_HEIGHT);
    bloom_composite(s.pixels, s.halo_small);
    box_downsample(s.pixels, s.halo_tiny, BLOOM_TINY_WIDTH, BLOOM_TINY_HEIGHT);
    benchmark::DoNotOptimize(s.halo_tiny.data());
  }
}

Headless& driver() {
  static std::unique_ptr<Headless> h = [] {
    auto created = Headless::create({.size = Vec2(884, 552), .system_fonts = false});
    if (!created) throw std::runtime_error(created.error());
    return std::move(*created);
  }();
  return *h;
}

// A panel-like frame: a card over the window, with or without the sky in it.
void sky_frame(benchmark::State& state, bool sky) {
  Headless& h = driver();
  SkyGlSlot slot = std::make_shared<SkySlot>();
  float time = 40;
  auto app = [&](Ui& ui) {
    const Rect panel = ui.max_rect().shrink(8);
    ui.painter().rect_filled(panel, 13, Color32::grey(41));
    if (sky) paint_sky(slot, ui.painter(), panel.shrink(1), time, 1, SKY_RADIUS);
  };
  h.frame(app);  // the shader is built outside the timing
  glFinish();
  for (auto _ : state) {
    time += 0.1f;
    h.frame(app);
    glFinish();
  }
}

void BM_PanelFrame(benchmark::State& state) { sky_frame(state, false); }
void BM_PanelFrameWithSky(benchmark::State& state) { sky_frame(state, true); }

}  // namespace

BENCHMARK(BM_EmptyLoop);
BENCHMARK(BM_BloomFrame)->Arg(150)->Arg(300)->Arg(500)->Arg(700)->Arg(820)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SoftwareHalo)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PanelFrame)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PanelFrameWithSky)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
