// The studio page's per-frame cost at 1,280 x 800: the starter workspace, and
// 200 open documents (most tabs left out, every Explorer row laid out), each
// beside an empty frame built the same way. "Build" is our CPU time to build
// the frame (no rendering); "Whole" adds the headless software renderer.
// Also the crowded studio in a window 8,000 wide and in one of 200 x 100.
// Goal: a studio frame builds in under 4 ms.
//
// The code view of a 100 KB document beside the same editor showing the same
// text in one colour (goal: within 3x), and beside laying the whole text out
// as one plain block, as a view without line windows would every frame. And a
// whole dashboard frame (conversation, sidebar, context panel, tabs) at
// 1,920 x 1,080 beside an empty frame of that size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <stdexcept>

#include <fmt/format.h>

#include "dashboard/dashboard.h"
#include "gui/controls.h"
#include "gui/headless.h"
#include "gui/text_field.h"
#include "gui/rich_text.h"
#include "studio/code_view.h"
#include "studio/page.h"
#include "studio/panels.h"
#include "support/bench_desk.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

std::unique_ptr<Headless> make_driver(Vec2 size) {
  auto created = Headless::create({.size = size});
  if (!created) throw std::runtime_error(created.error());
  return std::move(*created);
}

Headless& driver() {
  static std::unique_ptr<Headless> h = make_driver({1280, 800});
  return *h;
}

Dashboard& starter() {
  static Dashboard d = dashboard_new(driver().ctx());
  return d;
}

Dashboard& crowded() {
  static Dashboard d = [] {
    Dashboard d = dashboard_new(driver().ctx());
    for (int i = 0; i < 197; ++i) {
      std::string text = fmt::format("# Draft {}\n\nSome notes for the benchmark.\n", i);
      d.studio.documents.push_back({.name = fmt::format("draft-{:03}.md", i), .content = text, .saved = text});
      if (i % 3 == 0) d.studio.documents.back().content += "edited\n";
    }
    for (int i = 0; i < 40; ++i) d.studio.terminal_lines.push_back(terminal_echo(fmt::format("make test {}", i)));
    for (int i = 0; i < 20; ++i) d.studio.assistant_drafts.push_back(fmt::format("Brief number {} for the page", i));
    return d;
  }();
  return d;
}

// Frames built but never drawn, on `h` (the 1,280 x 800 driver unless named)
// with the pointer resting at `pointer`.
void build_frames(benchmark::State& state, const std::function<void(Ui&)>& app, Vec2 size = {1280, 800},
                  Headless* h = nullptr, Vec2 pointer = {700, 400}) {
  RawInput input;
  input.screen_size_px = size;
  input.events.push_back(gui::event::PointerMoved{pointer});
  testing::build_frames(state, (h ? *h : driver()).ctx(), std::move(input), app);
}

void whole_frames(benchmark::State& state, const Headless::App& app) {
  Headless& h = driver();
  h.move({700, 400});
  for (auto _ : state) {
    h.advance(1.0 / 60);
    benchmark::DoNotOptimize(h.frame(app).widgets.size());
    benchmark::DoNotOptimize(h.pixel({1, 1}));  // waits for the renderer
  }
  state.counters["vertices"] = static_cast<double>(h.ctx().vertex_count());
  state.counters["atlas_resets"] = static_cast<double>(h.ctx().font_stats().atlas_resets);
}

Headless::App page_of(Dashboard& d) {
  return [&d](Ui& ui) { studio_page(d.studio, ui, ui.screen_rect(), d); };
}

void BM_BuildEmpty(benchmark::State& state) { build_frames(state, [](Ui&) {}); }
void BM_BuildStarter(benchmark::State& state) { build_frames(state, page_of(starter())); }
void BM_Build200Documents(benchmark::State& state) { build_frames(state, page_of(crowded())); }
// Odd window sizes: everything laid out over 8,000 points, or squeezed into 200 x 100.
void BM_Build200DocumentsWide(benchmark::State& state) { build_frames(state, page_of(crowded()), {8000, 800}); }
void BM_Build200DocumentsTiny(benchmark::State& state) { build_frames(state, page_of(crowded()), {200, 100}); }
void BM_WholeEmpty(benchmark::State& state) { whole_frames(state, [](Ui&) {}); }
void BM_WholeStarter(benchmark::State& state) { whole_frames(state, page_of(starter())); }
void BM_Whole200Documents(benchmark::State& state) { whole_frames(state, page_of(crowded())); }

