// The workspace icons and buttons: strokes where the shapes put them, the
// buttons' fills, cursor, tooltip and label placement, and one-line clipped
// text that never splits a character.
#include "studio/workspace_icons.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "gui/controls.h"
#include "gui/headless.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

std::unique_ptr<Headless> driver(float scale = 1) {
  return Headless::create({.size = {400, 200}, .pixels_per_point = scale, .clear = Color32::black()}).value();
}

// Reads red alone, which is enough for grey strokes on the black clear colour. Icons are drawn at
// 232, so a pixel about a quarter covered already counts as lit.
bool lit(const Headless& h, Vec2 p) { return h.pixel(p).r > 60; }

TEST(WorkspaceIcons, StrokesWhereTheShapesAreAndNothingFilled) {
  auto h = driver(4);  // four pixels a point, so 1.25-point strokes are solid
  const Vec2 c(50, 25);
  struct Case {
    WorkspaceIcon icon;
    std::vector<Vec2> on, off;  // offsets from the centre
  };
  // The dark points matter as much as the lit ones: Chat must show its edge at {-5.5, 0} and stay
  // dark at {0, 0}, so a filled bubble fails.
  const Case cases[] = {
      {WorkspaceIcon::Sidebar, {{-2, 0}, {-6, 0}, {0, -5}}, {{2, 0}, {0, 0}, {-4, 0}}},
      {WorkspaceIcon::ContextPanel, {{2, 0}, {6, 0}, {0, 5}}, {{-2, 0}, {0, 0}, {4, 0}}},
      {WorkspaceIcon::Plus, {{-4, 0}, {0, 4}, {0, 0}}, {{3, 3}, {-3, -3}}},
      {WorkspaceIcon::Search, {{3.5f, -1}, {-1, -5.5f}, {5, 5}}, {{-1, -1}, {-5, 5}}},
      {WorkspaceIcon::Chat, {{-4, 6}, {0, 3.5f}, {-5.5f, 0}}, {{0, 0}, {4, 6}}},
      {WorkspaceIcon::Folder, {{-6.5f, 0}, {-4, -4}, {3, -2}, {0, 5}}, {{0, 1}, {3, -4}}},
      {WorkspaceIcon::Document, {{0, -2}, {0, 1}, {-4.5f, 4}}, {{0, 4}, {0, -4.5f}}},
      {WorkspaceIcon::Sparkle, {{0, -6}, {6, 0}, {-1, -4.5f}}, {{0, 0}, {4, 4}}},
      {WorkspaceIcon::Send, {{0, 0}, {-2, -3}, {2, -3}}, {{-3, 3}, {3, 3}}},
      {WorkspaceIcon::Back, {{0, -2}, {-2, 0}, {0, 2}}, {{2, 0}, {-2, 3}}},
      {WorkspaceIcon::Gear, {{5, 0}, {-6, 0}, {0, 6.5f}, {1.8f, 0}}, {{3.2f, 0}, {2.5f, 2.5f}}},
      {WorkspaceIcon::Canvas, {{-6, 0}, {0, -2}, {-2, 1}}, {{3, 1}, {0, 4}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.icon));
    // Every icon gets its own frame on the shared driver, and the dark points rely on the previous
    // icon being gone. Sidebar lights {-2, 0}, for example, and ContextPanel, drawn next, needs
    // that point dark.
    h->frame([&](Ui& ui) { paint_workspace_icon(ui.painter(), c.x, c.y, k.icon, Color32::grey(232)); });
    for (Vec2 d : k.on) EXPECT_TRUE(lit(*h, c + d)) << d.x << "," << d.y;
    for (Vec2 d : k.off) EXPECT_FALSE(lit(*h, c + d)) << d.x << "," << d.y;
  }
}

TEST(WorkspaceButtons, IconButtonFillsCursorNameAndTooltip) {
  auto h = driver();
  const Rect r(100, 50, 130, 80);
  // Captured by reference, so setting it later changes what the same lambda draws in the next
  // frame.
  bool selected = false;
  Response last;
  auto app = [&](Ui& ui) {
    last = workspace_icon_button(ui, r, "btn", 3, "Search files", WorkspaceIcon::Search, selected);
  };
  h->frame(app);
  EXPECT_EQ(h->pixel({102, 52}), Color32::black());  // no fill at rest
  ASSERT_TRUE(h->find("Search files"));
  // The label only serves to look the button up; its identity comes from the string and number
  // passed in.
  EXPECT_EQ(h->find("Search files")->id, Id::of("btn", 3));
  h->move({102, 52});
  h->frame(app);
  h->frame(app);
  EXPECT_EQ(h->output().cursor, CursorIcon::PointingHand);
  EXPECT_EQ(h->pixel({102, 52}), Color32::grey(43));
  // The tooltip after a rest.
  auto tooltip_shown = [&] {
    // The role has to be compared too, because the button itself carries the same label and would
    // match on its own.
    for (const WidgetInfo& w : h->widgets())
      if (w.role == Role::Tooltip && w.label == "Search files") return true;
    return false;
  };
  EXPECT_FALSE(tooltip_shown());
  // The extra 0.1 puts the clock clearly past the threshold instead of exactly on it.
  h->advance(TOOLTIP_REST + 0.1);
  h->frame(app);
  EXPECT_TRUE(tooltip_shown());
  selected = true;
  // The pointer leaves first, so the 53 read below can only come from selection and not from the
  // hover fill of 43.
  h->leave();
  h->frame(app);
  EXPECT_EQ(h->pixel({102, 52}), Color32::grey(53));
}

