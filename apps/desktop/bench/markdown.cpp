// Replies as rich text: laying out a corpus cold (a 1.5 KB reply with a code
// block and a table, a 50 KB prose reply, a 20 KB code-heavy reply) beside the
// same bytes laid out as one plain single-font text; the same replies
// measured again through the cache; and the highlighter over 10,000 lines.
// Only the CPU time to build a frame is measured, never the rendering.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "desk/chat/code_highlight.h"
#include "desk/chat/markdown.h"
#include "gui/headless.h"
#include "gui/rich_text.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

Headless& driver() {
  static std::unique_ptr<Headless> h = [] {
    auto created = Headless::create();
    if (!created) throw std::runtime_error(created.error());
    return std::move(*created);
  }();
  return *h;
}

std::string small_reply() {
  std::string s =
      "# Plan\nHere is what changes, with `inline code` and a [link](https://example.org).\n"
      "- first **point** of the change\n  - a nested point\n1. step one\n2. step two\n> a quoted remark\n"
      "| File | Change | Lines |\n|---|---|---|\n| src/a.cpp | rename `x` | 12 |\n| src/b.cpp | new helper | 40 |\n"
      "```cpp\nint main() {\n  // entry\n  return run(\"args\", 42);\n}\n```\n";
  for (int i = 0; s.size() < 1500; ++i) s += std::to_string(i) + " A closing paragraph with a few more words in it to pad the reply.\n";
  return s;
}
std::string prose_reply() {
  std::string s;
  // Numbered, so that no two lines are the same text.
  for (int i = 0; s.size() < 50'000; ++i)
    s += std::to_string(i) + " The quick brown fox jumps over the lazy dog while the report explains, at some length, why the change "
         "is safe and what it touches, with **bold** words now and then.\n\n";
  return s;
}
std::string code_reply() {
  std::string s = "```rust\n";
  for (int i = 0; s.size() < 20'000; ++i)
    s += "pub fn compute" + std::to_string(i) + "(value: u64, name: &str) -> Option<String> { let x = value * 42; Some(format!(\"{}\", x)) }\n";
  return s + "```\n";
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> c = {small_reply(), prose_reply(), code_reply()};
  return c;
}

void in_frame(const std::function<void(const Painter&)>& fn) {
  Context& ctx = driver().ctx();
  // The clock moves a frame's worth each time, so unused blocks leave the cache as they do in the program.
  static double now = 0;
  RawInput input;
  input.time = now += 1.0 / 60;
  Ui ui = ctx.begin_frame(input);
  fn(ui.painter());
  benchmark::DoNotOptimize(ctx.end_frame());
}

// Markdown laid out cold: a new width every pass, so nothing comes from the cache.
void BM_MarkdownCold(benchmark::State& state) {
  const std::string& reply = corpus()[static_cast<size_t>(state.range(0))];
  float width = 600;
  in_frame([&](const Painter& p) { render_markdown(p, 0, 0, reply, 1000, false); });  // glyphs made once, untimed
  for (auto _ : state) {
    width += 0.01f;
    in_frame([&](const Painter& p) { benchmark::DoNotOptimize(render_markdown(p, 0, 0, reply, width, false)); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

// The baseline: the same bytes as one plain single-font text.
void BM_PlainTextCold(benchmark::State& state) {
  const std::string& reply = corpus()[static_cast<size_t>(state.range(0))];
  TextJob job;
  job.append(reply, {.font = FontId::named(15, "Brinvel Interface")});
  in_frame([&](const Painter& p) { render_markdown(p, 0, 0, reply, 1000, false); });
  size_t rows = 0, glyphs = 0;
  for (auto _ : state)
    in_frame([&](const Painter& p) {
      auto block = layout_text_uncached(p, job, 600);
      rows = block->rows.size();
      glyphs = block->glyphs.size();
    });
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["glyphs"] = static_cast<double>(glyphs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

// Measured again at the same width: every block from the cache.
void BM_MarkdownCached(benchmark::State& state) {
  const std::string& reply = corpus()[static_cast<size_t>(state.range(0))];
  for (auto _ : state)
    in_frame([&](const Painter& p) { benchmark::DoNotOptimize(render_markdown(p, 0, 0, reply, 640, false)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

std::vector<std::string> code_lines() {
  const char* const MIX[] = {
      "fn main() { let x = 42; }", "    // a comment line", "const s = \"string\" + 'c' + `tpl`;",
      "class Über extends Base { async run() { await go(1.5); } }", "# script comment",
      "if value.is_some() { return Some(Self::new()); }", "x = [1, 2, 3].map(|v| v * 2);",
      "import { a, b } from './mod';",
  };
  std::vector<std::string> out;
  for (int i = 0; i < 10'000; ++i) out.emplace_back(MIX[i % std::size(MIX)]);
  return out;
}

void BM_CodeTokens(benchmark::State& state) {
  const auto lines = code_lines();
  for (auto _ : state)
    for (const auto& l : lines) benchmark::DoNotOptimize(code_tokens(l));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}

void BM_HighlightCode(benchmark::State& state) {
  const auto lines = code_lines();
  for (auto _ : state)
    in_frame([&](const Painter& p) {
      for (size_t i = 0; i < lines.size(); ++i) highlight_code(p, 10, 10 + static_cast<float>(i % 40) * 20, lines[i], 13, 1);
    });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}

}  // namespace

BENCHMARK(BM_MarkdownCold)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainTextCold)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarkdownCached)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodeTokens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HighlightCode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
