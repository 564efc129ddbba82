// The transcript view on the headless software renderer at 1,280 x 800,
// column 760: a transcript of 20,000 entries (user messages of 40 to 400
// bytes, replies of about 1.5 KB of Markdown, one in five with a code block
// and a table; every fifth turn 3 to 8 tool calls with 1 to 200 output lines,
// a third of the groups unfolded) at rest following the bottom, scrolling
// 120 points a frame through the middle, streaming into an open code block,
// and with a live group. Each frame is timed whole (frame, render, glFinish)
// and as our own CPU work in the view, p50 and p99, beside an empty frame and
// a 20-entry transcript that fills the same screen. Goals, as ratios in one
// run: each case's p99 at most 1.2 x the 20-entry p99; our CPU work p99 under
// 4 ms. Also the cold frame after a width change and the resident memory.
// The whole run repeats once with LP_NUM_THREADS=0 (one rasteriser thread).
#include <benchmark/benchmark.h>

#include <epoxy/gl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "desk/chat/transcript_view.h"
#include "desk/mod/desk.h"
#include "fonts_install.h"
#include "gui/headless.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

constexpr float COLUMN = 760;
const Rect VIEW(0, 0, 1280, 800);

Headless& driver() {
  static std::unique_ptr<Headless> h = [] {
    auto created = Headless::create({.size = {1280, 800}, .clear = Color32::grey(32)});
    if (!created) throw std::runtime_error(created.error());
    (*created)->ctx().set_fonts(program_font_definitions());
    return std::move(*created);
  }();
  return *h;
}

struct Rng {
  uint64_t s = 88172645463325252ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t in(size_t lo, size_t hi) { return lo + next() % (hi - lo + 1); }
};

std::string words(Rng& r, size_t bytes) {
  static const char* const W[] = {"the", "change", "reads", "files", "quickly", "and", "then", "writes", "a",
                                  "short", "report", "about", "what", "it", "found", "in", "module", "tests"};
  std::string s;
  while (s.size() < bytes) s += std::string(W[r.next() % std::size(W)]) + " ";
  return s;
}

std::string reply(Rng& r, size_t i) {
  std::string s = fmt::format("## Step {}\n\n{}**bold** and `inline_{}`.\n\n", i, words(r, 300), i);
  s += "- " + words(r, 80) + "\n- " + words(r, 80) + "\n\n";
  if (i % 5 == 0)
    s += fmt::format("```cpp\nint step_{}() {{\n  return {};\n}}\n```\n\n| File | Lines |\n|---|---|\n| a{}.cpp | {} |\n\n", i,
                     i, i, i % 97);
  while (s.size() < 1500) s += words(r, 200) + "\n\n";
  return s;
}

std::string output(Rng& r, size_t lines) {
  std::string s;
  for (size_t k = 0; k < lines; ++k) s += fmt::format("{:4} {}\n", k, words(r, r.in(10, 90)));
  return s;
}

// Turns until `entries` entries; the last turn ends with a reply.
void fill(DeskSession& s, Desk& desk, size_t entries) {
  Rng r;
  for (size_t turn = 0; s.transcript.size() < entries; ++turn) {
    s.transcript.push_back(entry::User{words(r, r.in(40, 400))});
    if (turn % 5 == 4) {
      const size_t first = s.transcript.size();
      for (size_t k = 0, n = r.in(3, 8); k < n; ++k)
        s.transcript.push_back(entry::Tool{.id = fmt::format("c{}_{}", turn, k),
                                           .name = k % 2 ? "shell" : "read_file",
                                           .input = {{"command", "make test"}, {"path", "src/module.cpp"}},
                                           .output = output(r, r.in(1, 200)),
                                           .expanded = k == 0});
      if (turn % 3 == 0) desk.expanded_groups[GroupKey{s.uid, false, first}] = true;
    }
    s.transcript.push_back(entry::Assistant{reply(r, turn), ""});
  }
}

struct Samples {
  std::vector<double> whole, view;
  size_t vertices = 0;
};
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}
using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Frames of `desk`'s first chat; `before` runs ahead of each frame.
Samples run(Desk& desk, int frames, float column, const std::function<void(int)>& before, bool draw = true) {
  Headless& h = driver();
  Samples out;
  for (int i = 0; i < frames; ++i) {
    if (before) before(i);
    double view_ms = 0;
    const auto t0 = Clock::now();
    h.advance(1.0 / 60);
    h.frame([&](Ui& ui) {
      desk.now = h.time();
      const auto v0 = Clock::now();
      if (draw) transcript_view(desk, ui, VIEW, column, 1, false, 0);
      view_ms = ms(Clock::now() - v0);
    });
    glFinish();
    out.whole.push_back(ms(Clock::now() - t0));
    out.view.push_back(view_ms);
    out.vertices = h.ctx().vertex_count();
  }
  return out;
}

void report(benchmark::State& state, const Samples& s, double baseline_p99 = 0) {
  state.counters["p50_ms"] = percentile(s.whole, 0.5);
  state.counters["p99_ms"] = percentile(s.whole, 0.99);
  state.counters["view_p50_ms"] = percentile(s.view, 0.5);
  state.counters["view_p99_ms"] = percentile(s.view, 0.99);
  state.counters["vertices"] = static_cast<double>(s.vertices);
  if (baseline_p99 > 0) state.counters["p99_vs_20"] = percentile(s.whole, 0.99) / baseline_p99;
}

