// The studio page's per-frame cost at 1,280 x 800: the starter workspace, and
// 200 open documents (most tabs left out, every Explorer row laid out), each
// beside an empty frame built the same way. "Build" is our CPU time to build
// the frame (no rendering); "Whole" adds the headless software renderer.
// Also the crowded studio in a window 8,000 wide and in one of 200 x 100.
// Goal: a studio frame builds in under 4 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "dashboard/dashboard.h"
#include "gui/headless.h"
#include "studio/page.h"
#include "studio/panels.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

Headless& driver() {
  static std::unique_ptr<Headless> h = [] {
    auto created = Headless::create({.size = {1280, 800}});
    if (!created) throw std::runtime_error(created.error());
    return std::move(*created);
  }();
  return *h;
}

Dashboard& starter() {
  static Dashboard d = dashboard_new(driver().ctx());
  return d;
}

Dashboard& crowded() {
  static Dashboard d = [] {
    Dashboard d = dashboard_new(driver().ctx());
    for (int i = 0; i < 197; ++i) {
      std::string text = fmt::format("# Draft {}\n\nSome notes for the benchmark.\n", i);
      d.studio.documents.push_back({.name = fmt::format("draft-{:03}.md", i), .content = text, .saved = text});
      if (i % 3 == 0) d.studio.documents.back().content += "edited\n";
    }
    for (int i = 0; i < 40; ++i) d.studio.terminal_lines.push_back(terminal_echo(fmt::format("make test {}", i)));
    for (int i = 0; i < 20; ++i) d.studio.assistant_drafts.push_back(fmt::format("Brief number {} for the page", i));
    return d;
  }();
  return d;
}

void build_frames(benchmark::State& state, const std::function<void(Ui&)>& app, Vec2 size = {1280, 800}) {
  Context& ctx = driver().ctx();
  RawInput input;
  input.screen_size_px = size;
  input.events.push_back(event::PointerMoved{{700, 400}});
  double t = 10;
  for (auto _ : state) {
    input.time = t += 1.0 / 60;
    Ui ui = ctx.begin_frame(input);
    app(ui);
    benchmark::DoNotOptimize(ctx.end_frame());
  }
}

void whole_frames(benchmark::State& state, const Headless::App& app) {
  Headless& h = driver();
  h.move({700, 400});
  for (auto _ : state) {
    h.advance(1.0 / 60);
    benchmark::DoNotOptimize(h.frame(app).widgets.size());
    benchmark::DoNotOptimize(h.pixel({1, 1}));  // waits for the renderer
  }
  state.counters["vertices"] = static_cast<double>(h.ctx().vertex_count());
  state.counters["atlas_resets"] = static_cast<double>(h.ctx().font_stats().atlas_resets);
}

Headless::App page_of(Dashboard& d) {
  return [&d](Ui& ui) { studio_page(d.studio, ui, ui.screen_rect(), d); };
}

void BM_BuildEmpty(benchmark::State& state) { build_frames(state, [](Ui&) {}); }
void BM_BuildStarter(benchmark::State& state) { build_frames(state, page_of(starter())); }
void BM_Build200Documents(benchmark::State& state) { build_frames(state, page_of(crowded())); }
// Odd window sizes: everything laid out over 8,000 points, or squeezed into 200 x 100.
void BM_Build200DocumentsWide(benchmark::State& state) { build_frames(state, page_of(crowded()), {8000, 800}); }
void BM_Build200DocumentsTiny(benchmark::State& state) { build_frames(state, page_of(crowded()), {200, 100}); }
void BM_WholeEmpty(benchmark::State& state) { whole_frames(state, [](Ui&) {}); }
void BM_WholeStarter(benchmark::State& state) { whole_frames(state, page_of(starter())); }
void BM_Whole200Documents(benchmark::State& state) { whole_frames(state, page_of(crowded())); }

}  // namespace

BENCHMARK(BM_BuildEmpty);
BENCHMARK(BM_BuildStarter);
BENCHMARK(BM_Build200Documents);
BENCHMARK(BM_Build200DocumentsWide);
BENCHMARK(BM_Build200DocumentsTiny);
BENCHMARK(BM_WholeEmpty);
BENCHMARK(BM_WholeStarter);
BENCHMARK(BM_Whole200Documents);
BENCHMARK_MAIN();
