// Frame time on the headless software renderer: 2,000 painted cards with
// text, a screenful of them, against an empty frame in the same run. Each
// iteration builds the frame, renders it and waits for the rasteriser.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <string>
#include <vector>

#include "desk/glass.h"
#include "gui/headless.h"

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

void run(benchmark::State& state, const Headless::App& app) {
  Headless& h = driver();
  h.settle(app);  // fonts rasterised before timing
  for (auto _ : state) {
    h.frame(app);
    glFinish();
  }
}

void BM_EmptyFrame(benchmark::State& state) {
  run(state, [](Ui&) {});
}

void BM_TwoThousandCards(benchmark::State& state) {
  std::vector<std::string> labels;
  for (int i = 0; i < 2000; ++i) labels.push_back(std::to_string(i));
  const FontId font = FontId::named(7.5f, "Brinvel Interface");
  run(state, [&](Ui& ui) {
    const Painter p = ui.painter();
    for (int i = 0; i < 2000; ++i) {
      // A screenful: a 50 x 40 grid of small cards.
      const Vec2 at((i % 50) * 17.6f, (i / 50) * 13.8f);
      const Rect r = Rect::from_min_size(at, Vec2(16, 12));
      paint_card(p, r, 6, 1);
      p.text(r.center(), Align2::CENTER_CENTER, labels[i], font, Color32::grey(237));
    }
  });
}

}  // namespace

BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoThousandCards)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
