// The toolkit layer on the headless driver: painter pixels, hit-testing,
// clicks, drags, keyboard focus, animations, repaint scheduling, paint
// callbacks, text measurement and elision, and text fields.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "base/text.h"
#include "gui/headless.h"
#include "gui/system_faces.h"
#include "support/pixels.h"
#include "support/temp_home.h"
#include "gui/text_field.h"

using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

// Each test gets its own fixture object from GoogleTest, so widgets, focus, fonts and the clock
// start fresh. Most tests follow one pattern: queue input on `h`, draw a frame with a lambda that
// writes its responses into locals, then check those locals or the frame's output.
class GuiTest : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal to the set-up, so GoogleTest skips the test body and no test
  // runs with a null `h`.
  void SetUp() override {
    auto created = Headless::create();
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  // Owned by the fixture and replaceable in the middle of a test: the undo test moves a fresh
  // driver in for each round.
  std::unique_ptr<Headless> h;
};

}  // namespace

// ---------------------------------------------------------------- painter

TEST_F(GuiTest, PainterColoursAtChosenPixels) {
  // One row draws with `paint`, then reads a single pixel at `at`, which is in points and may be
  // fractional to hit the middle of a stroke.
  struct Case {
    const char* what;
    std::function<void(const Painter&)> paint;
    Vec2 at;
    Color32 want;
  };
  // Covers 10 to 50 on both axes, so (30, 30) is its centre, x = 9 lies just outside its left
  // edge, and a stroke of 4 drawn inside that edge covers x from 10 to 14.
  const Rect box(10, 10, 50, 50);
  const Case cases[] = {
      {"opaque fill", [&](const Painter& p) { p.rect_filled(box, 0, Color32::grey(200)); }, {30, 30}, Color32::grey(200)},
      {"premultiplied white at alpha 128",
       [&](const Painter& p) { p.rect_filled(box, 0, Color32::white_alpha(128)); }, {30, 30}, Color32::white_alpha(128)},
      {"white 128 over black",
       [&](const Painter& p) {
         // The opaque ground makes the blend exact: premultiplied white 128 adds 128 to black's 0
         // and the covered alpha returns to 255, which is opaque grey 128.
         p.rect_filled(Rect(0, 0, 100, 100), 0, Color32::black());
         p.rect_filled(box, 0, Color32::white_alpha(128));
       },
       {30, 30}, Color32::grey(128)},
      {"outside a shape stays clear", [&](const Painter& p) { p.rect_filled(box, 0, Color32::grey(200)); }, {5, 30},
       Color32::transparent()},
      {"stroke lies inside the edge",
       [&](const Painter& p) { p.rect(box, 0, Color32::grey(40), Stroke{4, Color32::grey(250)}); }, {11.5f, 30},
       Color32::grey(250)},
      {"stroke leaves the fill inside",
       [&](const Painter& p) { p.rect(box, 0, Color32::grey(40), Stroke{4, Color32::grey(250)}); }, {16, 30},
       Color32::grey(40)},
      {"nothing of the stroke outside",
       [&](const Painter& p) { p.rect(box, 0, Color32::grey(40), Stroke{4, Color32::grey(250)}); }, {9, 30},
       Color32::transparent()},
      {"rounded corner cut away", [&](const Painter& p) { p.rect_filled(box, 12, Color32::grey(200)); }, {11, 11},
       Color32::transparent()},
      {"opacity halves a premultiplied colour",
       [&](const Painter& p) { p.with_opacity(0.5f).rect_filled(box, 0, Color32::grey(200)); }, {30, 30},
       Color32(100, 100, 100, 128)},
      {"clip cuts shapes", [&](const Painter& p) { p.with_clip_rect(Rect(0, 0, 20, 100)).rect_filled(box, 0, Color32::grey(200)); },
       {30, 30}, Color32::transparent()},
      {"circle centre", [&](const Painter& p) { p.circle_filled({30, 30}, 10, Color32::rgb(200, 0, 0)); }, {30, 30},
       Color32::rgb(200, 0, 0)},
      {"ellipse is wider than tall",
       [&](const Painter& p) { p.ellipse_filled({30, 30}, {20, 5}, Color32::rgb(0, 200, 0)); }, {47, 30},
       Color32::rgb(0, 200, 0)},
      {"line segment", [&](const Painter& p) { p.line_segment({10, 30.5f}, {60, 30.5f}, Stroke{3, Color32::grey(255)}); },
       {35, 30.5f}, Color32::grey(255)},
      {"later layer covers earlier drawing",
       [&](const Painter& p) {
         // Painted first on purpose. If call order decided, the red rectangle below would cover
         // it; blue at the end shows that the layer outranks the order of calls.
         p.with_layer(Layer::Foreground).rect_filled(box, 0, Color32::rgb(0, 0, 255));
         p.rect_filled(box, 0, Color32::rgb(255, 0, 0));
       },
       {30, 30}, Color32::rgb(0, 0, 255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One frame per row, so the pixel shows that row's drawing alone. The rows that expect
    // transparent rely on the previous row's shapes being gone.
    h->frame([&](Ui& ui) { c.paint(ui.painter()); });
    expect_color(h->pixel(c.at), c.want);
  }
}

// Counts vertices instead of reading pixels: a shape cut away by the clip would look the same
// whether or not it had been sent to the GPU, and this test wants it dropped before that.
TEST_F(GuiTest, ShapesWhollyOutsideTheClipEmitNoGeometry) {
  struct Case {
    const char* what;
    // Draws near `at`, reaching at most a few dozen points to the right and down, so moving `at`
    // alone places the whole shape inside or outside the clip.
    std::function<void(const Painter&, Vec2 at)> draw;
  };
  const Stroke line{2, Color32::white()};
  const Case cases[] = {
      {"rect", [](const Painter& p, Vec2 at) { p.rect(Rect::from_min_size(at, {30, 20}), 4, Color32::grey(90), {1, Color32::white()}); }},
      {"circle", [&](const Painter& p, Vec2 at) { p.circle_filled(at + Vec2(10, 10), 10, Color32::white()); p.circle_stroke(at + Vec2(10, 10), 10, line); }},
      {"ellipse", [&](const Painter& p, Vec2 at) { p.ellipse_filled(at + Vec2(10, 10), {10, 5}, Color32::white()); p.ellipse_stroke(at + Vec2(10, 10), {10, 5}, line); }},
      {"lines", [&](const Painter& p, Vec2 at) {
         const Vec2 pts[] = {at, at + Vec2(20, 0), at + Vec2(20, 20)};
         p.line_segment(at, at + Vec2(20, 20), line);
         p.line(pts, line);
         p.closed_line(pts, line);
         p.convex_polygon(pts, Color32::white(), line);
       }},
      {"mesh", [](const Painter& p, Vec2 at) {
         const Vertex v[] = {{at, {}, Color32::white()}, {at + Vec2(20, 0), {}, Color32::white()}, {at + Vec2(0, 20), {}, Color32::white()}};
         const uint32_t i[] = {0, 1, 2};
         p.mesh(v, i);
       }},
      {"image", [](const Painter& p, Vec2 at) { p.image(TextureId{}, Rect::from_min_size(at, {20, 20})); }},
      {"text", [](const Painter& p, Vec2 at) { p.text(at, Align2::LEFT_TOP, "Hello", FontId::proportional(14), Color32::white()); }},
  };
  const Rect clip(100, 100, 300, 300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The control half: at (150, 150) the shape is inside the clip of 100 to 300 and must yield
    // vertices. Without it, a row that draws nothing anywhere would pass the zero check below.
    h->frame([&](Ui& ui) { c.draw(ui.painter().with_clip_rect(clip), {150, 150}); });
    EXPECT_GT(h->ctx().vertex_count(), 0u);
    // One origin beyond each side of the clip. The two side positions keep y between 150 and 170,
    // inside the clip's vertical range, so just the horizontal test can reject them.
    for (Vec2 outside : {Vec2(150, 20), Vec2(150, 340), Vec2(20, 150), Vec2(340, 150)}) {
      h->frame([&](Ui& ui) {
        // Repeats the shape 200 times in steps of 0.1 points, at most 19.9 down. From y = 20 a
        // shape 20 tall still ends at 59.9, well above the clip's top at 100, so the expected
        // count stays zero.
        for (int i = 0; i < 200; ++i) c.draw(ui.painter().with_clip_rect(clip), outside + Vec2(0, i * 0.1f));
      });
      EXPECT_EQ(h->ctx().vertex_count(), 0u) << outside.x << "," << outside.y;
    }
  }
}

TEST_F(GuiTest, MeshesAndTexturesKeepTheirColours) {
  ImageRgba img{2, 1, {255, 0, 0, 255, 0, 0, 128, 128}};  // red, half-transparent blue
  // Nearest sampling keeps the two texels unmixed. Stretched over 40 points from x = 100, red
  // fills 100 to 120 and blue 120 to 140, so the samples at 105 and 135 read pure texels.
  TextureHandle tex = h->ctx().load_texture("two", img, TextureOptions{.linear = false});
  h->frame([&](Ui& ui) {
    const Painter p = ui.painter();
    const Vertex tri[] = {{{0, 0}, {}, Color32::rgb(0, 255, 0)}, {{40, 0}, {}, Color32::rgb(0, 255, 0)},
                          {{0, 40}, {}, Color32::rgb(0, 255, 0)}};
    const uint32_t idx[] = {0, 1, 2};
    p.mesh(tri, idx);
    p.image(tex->id(), Rect(100, 0, 140, 20));
    // The tint multiplies all four channels of the premultiplied texel: 255 * 128 / 255 gives 128,
    // so opaque red turns into (128, 0, 0, 128).
    p.image(tex->id(), Rect(100, 30, 140, 50), Rect(0, 0, 1, 1), Color32::white_alpha(128));
  });
  expect_color(h->pixel({5, 5}), Color32::rgb(0, 255, 0));
  // Inside the triangle's bounding square but past its slanted edge, where x + y = 40: here the
  // sum is 70. It shows that a triangle was filled and not a rectangle.
  expect_color(h->pixel({35, 35}), Color32::transparent());
  expect_color(h->pixel({105, 10}), Color32::rgb(255, 0, 0));
  expect_color(h->pixel({135, 10}), Color32(0, 0, 128, 128));
  expect_color(h->pixel({105, 40}), Color32(128, 0, 0, 128));  // tinted by half-white
  EXPECT_EQ(tex->size(), Vec2(2, 1));

  // Updating replaces the texels; dropping the last handle frees the texture
  // at the next frame.
  h->ctx().update_texture(tex, ImageRgba{1, 1, {0, 255, 0, 255}});
  EXPECT_EQ(tex->size(), Vec2(1, 1));
  h->frame([&](Ui& ui) { ui.painter().image(tex->id(), Rect(100, 0, 140, 20)); });
  // This spot was blue before the update. Green here means the single new texel now fills the
  // whole image.
  expect_color(h->pixel({135, 10}), Color32::rgb(0, 255, 0));
  // The GL name is copied out first because the handle is gone after the reset, while the name is
  // still needed to ask GL whether the texture exists.
  const GLuint name = tex->id().value;
  EXPECT_TRUE(glIsTexture(name));
  tex.reset();
  // An empty frame gives the context its chance to delete the texture; the reset by itself does
  // not promise that the GL object is gone.
  h->frame(nullptr);
  EXPECT_FALSE(glIsTexture(name));
}

TEST_F(GuiTest, TextMeasurementAgreesWithWhatIsDrawn) {
  const FontId font = FontId::named(17.5f, "Brinvel Interface");
  const std::string text = "Measure me, please";
  Vec2 size;
  auto app = [&](Ui& ui) {
    ui.painter().rect_filled(ui.screen_rect(), 0, Color32::black());
    size = ui.painter().text_wrapped({20, 20}, text, font, Color32::white(), INFINITY);
  };
  h->settle(app);  // the first frame asks for the font's exact size
  ImageRgba img = h->screenshot();
  // Starting values that any inked pixel replaces. If nothing is drawn, `ink_right` stays at -1
  // and the assertion below stops the test before the bounds are compared.
  int ink_left = 10000, ink_right = -1, ink_top = 10000, ink_bottom = -1;
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.at(x, y).r > 40) {
        ink_left = std::min(ink_left, x), ink_right = std::max(ink_right, x);
        ink_top = std::min(ink_top, y), ink_bottom = std::max(ink_bottom, y);
      }
  ASSERT_GE(ink_right, 0) << "no text drawn";
  EXPECT_GE(ink_left, 20);
  EXPECT_LE(ink_left, 23);
  // `ink_right` is the index of the last inked column, so adding 1 turns it into an edge
  // comparable with the start at 20 plus the measured width. The tolerance of 3 leaves room for
  // side bearings and faint edge pixels under the threshold.
  EXPECT_NEAR(ink_right + 1, 20 + size.x, 3);
  EXPECT_GE(ink_top, 20);
  EXPECT_LE(ink_bottom, 20 + size.y);
  // The height of a single row equals the font size exactly, fraction included, and does not come
  // from the ink.
  EXPECT_FLOAT_EQ(size.y, 17.5f);

  // Wrapping: the measured block is as tall as the rows drawn.
  Vec2 wrapped;
  // Half of the text's own width cannot hold it in one row, so at least two rows of 17.5 must
  // result, 35 points or more.
  h->frame([&](Ui& ui) { wrapped = ui.painter().text_size(text, font, size.x / 2); });
  EXPECT_GE(wrapped.y, 2 * 17.5f);
  EXPECT_LE(wrapped.x, size.x / 2 + 0.5f);
}

TEST_F(GuiTest, FractionalSizesAndFamiliesMeasureDifferently) {
  // `empty` starts at -1 so that the 0 expected later can only come from measuring the empty
  // string, not from a variable left untouched.
  float w13 = 0, w135 = 0, mono = 0, empty = -1;
  auto app = [&](Ui& ui) {
    const Painter p = ui.painter();
    w13 = p.text_size("abcdefghij", FontId::proportional(13)).x;
    w135 = p.text_size("abcdefghij", FontId::proportional(13.5f)).x;
    // Compares the narrowest and widest letters of the same face. A ratio of 1 means equal
    // advances; a proportional face slipping in would give far less.
    mono = p.text_size("iiiiiiiiii", FontId::monospace(13)).x / p.text_size("mmmmmmmmmm", FontId::monospace(13)).x;
    empty = p.text_size("", FontId::proportional(13)).x;
  };
  h->settle(app);
  EXPECT_GT(w135, w13);
  EXPECT_FLOAT_EQ(mono, 1.0f);
  EXPECT_EQ(empty, 0);
}

TEST_F(GuiTest, ZoomScalesPointsAndRebuildsFonts) {
  float zoom = 1, width = 0;
  Rect screen;
  auto app = [&](Ui& ui) {
    // Set in each frame from the captured variable, so changing `zoom` between two calls to settle
    // is all that is needed to switch the scale.
    ui.set_zoom_factor(zoom);
    screen = ui.screen_rect();
    width = ui.painter().text_size("Zoomed text", FontId::proportional(14)).x;
    ui.painter().rect_filled(Rect(10, 10, 50, 50), 0, Color32::grey(200));
  };
  h->settle(app);
  const float width_at_1 = width;
  EXPECT_EQ(screen, Rect(0, 0, 884, 552));
  zoom = 1.25f;
  h->settle(app);
  EXPECT_FLOAT_EQ(h->ctx().pixels_per_point(), 1.25f);
  // The window keeps its physical size of 884 by 552, so the zoom shrinks the screen in points:
  // 884 / 1.25 = 707.2.
  EXPECT_NEAR(screen.width(), 884 / 1.25f, 1e-3);
  EXPECT_NEAR(width, width_at_1, width_at_1 * 0.08f);  // the same text in points, drawn crisper
  EXPECT_EQ(h->pixel({45, 45}), Color32::grey(200));   // 56 physical pixels in
  // `pixel` takes points. x = 52 lands on physical pixel 65, past the box's edge at 50 * 1.25 =
  // 62.5. If it were read as a physical pixel it would fall inside the box and come out grey.
  EXPECT_EQ(h->pixel({52, 30}), Color32::transparent());
}

// ---------------------------------------------------------------- glyph cache

namespace {

// The ink of `text` drawn alone, white on black, as a top-down alpha map of a
// fixed box (so two drawings compare byte for byte).
std::vector<uint8_t> ink_of(Headless& h, std::string_view text, const FontId& font) {
  auto app = [&](Ui& ui) {
    ui.painter().rect_filled(ui.screen_rect(), 0, Color32::black());
    ui.painter().text({10, 10}, Align2::LEFT_TOP, text, font, Color32::white());
  };
  // Draws a single frame without settling. The test for text at a new size depends on this: its
  // first call must capture the very first frame at that size.
  h.frame(app);
  const ImageRgba img = h.screenshot();
  std::vector<uint8_t> ink;
  // The box grows with the font: at size 24 it is 288 wide and 72 tall from (10, 10). Text running
  // past it is cut alike in both drawings, so equal maps mean equal ink within the box. For white
  // on black the green channel alone gives the coverage.
  for (int y = 10; y < 10 + 3 * static_cast<int>(font.size); ++y)
    for (int x = 10; x < 10 + 12 * static_cast<int>(font.size); ++x) ink.push_back(img.at(x, y).g);
  return ink;
}

bool has_colour(const ImageRgba& img, const Rect& r) {
  for (int y = static_cast<int>(r.min.y); y < static_cast<int>(r.max.y); ++y)
    for (int x = static_cast<int>(r.min.x); x < static_cast<int>(r.max.x); ++x) {
      const Color32 c = img.at(x, y);
      // Greys have three equal channels, so a gap above 40 between neighbours means real colour,
      // while small rounding differences pass as grey. Red and blue need no test of their own:
      // more than 80 apart, they force one of these two gaps above 40.
      if (std::abs(c.r - c.g) > 40 || std::abs(c.g - c.b) > 40) return true;
    }
  return false;
}

}  // namespace

TEST_F(GuiTest, EveryScriptDrawsFromTheFallbackChain) {
  struct Case {
    const char* script;
    const char* text;
  };
  const Case cases[] = {
      {"Chinese", "中文字体"}, {"Japanese", "日本語かなカナ"}, {"Korean", "한국어"}, {"Arabic", "مرحبا"},
      {"Hebrew", "שלום"},      {"Devanagari", "नमस्ते"},     {"Thai", "สวัสดี"},   {"emoji", "😀🚀"},
  };
  const FontId font = FontId::proportional(20);
  // A character no font has draws as the family's missing-glyph box.
  const std::string nowhere = "\U0010FFFD";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::string boxes;
    // One box per code point, not per byte: four for the Chinese row. This is the string that text
    // without any matching font would look like.
    for (size_t i = 0; i < brinvel::to_u32(c.text).size(); ++i) boxes += nowhere;
    const std::vector<uint8_t> drawn = ink_of(*h, c.text, font);
    EXPECT_NE(drawn, ink_of(*h, boxes, font)) << "drawn as boxes";
    // Needed besides the comparison above, because a blank drawing would also differ from a row of
    // boxes.
    EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](uint8_t v) { return v > 100; })) << "nothing drawn";
  }
  // Emoji keep their own colours under a white tint.
  h->frame([&](Ui& ui) {
    ui.painter().rect_filled(ui.screen_rect(), 0, Color32::black());
    ui.painter().text({10, 10}, Align2::LEFT_TOP, "😀", FontId::proportional(32), Color32::white());
  });
  // A white tint multiplies by one and leaves the glyph's colours alone. An emoji drawn as a plain
  // coverage mask would come out grey and fail here.
  EXPECT_TRUE(has_colour(h->screenshot(), Rect(10, 10, 50, 50)));
}

