// The desk's chrome on the CPU. The sidebar's history rows built for 1,000
// sessions (a quarter of them children) beside an empty headless frame: the
// rows are rebuilt every frame, so they must stay far below a frame. The
// search overlay's hits when the query changes over 1,000 stored session
// files (20 messages each), beside the same query on titles only: the file
// scan runs on the UI thread, so this is how long each keystroke past two
// characters stalls the window.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "desk/mod/search.h"
#include "desk/mod/sidebar.h"
#include "gui/headless.h"
#include "support/bench_desk.h"
#include "store.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::bench_home;
using brinvel::testing::bench_driver;

namespace {

constexpr size_t SESSIONS = 1000;

std::vector<DeskSession> history(size_t n) {
  std::vector<DeskSession> list;
  for (size_t i = 0; i < n; ++i) {
    DeskSession s;
    s.title = "Session about topic " + std::to_string(i);
    s.id = "s" + std::to_string(i);
    // Every fourth session is a child of the one before it.
    if (i % 4 == 3) s.parent = "s" + std::to_string(i - 1);
    s.starred = i % 50 == 0;
    s.folder = "/work/project" + std::to_string(i % 7);
    list.push_back(std::move(s));
  }
  return list;
}

void BM_EmptyFrame(benchmark::State& state) {
  Headless& h = bench_driver();
  for (auto _ : state) {
    h.advance(1.0 / 60);
    h.frame([](Ui&) {});
  }
}

// state.range(0): the recent limit (0 for none); range(1): code mode.
void BM_SidebarRows(benchmark::State& state) {
  const std::vector<DeskSession> list = history(SESSIONS);
  const uint64_t limit = state.range(0) == 0 ? UINT64_MAX : static_cast<uint64_t>(state.range(0));
  const bool code = state.range(1) != 0;
  for (auto _ : state) {
    auto rows = sidebar_rows(list, code, limit, [](Id) { return false; });
    benchmark::DoNotOptimize(rows.data());
  }
}

Desk& search_desk() {
  static Desk* desk = [] {
    bench_home();
    const fs::path home = home_dir();
    fs::create_directories(home / "sessions");
    auto* d = new Desk;
    d->chats = history(SESSIONS);
    for (size_t i = 0; i < SESSIONS; ++i)
      for (int m = 0; m < 20; ++m)
        (void)append_session(home, *d->chats[i].id,
                             json{{"role", m % 2 ? "assistant" : "user"},
                                  {"content", "Message " + std::to_string(m) + " of session " + std::to_string(i) +
                                                  ": the build runs the tests, then packages the release notes."}});
    return d;
  }();
  return *desk;
}

// Two queries in turn, so every call searches the files again; "zq" and "zqx"
// match nothing, so the whole store is read each time.
void BM_SearchKeystroke(benchmark::State& state) {
  Desk& desk = search_desk();
  const bool files = state.range(0) != 0;
  const char* queries[2] = {files ? "zqx" : "zq", files ? "zqxy" : "zx"};
  size_t k = 0;
  for (auto _ : state) {
    desk.search_query = queries[k++ % 2];
    auto hits = search_hits(desk);
    benchmark::DoNotOptimize(hits.data());
  }
}

}  // namespace

BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SidebarRows)->Args({5, 0})->Args({0, 0})->Args({20, 1})->Args({0, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchKeystroke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
