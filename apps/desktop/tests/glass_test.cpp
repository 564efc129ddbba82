// The shared painters: cards, chips, text, the product mark, the busy mark
// and the geometry primitives, checked by geometry and by pixels.
#include "desk/glass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "gui/headless.h"
#include "gui/image.h"
#include "support/pixels.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

// Holds an offscreen renderer, new for each test. A failed creation is fatal in SetUp, so the test
// body doesn't run with a null pointer.
class GlassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Headless::create();
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  // Paints one frame. Pixels read afterwards show only this frame, which is why cases in a loop
  // can expect transparent where an earlier case drew.
  void paint(const std::function<void(const Painter&)>& fn) {
    h->frame([&](Ui& ui) { fn(ui.painter()); });
  }
  std::unique_ptr<Headless> h;
};

// The mean of the four corners, used as a point to probe inside a piece and to compare heights.
Vec2 centroid(const std::array<Vec2, 4>& q) { return (q[0] + q[1] + q[2] + q[3]) / 4; }

}  // namespace

TEST_F(GlassTest, CardFillAndInsideStrokeFollowTheOpacity) {
  struct Case {
    float opacity;
    Color32 fill, stroke;
  };
  // Colours are premultiplied, so half opacity turns grey 38 into 19 with alpha 128. Over that
  // fill the stroke adds up: 26 + 19 * 127/255 is about 35, and alpha 128 + 128 * 127/255 is about
  // 192.
  const Case cases[] = {
      {1, Color32::grey(38), Color32::grey(52)},
      // The stroke lies over the fill: (26, 26, 26, 128) over (19, 19, 19, 128).
      {0.5f, Color32(19, 19, 19, 128), Color32(35, 35, 35, 192)},
      {0, Color32::transparent(), Color32::transparent()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opacity);
    paint([&](const Painter& p) { paint_card(p, Rect(20, 20, 220, 120), 14.4f, c.opacity); });
    expect_color(h->pixel({120, 70}), c.fill);
    expect_color(h->pixel({20.5f, 70}), c.stroke);  // the stroke's pixel column lies inside the edge
    expect_color(h->pixel({19.5f, 70}), Color32::transparent());
  }
}