TEST_F(GuiTest, RightToLeftRowsInDisplayOrderAndArabicJoined) {
  struct Case {
    const char* what;
    const char* text;
    // U+202D forces left-to-right order up to U+202C, so this string spells out the expected
    // picture glyph by glyph, without relying on the reordering under test.
    const char* same_as;    // drawn left to right as given (an override)
    // The wrong result to rule out, such as the letters in memory order or the digits reversed. It
    // guards against two drawings being equal for a trivial reason, such as both being blank.
    const char* differs;
  };
  // In the second row the Hebrew word moves to the right and is reversed while 123 keeps its
  // order. In the third, U+FE91 is the initial form of beh and U+FE90 the final one; reading
  // starts at the right, so the final form stands on the left.
  const Case cases[] = {
      {"Hebrew reads right to left", "שלום", "\u202Dםולש\u202C", "\u202Dשלום\u202C"},
      {"numbers stay left to right", "שלום 123", "\u202D123 םולש\u202C", "\u202D321 םולש\u202C"},
      {"Arabic letters join", "بب", "\u202D\uFE90\uFE91\u202C", "\u202D\u0628\u0628\u202C"},
  };
  const FontId font = FontId::proportional(24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> drawn = ink_of(*h, c.text, font);
    EXPECT_EQ(drawn, ink_of(*h, c.same_as, font));
    EXPECT_NE(drawn, ink_of(*h, c.differs, font));
  }
  // Invisible format characters take no room.
  float plain = 0, marked = 0;
  h->frame([&](Ui& ui) {
    plain = ui.painter().text_size("ab", font).x;
    marked = ui.painter().text_size("a\u200D\u200Eb\uFE0F", font).x;
  });
  // Exact equality is wanted: even a tiny advance for the joiner, the direction mark or the
  // variation selector would show up as a difference.
  EXPECT_EQ(plain, marked);
}

