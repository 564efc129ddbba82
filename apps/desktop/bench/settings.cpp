// The settings view on the headless software renderer, timed as our CPU work
// to build a desk frame (no rendering), beside an empty desk's frame in the
// same process: the General page, the Agents page, the Models page (29 rows,
// reading the key file each frame), the Connectors page with ten MCP servers
// (reading mcp.json each frame; a 4 MB .claude.json is kept while unchanged,
// beside one read of it), and the Memory page with a
// 5 MB MEMORY.md (whose count is kept until the file changes). Goal: each far
// inside 16 ms; the ratio to the empty frame is reported.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>

#include "desk/mcp/servers.h"
#include "desk/mod/desk.h"
#include "desk/mod/frame.h"
#include "desk/settings/settings_page.h"
#include "fonts_install.h"
#include "gui/headless.h"
#include "support/bench_desk.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::bench_home;
using brinvel::testing::bench_driver;
using brinvel::testing::build_desk_frame;

namespace {

std::unique_ptr<Desk> make_desk(std::optional<uint64_t> settings_page) {
  bench_home();
  setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
  auto desk = std::make_unique<Desk>(new_desk());
  desk->settings.sky = false;
  desk->window_buttons_width = 112;
  if (settings_page) {
    desk->tabs = {Tab{.view = {view_kind::SETTINGS, *settings_page}}};
    desk->active_tab = 0;
    desk->view = desk->tabs[0].view;
  }
  return desk;
}

void run_frames(benchmark::State& state, Desk& desk) {
  Headless& h = bench_driver();
  double t = 10;
  for (int i = 0; i < 5; ++i) build_desk_frame(h.ctx(), desk, t += 0.05);  // past the first frame and the fade-in
  for (auto _ : state) build_desk_frame(h.ctx(), desk, t += 0.016);
  state.counters["ms_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EmptyDeskFrame(benchmark::State& state) {
  auto desk = make_desk(std::nullopt);
  run_frames(state, *desk);
}
BENCHMARK(BM_EmptyDeskFrame)->Unit(benchmark::kMillisecond);

void BM_SettingsGeneralFrame(benchmark::State& state) {
  auto desk = make_desk(settings_page_index::GENERAL);
  run_frames(state, *desk);
}
BENCHMARK(BM_SettingsGeneralFrame)->Unit(benchmark::kMillisecond);

void BM_SettingsAgentsFrame(benchmark::State& state) {
  auto desk = make_desk(settings_page_index::AGENTS);
  run_frames(state, *desk);
}
BENCHMARK(BM_SettingsAgentsFrame)->Unit(benchmark::kMillisecond);

void BM_SettingsModelsFrame(benchmark::State& state) {
  auto desk = make_desk(settings_page_index::MODELS);
  run_frames(state, *desk);
}
BENCHMARK(BM_SettingsModelsFrame)->Unit(benchmark::kMillisecond);

// Claude Code's settings grown with its project history to 4 MB, with three
// servers to offer, in the bench home, which is made HOME.
void write_claude_settings_4mb() {
  setenv("HOME", bench_home().c_str(), 1);
  std::ofstream out(bench_home() + "/.claude.json", std::ios::trunc);
  out << R"({"mcpServers":{"files":{"command":"fs-mcp","args":["/srv"]},"git":{"command":"git-mcp"},)"
      << R"("search":{"type":"http","url":"https://search.example/mcp"}},"projects":{)";
  for (int i = 0; out.tellp() < 4'000'000; ++i)
    out << (i ? "," : "") << "\"/home/u/p" << i
        << R"(":{"history":[{"display":"fix the build and run the tests again","pastedContents":{}}],"allowedTools":["Bash"]})";
  out << "}}";
}

// What each frame would cost without the kept list: one read of that file.
void BM_ReadClaudeServers4Mb(benchmark::State& state) {
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  write_claude_settings_4mb();
  for (auto _ : state) benchmark::DoNotOptimize(read_claude_mcp_servers());
  std::filesystem::remove(bench_home() + "/.claude.json");
  setenv("HOME", saved_home.c_str(), 1);
}
BENCHMARK(BM_ReadClaudeServers4Mb)->Unit(benchmark::kMillisecond);

// Ten servers in every state the cards show, five of them turned off (so the
// Remove card has five rows), and the 4 MB Claude Code settings above.
void BM_SettingsConnectorsTenServersFrame(benchmark::State& state) {
  auto desk = make_desk(settings_page_index::CONNECTORS);
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  write_claude_settings_4mb();
  // Written after the desk started, so nothing connects; the statuses are set by hand.
  std::vector<McpServerEntry> entries;
  for (int i = 0; i < 10; ++i) {
    McpServerConfig config{.name = "server-" + std::to_string(i)};
    if (i % 2) config.url = "https://mcp" + std::to_string(i) + ".example/mcp";
    else config.command = "node", config.args = {"/opt/mcp/server-" + std::to_string(i) + ".js", "--stdio"};
    entries.push_back({.config = config, .enabled = i < 5});
    const McpStatus::Kind kinds[] = {McpStatus::Kind::Connected, McpStatus::Kind::NeedsSignIn,
                                     McpStatus::Kind::Failed, McpStatus::Kind::Connected, McpStatus::Kind::Connected};
    set_mcp_status(config.name, i < 5 ? McpStatus{.kind = kinds[i], .tools = 12, .message = "Couldn't start node"}
                                      : McpStatus{});
  }
  if (!save_mcp_config(bench_home(), entries)) state.SkipWithError("couldn't write mcp.json");
  run_frames(state, *desk);
  std::filesystem::remove(mcp_config_path(bench_home()));
  std::filesystem::remove(bench_home() + "/.claude.json");
  for (const McpServerEntry& e : entries) set_mcp_status(e.config.name, {});
  setenv("HOME", saved_home.c_str(), 1);
}
BENCHMARK(BM_SettingsConnectorsTenServersFrame)->Unit(benchmark::kMillisecond);

void BM_SettingsMemory5MbFrame(benchmark::State& state) {
  auto desk = make_desk(settings_page_index::MEMORY);
  {
    std::ofstream out(bench_home() + "/MEMORY.md", std::ios::trunc);
    const std::string line = "- a remembered fact about the build, the tools and the user's preferences\n";
    for (size_t n = 0; n < 5'000'000; n += line.size()) out << line;
  }
  // A file changed in the last two seconds is counted afresh each frame;
  // measure the settled case.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  run_frames(state, *desk);
}
BENCHMARK(BM_SettingsMemory5MbFrame)->Unit(benchmark::kMillisecond);

// What each frame would cost without the kept count: one read of the file.
void BM_CountBulletLines5Mb(benchmark::State& state) {
  const std::string path = bench_home() + "/MEMORY.md";
  for (auto _ : state) benchmark::DoNotOptimize(count_bullet_lines(path));
}
BENCHMARK(BM_CountBulletLines5Mb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