TEST_F(GlassTest, ChipFillMovesTowardGrey58WithHover) {
  struct Case {
    const char* what;
    Rect rect;
    float hover, opacity;
    std::optional<Color32> fill;  // none: nothing drawn
  };
  const Rect r(20, 20, 120, 60);
  // The fill is 40 + 18 * hover / 2 with hover limited to 2: hover 1 gives 49, hover 2 gives 58.
  // Half opacity then scales 58 to 29 with alpha 128. Chips only 1.5 wide or high, or almost
  // invisible, are left out altogether.
  const Case cases[] = {
      {"no hover", r, 0, 1, Color32::grey(40)},
      {"hover 1 goes half-way", r, 1, 1, Color32::grey(49)},
      {"hover 2 goes all the way", r, 2, 1, Color32::grey(58)},
      {"hover beyond 2 is clamped", r, 5, 1, Color32::grey(58)},
      {"opacity applies after the blend", r, 2, 0.5f, Color32(29, 29, 29, 128)},
      {"too narrow", Rect(20, 20, 21.5f, 60), 0, 1, std::nullopt},
      {"too low", Rect(20, 20, 120, 21.5f), 0, 1, std::nullopt},
      {"opacity 0.01", r, 0, 0.01f, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    paint([&](const Painter& p) { paint_chip(p, c.rect, 8, Color32::grey(40), c.hover, c.opacity); });
    // The centre is used when the chip is large enough; a tiny one is probed just inside its top
    // left corner.
    const Vec2 probe = c.rect.width() > 10 && c.rect.height() > 10 ? c.rect.center() : Vec2(20.7f, 20.7f);
    if (c.fill) expect_color(h->pixel(probe), *c.fill);
    else {
      // No vertices is the stronger check: a shape too faint or thin to change the pixel would
      // still be noticed.
      EXPECT_EQ(h->ctx().vertex_count(), 0u);
      expect_color(h->pixel(probe), Color32::transparent());
    }
  }
  // A radius beyond half the height makes a capsule.
  paint([&](const Painter& p) { paint_chip(p, Rect(20, 20, 220, 40), 50, Color32::grey(40), 0, 1); });
  // The height is 20, so the radius of 50 comes down to 10. The corner at (21, 21) is then outside
  // the curve, while (30, 30) is the centre of the left cap.
  expect_color(h->pixel({21, 21}), Color32::transparent());
  expect_color(h->pixel({30, 30}), Color32::grey(40));
  expect_color(h->pixel({120, 20.5f}), Color32::grey(52));
}

TEST(GlassRadius, RadiiAreMadeWhole) {
  // Halves round up, and the result stays within 0 to 255, so large radii stop at 255 and negative
  // ones become 0.
  EXPECT_EQ(whole_radius(6.5f), 7);
  EXPECT_EQ(whole_radius(6.49f), 6);
  EXPECT_EQ(whole_radius(300), 255);
  EXPECT_EQ(whole_radius(-3), 0);
}

TEST_F(GlassTest, TextPainterAndMeasuresAgree) {
  const FontId font = FontId::named(14, "Brinvel Interface");
  // They start at -1, so a value that is never set can't pass for the 0 expected of empty text.
  float drawn = -1, measured = -1, wrapped = -1, empty = -1, empty_drawn = -1;
  h->settle([&](Ui& ui) {
    const Painter p = ui.painter();
    // Without a width limit, the width returned by the painter must equal the measured one; layout
    // code can then rely on measuring before drawing.
    drawn = paint_text(p, {10, 10}, "Cards and chips", font, Color32::grey(237), INFINITY);
    measured = text_width(p, "Cards and chips", font);
    wrapped = text_width_wrapped(p, "Cards and chips", font, measured / 2);
    empty = text_width(p, "", font);
    empty_drawn = paint_text(p, {10, 40}, "", font, Color32::grey(237), 100);
  });
  EXPECT_GT(measured, 50);
  EXPECT_FLOAT_EQ(drawn, measured);
  // The wrapped width is that of the widest line, so it stays within the limit, with half a point
  // of tolerance.
  EXPECT_LE(wrapped, measured / 2 + 0.5f);
  EXPECT_GT(wrapped, 0);
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(empty_drawn, 0);
}

TEST(GlassMark, BrandMarkPiecesPopInOneAfterAnother) {
  const Vec2 c(200, 200);
  EXPECT_TRUE(brand_mark_pieces(c, 102, 0).empty());

  // At rest: every piece in its table place, full colour.
  auto rest = brand_mark_pieces(c, 102, 1);
  ASSERT_EQ(rest.size(), 8u);
  for (const MarkPiece& p : rest) {
    EXPECT_FLOAT_EQ(p.factor, 1);
    for (int j = 0; j < 4; ++j) {
      // At size 102 the table applies at scale 1, with its origin 55 left of the centre and 50
      // above it: 200 - 55 = 145 and 200 - 50 = 150.
      EXPECT_NEAR(p.corners[j].x, 145 + MARK_QUADS[p.index][j].x, 1e-4);
      EXPECT_NEAR(p.corners[j].y, 150 + MARK_QUADS[p.index][j].y, 1e-4);
    }
  }
  EXPECT_EQ(brand_mark_pieces(c, 102, 0.975f).size(), 8u);

  // Appear 0.3: pieces 0 to 5 have started, none is at rest.
  auto early = brand_mark_pieces(c, 102, 0.3f);
  ASSERT_EQ(early.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(early[i].index, i);
  // Piece 0 overshoots (k > 1): larger than at rest and lifted above its place.
  EXPECT_FLOAT_EQ(early[0].factor, 1);
  // The diagonal stands for the size. It passes its resting length while the colour factor stays
  // at 1.
  EXPECT_GT((early[0].corners[0] - early[0].corners[2]).length(), (rest[0].corners[0] - rest[0].corners[2]).length());
  EXPECT_LT(centroid(early[0].corners).y, centroid(rest[0].corners).y);
  // Piece 5 has only begun: small, low and faint.
  EXPECT_LT(early[5].factor, 0.5f);
  // y grows downward, so a larger value means the piece is still below its place.
  EXPECT_GT(centroid(early[5].corners).y, centroid(rest[5].corners).y);
}

TEST_F(GlassTest, BrandMarkPixels) {
  const Vec2 c(200, 200);
  paint([&](const Painter& p) { paint_brand_mark(p, c, 102, Color32::rgb(240, 200, 60), 1); });
  // The probe points come from the same function that gives the geometry, so this also ties the
  // painter to it.
  for (const MarkPiece& piece : brand_mark_pieces(c, 102, 1)) {
    SCOPED_TRACE(piece.index);
    expect_color(h->pixel(centroid(piece.corners)), Color32::rgb(240, 200, 60), 3);
  }
  expect_color(h->pixel({200, 160}), Color32::transparent());  // between the bars
  paint([&](const Painter& p) { paint_brand_mark(p, c, 102, Color32::white(), 0); });
  expect_color(h->pixel(centroid(brand_mark_pieces(c, 102, 1)[0].corners)), Color32::transparent());
}

TEST_F(GlassTest, BusyMarkLightsOnePieceAndAsksForFrames) {
  // At time 0 piece 5 is fully lit and pieces 2 and 3 fade behind it: 0.22 + 0.78 * 0.6 = 0.688
  // and 0.22 + 0.78 * 0.2 = 0.376. The unlit ones rest at 0.22, while pieces 0 and 1 have 0.35.
  const auto f = busy_mark_factors(0);
  EXPECT_FLOAT_EQ(f[5], 1);
  EXPECT_NEAR(f[2], 0.688f, 1e-5);
  EXPECT_NEAR(f[3], 0.376f, 1e-5);
  EXPECT_FLOAT_EQ(f[6], 0.22f);
  EXPECT_FLOAT_EQ(f[7], 0.22f);
  EXPECT_FLOAT_EQ(f[4], 0.22f);
  EXPECT_FLOAT_EQ(f[0], 0.35f);
  EXPECT_FLOAT_EQ(f[1], 0.35f);
  // One step later (1/7 s) the light has moved on to piece 6.
  EXPECT_NEAR(busy_mark_factors(1.0f / 7)[6], 1, 1e-4);

  paint([&](const Painter& p) { paint_busy_mark(p, {100, 100}, 20, 0, Color32::white()); });
  ASSERT_TRUE(h->output().repaint_after);
  // A delay of 0 asks for the next frame at once; without the request the animation would stand
  // still until some other event.
  EXPECT_EQ(*h->output().repaint_after, 0);
  // Piece 5 at full white, the bars at 0.35.
  const float s = 2.6f * 20 / 102;
  const Vec2 o(100 - 55 * s, 100 - 50 * s + 0.07f * 2.6f * 20);
  auto at = [&](int i) { return o + centroid(MARK_QUADS[i]) * s; };
  expect_color(h->pixel(at(0)), Color32::white() * 0.35f, 3);
}

TEST(GlassArc, SegmentCounts) {
  EXPECT_EQ(arc_segment_count(2, 0, std::numbers::pi_v<float>), 6);
  EXPECT_EQ(arc_segment_count(40, 0, 2 * std::numbers::pi_v<float>), 84);
  // Swapping the two angles keeps the count, so it depends on the size of the sweep and not on its
  // direction.
  EXPECT_EQ(arc_segment_count(40, 2 * std::numbers::pi_v<float>, 0), 84);
}

TEST(GlassArc, ArcPointCounts) {
  const float turn = 2 * std::numbers::pi_v<float>;
  // There is one point more than segments. A full turn has 128 segments and a half turn 64; 0.32
  // is about 6.5 such steps, which makes 7 segments and 8 points. Even a sweep of 0 keeps 4
  // segments.
  const std::pair<float, size_t> cases[] = {{0.32f, 8}, {-0.32f, 8}, {0.05f, 5}, {0, 5}, {turn, 129}, {turn / 2, 65}};
  for (const auto& [sweep, points] : cases) {
    const std::vector<Vec2> pts = arc_points({0, 0}, 10, 1, sweep);
    ASSERT_EQ(pts.size(), points) << sweep;
    // The last argument is relative to the start angle, so the arc runs from 1 to 1 + sweep, and
    // both ends must lie on it.
    EXPECT_NEAR(pts.front().x, 10 * std::cos(1.0f), 1e-4f);
    EXPECT_NEAR(pts.back().y, 10 * std::sin(1 + sweep), 1e-4f);
  }
}

// The track on its path at every fraction; the arc's colour at the top only
// above 0.002, and all the way round at 1.
TEST_F(GlassTest, RingPicture) {
  // Replaces the fixture's renderer with one just large enough for four rings, on a grey ground
  // that differs from the track's grey.
  auto created = Headless::create(HeadlessOptions{.size = {260, 80}, .clear = Color32::grey(32)});
  ASSERT_TRUE(created) << created.error();
  h = std::move(*created);
  const float fractions[] = {0.002f, 0.0021f, 0.25f, 1};
  const Color32 arc = Color32::rgb(150, 172, 255);
  const float R = 20, W = 3;
  auto centre = [&](int i) { return Vec2(40 + 60.0f * static_cast<float>(i), 40); };
  paint([&](const Painter& p) {
    for (int i = 0; i < 4; ++i) paint_ring(p, centre(i), R, W, fractions[i], arc);
  });
  ASSERT_TRUE(write_png("ring.png", h->screenshot()));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(fractions[i]);
    const Vec2 c = centre(i);
    const Color32 top = h->pixel({c.x, c.y - R});
    if (i == 0) expect_color(top, Color32::grey(58));
    else EXPECT_GT(top.b, top.r + 40);
    // Left of the centre the track shows until the arc reaches it (at 1).
    const Color32 left = h->pixel({c.x - R, c.y});
    if (i < 3) expect_color(left, Color32::grey(58));
    else expect_color(left, arc, 8);
    // A quarter reaches the right, not the bottom.
    if (i == 2) {
      // Probed 3 above the exact right, short of the arc's end, where the colour would mix with
      // the track.
      expect_color(h->pixel({c.x + R, c.y - 3}), arc, 8);
      expect_color(h->pixel({c.x, c.y + R}), Color32::grey(58));
    }
    // The ring is hollow: the background shows through at its centre.
    expect_color(h->pixel(c), Color32::grey(32));
  }
}

TEST_F(GlassTest, PolygonPolylineAndArcPixels) {
  paint([&](const Painter& p) {
    const Vec2 square[] = {{10, 10}, {50, 10}, {50, 50}, {10, 50}};
    fill_convex_polygon(p, square, Color32::rgb(0, 0, 255));
    const Vec2 two[] = {{60, 10}, {90, 10}};
    fill_convex_polygon(p, two, Color32::rgb(255, 0, 0));  // fewer than 3 points: nothing
    const Vec2 zig[] = {{100, 20.5f}, {150, 20.5f}, {150, 60}};
    // Centred on y = 20.5 with width 3, the line covers 19 to 22, so the probed pixel is fully
    // white and has no blended edge.
    stroke_polyline(p, zig, 3, Color32::white());
    stroke_arc(p, {250, 100}, 40, 0, std::numbers::pi_v<float>, Color32::rgb(0, 255, 0));
    stroke_arc(p, {350, 100}, 40, 0, std::numbers::pi_v<float>, Color32::transparent());
  });
  expect_color(h->pixel({30, 30}), Color32::rgb(0, 0, 255));
  expect_color(h->pixel({10.5f, 30}), Color32::rgb(0, 0, 255));  // no feather: the edge pixel is full
  expect_color(h->pixel({75, 10}), Color32::transparent());
  expect_color(h->pixel({125, 20.5f}), Color32::white());
  expect_color(h->pixel({150.5f, 40}), Color32::white());
  // A closing line from the last point to the first would pass through about this point.
  expect_color(h->pixel({125, 40}), Color32::transparent());      // not closed
  EXPECT_GT(h->pixel({250, 140}).g, 100);                          // bottom of the half turn (angles grow toward +y)
  expect_color(h->pixel({250, 60}), Color32::transparent());
}