TEST_F(GuiTest, FamiliesFromFilesAndBytes) {
  auto mono_path = find_system_face(SYSTEM_MONO);
  ASSERT_TRUE(mono_path) << mono_path.error();
  brinvel::testing::TempDir dir;
  struct Case {
    const char* what;
    std::string path;
  };
  const Case bad[] = {{"missing", (dir.path() / "none.ttf").string()}, {"a folder", dir.path().string()}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(load_font_file(c.path));
    FontDefinitions defs;
    EXPECT_FALSE(defs.add_font_file("x", c.path));
    // A failed add must leave the definitions as they were, with no empty entry under the name
    // that a family could later refer to.
    EXPECT_FALSE(defs.fonts.contains("x"));
  }
  auto defs = default_font_definitions();
  ASSERT_TRUE(defs);
  ASSERT_TRUE(defs->add_font_file("Code From File", *mono_path));
  auto bytes = load_font_file(*mono_path);
  ASSERT_TRUE(bytes);
  // Registers the same face a second time from a copy of its bytes, so the two routes can be
  // compared by width.
  defs->add_font("Code From Bytes", std::vector<uint8_t>(bytes->bytes->begin(), bytes->bytes->end()));
  defs->set_family("From File", {"Code From File", "system-sans"});
  // Lists no fallback of its own, which is what makes the width of the Chinese character below a
  // test of the fallbacks found outside the family's list.
  defs->set_family("From Bytes", {"Code From Bytes"});
  // Moves the definitions into the context; `defs` must not be used after this line.
  h->ctx().set_fonts(std::move(*defs));
  float file = 0, mem = 0, mono = 0, fallback_cjk = 0;
  h->frame([&](Ui& ui) {
    file = ui.painter().text_size("iiii", FontId::named(16, "From File")).x;
    mem = ui.painter().text_size("iiii", FontId::named(16, "From Bytes")).x;
    mono = ui.painter().text_size("mmmm", FontId::named(16, "From Bytes")).x;
    fallback_cjk = ui.painter().text_size("中", FontId::named(16, "From Bytes")).x;
  });
  EXPECT_GT(file, 0);
  EXPECT_EQ(file, mem);
  EXPECT_EQ(mem, mono);           // a monospace face: every letter as wide
  EXPECT_GT(fallback_cjk, 0);    // from the system's fallbacks
}

TEST_F(GuiTest, NewSizesAndScriptsAddGlyphsToTheSameAtlas) {
  // Both ends are included, so 10 to 22 means thirteen sizes. The rows overlap on screen, which
  // does not matter because the test looks at glyph counts and not at pixels.
  auto draw_sizes = [&](float from, float to, std::string_view text) {
    h->frame([&](Ui& ui) {
      for (float size = from; size <= to; size += 1)
        ui.painter().text({10, size * 2}, Align2::LEFT_TOP, text, FontId::proportional(size), Color32::white());
    });
  };
  draw_sizes(14, 14, "Hello");
  // Kept as a copy, since the later checks compare the atlas and the glyph count with this
  // starting point.
  const Context::FontStats first = h->ctx().font_stats();
  ASSERT_NE(first.atlas_texture, 0u);
  ASSERT_GT(first.glyphs, 0u);
  // Twelve sizes and a new script: glyphs are added, the atlas stays.
  draw_sizes(10, 22, "Hello");
  draw_sizes(18, 18, "你好世界");
  const Context::FontStats more = h->ctx().font_stats();
  EXPECT_EQ(more.atlas_texture, first.atlas_texture);
  EXPECT_EQ(more.atlas_resets, 0u);
  // Thirteen sizes were drawn, but 14 was there already, which leaves 12 new ones. "Hello" has
  // four distinct letters, so 12 * 4 = 48, plus 4 Chinese characters: at least 52 more glyphs.
  EXPECT_GE(more.glyphs, first.glyphs + 12 * 4 + 4);
  // Sizes left unused for many frames are not dropped and made again.
  for (int i = 0; i < 200; ++i) h->frame([](Ui&) {});
  draw_sizes(10, 22, "Hello");
  // An unchanged count means the second drawing of the same sizes found its glyphs in place after
  // 200 idle frames.
  EXPECT_EQ(h->ctx().font_stats().glyphs, more.glyphs);
}

