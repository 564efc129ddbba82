// The remote link against a fake account service on 127.0.0.1:
// - 1,000 patches queued while a push is in flight, from the first send to
//   the fake's receipt of the coalesced push, beside 1,000 plain POSTs of the
//   same bodies (goal: the coalescing wins by a wide margin);
// - a command's latency from the fake answering a held poll to the command
//   being on the desk's channel, beside one bare loopback request through the
//   same routine (goal: under 2x at the median);
// - one memory sync of two changed 10,000-line files (fetch, merge, write,
//   update) beside reading and writing the two files once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "account.h"
#include "base/files.h"
#include "desk/remote/link.h"
#include "desk/remote/memory_sync.h"
#include "desk/remote/request.h"
#include "support/fake_account_service.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::testing;

namespace {

constexpr const char* PUSH = "/api/desktop/remote/host/push";
constexpr size_t PATCHES = 1000;

// A signed-in temporary home and the fake service, shared by every benchmark.
struct World {
  TempDir home;
  std::unique_ptr<FakeAccountService> service;
  World() {
    ::setenv("BRINVEL_HOME", home.path().c_str(), 1);
    home.write("account.json", R"({"token":"bv_test"})");
    reset_account_token_for_tests();
    fresh_service();
  }
  // A service of its own per benchmark, so no handler held for an earlier
  // link takes a later one's reply.
  FakeAccountService& fresh_service() {
    service.reset();
    service = std::make_unique<FakeAccountService>();
    service->set_poll_hold_ms(60'000);  // polls wait for news, as the real relay does
    return *service;
  }
};

World& world() {
  static World w;
  return w;
}

json patch(size_t i) {
  return {{"id", "s1"}, {"from", i}, {"entries", {{{"t", "assistant"}, {"text", std::string(200, 'x')}}}}};
}

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void BM_PushCoalesced(benchmark::State& state) {
  FakeAccountService& service = world().fresh_service();
  DeskRemote remote;
  start_remote(remote);
  size_t pushes = 0;
  for (auto _ : state) {
    service.hold_next_push();
    remote.link->outbox->send({{"patch", patch(0)}});
    require(service.wait_pushes(++pushes), "held push");
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < PATCHES; ++i) remote.link->outbox->send({{"patch", patch(i)}});
    service.release_push();
    require(service.wait_pushes(++pushes), "coalesced push");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  *remote.setup.stop = true;
  service.release_all();
  remote.link.reset();
}

void BM_PushPlainPosts(benchmark::State& state) {
  world().fresh_service();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < PATCHES; ++i)
      require(remote_request(account_token(), "POST", PUSH, json{{"patches", {patch(i)}}}, 30'000).has_value(),
              "post");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void BM_CommandLatency(benchmark::State& state) {
  FakeAccountService& service = world().fresh_service();
  DeskRemote remote;
  start_remote(remote);
  size_t seen = 0;
  uint64_t id = 0;
  for (auto _ : state) {
    require(service.wait_polls(++seen), "held poll");
    auto t0 = std::chrono::steady_clock::now();
    service.queue_poll({{"epoch", "bench"}, {"commands", {{{"id", ++id}}}}});
    require(remote.link->commands->recv_for(std::chrono::seconds(10)).has_value(), "command");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  *remote.setup.stop = true;
  service.release_all();
  remote.link.reset();
}

void BM_BareRoundTrip(benchmark::State& state) {
  World& w = world();
  w.fresh_service();
  w.service->http().script("/ping", {{.body = R"({"ok":true})"}});
  for (auto _ : state)
    require(remote_request(account_token(), "POST", "/ping", json::object(), 30'000).has_value(), "ping");
}

std::string lines(const char* tag, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("- {} note number {} about the project\n", tag, i);
  return out;
}

void BM_MemorySync10k(benchmark::State& state) {
  World& w = world();
  w.fresh_service();
  const std::string base = lines("base", 10'000);
  const std::string local = base + lines("local", 100);
  const std::string remote_text = lines("base", 9'900) + lines("remote", 100);
  RemoteLinkSetup setup;
  for (auto _ : state) {
    state.PauseTiming();
    w.home.write("MEMORY.md", local);
    w.home.write("USER.md", local);
    w.home.write("memory-sync.json", dump_compact(json{{"memory", {{"at", 1}, {"text", base}}},
                                                       {"user", {{"at", 1}, {"text", base}}}}));
    w.service->set_memory("memory", remote_text, 2);
    w.service->set_memory("user", remote_text, 2);
    state.ResumeTiming();
    run_memory_sync(setup);
  }
}

void BM_ReadWriteFilesOnce(benchmark::State& state) {
  World& w = world();
  const std::string local = lines("base", 10'000) + lines("local", 100);
  w.home.write("MEMORY.md", local);
  w.home.write("USER.md", local);
  for (auto _ : state) {
    for (const char* name : {"MEMORY.md", "USER.md"}) {
      auto text = read_file_bytes(w.home.path() / name);
      require(text && write_file_atomic(w.home.path() / name, *text, {.mode = 0600}), "file");
    }
  }
}

}  // namespace

BENCHMARK(BM_PushCoalesced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PushPlainPosts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CommandLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(3);
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_MemorySync10k)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_ReadWriteFilesOnce)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_MAIN();