// The rightmost lit column in `band`, or -1.
float rightmost_lit(const Headless& h, const Rect& band) {
  // Scans leftward and stops at the first hit. The right and bottom edges are exclusive, so a band
  // ending at 300 starts at 299. The row's fill must not exceed 80, or that first column would be
  // returned instead of the text's end.
  for (float x = band.right() - 1; x >= band.left(); --x)
    for (float y = band.top(); y < band.bottom(); ++y)
      if (h.pixel({x, y}).r > 80) return x;
  return -1;
}

TEST(WorkspaceButtons, RowButtonLabelPlacementFamilyAndColour) {
  auto h = driver();
  struct Case {
    const char* what;
    Rect rect;
    std::optional<WorkspaceIcon> icon;
    bool selected;
    float label_left;  // -1: no label painted
  };
  const Case cases[] = {
      {"with icon", Rect(0, 0, 300, 32), WorkspaceIcon::Chat, false, 34},
      {"without icon", Rect(0, 0, 300, 32), std::nullopt, false, 10},
      {"narrower than the offset", Rect(0, 0, 40, 32), WorkspaceIcon::Chat, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h->frame([&](Ui& ui) { workspace_row_button(ui, c.rect, "row", "Label", c.icon, c.selected); });
    float first = -1;
    // With an icon the scan starts at 26, past the icon's strokes but before the label's expected
    // 34. The break leaves only the inner loop, so the outer condition also tests first.
    for (float x = c.icon ? 26 : 0; x < c.rect.right() && first < 0; ++x)
      for (float y = 4; y < 28; ++y)
        if (h->pixel({x, y}).r > 60) {
          first = x;
          break;
        }
    // A negative first means no lit pixel was found. Otherwise 2.5 points of slack allow for the
    // blank space before the first glyph and its soft edge: 34 accepts 31.5 to 36.5.
    if (c.label_left < 0) EXPECT_LT(first, 0);
    else EXPECT_NEAR(first, c.label_left, 2.5f);
  }
  // Selected: bright and strong (wider); at rest: regular in grey 157.
  const Rect row(0, 0, 300, 32);
  // Both weights must fit in the row uncut, since the widths are compared by where the text ends.
  const std::string label = "Workspace settings";
  h->frame([&](Ui& ui) { workspace_row_button(ui, row, "row", label, std::nullopt, true); });
  const float strong_right = rightmost_lit(*h, Rect(0, 4, 300, 28));
  uint8_t brightest = 0;
  // One scan line through the row's middle is enough here, as a single bright pixel proves the
  // colour. The resting check below needs a maximum, so it covers the whole height.
  for (float x = 10; x < strong_right; ++x) brightest = std::max(brightest, h->pixel({x, 16}).r);
  EXPECT_GT(brightest, 200);
  h->frame([&](Ui& ui) { workspace_row_button(ui, row, "row", label, std::nullopt, false); });
  const float regular_right = rightmost_lit(*h, Rect(0, 4, 300, 28));
  brightest = 0;
  for (float x = 10; x < 300; ++x)
    for (float y = 4; y < 28; ++y) brightest = std::max(brightest, h->pixel({x, y}).r);
  EXPECT_LE(brightest, 160);
  EXPECT_GT(strong_right, regular_right);
}

TEST(ClippedText, OneLineCutBetweenCharactersWithAnEllipsis) {
  auto h = driver();
  struct Case {
    const char* what;
    std::string text;
    float width;
    bool cut;
  };
  const std::string accents = [] {
    std::string s;
    // Each repeat is 9 bytes with character starts at 0, 2 and 5, so a cut at any of the other six
    // offsets would split a character.
    for (int i = 0; i < 80; ++i) s += "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80";  // 2, 3 and 4 bytes
    return s;
  }();
  // The two-line case fits its width easily but still counts as cut, because everything after the
  // newline is dropped: "first" plus the ellipsis is expected.
  const Case cases[] = {
      {"fits", "notes.md", 200, false},
      {"long ascii", std::string(300, 'w'), 120, true},
      {"multi-byte", accents, 90, true},
      {"multi-byte, many widths", accents, 37, true},
      {"two lines", "first\nsecond", 300, true},
      {"invalid utf-8", "caf\xe9 \xf0\x9f long long long long long long long", 60, true},
      {"100,000 characters", std::string(100'000, 'a'), 500, true},
  };
  h->frame([&](Ui& ui) {
    const Painter p = ui.painter();
    const FontId font = interface_font(13);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string line = clip_text_line(p, c.text, font, c.width);
      // This holds for the invalid input as well, so bad bytes may not pass through to the result.
      EXPECT_TRUE(is_valid_utf8(line));
      EXPECT_EQ(line.find('\n'), std::string::npos);
      EXPECT_EQ(line.ends_with("\u2026"), c.cut) << line;
      if (!c.cut) EXPECT_EQ(line, c.text);
      else EXPECT_LE(p.text_size(line, font).x, c.width + 0.01f);
      // What is kept is a start of the text, whole characters only.
      if (c.cut && is_valid_utf8(c.text)) {
        // The ellipsis takes 3 bytes in UTF-8. Invalid input skips this check, since its cleaned
        // result need not match the original bytes.
        const std::string kept = line.substr(0, line.size() - 3);
        EXPECT_TRUE(std::string_view(c.text).starts_with(kept));
      }
    }
    // With no width at all even the ellipsis is left out.
    EXPECT_EQ(clip_text_line(p, "abc", font, 0), "");
  });
}

}  // namespace
