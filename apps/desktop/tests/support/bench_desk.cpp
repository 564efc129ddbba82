/*
 * Gives the desk benchmarks a temporary home and a headless window, each made on first use and
 * shared by the whole process, and builds single desk frames without drawing them.
 */
#include "support/bench_desk.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "desk/mod/frame.h"
#include "support/program_fonts.h"

namespace brinvel::testing {

const std::string& bench_home() {
  static const std::string home = [] {
    // A writable array, because mkdtemp puts the real name in place of the X's. If it fails, /tmp
    // itself becomes the home.
    char tmpl[] = "/tmp/brinvel-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return std::string(dir ? dir : "/tmp");
  }();
  setenv("BRINVEL_HOME", home.c_str(), 1);
  return home;
}

gui::Headless& bench_driver() {
  static std::unique_ptr<gui::Headless> h = [] {
    auto created = headless_with_program_fonts({.size = {1280, 800}});
    if (!created) throw std::runtime_error(created.error());
    return std::move(*created);
  }();
  return *h;
}

void build_desk_frame(gui::Context& ctx, Desk& desk, double t, const std::function<void(const gui::Ui&)>& before) {
  gui::RawInput raw;
  raw.time = t;
  raw.screen_size_px = {1280, 800};
  gui::Ui ui = ctx.begin_frame(raw);
  if (before) before(ui);
  desk_ui(desk, ui);
  (void)ctx.end_frame();
}

}  // namespace brinvel::testing
