// The toolkit's rich-text layout: the wrap rule, rows and glyphs, the cache
// and its generations, drawing what was measured.
#include "gui/rich_text.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "gui/headless.h"
#include "gui/image.h"
#include "support/pixels.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

// Lays out and paints text without a window. The dark grey background differs clearly from the
// strong colours that the pixel tests search for.
class RichTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Headless::create(HeadlessOptions{.clear = Color32::grey(32)});
    // A fatal failure in SetUp() keeps GoogleTest from running the test body, so tests can use h
    // without checking it.
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  // Layout needs a frame's painter, so tests do their measuring in fn and carry results out
  // through captured variables.
  void paint(const std::function<void(const Painter&)>& fn) {
    h->frame([&](Ui& ui) { fn(ui.painter()); });
  }
  std::unique_ptr<Headless> h;
};

const FontId UI = FontId::named(15, "Brinvel Interface");

// Without a line height the row takes the height of the font itself.
TextJob plain(std::string_view text, std::optional<float> line_height = {}) {
  TextJob job;
  job.append(text, {.font = UI, .line_height = line_height});
  return job;
}

// Joins the characters in stored order, which for right-to-left text is not the order on screen;
// that test sorts by x instead.
std::u32string row_text(const LaidOutText& t, const TextRow& r) {
  std::u32string s;
  for (const PlacedGlyph& g : t.row_glyphs(r)) s += g.c;
  return s;
}

}  // namespace