size_t resident_mb() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) >> 20;
}

constexpr int FRAMES = 240;
double small_p99 = 0;

std::unique_ptr<Desk> make_desk(size_t entries) {
  auto desk = std::make_unique<Desk>();
  desk->chats.emplace_back();
  fill(desk->chats[0], *desk, entries);
  return desk;
}

void BM_EmptyFrame(benchmark::State& state) {
  Desk desk;
  for (auto _ : state) report(state, run(desk, FRAMES, COLUMN, {}, false));
}

void BM_Small20AtRest(benchmark::State& state) {
  auto desk = make_desk(20);
  run(*desk, 5, COLUMN, {});
  for (auto _ : state) {
    const Samples s = run(*desk, FRAMES, COLUMN, {});
    small_p99 = percentile(s.whole, 0.99);
    report(state, s);
  }
}

Desk& big() {
  static std::unique_ptr<Desk> desk = [] {
    auto d = make_desk(20000);
    const auto t0 = Clock::now();
    run(*d, 1, COLUMN, {});
    fmt::print(stderr, "first frame of 20,000 entries: {:.1f} ms; {} MB resident\n", ms(Clock::now() - t0), resident_mb());
    return d;
  }();
  return *desk;
}

void BM_AtRest(benchmark::State& state) {
  Desk& desk = big();
  desk.transcript_follow = true;
  run(desk, 5, COLUMN, {});
  for (auto _ : state) report(state, run(desk, FRAMES, COLUMN, {}), small_p99);
  state.counters["resident_mb"] = static_cast<double>(resident_mb());
}

void BM_Scrolling(benchmark::State& state) {
  Desk& desk = big();
  desk.transcript_follow = true;
  run(desk, 2, COLUMN, {});
  const float middle = desk.transcript_scroll / 2;
  desk.transcript_follow = false;
  desk.transcript_scroll = middle;
  run(desk, 5, COLUMN, {});
  for (auto _ : state)
    report(state,
           run(desk, FRAMES, COLUMN, [&](int) {
             driver().move({640, 400});
             driver().scroll({0, -120});
           }),
           small_p99);
}

void BM_Streaming(benchmark::State& state) {
  Desk& desk = big();
  DeskSession& s = desk.chats[0];
  s.transcript.push_back(entry::User{"stream please"});
  s.transcript.push_back(entry::Assistant{"Here it comes:\n\n```cpp\n", ""});
  s.busy = true;
  desk.transcript_follow = true;
  run(desk, 5, COLUMN, {});
  for (auto _ : state)
    report(state,
           run(desk, FRAMES, COLUMN,
               [&](int i) {
                 auto& a = std::get<entry::Assistant>(s.transcript.back());
                 a.text += i % 3 == 2 ? fmt::format("  value_{} = compute({});\n", i, i) : fmt::format("  step_{:04}(x);   ", i);
                 a.text.resize(std::max<size_t>(a.text.size(), 0));
               }),
           small_p99);
  s.transcript.resize(s.transcript.size() - 2);
  s.busy = false;
}

void BM_LiveGroup(benchmark::State& state) {
  Desk& desk = big();
  DeskSession& s = desk.chats[0];
  s.transcript.push_back(entry::User{"run the tests"});
  s.transcript.push_back(entry::Tool{.id = "r1", .name = "read_file", .input = {{"path", "a.cpp"}}, .output = "ok\n"});
  s.transcript.push_back(entry::Tool{.id = "r2", .name = "shell", .input = {{"command", "npm test"}}});
  s.todos = {{"1", "completed", "Read"}, {"2", "in_progress", "Test"}, {"3", "pending", "Fix"}};
  s.busy = true;
  s.turn_start = driver().time();
  desk.transcript_follow = true;
  run(desk, 5, COLUMN, {});
  for (auto _ : state) report(state, run(desk, FRAMES, COLUMN, {}), small_p99);
  s.transcript.resize(s.transcript.size() - 3);
  s.todos.clear();
  s.busy = false;
}

// One frame after the column's width changed: every height is stale.
void BM_ColdWidthChange(benchmark::State& state) {
  Desk& desk = big();
  desk.transcript_follow = true;
  float column = COLUMN;
  Samples all;
  for (auto _ : state) {
    column = column == COLUMN ? COLUMN - 60 : COLUMN;
    const Samples s = run(desk, 1, column, {});
    all.whole.push_back(s.whole[0]);
    all.view.push_back(s.view[0]);
  }
  state.counters["cold_ms"] = percentile(all.whole, 0.5);
  state.counters["view_ms"] = percentile(all.view, 0.5);
  // The frames after it, while the stale heights are measured again.
  const Samples after = run(desk, 30, column, {});
  state.counters["next_frames_p99_ms"] = percentile(after.whole, 0.99);
}

}  // namespace

BENCHMARK(BM_EmptyFrame)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Small20AtRest)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtRest)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scrolling)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Streaming)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveGroup)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdWidthChange)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  setenv("BRINVEL_HOME", "/tmp/brinvel-bench-transcript", 1);
  const bool one_thread = getenv("LP_NUM_THREADS") != nullptr;
  fmt::print(stderr, "== transcript view, {}\n", one_thread ? "LP_NUM_THREADS=0 (one rasteriser thread)" : "default rasteriser threads");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!one_thread) {
    setenv("LP_NUM_THREADS", "0", 1);
    execv("/proc/self/exe", argv);
  }
  return 0;
}
