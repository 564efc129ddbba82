// Set-up the desk benchmarks share: a home folder of their own, one headless
// window with the program's fonts, one desk frame, and a loop of frames
// built but never drawn.
#pragma once
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>

#include "desk/mod/desk.h"
#include "gui/headless.h"

namespace brinvel::testing {

// A temporary folder made once per process and set as BRINVEL_HOME, so
// nothing of the user's is read.
const std::string& bench_home();
// One 1,280 x 800 headless window for the whole process.
gui::Headless& bench_driver();
// One desk frame at time `t`; `before` runs first inside it.
void build_desk_frame(gui::Context& ctx, Desk& desk, double t,
                      const std::function<void(const gui::Ui&)>& before = {});

// One frame of `app` a benchmark iteration, 1/60 s apart, each given
// `input`'s screen size and events; nothing is drawn. Inline, so the support
// library itself needs no benchmark library.
inline void build_frames(benchmark::State& state, gui::Context& ctx, gui::RawInput input,
                         const std::function<void(gui::Ui&)>& app) {
  double t = 10;
  for (auto _ : state) {
    input.time = t += 1.0 / 60;
    gui::Ui ui = ctx.begin_frame(input);
    app(ui);
    benchmark::DoNotOptimize(ctx.end_frame());
  }
}

}  // namespace brinvel::testing