TEST_F(GuiTest, TextAtANewSizeIsRightInItsFirstFrame) {
  const FontId font = FontId::proportional(31);
  // Size 31 must not be used earlier in this test: the comparison is worth something because this
  // call is the first time the size is drawn.
  const std::vector<uint8_t> first = ink_of(*h, "Crisp at once", font);
  const std::vector<uint8_t> later = ink_of(*h, "Crisp at once", font);
  EXPECT_EQ(first, later);  // not a neighbouring size scaled for a frame
  EXPECT_FALSE(h->output().repaint_after.has_value());
}

TEST_F(GuiTest, AFullAtlasIsEmptiedBetweenFramesAndDrawnAgain) {
  std::u32string many;
  // Two thousand distinct characters from U+4E00 on, each needing a glyph of its own at size 96,
  // far more area than the atlas is expected to hold at once.
  for (char32_t c = 0x4E00; c < 0x4E00 + 2000; ++c) many += c;
  const std::string text = brinvel::from_u32(many);
  auto app = [&](Ui& ui) {
    // Each of these characters takes three bytes in UTF-8, so steps of 300 bytes cut the text into
    // rows of 100 whole characters and no cut splits one. The 6000 bytes make 20 rows.
    for (size_t i = 0; i < text.size(); i += 3 * 100)
      ui.painter().text({0, static_cast<float>(i / 300) * 2}, Align2::LEFT_TOP, text.substr(i, 300), FontId::proportional(96),
                        Color32::white());
  };
  h->frame(app);
  // The frame that runs out of room cannot show everything, so it has to ask for another one; the
  // reset is then checked after the second frame.
  EXPECT_TRUE(h->output().repaint_after.has_value());  // some did not fit
  h->frame(app);
  EXPECT_GE(h->ctx().font_stats().atlas_resets, 1u);
  // Small text after the storm draws as it should.
  const std::vector<uint8_t> a = ink_of(*h, "Still here", FontId::proportional(16));
  EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](uint8_t v) { return v > 100; }));
}

TEST_F(GuiTest, TextFieldShowsCharactersOfAnyScript) {
  std::string text;
  auto app = [&](Ui& ui) {
    ui.painter().rect_filled(ui.screen_rect(), 0, Color32::black());
    text_field(ui, Rect(10, 10, 400, 50), Id::of("field"), text, {.font = FontId::proportional(20)});
  };
  auto ink = [&] {
    h->frame(app);
    const ImageRgba img = h->screenshot();
    std::vector<uint8_t> v;
    for (int y = 10; y < 50; ++y)
      for (int x = 10; x < 400; ++x) v.push_back(img.at(x, y).g);
    return v;
  };
  text = "日本語";
  const std::vector<uint8_t> cjk = ink();
  // The same field now shows three replacement characters. If the field could not draw Japanese,
  // both pictures would match.
  text = "\uFFFD\uFFFD\uFFFD";
  EXPECT_NE(cjk, ink());
}

TEST_F(GuiTest, TextFieldKeepsCharactersBeyondSixteenBits) {
  std::string text = "x\uE000y";  // a private-use character of the user's own
  // Replaces the clipboard with a fixed string that mixes plain letters and characters beyond 16
  // bits, so the paste exercises both kinds within one insertion.
  h->ctx().set_clipboard_reader([] { return std::string("a😀b𠀀"); });
  std::optional<std::string> copied;
  auto app = [&](Ui& ui) { text_field(ui, Rect(10, 10, 400, 50), Id::of("field"), text, {.hint = "Emoji 🎉"}); };
  h->frame(app);
  // The hint doubles as the field's label for lookups, and it does so even though the field
  // already holds text.
  ASSERT_TRUE(h->click_label("Emoji 🎉", app));
  // The click leaves the cursor wherever it landed in the text; End makes the place of insertion
  // certain.
  h->key(Key::End);
  h->frame(app);
  h->type("🚀");
  h->frame(app);
  EXPECT_EQ(text, "x\uE000y🚀");
  h->key(Key::V, Modifiers{.ctrl = true});
  h->frame(app);
  EXPECT_EQ(text, "x\uE000y🚀a😀b𠀀");
  h->key(Key::A, Modifiers{.ctrl = true});
  h->frame(app);
  h->key(Key::C, Modifiers{.ctrl = true});
  // The copied text belongs to the output of the very frame that handles Ctrl+C, so it is taken
  // from that frame's result.
  copied = h->frame(app).copied_text;
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, "x\uE000y🚀a😀b𠀀");
}

TEST_F(GuiTest, TextFieldUndoesCharactersBeyondSixteenBitsLikeAnyOther) {
  // The same keys with a character Dear ImGui holds itself ("é") and with
  // ones that pass through stand-ins must leave the same texts.
  for (const std::string typed : {"é", "😀", "\uE000"}) {
    SCOPED_TRACE(typed);
    // A new driver for each round, so that neither the focus nor the undo history of the previous
    // character reaches the next one. It is checked before it replaces `h`.
    auto fresh = Headless::create();
    ASSERT_TRUE(fresh) << fresh.error();
    h = std::move(*fresh);
    std::string text;
    auto app = [&](Ui& ui) { text_field(ui, Rect(10, 10, 400, 40), Id::of("field"), text, {.hint = "Type here"}); };
    // Draws two frames, since input may be held over for a second one, and returns a copy of the
    // text as it stands then.
    auto step = [&] {
      h->frame(app);
      h->frame(app);
      return text;
    };
    h->frame(app);
    ASSERT_TRUE(h->click_label("Type here", app));
    h->type("hello");
    EXPECT_EQ(step(), "hello");
    h->key(Key::Home);
    h->frame(app);
    h->type(typed);
    EXPECT_EQ(step(), typed + "hello");
    h->key(Key::Z, Modifiers{.ctrl = true});
    EXPECT_EQ(step(), "hello");
    h->key(Key::Y, Modifiers{.ctrl = true});
    EXPECT_EQ(step(), typed + "hello");
    // Over a selection: one undo takes the character away, the next brings
    // the selected text back.
    h->key(Key::A, Modifiers{.ctrl = true});
    h->frame(app);
    h->key_up(Key::A);  // Ctrl let go: the next key event says so
    h->type(typed);
    EXPECT_EQ(step(), typed);
    h->key(Key::Z, Modifiers{.ctrl = true});
    EXPECT_EQ(step(), "");
    h->key(Key::Z, Modifiers{.ctrl = true});
    EXPECT_EQ(step(), typed + "hello");
    h->key(Key::End);
    h->frame(app);
    // Typing on after the undo steps shows that the field still takes input and that the restored
    // text is what it goes on editing.
    h->type("!");
    EXPECT_EQ(step(), typed + "hello!");
  }
}

