// The icon set: the bundled sprite's symbols, the cut-out documents, pixel
// sizes and placement, the texture cache, and the icons as drawn (saved as
// icons.png and fallback.png in the working folder).
#include "desk/icons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <set>

#include "gui/headless.h"
#include "gui/image.h"
#include "support/pixels.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

// viewBox widths other than 512.
const std::map<std::string, int> WIDTHS = {
    {"Plus", 448}, {"Paperclip", 448}, {"Copy", 448}, {"Ghost", 448}, {"Check", 448}, {"Branch", 448},
    {"Calendar", 448}, {"Book", 448}, {"Dots", 448}, {"Bolt", 448}, {"Trash", 448}, {"User", 448},
    {"Lock", 448}, {"Bell", 448}, {"Database", 448}, {"Code", 640}, {"Slash", 640}, {"Robot", 640},
    {"Plug", 384}, {"Mic", 384}, {"ArrowUp", 384}, {"Stop", 384}, {"Close", 384}, {"Play", 384},
    {"File", 384}, {"Pin", 384}, {"Star", 576}, {"Terminal", 576}, {"Eye", 576}, {"Map", 576},
    {"Spark", 576}, {"Keyboard", 576}, {"Card", 576}, {"ChevronRight", 320}, {"ChevronLeft", 320},
    {"GitHub", 496},
};

TEST(IconSprite, HoldsEveryIconInOrderWithOneWhiteReadyPath) {
  const std::string sprite(ICON_SPRITE);
  ASSERT_TRUE(sprite.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\">"));
  EXPECT_TRUE(sprite.ends_with("</svg>\n") || sprite.ends_with("</svg>"));
  const size_t comment = sprite.find("<!--");
  ASSERT_NE(comment, std::string::npos);
  EXPECT_EQ(sprite.find("<!--", comment + 4), std::string::npos) << "one crediting comment";
  EXPECT_NE(sprite.find("Font Awesome Free 6.7.2"), std::string::npos);
  EXPECT_NE(sprite.find("CC BY 4.0"), std::string::npos);

  const std::regex symbol_re(R"re(<symbol ([^>]*)>(.*?)</symbol>)re");
  const std::regex attrs_re(R"re(^id="([A-Za-z]+)" viewBox="0 0 (\d+) 512"$)re");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(sprite.begin(), sprite.end(), symbol_re); it != std::sregex_iterator(); ++it) {
    const std::string attrs = (*it)[1], body = (*it)[2];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(attrs, m, attrs_re)) << attrs;
    const std::string id = m[1];
    SCOPED_TRACE(id);
    ids.push_back(id);
    const int want_width = WIDTHS.contains(id) ? WIDTHS.at(id) : 512;
    EXPECT_EQ(std::stoi(m[2]), want_width);
    EXPECT_TRUE(std::regex_match(body, std::regex(R"re(<path fill="currentColor" d="[^"<>]+"/>)re"))) << body.substr(0, 80);
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(ICON_COUNT));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "ids are unique";
  for (int i = 0; i < ICON_COUNT; ++i) {
    const int value = i < 57 ? i + 10 : i - 57;  // Plus to Sun, then User to Database
    EXPECT_EQ(ids[i], ICON_NAMES[value]) << "position " << i;
  }
}

TEST(IconDocument, CutsOneSymbolOutAndWhitensIt) {
  const std::string sprite =
      R"(<svg xmlns="http://www.w3.org/2000/svg"><symbol id="PlusOne" viewBox="0 0 100 512"><path fill="currentColor" d="M1"/></symbol>)"
      R"(<symbol id="Plus" viewBox="0 0 448 512"><path fill="currentColor" d="M2" stroke="currentColor"/></symbol>)"
      R"(<symbol id="Broken" viewBox="0 0 448 512"><path d="M3"/></svg>)";
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Plus", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 448 512" color="#fff"><path fill="#ffffff" d="M2" stroke="#ffffff"/></svg>)"},
      {"PlusOne", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 512" color="#fff"><path fill="#ffffff" d="M1"/></svg>)"},
      {"Plu", std::nullopt},     // a name is matched with its closing quote
      {"Search", std::nullopt},  // not in the sprite
      {"Broken", std::nullopt},  // no closing tag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(icon_document(sprite, c.name), c.want);
  }
}

