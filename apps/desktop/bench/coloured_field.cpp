// A multi-line field holding 100 KB of markup, drawn in one colour (the
// baseline) and coloured by a layouter that gives a run per character class,
// at rest and with the cursor at the end (the field scrolled to the last
// lines). Frames are built on the headless driver; only our CPU time to build
// a frame is timed, rendering is left out. The goal is the coloured field
// within 3x the plain one.
#include <benchmark/benchmark.h>

#include <string>

#include "gui/headless.h"
#include "gui/text_field.h"

using namespace brinvel::gui;

namespace {

Headless& driver() {
  static std::unique_ptr<Headless> h = [] {
    auto created = Headless::create(HeadlessOptions{.size = Vec2(1280, 800)});
    if (!created) throw std::runtime_error(created.error());
    return std::move(*created);
  }();
  return *h;
}

const std::string& document() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 100'000; ++i)
      t += "  <li class=\"item\" data-n='" + std::to_string(i) + "'>Entry number " + std::to_string(i) + "</li>\n";
    return t;
  }();
  return text;
}

// Tags, attribute strings and text in three colours, one section per run of
// a class, the way a highlighter hands them over.
void markup_colours(std::string_view text, const TextSpan& span, TextJob& job) {
  const FontId font = FontId::monospace(14);
  const Color32 tag = Color32::rgb(119, 159, 244), str = Color32::rgb(199, 172, 130), plain = Color32::grey(220);
  bool in_tag = false;
  char quote = 0;
  size_t start = span.begin;
  Color32 current = plain;
  for (size_t i = span.begin; i < span.end; ++i) {
    const char c = text[i];
    Color32 col;
    if (quote) {
      col = str;
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      col = str;
      quote = c;
    } else if (c == '<') {
      col = tag;
      in_tag = true;
    } else if (c == '>') {
      col = tag;
      in_tag = false;
    } else {
      col = in_tag ? tag : plain;
    }
    if (!(col == current) && i > start) {
      job.append(text.substr(start, i - start), {.font = font, .color = current});
      start = i;
    }
    current = col;
  }
  if (span.end > start) job.append(text.substr(start, span.end - start), {.font = font, .color = current});
}

void run(benchmark::State& state, bool coloured, bool at_end) {
  Headless& h = driver();
  std::string text = document();
  TextFieldOptions o{.font = FontId::monospace(14), .hint = "Code", .multiline = true, .tab_inserts = true};
  if (coloured) o.layouter = markup_colours;
  o.line_height = 1.55f;
  const Id id = Id::of("bench_code", coloured, at_end);
  auto app = [&](Ui& ui) { text_field(ui, Rect(60, 40, 1240, 780), id, text, o); };
  h.frame(app);
  if (at_end) {
    h.click_label("Code", app);
    h.key(Key::End, Modifiers{.ctrl = true});
    h.frame(app);
  }
  h.frame(app);
  Context& ctx = h.ctx();
  double t = h.time();
  for (auto _ : state) {
    RawInput raw;
    raw.time = t += 1.0 / 60;
    raw.screen_size_px = Vec2(1280, 800);
    Ui ui = ctx.begin_frame(raw);
    app(ui);
    benchmark::DoNotOptimize(ctx.end_frame());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_PlainField100KB(benchmark::State& s) { run(s, false, false); }
void BM_ColouredField100KB(benchmark::State& s) { run(s, true, false); }
void BM_PlainField100KBAtEnd(benchmark::State& s) { run(s, false, true); }
void BM_ColouredField100KBAtEnd(benchmark::State& s) { run(s, true, true); }

}  // namespace

BENCHMARK(BM_PlainField100KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColouredField100KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainField100KBAtEnd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColouredField100KBAtEnd)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
