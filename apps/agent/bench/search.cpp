// The glob and grep tools against ripgrep, both timed as whole processes
// (brinvel_search_cli against rg), run in interleaved pairs and reported as
// medians with their spread, after checking that both give the same answer.
//
// The tree is made afresh and removed at the end: copies of /usr/include
// (hard links, so it costs no space) inside one repository, with realistic
// ignore files at several levels, ignored build folders, and a few planted
// files that hold a rare literal, rare regex matches and German text. A
// second tree of eight one-line 64 MiB files (minified bundles) measures the
// peak resident memory of a search.
//
// Goals: every grep case at most 1.2x ripgrep, glob at most 1.0x, and the
// long-line search under 256 MiB resident.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr int COPIES = 6;
constexpr const char* RARE_LITERAL = "quixotic_zebra_token";
constexpr const char* RARE_REGEX = "[A-Z][a-z]+Error\\(\\d{3}\\)";
// In about half the files of a C tree, most of them early on.
constexpr const char* COMMON_LITERAL = "return";
// Macro calls: no literal worth searching for, so the regex engine reads
// every byte of the files that hold none.
constexpr const char* CAPS_REGEX = "[A-Z]{4,}_[A-Z0-9_]+\\(";
constexpr const char* UNICODE_REGEX = "Gr\\w+e";
constexpr const char* LONG_LINE_LITERAL = "needle_in_a_bundle";

int rounds() {
  const char* r = std::getenv("BENCH_ROUNDS");
  return r ? std::max(1, std::atoi(r)) : 7;
}

// A .gitignore as projects keep them: build outputs, tool caches, editor
// files, globs with folders, anchored paths and a negation.
const char* ROOT_GITIGNORE = R"(# Build outputs
build/
dist/
out/
*.o
*.a
*.so
*.obj
*.lib
*.dll
*.exe
*.pyc
__pycache__/
*.egg-info/
node_modules/
.env
.venv/
*.log
!keep.log
*.tmp
*.swp
*~
.DS_Store
Thumbs.db
/coverage
/tmp
**/generated/
*.def
asm-generic/
c++/*/tr1/
linux/netfilter*/
*.orig
*.rej
.idea/
.vscode/
cmake-build-*/
CMakeCache.txt
CMakeFiles/
compile_commands.json
)";

const char* PROJECT_GITIGNORE = "build/\n*.generated.h\nsound/\n/include/rdma/\ndrm/*.h\n!drm/drm.h\n";

void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

struct Process {
  double wall = 0, cpu = 0;  // seconds
  // A child's peak starts at the peak of the process that spawned it (Linux
  // keeps it across exec), so a peak at or below `rss_floor_mib`, the bench's
  // own, only says the child stayed within it.
  double max_rss_mib = 0, rss_floor_mib = 0;
  int status = -1;
  std::string out;
};

// Runs a program with a clean environment, its output read to the end (both
// tools pay for writing it), and measures it from spawn to exit.
Process run(const std::vector<std::string>& args, const fs::path& home) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string home_var = "HOME=" + home.native();
  std::string path_var = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  char* envp[] = {home_var.data(), path_var.data(), nullptr};

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Process p;
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  p.rss_floor_mib = static_cast<double>(self.ru_maxrss) / 1024.0;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp) != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  p.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  p.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  p.max_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return p;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    if (nl > pos) out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The answer as a set: whole lines for file lists, "path:line" for matches.
std::set<std::string> answer(const std::string& out, bool matches) {
  std::set<std::string> s;
  for (auto& l : lines_of(out)) {
    if (l == "no matches" || l == "no files matched") continue;
    if (matches) {
      size_t colon = l.find(':');
      size_t second = colon == std::string::npos ? colon : l.find(':', colon + 1);
      l = l.substr(0, second);
    }
    s.insert(l);
  }
  return s;
}

struct Tree {
  brinvel::testing::TempDir tmp;
  fs::path root = tmp.path() / "tree";
  fs::path bundles = tmp.path() / "bundles";
  fs::path home = tmp.path() / "home";
};