TEST(IconPlacement, PixelSizeAndSquareOnWholePixels) {
  struct Case {
    float half, ppp;
    Vec2 centre;
    uint32_t px;
    float side;
  };
  const Case cases[] = {
      {3, 1, {50, 40}, 8, 8},            // 6 px asked, 8 the least
      {9, 1.25f, {50.3f, 40.7f}, 23, 18.4f},  // 22.5 rounds away from zero
      {10, 1, {20, 20}, 20, 20},
      {10, 2, {20.1f, 20.2f}, 40, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.half << " at " << c.ppp);
    const uint32_t px = icon_pixel_size(c.half, c.ppp);
    EXPECT_EQ(px, c.px);
    const Rect r = snapped_square(c.centre.x, c.centre.y, px, c.ppp);
    EXPECT_NEAR(r.width(), c.side, 1e-4);
    EXPECT_NEAR(r.height(), c.side, 1e-4);
    EXPECT_NEAR(r.left() * c.ppp, std::round(r.left() * c.ppp), 1e-3) << "left on a whole pixel";
    EXPECT_NEAR(r.top() * c.ppp, std::round(r.top() * c.ppp), 1e-3) << "top on a whole pixel";
    EXPECT_LE(std::abs(r.center().x - c.centre.x), 0.5f / c.ppp + 1e-4);
    EXPECT_LE(std::abs(r.center().y - c.centre.y), 0.5f / c.ppp + 1e-4);
  }
}

TEST(IconRaster, NarrowGlyphIsCentredWithClearColumnsAtBothSides) {
  // A 448-wide symbol filled edge to edge, at 24 px: scale 24/512 and 1.5 px
  // of margin left and right.
  const std::string sprite =
      R"(<svg><symbol id="Block" viewBox="0 0 448 512"><path fill="currentColor" d="M0 0H448V512H0Z"/></symbol></svg>)";
  auto doc = icon_document(sprite, "Block");
  ASSERT_TRUE(doc);
  auto image = render_svg_square(*doc, 24);
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 24);
  ASSERT_EQ(image->height, 24);
  struct Column {
    int x;
    uint8_t alpha;
  };
  for (Column c : {Column{0, 0}, Column{1, 128}, Column{2, 255}, Column{12, 255}, Column{21, 255}, Column{22, 128},
                   Column{23, 0}}) {
    SCOPED_TRACE(c.x);
    const Color32 px = image->at(c.x, 12);
    EXPECT_NEAR(px.a, c.alpha, 2);
    EXPECT_EQ(px.r, px.a) << "white, premultiplied";
    EXPECT_EQ(px.g, px.a);
    EXPECT_EQ(px.b, px.a);
  }
  EXPECT_EQ(image->at(12, 0).a, 255) << "the full height is used";
}