// About 100 KB of markup, rules and prose.
std::string large_document() {
  const std::string parts[] = {
      "<section class=\"workspace\" id=\"workspace\">\n",
      "  <h2>From the first thought to the final draft.</h2>\n",
      "body { margin: 0; background: var(--paper); }\n",
      "# Notes\n",
      "It's a long way to the next line and 'quoted' text.\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < 100 * 1024; ++i) out += parts[(i * 3) % std::size(parts)];
  return out;
}

const Rect CODE_AREA(300, 88, 1000, 776);

Studio& large_studio() {
  static Studio s = [] {
    Studio s = studio_new();
    s.documents[2].content = large_document();
    s.selected_document = 2;
    return s;
  }();
  return s;
}

void BM_BuildCodeView100KB(benchmark::State& state) {
  Studio& s = large_studio();
  build_frames(state, [&s](Ui& ui) { code_view(14, s.documents, 2, ui, CODE_AREA); });
}

// The same scroll area and editor without colours.
void BM_BuildPlainEditor100KB(benchmark::State& state) {
  static std::string text = large_document();
  build_frames(state, [](Ui& ui) {
    ScrollArea scroll(ui, CODE_AREA, Id::of("plain-scroll"), {.horizontal = true, .vertical = true});
    const float h = CODE_LINE_HEIGHT * 14;
    const float height = static_cast<float>(code_line_count(text)) * h + 8;
    text_field(scroll.ui(), Rect::from_min_size(scroll.origin() + Vec2(CODE_GUTTER_WIDTH, 0), {620, height}),
               Id::of("plain-document"), text,
               {.font = FontId::named(14, "Brinvel Code"), .multiline = true, .line_height = CODE_LINE_HEIGHT});
    scroll.end({700, height});
  });
}

// The whole text laid out afresh as one plain block each frame.
void BM_BuildPlainLayout100KB(benchmark::State& state) {
  static std::string text = large_document();
  build_frames(state, [](Ui& ui) {
    TextJob job;
    job.append(text, {.font = FontId::named(14, "Brinvel Code"), .line_height = CODE_LINE_HEIGHT * 14});
    benchmark::DoNotOptimize(layout_text_uncached(ui.painter(), job, INFINITY)->size);
  });
}

Headless& large_driver() {
  static std::unique_ptr<Headless> h = make_driver({1920, 1080});
  return *h;
}

Dashboard& conversation_dashboard() {
  static Dashboard d = [] {
    Dashboard d = dashboard_new(large_driver().ctx());
    d.view = DashboardView::Conversation;
    for (int i = 0; i < 30; ++i) {
      d.conversations[d.selected_conversation].draft =
          fmt::format("Message {}: help me turn this idea into a clear first draft, with a few lines of detail.", i);
      dashboard_send_draft(d);
    }
    d.attachments = {"garden-plan.pdf", "notes.md", "budget.xlsx", "photo.jpg"};
    return d;
  }();
  return d;
}

void large_frames(benchmark::State& state, const Headless::App& app, bool render) {
  Headless& h = large_driver();
  if (!render) {
    build_frames(state, app, {1920, 1080}, &h, {900, 500});
    return;
  }
  h.move({900, 500});
  for (auto _ : state) {
    h.advance(1.0 / 60);
    benchmark::DoNotOptimize(h.frame(app).widgets.size());
    benchmark::DoNotOptimize(h.pixel({1, 1}));
  }
}

void dashboard_frame(Ui& ui) { dashboard_ui(conversation_dashboard(), ui, ui.screen_rect()); }
void BM_BuildEmpty1080(benchmark::State& state) { large_frames(state, [](Ui&) {}, false); }
void BM_BuildDashboard1080(benchmark::State& state) { large_frames(state, dashboard_frame, false); }
void BM_WholeEmpty1080(benchmark::State& state) { large_frames(state, [](Ui&) {}, true); }
void BM_WholeDashboard1080(benchmark::State& state) { large_frames(state, dashboard_frame, true); }

}  // namespace

BENCHMARK(BM_BuildCodeView100KB);
BENCHMARK(BM_BuildPlainEditor100KB);
BENCHMARK(BM_BuildPlainLayout100KB);
BENCHMARK(BM_BuildEmpty1080);
BENCHMARK(BM_BuildDashboard1080);
BENCHMARK(BM_WholeEmpty1080);
BENCHMARK(BM_WholeDashboard1080);
BENCHMARK(BM_BuildEmpty);
BENCHMARK(BM_BuildStarter);
BENCHMARK(BM_Build200Documents);
BENCHMARK(BM_Build200DocumentsWide);
BENCHMARK(BM_Build200DocumentsTiny);
BENCHMARK(BM_WholeEmpty);
BENCHMARK(BM_WholeStarter);
BENCHMARK(BM_Whole200Documents);
BENCHMARK_MAIN();
