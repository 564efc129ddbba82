// match_edit on a 1 MB source file and on a minified 1 MB line, each time
// printed beside one plain std::string::find over the same file, measured in
// the same run: "find_us" is that find, "x_find" the ratio of the two (the
// goal keeps it under 100). Both are CPU times of this thread, so that other
// work on a shared machine does not skew the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "fuzzy/match.h"

using namespace brinvel;

namespace {

// About 1 MB of C-like code; every function's numbers differ, so most
// lines are unique while braces and blank lines repeat.
const std::string& source_file() {
  static const std::string text = [] {
    std::string s;
    uint32_t seed = 7;
    auto next = [&](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    for (int i = 0; s.size() < (1u << 20); ++i) {
      s += fmt::format("static int function_{}(int a, int b) {{\n", i);
      s += fmt::format("    int result_{} = a * {} + b;\n", i, next(100));
      s += fmt::format("    if (result_{} > {}) {{\n", i, next(1000));
      s += fmt::format("        return result_{} - {};  // keep it small\n", i, next(50));
      s += "    }\n";
      s += fmt::format("    return result_{};\n", i);
      s += "}\n\n";
    }
    return s;
  }();
  return text;
}

// One line of about 1 MB, as a minifier leaves JavaScript.
const std::string& minified_file() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < (1u << 20); ++i)
      s += fmt::format("function f{0}(a,b){{var r{0}=a*{1}+b;if(r{0}>{2})return r{0}-{3};return r{0}}}", i, i % 97,
                       i % 1000, i % 50);
    s += "\n";
    return s;
  }();
  return text;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The mean of plain finds of a text that is not in the file, so each scans
// all of it.
double find_seconds(const std::string& file) {
  const std::string needle = "this text is nowhere in the file";
  constexpr int runs = 50;
  double t0 = cpu_seconds();
  for (int i = 0; i < runs; ++i) {
    size_t pos = file.find(needle);
    benchmark::DoNotOptimize(pos);
  }
  return (cpu_seconds() - t0) / runs;
}

void run_case(benchmark::State& state, const std::string& file, const std::string& old_text,
              const std::string& new_text, std::string_view expect) {
  double baseline = find_seconds(file);
  double total = 0;
  int64_t runs = 0;
  std::string outcome;
  for (auto _ : state) {
    double t0 = cpu_seconds();
    auto m = match_edit(file, old_text, new_text, false);
    total += cpu_seconds() - t0;
    ++runs;
    outcome = m ? std::string(m->strategy) : m.error().substr(0, 40);
    benchmark::DoNotOptimize(m);
  }
  if (!outcome.starts_with(expect)) state.SkipWithError(("unexpected outcome: " + outcome).c_str());
  state.counters["find_us"] = baseline * 1e6;
  state.counters["x_find"] = total / static_cast<double>(runs) / baseline;
}

std::string block(int function) {
  const std::string& f = source_file();
  size_t start = f.find(fmt::format("static int function_{}(", function));
  size_t end = f.find("}\n\n", start) + 1;
  return f.substr(start, end - start);
}

void BM_exact_hit(benchmark::State& state) {
  std::string old_text = block(5000);
  run_case(state, source_file(), old_text, old_text + "\n// edited", "exact");
}

void BM_whitespace_drifted_hit(benchmark::State& state) {
  // The block indented by two spaces a level instead of four.
  std::string b = block(5000);
  std::string drifted;
  size_t pos = 0;
  while (pos < b.size()) {
    size_t nl = b.find('\n', pos);
    if (nl == std::string::npos) nl = b.size();
    std::string line = b.substr(pos, nl - pos);
    size_t indent = line.find_first_not_of(' ');
    if (indent != std::string::npos) line = std::string(indent / 2, ' ') + line.substr(indent);
    drifted += line + (nl < b.size() ? "\n" : "");
    pos = nl + 1;
  }
  run_case(state, source_file(), drifted, drifted + "\n// edited", "line_trimmed");
}

void BM_approximate_block(benchmark::State& state) {
  std::string old_text = block(5000);
  size_t at = old_text.find("keep it small");
  old_text.replace(at, 13, "keep it tiny!");
  run_case(state, source_file(), old_text, "// replaced", "block_anchor");
}

void BM_miss_with_suggestions(benchmark::State& state) {
  std::string old_text = "    int value_5000 = compute(a, 1234);\n    while (value_5000 != 99999) {";
  run_case(state, source_file(), old_text, "// replaced", "Could not find a match");
}

void BM_worst_case_minified(benchmark::State& state) {
  // A 50 KB line that is almost, but not quite, a piece of the minified line.
  const std::string& file = minified_file();
  std::string old_text = file.substr(300'000, 50'000);
  for (size_t i = 0; i < old_text.size(); i += 997) old_text[i] = '#';
  run_case(state, file, old_text, "x", "Could not find a match");
}

}  // namespace

BENCHMARK(BM_exact_hit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_whitespace_drifted_hit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_approximate_block)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_miss_with_suggestions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_worst_case_minified)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