TEST(SvgRaster, PremultipliedRgbaOfTheFittedDocument) {
  struct Case {
    std::string name, svg;
    Vec2 probe;  // pixel of a 10 px square
    std::optional<Color32> want;  // nothing: the document is refused
  };
  const std::string ns = "xmlns=\"http://www.w3.org/2000/svg\"";
  const Case cases[] = {
      {"red", "<svg " + ns + " viewBox=\"0 0 4 4\"><rect width=\"4\" height=\"4\" fill=\"#ff0000\"/></svg>", {5, 5},
       Color32(255, 0, 0, 255)},
      {"half blue", "<svg " + ns + " viewBox=\"0 0 4 4\"><rect width=\"4\" height=\"4\" fill=\"#0000ff\" fill-opacity=\".5\"/></svg>",
       {5, 5}, Color32(0, 0, 128, 128)},
      // 20 x 10 fitted by its width: rows 0 to 2 stay clear.
      {"wide, top", "<svg " + ns + " viewBox=\"0 0 20 10\"><rect width=\"20\" height=\"10\" fill=\"#00ff00\"/></svg>",
       {5, 1}, Color32(0, 0, 0, 0)},
      {"wide, middle", "<svg " + ns + " viewBox=\"0 0 20 10\"><rect width=\"20\" height=\"10\" fill=\"#00ff00\"/></svg>",
       {5, 5}, Color32(0, 255, 0, 255)},
      {"sized without a viewBox", "<svg " + ns + " width=\"8\" height=\"8\"><rect width=\"8\" height=\"8\" fill=\"#fff\"/></svg>",
       {9, 9}, Color32(255, 255, 255, 255)},
      {"not a document", "<svg", {0, 0}, std::nullopt},
      {"no size at all", "<svg " + ns + "><rect width=\"8\" height=\"8\"/></svg>", {0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = render_svg_square(c.svg, 10);
    ASSERT_EQ(image.has_value(), c.want.has_value());
    if (image) {
      EXPECT_EQ(image->at(static_cast<int>(c.probe.x), static_cast<int>(c.probe.y)), *c.want);
    }
  }
}

// Counts rasterisations and can be told to fail.
struct CountingRasterizer {
  int calls = 0;
  bool fail = false;
  IconTextures::Rasterizer fn() {
    return [this](std::string_view svg, uint32_t px) -> Result<ImageRgba> {
      ++calls;
      if (fail) return brinvel::fail("forced failure");
      return render_svg_square(svg, px);
    };
  }
};

class IconPaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Headless::create({.size = {400, 240}, .clear = Color32::grey(33)});
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  std::unique_ptr<Headless> h;
};

TEST_F(IconPaintTest, OneRasterisationPerSizeAndFailuresAreNotRetried) {
  CountingRasterizer counter;
  const std::string sprite = std::string(ICON_SPRITE);
  // Search left out of the sprite.
  std::string without_search = sprite;
  without_search.replace(without_search.find("<symbol id=\"Search\""), 8, "<symbax ");
  IconTextures textures(sprite, counter.fn());
  IconTextures missing(without_search, counter.fn());
  for (int frame = 0; frame < 5; ++frame) {
    h->frame([&](Ui& ui) {
      paint_icon(textures, ui.painter(), Icon::Plus, 40, 40, 10, Color32::white());
      paint_icon(missing, ui.painter(), Icon::Search, 100, 40, 10, Color32::white());
    });
  }
  EXPECT_EQ(counter.calls, 1) << "Plus once; the missing Search never reaches the rasteriser";
  auto plus = textures.cached(Icon::Plus, 20);
  ASSERT_TRUE(plus);
  ASSERT_TRUE(*plus);
  EXPECT_EQ((*plus)->name(), "web_icon_Plus_20");
  EXPECT_EQ((*plus)->size(), Vec2(20, 20));
  auto search = missing.cached(Icon::Search, 20);
  ASSERT_TRUE(search) << "the failure is recorded";
  EXPECT_FALSE(*search);
  // Its fallback is drawn every frame: the lens ring at radius 0.58 h.
  expect_color(h->pixel({100 - 1.5f + 0.5f, 40 - 1.5f - 5.8f + 0.3f}), Color32::white(), 90);

  // A failing rasteriser is asked once per size, then the fallback stands.
  counter.calls = 0;
  counter.fail = true;
  IconTextures failing(sprite, counter.fn());
  for (int frame = 0; frame < 3; ++frame)
    h->frame([&](Ui& ui) { paint_icon(failing, ui.painter(), Icon::Stop, 40, 40, 10, Color32::white()); });
  EXPECT_EQ(counter.calls, 1);
  expect_color(h->pixel({40, 40}), Color32::white());

  // Another size is another entry.
  counter.fail = false;
  h->frame([&](Ui& ui) { paint_icon(textures, ui.painter(), Icon::Plus, 40, 40, 12, Color32::white()); });
  EXPECT_EQ(counter.calls, 2);
}

TEST(IconCache, ANewContextGetsItsOwnTextures) {
  // A later context reuses the GL names of a gone one, so a texture cached by
  // the first would draw whatever the second put under that name.
  CountingRasterizer counter;
  IconTextures textures(ICON_SPRITE, counter.fn());
  TextureHandle first;
  {
    auto a = Headless::create({.size = {64, 64}});
    ASSERT_TRUE(a) << a.error();
    first = textures.texture((*a)->ctx(), Icon::Plus, 20);
    ASSERT_TRUE(first);
    EXPECT_EQ(textures.texture((*a)->ctx(), Icon::Plus, 20), first);
  }
  auto b = Headless::create({.size = {64, 64}});
  ASSERT_TRUE(b) << b.error();
  const TextureHandle second = textures.texture((*b)->ctx(), Icon::Plus, 20);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(counter.calls, 2);
}

constexpr float CELL = 30, HALF = 10;
Vec2 cell_centre(int i) { return {CELL / 2 + CELL * static_cast<float>(i % 12), CELL / 2 + CELL * static_cast<float>(i / 12)}; }

bool has_ink(const ImageRgba& img, Vec2 c, Color32 background) {
  for (int y = static_cast<int>(c.y - HALF); y < static_cast<int>(c.y + HALF); ++y)
    for (int x = static_cast<int>(c.x - HALF); x < static_cast<int>(c.x + HALF); ++x)
      if (img.at(x, y) != background) return true;
  return false;
}

TEST_F(IconPaintTest, EveryIconDrawsFromTheSprite) {
  const Color32 tint = Color32::white(), background = Color32::grey(33);
  auto app = [&](Ui& ui) {
    for (int i = 0; i < ICON_COUNT; ++i)
      paint_icon(ui.painter(), static_cast<Icon>(i), cell_centre(i).x, cell_centre(i).y, HALF, tint);
  };
  h->frame(app);
  const ImageRgba shot = h->screenshot();
  ASSERT_TRUE(write_png("icons.png", shot));
  for (int i = 0; i < ICON_COUNT; ++i) {
    SCOPED_TRACE(ICON_NAMES[i]);
    EXPECT_TRUE(has_ink(shot, cell_centre(i), background));
    auto cached = icon_textures().cached(static_cast<Icon>(i), 20);
    ASSERT_TRUE(cached && *cached) << "drawn from a texture";
  }
  const Vec2 stop = cell_centre(static_cast<int>(Icon::Stop));
  expect_color(h->pixel(stop), tint);
  // The magnifying glass's lens is centred at (208, 208) of its 512 square.
  const Vec2 search = cell_centre(static_cast<int>(Icon::Search));
  const float unit = 2 * HALF / 512;
  expect_color(h->pixel({search.x - HALF + 208 * unit, search.y - HALF + 208 * unit}), background);
}

TEST_F(IconPaintTest, FallbacksDrawWhenRasterisingFails) {
  const Color32 tint = Color32::white(), background = Color32::grey(33);
  CountingRasterizer counter{.fail = true};
  IconTextures failing(ICON_SPRITE, counter.fn());
  h->frame([&](Ui& ui) {
    for (int i = 0; i < ICON_COUNT; ++i)
      paint_icon(failing, ui.painter(), static_cast<Icon>(i), cell_centre(i).x, cell_centre(i).y, HALF, tint);
  });
  const ImageRgba shot = h->screenshot();
  ASSERT_TRUE(write_png("fallback.png", shot));
  for (int i = 0; i < ICON_COUNT; ++i) {
    SCOPED_TRACE(ICON_NAMES[i]);
    EXPECT_EQ(has_ink(shot, cell_centre(i), background), i >= 10) << "User to Database have no fallback";
  }
  // Stop: a filled square of side h, corner radius 0.22 h made whole.
  const Vec2 stop = cell_centre(static_cast<int>(Icon::Stop));
  expect_color(h->pixel(stop), tint);
  expect_color(h->pixel({stop.x + 0.3f * HALF, stop.y - 0.3f * HALF}), tint);
  expect_color(h->pixel({stop.x + 0.7f * HALF, stop.y}), background);
  {
    SCOPED_TRACE("the corner is rounded");
    // A square corner would cover its whole pixel; a radius of 2 leaves much of it.
    EXPECT_LT(h->pixel({stop.x - 0.5f * HALF + 0.3f, stop.y - 0.5f * HALF + 0.3f}).r, 160);
    EXPECT_GT(h->pixel({stop.x - 0.5f * HALF + 0.3f, stop.y}).r, 240);
  }
}

TEST_F(IconPaintTest, TintIsTheCallersPremultipliedColour) {
  // Drawn over a transparent frame, so the pixel is the tinted texel itself.
  auto clear = Headless::create({.size = {100, 60}});
  ASSERT_TRUE(clear) << clear.error();
  IconTextures textures(ICON_SPRITE);
  struct Case {
    Color32 tint;
    Color32 want;
  };
  for (Case c : {Case{Color32(128, 128, 128, 128), Color32(128, 128, 128, 128)}, Case{Color32::transparent(), Color32::transparent()},
                 Case{Color32::rgb(43, 89, 255), Color32::rgb(43, 89, 255)}}) {
    SCOPED_TRACE(::testing::Message() << int(c.tint.a));
    (*clear)->frame([&](Ui& ui) { paint_icon(textures, ui.painter(), Icon::Stop, 30, 30, 10, c.tint); });
    expect_color((*clear)->pixel({30, 30}), c.want);
  }
}

}  // namespace
