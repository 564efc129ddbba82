// The code session pane. The change scan that the UI thread waits for on
// each rescan: git_changes on a repository with 5,000 modified and 200
// untracked files, beside "git status --porcelain" on the same repository
// (whole processes, wall time). And our CPU work to build one frame of the
// Changes tab with a 4,000-line diff and of the Terminal tab with a full
// 400,000-byte log, each beside an empty frame (goal: under 2 ms more).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "desk/code/code.h"
#include "desk/mod/desk.h"
#include "fonts_install.h"
#include "gui/headless.h"

using namespace brinvel;
using namespace brinvel::gui;
namespace fs = std::filesystem;

namespace {

const Vec2 SCREEN{1280, 800};
const Rect PANE(700, 0, 1280, 800);

std::string make_temp_dir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  const char* dir = mkdtemp(tmpl.data());
  return dir ? std::string(dir) : std::string("/tmp");
}

void sh(const std::string& command, const fs::path& dir) {
  auto r = run_process({.argv = {"/bin/sh", "-c", command}, .cwd = dir}, {.timeout_ms = 600'000});
  if (!r || !r->status.success()) throw std::runtime_error("setup failed: " + command);
}

// 5,000 committed files, each then changed, and 200 new ones; made once.
const fs::path& big_repository() {
  static const fs::path repo = [] {
    const fs::path dir = make_temp_dir("brinvel-bench-repo");
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    sh("git init -q -b main . && git config user.name Bench && git config user.email bench@example.com", dir);
    for (int i = 0; i < 5000; ++i)
      std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "line one\nline two\nline " << i << "\n";
    sh("git add -A && git commit -q -m init", dir);
    for (int i = 0; i < 5000; ++i)
      std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "line one\nchanged\nline " << i << "\n";
    for (int i = 0; i < 200; ++i) std::ofstream(dir / ("new" + std::to_string(i) + ".txt")) << "a\nb\n";
    return dir;
  }();
  static const bool cleaned = [] {
    std::atexit([] {  // the disk is shared: leave no 5,000-file folder behind
      std::error_code ec;
      fs::remove_all(repo, ec);
    });
    return true;
  }();
  (void)cleaned;
  return repo;
}

void BM_GitStatusPorcelain(benchmark::State& state) {
  const fs::path& repo = big_repository();
  for (auto _ : state) {
    auto r = run_process({.argv = {"git", "status", "--porcelain"}, .cwd = repo}, {.timeout_ms = 60'000,
                                                                                     .output_cap = 64 << 20});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_GitChanges(benchmark::State& state) {
  const fs::path& repo = big_repository();
  size_t files = 0;
  for (auto _ : state) {
    auto r = git_changes(repo);
    files = r ? r->files.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_GitChanges)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

Headless& driver() {
  static std::unique_ptr<Headless> h = [] {
    auto created = Headless::create({.size = SCREEN});
    if (!created) throw std::runtime_error(created.error());
    (*created)->ctx().set_fonts(program_font_definitions());
    return std::move(*created);
  }();
  return *h;
}

// A desk with one code session whose pane is open on `pane`; its folder's
// scan and log are filled in, so no frame runs git or a command.
std::unique_ptr<Desk> pane_desk(uint8_t pane) {
  setenv("BRINVEL_HOME", make_temp_dir("brinvel-bench-home").c_str(), 1);
  auto desk = std::make_unique<Desk>();
  const fs::path folder = "/nonexistent/project";
  DeskSession s;
  s.code = true;
  s.title = "Bench";
  s.folder = folder;
  s.open_pane = pane;
  desk->code_sessions.push_back(std::move(s));

  GitChanges changes;
  for (int i = 0; i < 40; ++i) changes.files.push_back({"src/module_" + std::to_string(i) + ".cpp", 50, 50});
  for (int i = 0; i < 4000; ++i) {
    const int k = i % 8;
    changes.diff_lines.push_back(k == 0   ? "@@ -10,7 +10,7 @@ void function_" + std::to_string(i) + "()"
                                 : k == 3 ? "-  old_call(argument_" + std::to_string(i) + ", other);"
                                 : k == 4 ? "+  new_call(argument_" + std::to_string(i) + ", other, more);"
                                          : "   unchanged context line " + std::to_string(i));
  }
  desk->code_changes = CodeChanges{.folder = folder, .changes = std::move(changes)};
  desk->diff_scroll = 30'000;  // somewhere in the middle

  auto log = std::make_shared<TerminalLog>();
  while (log->text.size() < 400'000) log->text += "$ npm run dev\n  VITE ready in 312 ms, watching src/ for changes\n";
  log->text.resize(400'000);
  desk->terminal_logs[folder] = log;
  return desk;
}

void build(Context& ctx, Desk* desk, double t) {
  RawInput raw;
  raw.time = t;
  raw.screen_size_px = SCREEN;
  Ui ui = ctx.begin_frame(raw);
  if (desk) {
    desk->now = t;
    code_session_view(*desk, ui, PANE, 0, 1.0f);
  }
  (void)ctx.end_frame();
}

void run_frames(benchmark::State& state, Desk* desk) {
  Headless& h = driver();
  double t = 10;
  for (int i = 0; i < 5; ++i) build(h.ctx(), desk, t += 0.3);  // past the switch's animation
  for (auto _ : state) build(h.ctx(), desk, t += 0.016);
  state.counters["vertices"] = static_cast<double>(h.ctx().vertex_count());
}

void BM_EmptyFrame(benchmark::State& state) { run_frames(state, nullptr); }
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond);

void BM_ChangesFrame4000LineDiff(benchmark::State& state) {
  auto desk = pane_desk(0);
  run_frames(state, desk.get());
}
BENCHMARK(BM_ChangesFrame4000LineDiff)->Unit(benchmark::kMillisecond);

void BM_TerminalFrameFullLog(benchmark::State& state) {
  auto desk = pane_desk(1);
  run_frames(state, desk.get());
}
BENCHMARK(BM_TerminalFrameFullLog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
