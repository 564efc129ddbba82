// match_edit on files under 1 MB, each time printed beside one plain
// std::string::find of the same old text over the same file, measured in the
// same run: "find_us" is that find, "x_find" the ratio of the two (the goal
// keeps every case under 100 and the slowest under 1 s). Both are CPU times
// of this thread, so that other work on a shared machine does not skew them.
// "Mcells" is the similarity work the call spent, in millions of cells of its
// budget (a case that spends the whole budget is cut short by it).
//
// Besides hits and near-misses in source code, the cases are the ones that
// once made the matcher slow: a one-line old text that matches nowhere in
// files of long similar lines (JSON records, hex, a four-letter alphabet,
// binary bytes read as text), and blocks of repeated lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "fuzzy/match.h"

using namespace brinvel;

namespace {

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

// One JSON-lines record of about 4 KB: the same keys every time, other values.
std::string json_record(Rng& rng, int id) {
  std::string s = fmt::format("{{\"id\":{},\"kind\":\"event\",\"items\":[", id);
  for (int i = 0; s.size() < 4000; ++i) {
    if (i) s += ',';
    s += fmt::format("{{\"name\":\"item{}\",\"price\":{}.{:02},\"tags\":[\"t{}\",\"t{}\"],\"ok\":{}}}", rng.below(100000),
                     rng.below(1000), rng.below(100), rng.below(50), rng.below(50), rng.below(2) ? "true" : "false");
  }
  return s + "]}";
}

// A line of `n` characters drawn from `alphabet`.
std::string drawn_line(Rng& rng, std::u32string_view alphabet, size_t n) {
  std::u32string line;
  for (size_t i = 0; i < n; ++i) line += alphabet[rng.below(alphabet.size())];
  return from_u32(line);
}

// A file of `lines` lines made by `make`, and one more line made the same way
// that is not in it: the old text.
template <class Make>
std::pair<std::string, std::string> lines_file(int lines, Make make) {
  Rng rng{0x2545F4914F6CDD1Dull};
  std::string file;
  for (int i = 0; i < lines; ++i) file += make(rng, i) + "\n";
  return {file, make(rng, lines)};
}

std::u32string binary_alphabet() {
  // Bytes as a decoder for Latin-1 would show them: every one but the line break.
  std::u32string a;
  for (char32_t c = 1; c < 256; ++c)
    if (c != '\n') a += c;
  return a;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The mean of plain finds of the old text in the file: 50 of them, or fewer
// once they took a second (the find is slow itself on repeated lines).
double find_seconds(const std::string& file, const std::string& old_text) {
  constexpr int runs = 50;
  double t0 = cpu_seconds();
  int done = 0;
  while (done < runs && (done == 0 || cpu_seconds() - t0 < 1.0)) {
    size_t pos = file.find(old_text);
    benchmark::DoNotOptimize(pos);
    ++done;
  }
  return (cpu_seconds() - t0) / done;
}

void run_case(benchmark::State& state, const std::string& file, const std::string& old_text,
              const std::string& new_text, std::string_view expect) {
  double baseline = find_seconds(file, old_text);
  double total = 0;
  int64_t runs = 0;
  std::string outcome;
  uint64_t spent = 0;
  for (auto _ : state) {
    uint64_t cells = MATCH_WORK_CELLS;
    double t0 = cpu_seconds();
    auto m = match_edit(file, old_text, new_text, false, {.shared_cells = &cells});
    total += cpu_seconds() - t0;
    spent = MATCH_WORK_CELLS - cells;
    ++runs;
    outcome = m ? std::string(m->strategy) : m.error().substr(0, 40);
    benchmark::DoNotOptimize(m);
  }
  if (!outcome.starts_with(expect)) state.SkipWithError(("unexpected outcome: " + outcome).c_str());
  state.counters["find_us"] = baseline * 1e6;
  state.counters["x_find"] = total / static_cast<double>(runs) / baseline;
  state.counters["kB"] = static_cast<double>(file.size()) / 1e3;
  state.counters["Mcells"] = static_cast<double>(spent) / 1e6;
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

void BM_miss_json_lines(benchmark::State& state) {
  auto [file, old_text] = lines_file(150, json_record);
  run_case(state, file, old_text, "{}", "Could not find a match");
}

void BM_miss_hex_lines(benchmark::State& state) {
  auto [file, old_text] = lines_file(100, [](Rng& rng, int) { return drawn_line(rng, U"0123456789abcdef", 9000); });
  run_case(state, file, old_text, "x", "Could not find a match");
}

void BM_miss_four_letter_lines(benchmark::State& state) {
  auto [file, old_text] = lines_file(100, [](Rng& rng, int) { return drawn_line(rng, U"ACGT", 8000); });
  run_case(state, file, old_text, "x", "Could not find a match");
}

void BM_miss_binary_lines(benchmark::State& state) {
  const std::u32string alphabet = binary_alphabet();
  auto [file, old_text] = lines_file(100, [&](Rng& rng, int) { return drawn_line(rng, alphabet, 6000); });
  run_case(state, file, old_text, "x", "Could not find a match");
}

// A file of one repeated line and an old text of 100 of those lines with one
// line changed in the middle: every window is a candidate of the approximate
// strategies.
void BM_repeated_lines(benchmark::State& state) {
  const std::string line = "    total = total + step;  // accumulate\n";
  std::string file;
  while (file.size() < static_cast<size_t>(state.range(0)) * 1024) file += line;
  std::string old_text;
  for (int i = 0; i < 100; ++i) old_text += i == 50 ? "    total = total - step;  // undo\n" : line;
  old_text.pop_back();  // no empty last piece, which only the file's end would meet
  run_case(state, file, old_text, "x", "Found");
}

// Many identical short lines: a file of "x" lines (two bytes each) and an old
// text of a third as many with one line indented, so every window of the file
// passes the trimmed comparison up to that line. Args: file lines, and 1 when
// that line differs in a letter instead (no strategy before the approximate
// ones matches then).
void BM_identical_short_lines(benchmark::State& state) {
  size_t lines = static_cast<size_t>(state.range(0));
  bool letter = state.range(1) != 0;
  std::string file;
  for (size_t i = 0; i < lines; ++i) file += "x\n";
  std::string old_text;
  for (size_t i = 0; i < lines / 3; ++i) old_text += i == lines / 6 ? (letter ? "y\n" : "  x\n") : "x\n";
  old_text.pop_back();
  run_case(state, file, old_text, "z", letter ? "" : "Found");
}

}  // namespace

BENCHMARK(BM_exact_hit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_whitespace_drifted_hit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_approximate_block)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_miss_with_suggestions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_worst_case_minified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_miss_json_lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_miss_hex_lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_miss_four_letter_lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_miss_binary_lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_repeated_lines)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_identical_short_lines)
    ->Args({48'000, 0})
    ->Args({480'000, 0})
    ->Args({48'000, 1})
    ->Args({480'000, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