Tree& tree() {
  static Tree* t = [] {
    auto* t = new Tree;
    auto t0 = std::chrono::steady_clock::now();
    fs::create_directories(t->home);
    fs::create_directories(t->root / ".git/info");
    write_file(t->root / ".git/info/exclude", "*.swp\n");
    write_file(t->root / ".gitignore", ROOT_GITIGNORE);
    for (int c = 0; c < COPIES; ++c) {
      fs::path project = t->root / fmt::format("project{:02}", c);
      fs::create_directories(project);
      // Hard links: the files are never written to, only read.
      Process cp = run({"cp", "-al", "/usr/include", (project / "include").native()}, t->home);
      if (cp.status != 0) {
        std::fprintf(stderr, "cannot copy /usr/include\n");
        std::exit(1);
      }
      write_file(project / ".gitignore", PROJECT_GITIGNORE);
      write_file(project / "include/linux/.ignore", "usb/\n");
      for (int i = 0; i < 300; ++i)
        write_file(project / fmt::format("build/obj{:03}/unit{}.c", i % 30, i),
                   fmt::format("// {} ParseError(500) Grüße\n", RARE_LITERAL));
      for (int i = 0; i < 12; ++i) {
        std::string text = "#pragma once\n/* planted for the search benchmark */\n";
        if (i % 3 == 0) text += fmt::format("// {}\n", RARE_LITERAL);
        if (i % 4 == 1) text += "  return ParseError(404);\n";
        if (i % 5 == 2) text += "// Viele Grüße aus Köln\n";
        write_file(project / fmt::format("include/planted/part{:02}/note{:02}.h", i % 4, i), text);
      }
    }
    // Minified bundles: one line of 64 MiB each, the literal at the very end
    // of the last. Written a piece at a time: the peak memory a child reports
    // starts from this process's own peak.
    std::string piece;
    while (piece.size() < (size_t{1} << 20)) piece += "function a(b,c){return b+c}var d=a(1,2);";
    fs::create_directories(t->bundles);
    for (int i = 0; i < 8; ++i) {
      FILE* f = std::fopen((t->bundles / fmt::format("bundle{}.min.js", i)).c_str(), "wb");
      for (int k = 0; k < 63; ++k) std::fwrite(piece.data(), 1, piece.size(), f);
      std::fprintf(f, "%s\n", i == 7 ? LONG_LINE_LITERAL : "");
      std::fclose(f);
    }
    std::printf("trees made in %.1f s at %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), t->tmp.path().c_str());
    return t;
  }();
  return *t;
}

struct Case {
  const char* name;
  std::vector<std::string> ours, theirs;
  bool matches;  // the answer is matching lines, not a list of files
  double goal;   // at most this multiple of ripgrep's median time
  std::optional<double> memory_goal_mib = {};  // our peak resident memory stays under it
};

// The one-minute load average: other builds on the machine change what
// both tools get, and a figure means little without it.
double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> g_verdicts;

std::string peak_text(double mib, double floor) {
  return mib <= floor + 1 ? fmt::format("at most {:.0f} MiB", floor) : fmt::format("{:.0f} MiB", mib);
}

void run_case(benchmark::State& state, const Case& c) {
  Tree& t = tree();
  // The same answer first, so that the timings compare like with like.
  Process ours = run(c.ours, t.home), theirs = run(c.theirs, t.home);
  auto a = answer(ours.out, c.matches), b = answer(theirs.out, c.matches);
  if (a != b || a.empty()) {
    state.SkipWithError(fmt::format("answers differ: ours {} entries, ripgrep {}", a.size(), b.size()).c_str());
    return;
  }
  std::vector<double> ours_wall, rg_wall, ours_cpu, rg_cpu, pair_ratio;
  const double load_before = load_average();
  double ours_rss = 0, rg_rss = 0, floor = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      // Interleaved, and each tool goes first in every other pair.
      Process x, y;
      if (r % 2 == 0) x = run(c.ours, t.home), y = run(c.theirs, t.home);
      else y = run(c.theirs, t.home), x = run(c.ours, t.home);
      ours_wall.push_back(x.wall), rg_wall.push_back(y.wall);
      ours_cpu.push_back(x.cpu), rg_cpu.push_back(y.cpu);
      pair_ratio.push_back(x.wall / y.wall);
      ours_rss = std::max(ours_rss, x.max_rss_mib), rg_rss = std::max(rg_rss, y.max_rss_mib);
      floor = std::max({floor, x.rss_floor_mib, y.rss_floor_mib});
    }
    state.SetIterationTime(median(ours_wall));
  }
  double ratio = median(ours_wall) / median(rg_wall);
  auto [lo, hi] = std::minmax_element(pair_ratio.begin(), pair_ratio.end());
  state.counters["answers"] = static_cast<double>(a.size());
  state.counters["ours_ms"] = median(ours_wall) * 1e3;
  state.counters["rg_ms"] = median(rg_wall) * 1e3;
  state.counters["x_rg"] = ratio;
  state.counters["pair_x_min"] = *lo;
  state.counters["pair_x_max"] = *hi;
  state.counters["cpu_x_rg"] = median(ours_cpu) / median(rg_cpu);
  state.counters["ours_MiB"] = ours_rss;
  state.counters["rg_MiB"] = rg_rss;
  g_verdicts.push_back(fmt::format("{:<22} ours {:7.1f} ms, rg {:7.1f} ms: {:.2f}x (pairs {:.2f}-{:.2f}x, CPU {:.2f}x), "
                                   "goal at most {:.1f}x: {}; peak memory ours {}, rg {}; load {:.1f}-{:.1f}",
                                   c.name, median(ours_wall) * 1e3, median(rg_wall) * 1e3, ratio, *lo, *hi,
                                   median(ours_cpu) / median(rg_cpu), c.goal, ratio <= c.goal ? "met" : "MISSED",
                                   peak_text(ours_rss, floor), peak_text(rg_rss, floor), load_before, load_average()));
  if (c.memory_goal_mib)
    g_verdicts.push_back(fmt::format("{:<22} peak memory ours {}, goal under {:.0f} MiB: {}", c.name,
                                     peak_text(ours_rss, floor), *c.memory_goal_mib,
                                     ours_rss < *c.memory_goal_mib ? "met" : "MISSED"));
}

