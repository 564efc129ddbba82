// The desk frame on the headless software renderer, timed as our CPU work to
// build the frame (views, layout, text), beside an empty desk's frame in the
// same process: a desk of 500 sessions (200 loaded entries each) and 20
// tabs, sky off, showing a chat. Goal: under 4 ms a frame. Also the resident
// memory of 50 loaded sessions beside an empty desk (goal: under 150 MB).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "desk/mod/desk.h"
#include "desk/mod/frame.h"
#include "desk/mod/tabs.h"
#include "fonts_install.h"
#include "gui/headless.h"
#include "support/bench_desk.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::bench_home;
using brinvel::testing::bench_driver;
using brinvel::testing::build_desk_frame;

namespace {

DeskSession loaded_session(size_t i, size_t entries) {
  DeskSession s;
  s.title = "Session " + std::to_string(i);
  s.id = std::to_string(1700000000 + i) + "-0000";
  for (size_t e = 0; e < entries; ++e) {
    if (e % 2 == 0) s.transcript.push_back(entry::User{"Question " + std::to_string(e) + " about the build?"});
    else
      s.transcript.push_back(entry::Assistant{
          "An answer of a few lines that wraps across the column, naming files such as src/desk/mod/frame.cpp "
          "and explaining what changed and why, number " + std::to_string(e) + ".",
          ""});
  }
  return s;
}

std::unique_ptr<Desk> make_desk(size_t sessions, size_t tabs) {
  bench_home();
  auto desk = std::make_unique<Desk>(new_desk());
  desk->settings.sky = false;
  for (size_t i = 0; i < sessions; ++i) desk->chats.push_back(loaded_session(i, 200));
  if (sessions > 0) {
    desk->tabs.clear();
    for (size_t t = 0; t < tabs; ++t) desk->tabs.push_back(Tab{.view = {view_kind::CHAT, t}});
    desk->active_tab = 0;
    desk->view = desk->tabs[0].view;
  }
  desk->window_buttons_width = 112;
  return desk;
}

void run_frames(benchmark::State& state, Desk& desk) {
  Headless& h = bench_driver();
  double t = 10;
  for (int i = 0; i < 5; ++i) build_desk_frame(h.ctx(), desk, t += 0.05);  // past the first frame and the transition
  for (auto _ : state) build_desk_frame(h.ctx(), desk, t += 0.016);
  state.counters["vertices"] = static_cast<double>(h.ctx().vertex_count());
  state.counters["ms_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EmptyDeskFrame(benchmark::State& state) {
  auto desk = make_desk(0, 1);
  run_frames(state, *desk);
}
BENCHMARK(BM_EmptyDeskFrame)->Unit(benchmark::kMillisecond);

void BM_DeskFrame500Sessions20Tabs(benchmark::State& state) {
  auto desk = make_desk(500, 20);
  run_frames(state, *desk);
}
BENCHMARK(BM_DeskFrame500Sessions20Tabs)->Unit(benchmark::kMillisecond);

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Resident memory of an empty desk, and what 50 loaded sessions add to it.
void BM_ResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto empty = make_desk(0, 1);
    build_desk_frame(bench_driver().ctx(), *empty, 20);
    const double base = resident_mb();
    auto full = make_desk(50, 20);
    build_desk_frame(bench_driver().ctx(), *full, 20.05);
    const double loaded = resident_mb();
    state.counters["empty_desk_mb"] = base;
    state.counters["with_50_sessions_mb"] = loaded;
    state.counters["added_mb"] = loaded - base;
  }
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
