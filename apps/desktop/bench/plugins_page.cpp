// The plugins page's frame on the headless software renderer, timed as our
// CPU work to build the frame (no rendering): 100 installed skills and the
// five connectors on the All tab, beside an empty desk's frame (the chat home)
// in the same process, interleaved. "page_ms" and "empty_ms" are medians per
// frame, "x_empty" their ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "desk/mod/desk.h"
#include "desk/mod/frame.h"
#include "desk/mod/tabs.h"
#include "fonts_install.h"
#include "gui/headless.h"
#include "support/bench_desk.h"
#include "store.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::bench_home;

namespace {

std::unique_ptr<Desk> make_desk(uint64_t view) {
  auto desk = std::make_unique<Desk>(new_desk());
  desk->settings.sky = false;
  desk->window_buttons_width = 112;
  desk_navigate(*desk, view, 0);
  return desk;
}

double build(Context& ctx, Desk& desk, double t) {
  const auto t0 = std::chrono::steady_clock::now();
  RawInput raw;
  raw.time = t;
  raw.screen_size_px = {1280, 800};
  Ui ui = ctx.begin_frame(raw);
  desk_ui(desk, ui);
  (void)ctx.end_frame();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_PluginsPageFrame(benchmark::State& state) {
  bench_home();
  for (int i = 0; i < 100; ++i)
    (void)save_skill(home_dir(), fmt::format("skill-{:03}", i), fmt::format("What skill {} is for", i), "Body.");
  auto created = Headless::create({.size = {1280, 800}});
  if (!created) {
    state.SkipWithError(created.error().c_str());
    return;
  }
  auto h = std::move(*created);
  h->ctx().set_fonts(program_font_definitions());
  auto page = make_desk(view_kind::PLUGINS);
  auto empty = make_desk(view_kind::CHAT_HOME);
  ConnectorRows rows;
  for (ConnectorStatus& s : rows) s = {ConnectorStatus::Tag::NotConnected, ""};
  double t = 10;
  for (int i = 0; i < 10; ++i) {  // past the first frame and the view's fade-in
    build(h->ctx(), *page, t += 0.05);
    build(h->ctx(), *empty, t += 0.05);
  }
  std::vector<double> page_ms, empty_ms;
  for (auto _ : state) {
    page->connectors->set(rows);  // the start-up refresh may have written its own
    page_ms.push_back(build(h->ctx(), *page, t += 0.016));
    empty_ms.push_back(build(h->ctx(), *empty, t += 0.016));
  }
  state.counters["page_ms"] = median(page_ms);
  state.counters["empty_ms"] = median(empty_ms);
  state.counters["x_empty"] = median(page_ms) / median(empty_ms);
}
BENCHMARK(BM_PluginsPageFrame)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
