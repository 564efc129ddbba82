// Frame cost on the headless software renderer, split in two: building the
// frame (our CPU work: views, tessellation, text layout, glyphs) and
// rendering it (llvmpipe rasterising, which is the machine's cost, reported
// only). Baselines run in the same process: an empty frame, and the 2,000
// cards drawn as part of a 20,000-card list clipped to the screen (a list
// should cost what is visible). The first frame that shows a new text size
// or a new script is timed on a fresh context with the usual sizes warm; the
// goal is one 16 ms frame.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <string>
#include <vector>

#include "desk/glass.h"
#include "gui/headless.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

using App = std::function<void(Ui&)>;

Headless& driver() {
  static std::unique_ptr<Headless> h = [] {
    auto created = Headless::create();
    if (!created) throw std::runtime_error(created.error());
    return std::move(*created);
  }();
  return *h;
}

// One frame's CPU work, no rendering.
void build(Context& ctx, const App& app, double t = 0) {
  RawInput raw;
  raw.time = t;
  Ui ui = ctx.begin_frame(raw);
  app(ui);
  (void)ctx.end_frame();
}

const std::vector<std::string>& labels() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 20000; ++i) out.push_back(std::to_string(i));
    return out;
  }();
  return v;
}

// `count` small cards with a number each, 50 to a row; the first 2,000 fill
// the screen, the rest lie below it.
App cards(int count) {
  return [count](Ui& ui) {
    const Painter p = ui.painter();
    const FontId font = FontId::named(7.5f, "Brinvel Interface");
    for (int i = 0; i < count; ++i) {
      const Vec2 at((i % 50) * 17.6f, (i / 50) * 13.8f);
      const Rect r = Rect::from_min_size(at, Vec2(16, 12));
      paint_card(p, r, 6, 1);
      p.text(r.center(), Align2::CENTER_CENTER, labels()[i], font, Color32::grey(237));
    }
  };
}

// A desk-like frame: the cards plus text at the sizes views use.
App desk_like(const std::string& extra, float extra_size) {
  return [extra, extra_size](Ui& ui) {
    cards(2000)(ui);
    const Painter p = ui.painter();
    float y = 20;
    for (float size : {11.0f, 12.0f, 13.0f, 14.0f, 15.0f, 16.0f, 18.0f, 23.0f, 33.0f})
      p.text({20, y += size + 4}, Align2::LEFT_TOP, "The quick brown fox jumps over the lazy dog 0123456789",
             FontId::proportional(size), Color32::white());
    if (!extra.empty())
      p.text_wrapped({20, 300}, extra, FontId::proportional(extra_size), Color32::white(), 800);
  };
}

void BM_BuildEmptyFrame(benchmark::State& state) {
  Context& ctx = driver().ctx();
  const App app = [](Ui&) {};
  build(ctx, app);
  for (auto _ : state) build(ctx, app);
}

void BM_BuildTwoThousandCards(benchmark::State& state) {
  Context& ctx = driver().ctx();
  const App app = cards(2000);
  build(ctx, app);
  for (auto _ : state) build(ctx, app);
  state.counters["vertices"] = static_cast<double>(ctx.vertex_count());
}

// The same screenful as the last, drawn as part of a list ten times longer.
void BM_BuildTwentyThousandCardsClipped(benchmark::State& state) {
  Context& ctx = driver().ctx();
  const App app = cards(20000);
  build(ctx, app);
  for (auto _ : state) build(ctx, app);
  state.counters["vertices"] = static_cast<double>(ctx.vertex_count());
}

void BM_RenderTwoThousandCards(benchmark::State& state) {
  Headless& h = driver();
  h.settle(cards(2000));
  for (auto _ : state) {
    h.ctx().render(884, 552);
    glFinish();
  }
}

// The frame that first shows `extra` (a new size or script), on a fresh
// context whose usual sizes are already warm.
void first_frame(benchmark::State& state, const std::string& extra, float size) {
  const App warm = desk_like("", 0);
  const App app = desk_like(extra, size);
  for (auto _ : state) {
    state.PauseTiming();
    auto ctx = std::make_unique<Context>();
    if (auto defs = system_font_definitions()) ctx->set_fonts(std::move(*defs));
    build(*ctx, warm);
    build(*ctx, warm);
    state.ResumeTiming();
    build(*ctx, app);
    state.PauseTiming();
    ctx.reset();
    state.ResumeTiming();
  }
}

void BM_FirstFrameSameText(benchmark::State& state) { first_frame(state, "", 0); }

void BM_FirstFrameNewSize(benchmark::State& state) {
  first_frame(state,
              "A paragraph at a size not drawn before: the glyph cache adds what it needs to the atlas "
              "and the frame goes on, with no atlas rebuilt and no other size touched.",
              19.5f);
}

void BM_FirstFrameNewScript(benchmark::State& state) {
  first_frame(state,
              "中文的段落，第一次出现在屏幕上。日本語のテキストとカタカナ。한국어 문장도 있습니다. "
              "مرحبا بالعالم שלום עולם नमस्ते दुनिया สวัสดีชาวโลก 😀🚀🎉",
              14);
}

}  // namespace

BENCHMARK(BM_BuildEmptyFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildTwoThousandCards)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildTwentyThousandCardsClipped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderTwoThousandCards)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFrameSameText)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstFrameNewSize)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstFrameNewScript)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