std::vector<std::string> ours(std::vector<std::string> args) {
  args.insert(args.begin(), SEARCH_CLI);
  return args;
}

std::vector<std::string> rg(std::vector<std::string> args) {
  args.insert(args.begin(), {"rg", "--no-config", "--color", "never"});
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string root = tree().root.native(), bundles = tree().bundles.native();
  const std::string empty = (tree().tmp.path() / "empty").native();
  fs::create_directories(empty);
  write_file(fs::path(empty) / "one.txt", fmt::format("{}\n", RARE_LITERAL));
  const std::vector<Case> cases = {
      // Start-up and exit alone: the libraries each program loads.
      {"start-up, one file", ours({"grep", "-l", RARE_LITERAL, empty}), rg({"-l", RARE_LITERAL, empty}), false, 1.2},
      {"glob", ours({"glob", root}), rg({"--files", root}), false, 1.0},
      {"grep literal -l", ours({"grep", "-l", RARE_LITERAL, root}), rg({"-l", RARE_LITERAL, root}), false, 1.2},
      {"grep common -l", ours({"grep", "-l", COMMON_LITERAL, root}), rg({"-l", COMMON_LITERAL, root}), false, 1.2},
      {"grep regex -l", ours({"grep", "-l", RARE_REGEX, root}), rg({"-l", RARE_REGEX, root}), false, 1.2},
      {"grep caps regex -l", ours({"grep", "-l", CAPS_REGEX, root}), rg({"-l", CAPS_REGEX, root}), false, 1.2},
      {"grep regex lines", ours({"grep", RARE_REGEX, root}), rg({"-n", RARE_REGEX, root}), true, 1.2},
      {"grep unicode -l", ours({"grep", "-l", UNICODE_REGEX, root}), rg({"-l", UNICODE_REGEX, root}), false, 1.2},
      {"grep long lines -l", ours({"grep", "-l", LONG_LINE_LITERAL, bundles}), rg({"-l", LONG_LINE_LITERAL, bundles}),
       false, 1.2, 256},
  };
  for (const Case& c : cases)
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& state) { run_case(state, c); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nwhole processes, medians of %d interleaved pairs (load: one-minute load average of %d cores):\n",
              rounds(), static_cast<int>(std::thread::hardware_concurrency()));
  for (const auto& v : g_verdicts) std::printf("%s\n", v.c_str());
  delete &tree();
  return 0;
}
