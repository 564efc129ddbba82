// Set-up the desk benchmarks share: a home folder of their own, one headless
// window with the program's fonts, and one desk frame.
#pragma once
#include <functional>
#include <string>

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

}  // namespace brinvel::testing