TEST_F(GuiTest, TextFieldTakesKeysAndTextOfOneFrameInTheirOrder) {
  std::string text;
  TextFieldResponse r;
  auto app = [&](Ui& ui) {
    r = text_field(ui, Rect(10, 10, 400, 40), Id::of("field"), text, {.hint = "Type here"});
  };
  h->frame(app);
  ASSERT_TRUE(h->click_label("Type here", app));
  // `before` is the text the row starts from, `input` queues events without drawing a frame, and
  // `after` is the text once all of them have taken effect.
  struct Case {
    std::string name, before;
    std::function<void()> input;
    std::string after;
  };
  // In the first row a and b are typed, Backspace removes b and c follows: "ac". Text applied
  // ahead of keys would give "abc" and then "ab". The repeating row sends three key-downs and one
  // key-up, so three letters of "abcd" go and "a" remains.
  const Case cases[] = {
      {"text, key, text", "", [&] { h->type("a"); h->type("b"); h->key(Key::Backspace); h->type("c"); }, "ac"},
      {"one key twice", "ab", [&] { h->key(Key::Backspace); h->key(Key::Backspace); }, ""},
      {"two keys", "abc", [&] { h->key(Key::Home); h->key(Key::Delete); }, "bc"},
      {"held key repeating", "abcd", [&] { for (int i = 0; i < 3; ++i) h->key_down(Key::Backspace); h->key_up(Key::Backspace); }, "a"},
      {"shortcut, text", "old", [&] { h->key(Key::A, Modifiers{.ctrl = true}); h->key_down(Key::N); h->type("new"); h->key_up(Key::N); }, "new"},
      {"emoji after a key", "ab", [&] { h->key(Key::Home); h->type("😀"); h->key(Key::End); h->type("é"); }, "😀abé"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    text = c.before;
    h->frame(app);
    // Writing `text` from outside does not say where the cursor goes, so End gets a frame of its
    // own before the events under test are queued.
    h->key(Key::End);
    h->frame(app);
    c.input();
    // Held by reference, so the repaint request is checked before settle draws further frames.
    const FrameOutput& out = h->frame(app);
    // What waits for the next frame asks for it at once.
    if (text != c.after) {
      EXPECT_EQ(out.repaint_after, std::optional<double>(0));
    }
    h->settle(app);
    EXPECT_EQ(text, c.after);
    EXPECT_TRUE(r.has_focus);
  }
}

TEST_F(GuiTest, TextFieldEditsTextHoldingBytesThatAreNotUtf8) {
  // The literal is split because a hex escape takes as many hex digits as follow, and d, e and f
  // would be read as part of it. 0xFF can occur nowhere in UTF-8; 0xC3 opens a two-byte character
  // whose second byte is missing.
  std::string text = "abc\xFF" "def\xC3";
  auto app = [&](Ui& ui) { text_field(ui, Rect(10, 10, 400, 40), Id::of("field"), text, {.hint = "Type here"}); };
  h->frame(app);
  h->click_at({20, 25}, app);
  h->key(Key::Home);
  h->frame(app);
  EXPECT_EQ(text, "abc\xFF" "def\xC3");  // untouched until edited
  h->type("X");
  h->frame(app);
  // The first edit writes the whole text back, and each of the two bad bytes has become one U+FFFD
  // while the letters around them are kept.
  EXPECT_EQ(text, "Xabc\uFFFDdef\uFFFD");
}

TEST_F(GuiTest, TextFieldNeverWritesU_FFFDWhenStandInsRunOut) {
  // More distinct characters beyond 16 bits than there are stand-ins.
  std::string many;
  // These characters take four bytes each in UTF-8, so the string is 25604 bytes long.
  for (char32_t c = 0x20000; c < 0x20000 + 6401; ++c) brinvel::append_utf8(many, c);
  std::string big = many, small = "😀";
  bool show_big = true;
  TextFieldResponse r;
  auto app = [&](Ui& ui) {
    if (show_big) r = text_field(ui, Rect(10, 10, 400, 40), Id::of("big"), big);
    else r = text_field(ui, Rect(10, 60, 400, 90), Id::of("small"), small);
  };
  h->frame(app);
  // Its last character shows as U+FFFD: the field takes no edits.
  h->click_at({20, 25}, app);
  EXPECT_TRUE(r.has_focus);
  h->key(Key::End);
  h->frame(app);
  h->type("x");
  h->frame(app);
  h->key(Key::Backspace);
  h->frame(app);
  // Covers the frame of the Backspace; the comparison below also covers the typed x, since any
  // edit would have altered the string.
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(big == many);  // not printed: 25 kB
  // Once no field holds them, the stand-ins start again.
  show_big = false;
  // A frame without the big field has to come first, so that nothing it held is still in use when
  // the small field takes part in editing.
  h->frame(app);
  h->click_at({20, 75}, app);
  EXPECT_TRUE(r.has_focus);
  h->key(Key::End);
  h->frame(app);
  h->type("x");
  h->frame(app);
  EXPECT_EQ(small, "😀x");
}

TEST_F(GuiTest, ElisionCutsBetweenCharacters) {
  const FontId font = FontId::proportional(14);
  const std::string text = "Ünïcödé ťéxť wïth àccénts ëvérywhéré";
  std::string out, fits;
  float full = 0, out_width = 0;
  auto app = [&](Ui& ui) {
    const Painter p = ui.painter();
    full = p.text_size(text, font).x;
    out = p.elide(text, font, full / 2);
    // Measured with the ellipsis included, because the limit applies to the whole result and not
    // to the part that was kept.
    out_width = p.text_size(out, font).x;
    fits = p.elide(text, font, full + 1);
  };
  h->settle(app);
  EXPECT_EQ(fits, text);
  // The ellipsis alone is three bytes in UTF-8, so more than three means that some of the text
  // survived the cut.
  ASSERT_GT(out.size(), 3u);
  EXPECT_LE(out_width, full / 2);
  const std::string ellipsis = "\u2026";
  ASSERT_EQ(out.substr(out.size() - ellipsis.size()), ellipsis);
  const std::string kept = out.substr(0, out.size() - ellipsis.size());
  EXPECT_EQ(text.substr(0, kept.size()), kept);
  // The cut falls on a character boundary: the next byte starts a character.
  EXPECT_NE(static_cast<uint8_t>(text[kept.size()]) & 0xC0, 0x80);
}

// ---------------------------------------------------------------- interaction

TEST_F(GuiTest, TopmostWidgetWinsWhateverTheCallOrder) {
  // Widget a is drawn first and b second in each row, and the pointer sits at (45, 45), inside
  // both rectangles. The rows vary just the layer of a and the clip of b.
  struct Case {
    const char* what;
    Layer a_layer;
    Rect b_clip;
    bool a_wins;
  };
  const Case cases[] = {
      {"the later of two overlapping widgets", Layer::Middle, Rect::everything(), false},
      {"a higher layer drawn first", Layer::Foreground, Rect::everything(), true},
      {"a clip that hides the later widget there", Layer::Middle, Rect(0, 0, 35, 200), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto created = Headless::create();
    ASSERT_TRUE(created);
    Headless& hh = **created;
    Response a, b;
    auto app = [&](Ui& ui) {
      a = ui.with_layer(c.a_layer).interact(Rect(0, 0, 60, 60), Id::of("a"), Sense::click());
      b = ui.with_clip_rect(c.b_clip).interact(Rect(30, 30, 90, 90), Id::of("b"), Sense::click());
    };
    hh.frame(app);
    hh.move({45, 45});
    hh.frame(app);
    EXPECT_EQ(a.hovered, c.a_wins);
    EXPECT_EQ(b.hovered, !c.a_wins);
    // Press and release both arrive before the next frame, and that must still count as one click.
    hh.press();
    hh.release();
    hh.frame(app);
    EXPECT_EQ(a.clicked, c.a_wins);
    EXPECT_EQ(b.clicked, !c.a_wins);
  }
}

TEST_F(GuiTest, ClickIsPressAndReleaseOnTheSameWidget) {
  Response a, b;
  auto app = [&](Ui& ui) {
    a = ui.interact(Rect(0, 0, 40, 40), Id::of("btn", 1), Sense::click());
    b = ui.interact(Rect(50, 0, 90, 40), Id::of("btn", 2), Sense::click());
  };
  h->frame(app);
  h->move({20, 20});
  h->press();
  h->frame(app);
  EXPECT_TRUE(a.pointer_down_on);
  EXPECT_FALSE(a.clicked);
  h->move({70, 20});
  h->release();
  h->frame(app);
  // The press began on a and the release fell on b, so neither of them saw both halves of a click.
  EXPECT_FALSE(a.clicked);
  EXPECT_FALSE(b.clicked);

  // The pointer has not moved since, so this press lands on b.
  h->press();
  h->release();
  h->frame(app);
  EXPECT_TRUE(b.clicked);
  EXPECT_FALSE(b.key_activated);

  h->press(PointerButton::Secondary);
  h->release(PointerButton::Secondary);
  h->frame(app);
  EXPECT_TRUE(b.secondary_clicked);
  EXPECT_FALSE(b.clicked);

  // A second click soon after, in the same place, is a double click.
  h->advance(0.5);
  h->press();
  h->release();
  h->frame(app);
  EXPECT_FALSE(b.double_clicked);
  h->advance(0.2);
  h->press();
  h->release();
  h->frame(app);
  EXPECT_TRUE(b.double_clicked);
}

TEST_F(GuiTest, DragStartsAfterMovementOrAtOnceForDragOnlyWidgets) {
  Response both, drag_only;
  auto app = [&](Ui& ui) {
    both = ui.interact(Rect(0, 0, 100, 100), Id::of("both"), Sense::click_and_drag());
    drag_only = ui.interact(Rect(200, 0, 300, 100), Id::of("drag"), Sense::drag());
  };
  h->frame(app);
  h->move({50, 50});
  h->press();
  h->frame(app);
  EXPECT_FALSE(both.drag_started);
  // Three points from the press is within the slack for a shaky click, so the widget that also
  // senses clicks does not start dragging yet.
  h->move({53, 50});
  h->frame(app);
  EXPECT_FALSE(both.drag_started);
  h->move({70, 50});
  h->frame(app);
  EXPECT_TRUE(both.drag_started);
  EXPECT_TRUE(both.dragged);
  // The delta counts from the previous frame and not from the press: 70 - 53 = 17, although the
  // pointer is 20 away from where it went down.
  EXPECT_EQ(both.drag_delta, Vec2(17, 0));
  h->move({80, 50});
  h->frame(app);
  EXPECT_FALSE(both.drag_started);
  EXPECT_TRUE(both.dragged);
  h->release();
  h->frame(app);
  EXPECT_TRUE(both.drag_stopped);
  // Once a press has turned into a drag, its release no longer counts as a click, even though the
  // pointer is still over the widget.
  EXPECT_FALSE(both.clicked);

  h->move({250, 50});
  h->press();
  h->frame(app);
  // With no click to tell apart from a drag, the press itself starts the drag and no movement is
  // needed.
  EXPECT_TRUE(drag_only.drag_started);
  h->release();
  h->frame(app);
  EXPECT_FALSE(drag_only.clicked);
}

TEST_F(GuiTest, TabMovesFocusAndEnterOrSpaceActivates) {
  Response r[3];
  auto app = [&](Ui& ui) {
    for (int i = 0; i < 3; ++i) r[i] = ui.interact(Rect(i * 50.0f, 0, i * 50.0f + 40, 40), Id::of("b", i), Sense::click());
    ui.interact(Rect(0, 100, 40, 140), Id::of("area"), Sense::hover());  // not focusable
  };
  h->frame(app);
  h->key(Key::Tab);
  h->frame(app);
  EXPECT_TRUE(r[0].has_focus);
  h->key(Key::Tab);
  h->frame(app);
  EXPECT_TRUE(r[1].has_focus);
  h->key(Key::Tab, Modifiers{.shift = true});
  h->frame(app);
  EXPECT_TRUE(r[0].has_focus);
  h->key(Key::Tab, Modifiers{.ctrl = true});  // the desk's tab switch, not focus
  h->frame(app);
  EXPECT_TRUE(r[0].has_focus);
  // Going back from the first widget wraps round to the last clickable one, passing over the hover
  // area, which is drawn after it.
  h->key(Key::Tab, Modifiers{.shift = true});
  h->frame(app);
  EXPECT_TRUE(r[2].has_focus);
  for (Key k : {Key::Enter, Key::Space}) {
    h->key(k);
    h->frame(app);
    EXPECT_TRUE(r[2].clicked);
    EXPECT_TRUE(r[2].key_activated);
    EXPECT_FALSE(r[0].clicked);
  }
  // A press on nothing focusable drops the focus.
  h->move({300, 300});
  h->press();
  h->release();
  h->frame(app);
  EXPECT_FALSE(r[2].has_focus);
}

TEST_F(GuiTest, AnimationsRunLinearlyOnTheGuiClock) {
  float b = -1, v = -1;
  bool on = false;
  float target = 0;
  auto app = [&](Ui& ui) {
    b = ui.animate_bool(Id::of("hover"), on, 0.14f);
    v = ui.animate_value(Id::of("level"), target, 1.0f);
  };
  h->frame(app);
  // On its first frame an animation stands at its target. Nothing is in flight, so no repaint is
  // requested.
  EXPECT_EQ(b, 0);
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(h->output().repaint_after);
  on = true;
  target = 10;
  h->frame(app);
  // This frame merely notes the new target. The clock has not moved since, so the value is still
  // where it was.
  EXPECT_EQ(b, 0);
  EXPECT_EQ(h->output().repaint_after, 0.0);  // in flight: another frame at once
  h->advance(0.07);
  h->frame(app);
  // 0.07 s of the 0.14 s run is half, so the bool is at 0.5. The value covers 0.07 of its one
  // second towards 10, which makes 0.7.
  EXPECT_NEAR(b, 0.5f, 1e-4);
  EXPECT_NEAR(v, 0.7f, 1e-4);
  // Turned back half-way: the bool returns at the same speed from where it is.
  on = false;
  target = 0;
  h->frame(app);
  h->advance(0.035);
  h->frame(app);
  EXPECT_NEAR(b, 0.25f, 1e-4);
  // The two turn back by different rules. The bool loses 0.035 / 0.14 = 0.25 from 0.5. The value
  // starts a new one-second run from 0.7 down to 0, so after 0.035 s it stands at 0.6755.
  EXPECT_NEAR(v, 0.7f - 0.7f * 0.035f, 1e-4);
  h->advance(1.0);
  h->frame(app);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(h->output().repaint_after);
}

TEST_F(GuiTest, RepaintRequestsAreScheduledAndWakeTheLoop) {
  // A negative value means that the frame asks for nothing, which lets the same lambda serve for
  // frames with and without a request.
  double after = -1;
  auto app = [&](Ui& ui) {
    if (after >= 0) ui.request_repaint_after(after);
  };
  h->frame(app);
  EXPECT_FALSE(h->output().repaint_after);
  after = 0.25;
  h->frame(app);
  ASSERT_TRUE(h->output().repaint_after);
  EXPECT_DOUBLE_EQ(*h->output().repaint_after, 0.25);
  after = -1;
  h->advance(0.1);
  h->frame(app);  // the earlier request is still pending, 0.15 s away
  ASSERT_TRUE(h->output().repaint_after);
  EXPECT_NEAR(*h->output().repaint_after, 0.15, 1e-9);
  // The clock is now 0.3 s past the request for 0.25 s, so this frame answers it and nothing stays
  // pending.
  h->advance(0.2);
  h->frame(app);
  EXPECT_FALSE(h->output().repaint_after);

  std::atomic<int> wakes{0};
  h->ctx().set_wake([&] { wakes++; });
  // The request comes from another thread, hence the atomic counter. Joining first ensures the
  // wake has happened before it is counted.
  std::thread([&] { h->ctx().request_repaint_after(2); }).join();
  EXPECT_EQ(wakes.load(), 1);
  ASSERT_TRUE(h->ctx().repaint_deadline());
  // The deadline is a point on the GUI clock, while the frame output reports the time left until
  // it.
  EXPECT_NEAR(*h->ctx().repaint_deadline(), h->time() + 2, 1e-9);
}

TEST_F(GuiTest, PaintCallbackRunsInItsRectAndGlStateIsRestored) {
  PaintCallbackInfo seen;
  GLuint other_fbo = 0, other_vao = 0;
  h->frame(nullptr);
  // Foreign GL objects for the callback to leave bound, so that the drawing after it would go to
  // the wrong place unless the state were put back.
  glGenFramebuffers(1, &other_fbo);
  glGenVertexArrays(1, &other_vao);
  auto app = [&](Ui& ui) {
    const Painter p = ui.painter();
    p.rect_filled(Rect(0, 0, 200, 200), 0, Color32::black());
    p.callback(Rect(20, 30, 60, 50), [&](const PaintCallbackInfo& info) {
      seen = info;
      // glClear ignores the viewport but obeys the scissor. The callback enables the test without
      // setting a box, so the red stays inside the rectangle only if the box was set before the
      // call.
      glEnable(GL_SCISSOR_TEST);
      glClearColor(1, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      // Leave a mess behind.
      glDisable(GL_BLEND);
      glBindVertexArray(other_vao);
      glUseProgram(0);
      glViewport(0, 0, 1, 1);
      glBindFramebuffer(GL_FRAMEBUFFER, other_fbo);
    });
    // Drawn after the callback, this one shape depends on all the state disturbed above: blending,
    // vertex array, program, viewport and framebuffer. Its pixel is read as grey 128 below.
    p.rect_filled(Rect(100, 100, 150, 150), 0, Color32::white_alpha(128));
  };
  h->frame(app);
  EXPECT_EQ(seen.rect, Rect(20, 30, 60, 50));
  EXPECT_EQ(seen.viewport_px[0], 20);
  // GL counts rows from the bottom, so the rectangle's lower edge at y = 50 in a window 552 high
  // becomes 502.
  EXPECT_EQ(seen.viewport_px[1], 552 - 50);
  EXPECT_EQ(seen.viewport_px[2], 40);
  EXPECT_EQ(seen.viewport_px[3], 20);
  expect_color(h->pixel({40, 40}), Color32::rgb(255, 0, 0));
  expect_color(h->pixel({10, 40}), Color32::black());             // the callback stayed in its rect
  expect_color(h->pixel({125, 125}), Color32::grey(128));         // blended, in our buffer
  glDeleteFramebuffers(1, &other_fbo);
  glDeleteVertexArrays(1, &other_vao);
}

TEST_F(GuiTest, AccessibilityListNamesEveryInteractiveWidget) {
  auto app = [&](Ui& ui) {
    Response r = ui.interact(Rect(0, 0, 40, 40), Id::of("ok"), Sense::click());
    ui.describe(r, Role::Button, "OK");
    // The child's area ends at x = 30 and y = 100 while the widget reaches x = 60, so its listed
    // rectangle is cut to a width of 30 and keeps its height.
    ui.child(Rect(0, 50, 30, 100)).interact(Rect(0, 50, 60, 80), Id::of("half"), Sense::drag());
    ui.with_enabled(false).interact(Rect(0, 200, 10, 210), Id::of("off"), Sense::click());
  };
  h->frame(app);
  ASSERT_EQ(h->widgets().size(), 3u);
  EXPECT_EQ(h->widgets()[0].label, "OK");
  EXPECT_EQ(h->widgets()[0].role, Role::Button);
  EXPECT_EQ(h->widgets()[1].rect, Rect(0, 50, 30, 80));  // the visible part
  EXPECT_TRUE(h->widgets()[1].enabled);
  EXPECT_FALSE(h->widgets()[2].enabled);  // listed, as disabled
  EXPECT_TRUE(h->find("OK"));
  EXPECT_FALSE(h->find("Cancel"));
}

TEST_F(GuiTest, OnlyWebLinksAreOpened) {
  h->frame([](Ui& ui) {
    ui.open_url("https://example.com/a b");
    // The scheme is matched without regard to case, and the second argument must reach the output
    // as the new-tab flag.
    ui.open_url("HTTP://example.com", false);
    ui.open_url("file:///etc/passwd");
    ui.open_url("javascript:alert(1)");
    ui.open_url("ftp://example.com");
    ui.copy_text("copied");
    ui.send(viewport::Title{"t"});
  });
  const FrameOutput& out = h->output();
  ASSERT_EQ(out.open_urls.size(), 2u);
  // The address is handed on as given, with the space in it left unencoded.
  EXPECT_EQ(out.open_urls[0].url, "https://example.com/a b");
  EXPECT_TRUE(out.open_urls[0].new_tab);
  EXPECT_FALSE(out.open_urls[1].new_tab);
  EXPECT_EQ(out.copied_text, "copied");
  // The window title is the one viewport command; opened links and copied text travel in their own
  // fields of the output.
  EXPECT_EQ(out.commands.size(), 1u);
}

TEST_F(GuiTest, MemoryKeepsValuesPerId) {
  std::optional<bool> b;
  std::optional<double> d;
  int frame = 0;
  // The first frame stores and reads, the second reads and then forgets, the third reads again.
  // Forgetting after the read lets the checks after two frames still see the value.
  auto app = [&](Ui& ui) {
    if (frame == 0) {
      ui.set_memory_bool(Id::of("dict_hold"), true);
      ui.set_memory_double(Id::of("x", 2), 1.5);
    }
    b = ui.memory_bool(Id::of("dict_hold"));
    d = ui.memory_double(Id::of("x", 2));
    if (frame == 1) ui.forget(Id::of("dict_hold"));
    frame++;
  };
  h->frame(app);
  h->frame(app);
  EXPECT_EQ(b, true);
  EXPECT_EQ(d, 1.5);
  h->frame(app);
  EXPECT_FALSE(b);
  // The number 1 and the string "1" must give different ids, or a widget keyed by index could
  // share state with one keyed by name.
  EXPECT_FALSE(Id::of("a", 1) == Id::of("a", "1"));
  EXPECT_EQ(Id::of("a", 1), Id::of("a", 1));
}

TEST_F(GuiTest, PointerPressesGiveNoKeyboardFocus) {
  Response r[2];
  auto app = [&](Ui& ui) {
    for (int i = 0; i < 2; ++i) r[i] = ui.interact(Rect(i * 50.0f, 0, i * 50.0f + 40, 40), Id::of("b", i), Sense::click());
  };
  h->frame(app);
  h->move({20, 20});
  h->frame(app);
  h->press();
  h->frame(app);
  h->release();
  h->frame(app);
  EXPECT_TRUE(r[0].clicked);
  EXPECT_FALSE(r[0].has_focus);
  // Moves the pointer off the button as well, so neither hovering nor the last click can explain a
  // reaction to Space.
  h->move({300, 300});
  h->key(Key::Space);
  h->frame(app);
  EXPECT_FALSE(r[0].clicked);  // Space does not fire the button clicked last

  // Focus from Tab; a press on another widget takes it away.
  h->key(Key::Tab);
  h->frame(app);
  ASSERT_TRUE(r[0].has_focus);
  h->move({70, 20});
  h->press();
  h->frame(app);
  h->release();
  h->frame(app);
  // The pressed button is clicked, yet it takes no focus itself: the press just clears the focus
  // that Tab had given.
  EXPECT_TRUE(r[1].clicked);
  EXPECT_FALSE(r[0].has_focus);
  EXPECT_FALSE(r[1].has_focus);
  // A press on the focused widget keeps its focus.
  h->key(Key::Tab);
  h->frame(app);
  ASSERT_TRUE(r[0].has_focus);
  h->move({20, 20});
  h->press();
  h->frame(app);
  h->release();
  h->frame(app);
  EXPECT_TRUE(r[0].has_focus);
}

TEST_F(GuiTest, DisabledWidgetsAreListedAndSwallowThePointer) {
  Response below, disabled;
  auto app = [&](Ui& ui) {
    below = ui.interact(Rect(0, 0, 200, 200), Id::of("below"), Sense::click());
    ui.describe(below, Role::Button, "Below");
    Ui off = ui.with_enabled(false);
    disabled = off.interact(Rect(50, 50, 150, 150), Id::of("off"), Sense::click_and_drag());
    off.describe(disabled, Role::Button, "Off");
  };
  h->frame(app);
  auto info = h->find("Off");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->enabled);
  EXPECT_EQ(info->role, Role::Button);
  EXPECT_TRUE(h->find("Below")->enabled);

  // The click succeeds in finding the disabled widget, since it is listed like the others, and
  // sends the pointer to it.
  ASSERT_TRUE(h->click_label("Off", app));
  h->frame(app);
  EXPECT_FALSE(below.clicked);
  EXPECT_FALSE(disabled.clicked);
  EXPECT_FALSE(disabled.hovered);
  h->move({100, 100});
  h->frame(app);
  EXPECT_FALSE(below.hovered);  // covered
  // Beside the disabled one the widget below still answers.
  h->move({20, 20});
  h->press();
  h->frame(app);
  h->release();
  h->frame(app);
  EXPECT_TRUE(below.clicked);
  // Tab passes over it.
  h->key(Key::Tab);
  h->frame(app);
  h->key(Key::Tab);
  h->frame(app);
  EXPECT_TRUE(below.has_focus);
  EXPECT_FALSE(disabled.has_focus);
}

// ---------------------------------------------------------------- text fields

TEST_F(GuiTest, TextFieldTypesAndEscapeNeverReverts) {
  std::string text = "start";
  TextFieldResponse r;
  auto app = [&](Ui& ui) { r = text_field(ui, Rect(10, 10, 300, 40), Id::of("field"), text, {.hint = "Type here"}); };
  h->frame(app);
  EXPECT_TRUE(h->find("Type here"));
  h->click_label("Type here", app);
  EXPECT_TRUE(r.has_focus);
  h->key(Key::End);
  h->frame(app);
  h->type(" and more");
  h->frame(app);
  EXPECT_EQ(text, "start and more");
  EXPECT_TRUE(r.changed);
  h->key(Key::Escape);
  h->frame(app);
  EXPECT_FALSE(r.changed);
  h->frame(app);
  EXPECT_EQ(text, "start and more");
  // The view still sees Escape and shortcuts.
  bool saw_escape = false, saw_ctrl_k = false;
  auto app2 = [&](Ui& ui) {
    // The field is drawn before the input is read, so these checks show that a focused field
    // leaves both keys for code that runs later in the frame.
    app(ui);
    saw_escape |= ui.input().key_pressed(Key::Escape);
    saw_ctrl_k |= ui.input().shortcut(Modifiers{.ctrl = true}, Key::K);
  };
  h->key(Key::Escape);
  h->key(Key::K, Modifiers{.ctrl = true});
  h->frame(app2);
  EXPECT_TRUE(saw_escape);
  EXPECT_TRUE(saw_ctrl_k);
  EXPECT_EQ(text, "start and more");
}

TEST_F(GuiTest, OverlappingTextFieldsTheTopmostGetsThePointer) {
  std::string first, second;
  TextFieldResponse a, b;
  auto app = [&](Ui& ui) {
    a = text_field(ui, Rect(10, 10, 200, 40), Id::of("first"), first);
    b = text_field(ui, Rect(100, 20, 300, 50), Id::of("second"), second);
  };
  h->frame(app);
  h->frame(app);
  h->move({150, 30});  // inside both
  h->frame(app);
  EXPECT_FALSE(a.hovered);
  EXPECT_TRUE(b.hovered);
  h->press();
  h->release();
  h->frame(app);
  h->frame(app);
  EXPECT_TRUE(b.has_focus);
  EXPECT_FALSE(a.has_focus);
  h->type("xy");
  h->frame(app);
  EXPECT_EQ(second, "xy");
  EXPECT_EQ(first, "");
}

TEST_F(GuiTest, TextFieldUnderAButtonGetsNoPointer) {
  std::string text;
  TextFieldResponse f;
  Response button;
  auto app = [&](Ui& ui) {
    f = text_field(ui, Rect(10, 10, 300, 40), Id::of("field"), text);
    button = ui.interact(Rect(250, 10, 300, 40), Id::of("send"), Sense::click());
  };
  h->frame(app);
  h->move({275, 25});
  h->frame(app);
  // The button is drawn after the field and covers its right end, so the field must not ask for
  // the text cursor there.
  EXPECT_EQ(h->output().cursor, CursorIcon::Default);
  h->press();
  h->release();
  h->frame(app);
  EXPECT_TRUE(button.clicked);
  h->frame(app);
  EXPECT_FALSE(f.has_focus);
  // Typed while nothing has the focus; the text must not find its way into the field the pointer
  // was over.
  h->type("nope");
  h->frame(app);
  EXPECT_EQ(text, "");
  // Beside the button the field takes the click and shows the text cursor.
  h->move({50, 25});
  h->frame(app);
  EXPECT_EQ(h->output().cursor, CursorIcon::Text);
  h->press();
  h->release();
  h->frame(app);
  h->type("yes");
  h->frame(app);
  EXPECT_EQ(text, "yes");
}

TEST_F(GuiTest, TextFieldKeysEnterTabAndShiftEnter) {
  std::string line, area;
  TextFieldResponse l, a;
  Response after;
  auto app = [&](Ui& ui) {
    l = text_field(ui, Rect(10, 10, 300, 40), Id::of("line"), line);
    a = text_field(ui, Rect(10, 60, 300, 160), Id::of("area"), area,
                   {.hint = "Message", .multiline = true, .newline_on_shift_enter = true});
    after = ui.interact(Rect(10, 200, 50, 240), Id::of("after"), Sense::click());
  };
  h->frame(app);
  h->key(Key::Tab);
  h->frame(app);
  // The second frame lets the field take up the keyboard before anything is typed.
  h->frame(app);
  EXPECT_TRUE(l.has_focus);
  h->type("one");
  h->frame(app);
  EXPECT_EQ(line, "one");
  // Enter on a single line lets go of the focus in the same frame.
  h->key(Key::Enter);
  h->frame(app);
  EXPECT_TRUE(l.lost_focus);
  EXPECT_FALSE(l.has_focus);

  h->click_label("Message", app);
  h->frame(app);
  EXPECT_TRUE(a.has_focus);
  h->type("a");
  h->frame(app);
  h->key(Key::Enter);  // plain Enter inserts nothing
  h->frame(app);
  h->key(Key::Enter, Modifiers{.shift = true});
  h->frame(app);
  h->type("b");
  h->frame(app);
  // Exactly one line break: the one from Shift+Enter. The plain Enter before it left no trace and
  // did not take the focus away.
  EXPECT_EQ(area, "a\nb");
  EXPECT_TRUE(a.has_focus);
  // Tab leaves the field for the next clickable widget.
  h->key(Key::Tab);
  h->frame(app);
  h->frame(app);
  EXPECT_TRUE(after.has_focus);
  EXPECT_EQ(area, "a\nb");
}

// A field given the keyboard in the frame of a key (it appears with it, or
// was shown without the focus) loses none of that key's text.
TEST_F(GuiTest, AFieldGivenTheKeyboardKeepsTheTextTypedInThatFrame) {
  for (const bool appears : {true, false}) {
    SCOPED_TRACE(appears ? "the field appears with the key" : "the field was shown");
    std::string text;
    bool show = !appears, ask = false;
    // Both rounds share one driver, so the flag is part of the id and the second round's field
    // starts without the state of the first.
    const Id id = Id::of("appears", appears);
    auto app = [&](Ui& ui) {
      if (!show) return;
      // Asks for the focus until the field has it or holds text, so the request stops by itself
      // once the first letter has arrived.
      if (ask && !ui.has_focus(id) && text.empty()) ui.request_focus(id);
      text_field(ui, Rect(10, 10, 300, 40), id, text);
    };
    h->frame(app);
    h->frame(app);
    show = ask = true;
    h->type("s");
    h->frame(app);
    EXPECT_EQ(h->output().repaint_after, 0.0) << "the held text asks for the next frame";
    // Arrives while the s may still be waiting. The expected "sk-" fails if the held letter is
    // lost, doubled or put after this one.
    h->type("k");
    h->frame(app);
    h->type("-");
    h->frame(app);
    h->settle(app);
    EXPECT_EQ(text, "sk-");
  }
}

// Input can change what a frame shows after the widgets that show it were
// drawn, so a frame with input asks for the next one; an idle frame does not.
TEST_F(GuiTest, AFrameWithInputAsksForTheNextOne) {
  auto app = [&](Ui& ui) { (void)ui.interact(Rect(10, 10, 100, 40), Id::of("b"), Sense::click()); };
  h->move({50, 25});
  h->frame(app);
  h->frame(app);
  EXPECT_FALSE(h->output().repaint_after) << "pointer moves alone ask for nothing";
  struct Case {
    const char* what;
    std::function<void()> input;
  };
  // The rows run in this order on one driver: the release ends the press of the row before it, so
  // the two must stay next to each other.
  const Case cases[] = {
      {"press", [&] { h->press(); }},
      {"release", [&] { h->release(); }},
      {"key", [&] { h->key(Key::A); }},
      {"text", [&] { h->type("a"); }},
      {"scroll", [&] { h->scroll({0, 10}); }},
      {"dropped file", [&] { h->drop_file("/tmp/x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.input();
    h->frame(app);
    EXPECT_EQ(h->output().repaint_after, 0.0);
    // Moves the clock past the immediate request, so the next frame shows whether a frame without
    // input asks for yet another.
    h->advance(0.02);
    h->frame(app);
    EXPECT_FALSE(h->output().repaint_after) << "the follow-up frame is idle";
  }
}

// A press inside a focused multi-line field keeps its focus and puts the
// cursor where it landed.
TEST_F(GuiTest, APressInAFocusedMultiLineFieldKeepsTheFocusAndMovesTheCursor) {
  std::string area = "hello world";
  TextFieldResponse a;
  auto app = [&](Ui& ui) {
    a = text_field(ui, Rect(10, 60, 300, 160), Id::of("area"), area,
                   {.hint = "Message", .multiline = true, .newline_on_shift_enter = true});
  };
  h->frame(app);
  h->click_at({250, 70}, app);  // right of the text: the cursor goes to its end
  ASSERT_TRUE(a.has_focus);
  h->type("!");
  h->frame(app);
  // An ASSERT, because the rest of the test builds on the cursor having gone to the end; the later
  // click has to move it away from there.
  ASSERT_EQ(area, "hello world!");
  h->click_at({11, 70}, app);  // before the first letter
  h->frame(app);
  EXPECT_TRUE(a.has_focus);
  h->type(">");
  h->frame(app);
  // The character at the front shows both things at once: without the focus it would not have
  // arrived, and with the old cursor it would stand after the exclamation mark.
  EXPECT_EQ(area, ">hello world!");
}
