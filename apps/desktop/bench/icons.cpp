// Cost of drawing icons once their textures are cached: 2,000 icons a frame
// through paint_icon against the same 2,000 textured quads drawn straight from
// the painter, and the vector fallbacks for comparison. Only the CPU time to
// build the frame is measured (no rendering), since that is what the cache
// lookup adds.
#include <benchmark/benchmark.h>

#include <vector>

#include "desk/icons.h"
#include "gui/headless.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

constexpr int ICONS = 2000;

Headless& driver() {
  static std::unique_ptr<Headless> h = [] {
    auto created = Headless::create();
    if (!created) throw std::runtime_error(created.error());
    return std::move(*created);
  }();
  return *h;
}

Vec2 at(int i) { return {10 + (i % 50) * 17.0f, 10 + (i / 50) * 13.0f}; }

// Builds frames without rendering them.
void build_frames(benchmark::State& state, const std::function<void(Ui&)>& app) {
  Context& ctx = driver().ctx();
  RawInput input;
  for (auto _ : state) {
    Ui ui = ctx.begin_frame(input);
    app(ui);
    benchmark::DoNotOptimize(ctx.end_frame());
  }
  state.SetItemsProcessed(state.iterations() * ICONS);
}

void BM_PlainQuads(benchmark::State& state) {
  std::vector<TextureHandle> textures;
  for (int i = 0; i < ICON_COUNT; ++i) textures.push_back(icon_textures().texture(driver().ctx(), static_cast<Icon>(i), 20));
  build_frames(state, [&](Ui& ui) {
    const Painter p = ui.painter();
    for (int i = 0; i < ICONS; ++i) {
      const Vec2 c = at(i);
      p.image(textures[i % ICON_COUNT]->id(), Rect::from_center_size(c, {20, 20}), Rect(0, 0, 1, 1), Color32::white());
    }
  });
}

void BM_CachedIcons(benchmark::State& state) {
  build_frames(state, [](Ui& ui) {
    const Painter p = ui.painter();
    for (int i = 0; i < ICONS; ++i) paint_icon(p, static_cast<Icon>(i % ICON_COUNT), at(i).x, at(i).y, 10, Color32::white());
  });
}

void BM_VectorFallbacks(benchmark::State& state) {
  build_frames(state, [](Ui& ui) {
    const Painter p = ui.painter();
    for (int i = 0; i < ICONS; ++i)
      paint_icon_fallback(p, static_cast<Icon>(10 + i % (ICON_COUNT - 10)), at(i).x, at(i).y, 10, Color32::white());
  });
}

}  // namespace

BENCHMARK(BM_PlainQuads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedIcons)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VectorFallbacks)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
