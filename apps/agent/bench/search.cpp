// The glob and grep tools against ripgrep on one generated tree: listing every
// file, and finding the files that hold a rare literal or match a regular
// expression. The tree (a repository of 22,000 files and about 370 MB, of
// which 2,000 files sit in ignored folders or match an ignored pattern) is
// made afresh by the benchmark, the same every run, and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "tools/search.h"
#include "tools/walker.h"

using namespace brinvel;

namespace {

constexpr int KEPT_FILES = 20'000;
constexpr int IGNORED_FILES = 2'000;
constexpr const char* RARE_LITERAL = "quixotic_zebra_token";
constexpr const char* REGEX = "[A-Z][a-z]+Error\\(\\d{3}\\)";

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return next() % n; }
};

// Code-like lines drawn from a fixed vocabulary.
std::vector<std::string> line_pool(Rng& rng) {
  const char* words[] = {"let",    "const",  "return", "if",     "else",    "for",    "while",  "match",
                         "buffer", "count",  "index",  "value",  "result",  "parser", "config", "handle",
                         "stream", "offset", "length", "string", "options", "cache",  "token",  "node"};
  const char* calls[] = {"push", "read", "write", "flush", "insert", "remove", "find", "parse"};
  std::vector<std::string> pool;
  for (int i = 0; i < 4096; ++i) {
    std::string line(rng.below(4) * 4, ' ');
    int parts = 3 + static_cast<int>(rng.below(8));
    for (int p = 0; p < parts; ++p) {
      line += words[rng.below(std::size(words))];
      line += rng.below(3) == 0 ? fmt::format(".{}({});", calls[rng.below(std::size(calls))], rng.below(1000)) : " ";
    }
    if (i % 97 == 0) line += fmt::format(" return ParseError({});", 100 + rng.below(900));
    if (i % 89 == 0) line += " // an error(12) that the regex must not take";
    line += '\n';
    pool.push_back(std::move(line));
  }
  return pool;
}

void write_file(const fs::path& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// Sizes vary as in a real project: mostly small and medium files, a few large.
size_t file_size(Rng& rng) {
  size_t r = rng.below(100);
  if (r < 50) return 2'000 + rng.below(8'000);
  if (r < 90) return 10'000 + rng.below(15'000);
  if (r < 99) return 25'000 + rng.below(50'000);
  return 100'000 + rng.below(300'000);
}

uint64_t make_tree(const fs::path& root) {
  Rng rng{0x9E3779B97F4A7C15ull};
  const auto pool = line_pool(rng);
  fs::create_directories(root / ".git");  // a repository, so .gitignore applies
  write_file(root / ".gitignore", "target/\n*.log\n");
  uint64_t bytes = 0;
  std::string data;
  auto fill = [&](size_t size, bool rare) {
    data.clear();
    while (data.size() < size) data += pool[rng.below(pool.size())];
    if (rare) data.insert(data.size() / 2, fmt::format("// {}\n", RARE_LITERAL));
    bytes += data.size();
  };
  for (int i = 0; i < KEPT_FILES; ++i) {
    fs::path dir = root / fmt::format("mod{:02}", i % 40) / fmt::format("part{:02}", (i / 40) % 25);
    if (i < 1000) fs::create_directories(dir);
    fill(file_size(rng), i % 997 == 0);
    write_file(dir / fmt::format("file{:05}.rs", i), data);
  }
  for (int i = 0; i < IGNORED_FILES; ++i) {
    bool in_target = i % 2 == 0;
    fs::path dir = in_target ? root / "target" / fmt::format("build{:02}", i % 20) : root / fmt::format("mod{:02}", i % 40);
    fs::create_directories(dir);
    fill(file_size(rng), i % 7 == 0);
    write_file(dir / fmt::format("ignored{:05}.{}", i, in_target ? "rs" : "log"), data);
  }
  return bytes;
}

std::string run_rg(const std::string& args) {
  auto r = brinvel::testing::run_command("env -u RIPGREP_CONFIG_PATH rg " + args);
  return r.output;
}

size_t count_lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Keeps each benchmark's mean real time, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  brinvel::testing::TempDir tmp;
  const fs::path root = tmp.path() / "tree";
  auto t0 = std::chrono::steady_clock::now();
  uint64_t bytes = make_tree(root);
  auto t1 = std::chrono::steady_clock::now();
  std::printf("made in %.1f s\n", std::chrono::duration<double>(t1 - t0).count());
  std::printf("tree: %d files (%d of them ignored), %.0f MB at %s\n", KEPT_FILES + IGNORED_FILES, IGNORED_FILES,
              bytes / 1e6, root.c_str());

  ToolContext ctx{.folder = root, .home = tmp.path(), .state = nullptr, .delegate_hook = nullptr};
  const std::string rg_root = quoted(root.native());

  // The same answers first, so that the timings compare like with like.
  size_t ours_files = walk_files(root).size();
  size_t rg_files = count_lines(run_rg("--files " + rg_root));
  auto ours_rare = tool_grep({{"pattern", RARE_LITERAL}, {"files_only", true}}, ctx).text;
  auto rg_rare = run_rg(fmt::format("-l --sort path {} {}", RARE_LITERAL, rg_root));
  auto ours_regex = tool_grep({{"pattern", REGEX}, {"files_only", true}}, ctx).text;
  auto rg_regex = run_rg(fmt::format("-l --sort path {} {}", quoted(REGEX), rg_root));
  std::printf("files listed: ours %zu, rg %zu; rare literal in %zu files (rg %zu); regex in %zu files (rg %zu)\n",
              ours_files, rg_files, count_lines(ours_rare + "\n"), count_lines(rg_rare), count_lines(ours_regex + "\n"),
              count_lines(rg_regex));
  if (ours_files != rg_files || ours_rare + "\n" != rg_rare || ours_regex + "\n" != rg_regex) {
    std::fprintf(stderr, "the answers differ from ripgrep's\n");
    return 1;
  }

  auto add = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, [fn](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(fn());
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  };
  add("glob/ours", [&] { return tool_glob(json::object(), ctx).text.size(); });
  add("glob/rg --files", [&] { return run_rg("--files " + rg_root).size(); });
  add("grep literal/ours", [&] { return tool_grep({{"pattern", RARE_LITERAL}, {"files_only", true}}, ctx).text.size(); });
  add("grep literal/rg -l", [&] { return run_rg(fmt::format("-l {} {}", RARE_LITERAL, rg_root)).size(); });
  add("grep regex/ours", [&] { return tool_grep({{"pattern", REGEX}, {"files_only", true}}, ctx).text.size(); });
  add("grep regex/rg -l", [&] { return run_rg(fmt::format("-l {} {}", quoted(REGEX), rg_root)).size(); });

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* what : {"glob", "grep literal", "grep regex"}) {
    std::string ours = std::string(what) + "/ours";
    auto it = std::find_if(reporter.times.begin(), reporter.times.end(),
                           [&](const auto& kv) { return kv.first.starts_with(std::string(what) + "/rg"); });
    if (!reporter.times.contains(ours) || it == reporter.times.end()) continue;
    std::printf("%-13s ours / ripgrep: %.2fx (goal: at most 1.5x)\n", what, reporter.times[ours] / it->second);
  }
  return 0;
}