TEST_F(RichTextTest, WrapRule) {
  struct Case {
    const char* what;
    std::string text;
    float wrap;
    std::vector<std::u32string> rows;
  };
  // White space stays at the end of the row it closes: at 80 points "alpha beta gamma" gives
  // "alpha beta " and "gamma". "a\n\nb\n" gives three rows, since the last break opens none. The
  // expected text with a NUL has an explicit length of 4, because a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"no wrap", "alpha beta", INFINITY, {U"alpha beta"}},
      {"breaks after white space", "alpha beta gamma", 80, {U"alpha beta ", U"gamma"}},
      {"a long word breaks between characters", "abcdefghij", 1, {U"a", U"b", U"c", U"d", U"e", U"f", U"g", U"h", U"i", U"j"}},
      {"a width below one point is one point", "ab", -50, {U"a", U"b"}},
      {"line breaks start rows; a final one opens none", "a\n\nb\n", INFINITY, {U"a", U"", U"b"}},
      {"carriage return stays a glyph that takes no room", "a\r\nb", INFINITY, {U"a\r", U"b"}},
      {"invalid bytes are U+FFFD, NUL is a character", std::string("a\xff") + '\0' + "b", INFINITY, {std::u32string(U"a\uFFFD\0b", 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<const LaidOutText> t;
    // The uncached call keeps these results independent of earlier layouts. The shared pointer
    // keeps the layout alive after the frame.
    paint([&](const Painter& p) { t = layout_text_uncached(p, plain(c.text), c.wrap); });
    std::vector<std::u32string> rows;
    for (const TextRow& r : t->rows) rows.push_back(row_text(*t, r));
    EXPECT_EQ(rows, c.rows);
    // Rows must stack without gaps: each starts at the sum of the heights above it, and the total
    // is the height of the block.
    float y = 0;
    for (const TextRow& r : t->rows) {
      EXPECT_FLOAT_EQ(r.y, y);
      y += r.height;
      // The glyph count is last minus first. With a wrap of -50 the rows hold one glyph each, so
      // they are not compared with a negative width.
      if (std::isfinite(c.wrap) && r.last - r.first > 1) {  // a lone character may overflow
        EXPECT_LE(r.width, c.wrap + 0.01f);
      }
    }
    EXPECT_FLOAT_EQ(t->size.y, y);
  }
}

TEST_F(RichTextTest, TabsThinSpacesAndMixedRows) {
  paint([&](const Painter& p) {
    auto space = layout_text_uncached(p, plain(" "), INFINITY);
    auto tab = layout_text_uncached(p, plain("\t"), INFINITY);
    // A tab is as wide as four spaces of the same font.
    EXPECT_FLOAT_EQ(tab->size.x, 4 * space->size.x);
    auto thin = layout_text_uncached(p, plain("\u2009"), INFINITY);
    auto hair = layout_text_uncached(p, plain("\u200A"), INFINITY);
    EXPECT_GT(thin->size.x, 0);
    EXPECT_GT(hair->size.x, 0);
    EXPECT_LT(hair->size.x, thin->size.x);
    EXPECT_LT(thin->size.x, space->size.x + 0.01f);

    // A row is as high as its tallest section's line height; one baseline.
    TextJob job;
    // The second section has no line height of its own, so the 22.5 given here has to win over the
    // smaller 12.9 point code font.
    job.append("small ", {.font = UI, .line_height = 22.5f});
    job.append("code", {.font = FontId::named(12.9f, "Brinvel Code")});
    auto mixed = layout_text_uncached(p, job, INFINITY);
    ASSERT_EQ(mixed->rows.size(), 1u);
    EXPECT_FLOAT_EQ(mixed->rows[0].height, 22.5f);
    // Glyph y is the same throughout the row although the font sizes differ, which keeps both
    // sections on one baseline.
    for (const PlacedGlyph& g : mixed->glyphs) EXPECT_FLOAT_EQ(g.y, mixed->glyphs[0].y);
    // Section numbers follow the append() calls from 0, so the last glyph belongs to the second
    // one.
    EXPECT_EQ(mixed->glyphs.back().section, 1u);
    EXPECT_FLOAT_EQ(mixed->glyphs.back().font_height, 12.9f);
  });
}

TEST_F(RichTextTest, CacheLaysOutOnceUntilWidthZoomOrFontsChange) {
  // Long enough to take more rows at 120 points than at 400, so a height reused from the wrong
  // width would be noticed.
  const TextJob job = plain("The quick brown fox jumps over the lazy dog, twice over.", 22.5f);
  float first = 0;
  uint64_t before = 0;
  paint([&](const Painter& p) {
    // Read before the first measure, so the expected counts hold whatever was laid out earlier.
    before = text_layout_stats(p.context()).layouts;
    first = layout_text(p, job, 120)->size.y;
    EXPECT_EQ(layout_text(p, job, 120)->size.y, first);
  });
  paint([&](const Painter& p) {
    EXPECT_EQ(layout_text(p, job, 120)->size.y, first);
    // Three calls at the same width over two frames add one layout, so the cache outlives the
    // frame.
    EXPECT_EQ(text_layout_stats(p.context()).layouts, before + 1);
    EXPECT_NE(layout_text(p, job, 400)->size.y, first);  // a new width lays out afresh
    EXPECT_EQ(text_layout_stats(p.context()).layouts, before + 2);
  });
  // A zoom change moves the generation: the next measure is fresh.
  h->ctx().set_zoom_factor(2);
  paint([&](const Painter& p) {
    // Read again after the zoom change, so the expected difference is exactly the one fresh
    // layout.
    const uint64_t n = text_layout_stats(p.context()).layouts;
    EXPECT_EQ(layout_text(p, job, 120)->size.y, first);  // points stay points
    EXPECT_EQ(text_layout_stats(p.context()).layouts, n + 1);
  });
  h->ctx().set_zoom_factor(1);
  // New fonts (an emptied atlas) do too.
  h->ctx().set_fonts(*system_font_definitions());
  paint([&](const Painter& p) {
    const uint64_t n = text_layout_stats(p.context()).layouts;
    (void)layout_text(p, job, 120);
    EXPECT_EQ(text_layout_stats(p.context()).layouts, n + 1);
  });
  // Blocks nobody asks for are dropped after a few seconds.
  h->advance(10);
  // The frame after the 10 s jump asks for a new block and no longer for the old ones; the next
  // frame then finds that single block left.
  paint([&](const Painter& p) { (void)layout_text(p, plain("other"), 100); });
  paint([&](const Painter& p) { EXPECT_EQ(text_layout_stats(p.context()).cached, 1u); });
}

TEST_F(RichTextTest, DrawsSectionsInTheirColoursWithUnderline) {
  TextJob job;
  job.append("IIII", {.font = FontId::named(30, "Brinvel Interface Strong"), .color = Color32::rgb(250, 0, 0)});
  job.append("IIII", {.font = FontId::named(30, "Brinvel Interface Strong"),
                      .color = Color32::rgb(0, 0, 250),
                      .underline = {2, Color32::rgb(0, 250, 0)}});
  std::shared_ptr<const LaidOutText> t;
  paint([&](const Painter& p) {
    t = layout_text(p, job, INFINITY);
    p.laid_out_text({10, 10}, *t);
  });
  // Looks for a pixel within 30 of the colour in each channel, in half-point steps, because
  // smoothed edges blend with the background. The extra 6 points below the text leave room for the
  // underline.
  auto find = [&](Color32 want, float x0, float x1) {
    for (float y = 10; y < 10 + t->size.y + 6; y += 0.5f)
      for (float x = x0; x < x1; x += 0.5f) {
        const Color32 c = h->pixel({x, y});
        if (std::abs(c.r - want.r) < 30 && std::abs(c.g - want.g) < 30 && std::abs(c.b - want.b) < 30) return true;
      }
    return false;
  };
  // Eight glyphs are laid out, so index 4 is the first of the second section; 10 is the offset at
  // which the text is drawn.
  const float mid = 10 + t->glyphs[4].x;
  EXPECT_TRUE(find(Color32::rgb(250, 0, 0), 10, mid));
  // Starting one point further right skips a red edge that may spill over the boundary.
  EXPECT_FALSE(find(Color32::rgb(250, 0, 0), mid + 1, 10 + t->size.x));
  EXPECT_TRUE(find(Color32::rgb(0, 0, 250), mid, 10 + t->size.x));
  EXPECT_TRUE(find(Color32::rgb(0, 250, 0), mid, 10 + t->size.x));
  EXPECT_FALSE(find(Color32::rgb(0, 250, 0), 10, mid - 1));
}

TEST_F(RichTextTest, RightToLeftRowsInDisplayOrderAndArabicJoined) {
  // Each row's characters read by their x, left to right, as the painter
  // draws the same text.
  struct Case {
    const char* what;
    std::string text;
    float wrap;
    std::vector<std::u32string> shown;
  };
  // Texts are in reading order and the expected rows are in screen order from the left. Arabic
  // letters change to their joined shapes: in the doubled letter the first takes its initial form
  // U+FE91 on the right and the second its final form U+FE90 on the left. In the three-letter word
  // the last stands alone as U+FE8F, because the letter before it does not join forward.
  const Case cases[] = {
      {"Hebrew reads right to left", "שלום", INFINITY, {U"םולש"}},
      {"numbers inside Hebrew stay left to right", "שלום 123", INFINITY, {U"123 םולש"}},
      {"Latin inside Hebrew keeps its order", "אב abc גד", INFINITY, {U"דג abc בא"}},
      {"Hebrew inside a Latin row", "see שלום now", INFINITY, {U"see םולש now"}},
      {"Arabic letters join", "بب", INFINITY, {U"\uFE90\uFE91"}},
      {"numbers inside Arabic", "باب 42", INFINITY, {U"42 \uFE8F\uFE8E\uFE91"}},
      {"each wrapped row on its own; the hanging space keeps right", "אבג דהו", 1,
       {U"א", U"ב", U"ג ", U"ד", U"ה", U"ו"}},
      {"left-to-right rows are untouched", "alpha beta", INFINITY, {U"alpha beta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<const LaidOutText> t;
    paint([&](const Painter& p) { t = layout_text_uncached(p, plain(c.text), c.wrap); });
    std::vector<std::u32string> shown;
    for (const TextRow& r : t->rows) {
      // Sorted as a copy, since the layout is shared and const.
      std::vector<PlacedGlyph> g(t->row_glyphs(r).begin(), t->row_glyphs(r).end());
      // A stable sort keeps glyphs with equal x, such as those without width, in their stored
      // order.
      std::stable_sort(g.begin(), g.end(), [](const PlacedGlyph& a, const PlacedGlyph& b) { return a.x < b.x; });
      std::u32string s;
      // Running right edge of the glyphs read so far: the row must start at 0 and each glyph where
      // the one before ended, so gaps fail as well as overlaps.
      float x = 0;
      for (const PlacedGlyph& pg : g) {
        EXPECT_NEAR(pg.x, x, 0.01f) << "glyphs side by side, none overlapping";
        x = pg.x + pg.advance;
        s += pg.c;
      }
      shown.push_back(s);
    }
    EXPECT_EQ(shown, c.shown);
  }
}

TEST_F(RichTextTest, RightToLeftSectionsDrawRightToLeft) {
  // The first Hebrew word (red) is drawn right of the second (green), and the
  // underline of the green one stays under it.
  const FontId font = FontId::named(30, "Brinvel Interface Strong");
  TextJob job;
  // The trailing space belongs to the red section and separates the two words on screen.
  job.append("אבגד ", {.font = font, .color = Color32::rgb(250, 0, 0)});
  job.append("הוזח", {.font = font, .color = Color32::rgb(0, 250, 0), .underline = {2, Color32::rgb(0, 0, 250)}});
  std::shared_ptr<const LaidOutText> t;
  paint([&](const Painter& p) {
    t = layout_text(p, job, INFINITY);
    p.laid_out_text({10, 10}, *t);
  });
  // Mean x of the pixels where one channel dominates the others.
  auto mean_x = [&](int channel) {
    double sum = 0;
    int n = 0;
    for (float y = 10; y < 10 + t->size.y + 6; y += 1)
      for (float x = 10; x < 10 + t->size.x; x += 1) {
        const Color32 c = h->pixel({x, y});
        const int v[3] = {c.r, c.g, c.b};
        // A pixel counts if its channel is above 120 and more than twice both others: (250, 0, 0)
        // passes for red, while the grey 32 background passes for none.
        if (v[channel] > 120 && v[channel] > 2 * v[(channel + 1) % 3] && v[channel] > 2 * v[(channel + 2) % 3]) {
          sum += x;
          ++n;
        }
      }
    // -1 marks a colour that was not found, which the checks against 0 below turn into a failure.
    return n > 0 ? sum / n : -1.0;
  };
  const double red = mean_x(0), green = mean_x(1), blue = mean_x(2);
  ASSERT_GT(red, 0);
  ASSERT_GT(green, 0);
  ASSERT_GT(blue, 0);
  EXPECT_GT(red, green) << "the first word sits on the right";
  // The green word fills the left half of the line, so the mean x of its underline must lie left
  // of the middle.
  EXPECT_LT(blue, 10 + t->size.x / 2) << "the underline follows its word to the left";
  (void)write_png("rich-text-rtl.png", h->screenshot());
}
