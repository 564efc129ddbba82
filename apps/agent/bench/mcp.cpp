// Round trips of the MCP client next to the bare transport underneath.
// Standard streams: 1,000 sequential `echo` calls to server-everything, beside
// the same line round trip through a pipe to `cat`. HTTP: the same calls over
// Streamable HTTP, beside plain POSTs to a loopback echo server in Node. Each reports
// p50 and p99 in microseconds; "x_p50" is the client's p50 over its
// baseline's (the aim keeps the standard-stream figure under 2); "cpu_us" is
// what the client itself spends per call, against "baseline_cpu_us".
// Long lines: one answer line of 40 MB from a local server, beside reading the
// same line from the same server through a plain pipe ("x_pipe", the aim
// keeps it under 3).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "base/process.h"
#include "mcp/client.h"
#include "support/ports.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::testing;

namespace {

constexpr int CALLS = 1000;
const std::string EVERYTHING = std::string(BRINVEL_NODE_MODULES) + "/@modelcontextprotocol/server-everything/dist/index.js";

using Clock = std::chrono::steady_clock;

struct Percentiles {
  double p50 = 0, p99 = 0;
  double cpu_us = 0;  // this process's CPU per call, every thread of it
};

double process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

template <class F>
Percentiles time_calls(F&& one) {
  std::vector<double> us;
  us.reserve(CALLS);
  double cpu0 = process_cpu_us();
  for (int i = 0; i < CALLS; ++i) {
    auto t0 = Clock::now();
    one(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double cpu = (process_cpu_us() - cpu0) / CALLS;
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], cpu};
}

void report(benchmark::State& state, Percentiles ours, Percentiles base) {
  state.counters["p50_us"] = ours.p50;
  state.counters["p99_us"] = ours.p99;
  state.counters["baseline_p50_us"] = base.p50;
  state.counters["baseline_p99_us"] = base.p99;
  state.counters["x_p50"] = ours.p50 / base.p50;
  state.counters["cpu_us"] = ours.cpu_us;
  state.counters["baseline_cpu_us"] = base.cpu_us;
}

// One line out and back through `cat`, the least any line transport costs.
Percentiles bare_pipe(const std::string& line) {
  auto cat = Process::spawn({.argv = {"cat"}, .pipe_stdin = true, .stderr_mode = ChildOutput::Null});
  UniqueFd in = cat->take_stdin(), out = cat->take_stdout();
  std::string buf(line.size() + 64, '\0');
  return time_calls([&](int) {
    (void)!::write(in.get(), line.data(), line.size());
    size_t got = 0;
    while (got < line.size()) got += std::max<ssize_t>(0, ::read(out.get(), buf.data() + got, buf.size() - got));
  });
}

void BM_StdioEcho(benchmark::State& state) {
  TempDir dir;
  auto client = mcp_connect({.name = "everything", .command = "node", .args = {EVERYTHING, "stdio"}}, dir.path());
  if (!client) return state.SkipWithError(client.error().c_str());
  McpToolTarget echo{"echo", *client};
  for (auto _ : state) {
    Percentiles ours = time_calls([&](int i) { benchmark::DoNotOptimize(mcp_call_tool(echo, {{"message", fmt::format("m{}", i)}})); });
    std::string line = R"({"id":9,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"m1"},"name":"echo"}})" "\n";
    report(state, ours, bare_pipe(line));
  }
}

void BM_HttpEcho(benchmark::State& state) {
  uint16_t port = free_port();
  auto peer = Process::spawn({.argv = {"node", EVERYTHING, "streamableHttp"},
                              .env = {{"PORT", std::to_string(port)}},
                              .stdout_mode = ChildOutput::Null,
                              .stderr_mode = ChildOutput::Null});
  TempDir dir;
  Result<std::shared_ptr<McpClient>> client = std::unexpected(std::string("not started"));
  for (int i = 0; i < 200 && !client; ++i) {
    client = mcp_connect({.name = "everything", .url = fmt::format("http://127.0.0.1:{}/mcp", port)}, dir.path());
    if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!client) return state.SkipWithError(client.error().c_str());
  McpToolTarget echo{"echo", *client};
  // Node's own HTTP server echoing the body: the same runtime as the peer, no MCP.
  uint16_t echo_port = free_port();
  auto echo_server = Process::spawn(
      {.argv = {"node", "-e",
                "require('http').createServer((q,s)=>{let b='';q.on('data',d=>b+=d);q.on('end',()=>{"
                "s.setHeader('content-type','application/json');s.end(b)})}).listen(process.env.PORT,'127.0.0.1')"},
       .env = {{"PORT", std::to_string(echo_port)}},
       .stdout_mode = ChildOutput::Null,
       .stderr_mode = ChildOutput::Null});
  std::string echo_url = fmt::format("http://127.0.0.1:{}/echo", echo_port);
  HttpClient http;
  for (int i = 0; i < 200 && !http.send({.method = "POST", .url = echo_url, .body = "{}"}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto _ : state) {
    Percentiles ours = time_calls([&](int i) { benchmark::DoNotOptimize(mcp_call_tool(echo, {{"message", fmt::format("m{}", i)}})); });
    Percentiles base = time_calls([&](int) {
      benchmark::DoNotOptimize(http.send({.method = "POST", .url = echo_url, .body = R"({"id":1})"}));
    });
    report(state, ours, base);
  }
}

// Answers every request with one line whose result holds `LONG_LINE_BYTES`
// letters, built once.
constexpr size_t LONG_LINE_BYTES = 40'000'000;
const char* LONG_LINE_SERVER = R"(
import json, os, sys
tail = b',"result":{"blob":"' + b'a' * int(os.environ['BYTES']) + b'"}}\n'
out = sys.stdout.buffer
for line in sys.stdin.buffer:
    m = json.loads(line)
    if 'id' not in m:
        continue
    if m['method'] == 'initialize':
        out.write(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': {}}).encode() + b'\n')
    else:
        out.write(b'{"jsonrpc":"2.0","id":%d' % m['id'])
        out.write(tail)
    out.flush()
)";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_StdioLongLine(benchmark::State& state) {
  TempDir dir;
  McpServerConfig config{.name = "long", .command = "python3", .args = {"-c", LONG_LINE_SERVER},
                         .env = {{"BYTES", std::to_string(LONG_LINE_BYTES)}}};
  auto client = mcp_connect(config, dir.path());
  if (!client) return state.SkipWithError(client.error().c_str());
  auto plain = Process::spawn({.argv = {"python3", "-c", LONG_LINE_SERVER},
                               .env = {{"BYTES", std::to_string(LONG_LINE_BYTES)}},
                               .pipe_stdin = true,
                               .stderr_mode = ChildOutput::Null});
  if (!plain) return state.SkipWithError(plain.error().c_str());
  UniqueFd in = plain->take_stdin(), out = plain->take_stdout();
  // The plain read: 8 KiB at a time until the line break, each read searched once.
  auto read_plain = [&] {
    std::string request = R"({"id":9,"jsonrpc":"2.0","method":"tools/call","params":{}})" "\n";
    (void)!::write(in.get(), request.data(), request.size());
    std::string line;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) return false;
      line.append(buf, static_cast<size_t>(n));
      if (std::memchr(buf, '\n', static_cast<size_t>(n))) return line.size() > LONG_LINE_BYTES;
    }
  };
  std::vector<double> ours, base;
  for (auto _ : state) {
    // Interleaved, so that both see the same machine.
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      auto answer = (*client)->request("tools/call", json::object(), 600);
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!answer || json_str(*answer, "blob").size() != LONG_LINE_BYTES) return state.SkipWithError("no answer");
      t0 = Clock::now();
      if (!read_plain()) return state.SkipWithError("no plain line");
      base.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  state.counters["ms"] = median(ours);
  state.counters["pipe_ms"] = median(base);
  state.counters["x_pipe"] = median(ours) / median(base);
}

}  // namespace

BENCHMARK(BM_StdioEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdioLongLine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
