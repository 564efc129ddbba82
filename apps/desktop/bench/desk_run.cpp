// The desk's per-frame and per-save costs, each beside a plain baseline in
// the same run: draining 10,000 text deltas into a transcript against
// appending the same bytes to a string, and saving 1,000 sessions to
// desk.json against one atomic write of the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "desk/mod/session.h"
#include "desk/mod/worker.h"

using namespace brinvel;

namespace {

constexpr size_t DELTAS = 10'000;

// Built once on the first call and shared by both delta benchmarks, so they handle identical
// bytes, from "token 0 of the reply, " up to number 9999.
const std::vector<std::string>& deltas() {
  static const std::vector<std::string> d = [] {
    std::vector<std::string> out;
    for (size_t i = 0; i < DELTAS; ++i) out.push_back("token " + std::to_string(i) + " of the reply, ");
    return out;
  }();
  return d;
}

// The caller keeps its own reference to the events channel, so what it sends there reaches the
// session through the link. The session is marked busy with one open turn whose flag starts false.
DeskSession linked_session(const std::shared_ptr<Channel<RunEvent>>& events) {
  DeskSession s;
  WorkerLink link;
  link.events = events;
  link.requests = std::make_shared<Channel<RunRequest>>();
  link.turns.push_back(OpenTurn{std::make_shared<std::atomic<bool>>(false), 11});
  s.worker = std::move(link);
  s.busy = true;
  return s;
}

void BM_PumpTextDeltas(benchmark::State& state) {
  for (auto _ : state) {
    // Pumping drains the channel and fills the transcript, so each pass needs a new pair, built
    // off the clock. All 10,000 deltas are queued before timing resumes.
    state.PauseTiming();
    auto events = std::make_shared<Channel<RunEvent>>();
    DeskSession s = linked_session(events);
    for (const std::string& d : deltas()) events->send(event::Text{d});
    state.ResumeTiming();
    pump_agent_events(s);
    benchmark::DoNotOptimize(s.transcript.data());
    state.PauseTiming();
    // Replacing the session frees its transcript and link while the clock is stopped, which keeps
    // teardown out of the measured drain.
    s = DeskSession();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * DELTAS);
}

void BM_AppendDeltasToString(benchmark::State& state) {
  for (auto _ : state) {
    // A new string each pass, so the baseline pays for growing its buffer too.
    std::string text;
    for (const std::string& d : deltas()) text += d;
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * DELTAS);
}

// A temporary home for the save benchmarks.
const std::string& bench_home() {
  static const std::string home = [] {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
    std::string tmpl = "/tmp/brinvel-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl.data());
    ::setenv("BRINVEL_HOME", dir.c_str(), 1);
    return dir;
  }();
  return home;
}

const std::vector<DeskSession>& thousand_sessions() {
  static const std::vector<DeskSession> list = [] {
    std::vector<DeskSession> out(1000);
    for (size_t i = 0; i < out.size(); ++i) {
      // Ids run from 1700000000-1000 to 1700000000-1999, all unique and equally long.
      out[i].id = "1700000000-" + std::to_string(1000 + i);
      out[i].title = "Session number " + std::to_string(i) + " about something";
      out[i].folder = "/home/user/projects/app" + std::to_string(i % 7);
      out[i].starred = i % 5 == 0;
    }
    return out;
  }();
  return list;
}

void BM_SaveDesk1000(benchmark::State& state) {
  // Must come before the first save, because it points BRINVEL_HOME at the temporary directory.
  bench_home();
  for (auto _ : state) save_desk(thousand_sessions(), {});
}

void BM_AtomicWriteSameBytes(benchmark::State& state) {
  fs::path path = fs::path(bench_home()) / "plain.json";
  // Serialised once outside the loop, so only the write is timed.
  std::string bytes = desk_json_text(thousand_sessions(), {});
  for (auto _ : state) benchmark::DoNotOptimize(write_file_atomic(path, bytes).has_value());
}

}  // namespace

BENCHMARK(BM_PumpTextDeltas)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendDeltasToString)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveDesk1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AtomicWriteSameBytes)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
