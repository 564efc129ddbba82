// Vendor marks and connector logos: which mark a model shows, how marks are
// rasterised, sized and placed, and how the connector PNGs become textures
// (all of them saved as logos.png in the working folder).
#include "desk/logos.h"

#include <gtest/gtest.h>

#include "gui/headless.h"
#include "gui/image.h"
#include "support/pixels.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

// The ChatGPT flag decides before the id is looked at, so even "" or "gp" gets the chatgpt mark.
// Without it the id must begin with a known vendor or model prefix, and an unmatched one yields
// nullopt.
TEST(ProviderLogo, FirstMatchingCaseSensitivePrefixWins) {
  struct Case {
    std::string id;
    bool chatgpt;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"gpt-5", false, "codex"},
      {"gpt-5", true, "chatgpt"},
      {"openai/gpt-oss-120b", false, "codex"},
      {"openai", false, std::nullopt},  // the vendor prefix needs its slash
      {"gp", false, std::nullopt},      // shorter than 3
      {"gp", true, "chatgpt"},
      {"", true, "chatgpt"},
      {"claude-sonnet-4-5", false, "claude"},
      {"anthropic/claude-opus-4", false, "claude"},
      {"Claude-sonnet", false, std::nullopt},
      {"gemini-2.5-pro", false, "gemini"},
      {"google/gemini-2.5-flash", false, "gemini"},
      {"grok-4", false, "grok"},
      {"x-ai/grok-code-fast-1", false, "grok"},
      {"deepseek-chat", false, "deepseek"},
      {"qwen3-coder", false, "qwen"},
      {"glm-4.6", false, "zai"},
      {"z-ai/glm-4.6", false, "zai"},
      {"kimi-k2", false, std::nullopt},
      {"moonshotai/kimi-k2", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.chatgpt ? " via ChatGPT" : ""));
    auto logo = provider_logo(c.id, c.chatgpt);
    ASSERT_EQ(logo.has_value(), c.key.has_value());
    // Both sides are empty here, so the dereferences below would be invalid.
    if (!logo) continue;
    EXPECT_EQ(logo->key, *c.key);
    for (const ProviderLogo& row : PROVIDER_LOGOS)
      if (row.key == logo->key) {
        // Compares addresses, not text. Cached textures are looked up by key and pixel size, so a
        // key must stand for a single document.
        EXPECT_EQ(logo->svg.data(), row.svg.data()) << "one key, one document";
      }
  }
}

TEST(ProviderLogos, EveryMarkRendersInItsColours) {
  enum Treatment { White, Coloured, LightGround };
  struct Case {
    std::string key;
    Treatment treatment;
  };
  // Listed in the order of PROVIDER_LOGOS, since the loop pairs them by index. The scale test
  // below also relies on grok being at index 4.
  const Case cases[] = {{"chatgpt", White},    {"codex", Coloured},    {"claude", LightGround}, {"gemini", Coloured},
                        {"grok", White},       {"deepseek", Coloured}, {"qwen", Coloured},      {"zai", White}};
  // Must stop the test on a mismatch, or cases[i] could be read past its end.
  ASSERT_EQ(std::size(cases), PROVIDER_LOGOS.size());
  for (size_t i = 0; i < PROVIDER_LOGOS.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(PROVIDER_LOGOS[i].key, c.key);
    auto image = render_svg_square(PROVIDER_LOGOS[i].svg, 64);
    ASSERT_TRUE(image) << image.error();
    int ink = 0, white = 0, coloured = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const Color32 px = image->at(x, y);
        // Skips the background and the fainter half of the antialiased edges, where colour says
        // little about the mark.
        if (px.a < 128) continue;
        ++ink;
        // Pixels are premultiplied, so white at partial coverage has every channel equal to alpha:
        // {200, 200, 200, 200} counts as white, not as grey.
        if (px.r == px.a && px.g == px.a && px.b == px.a) ++white;
        if (std::max({px.r, px.g, px.b}) - std::min({px.r, px.g, px.b}) > 40) ++coloured;
      }
    // Integer division makes this 204, so at least 205 of the 4096 pixels must be inked. An almost
    // empty rendering would otherwise pass the white check with 0 == 0.
    EXPECT_GT(ink, 64 * 64 / 20);
    if (c.treatment == White) {
      EXPECT_EQ(white, ink);
    } else {
      EXPECT_GT(coloured, 0);
    }
    if (c.treatment == LightGround) {
      // A point near the left edge at mid height, where the ground shows rather than the mark
      // itself.
      const Color32 ground = image->at(6, 32);
      EXPECT_EQ(ground.a, 255);
      EXPECT_GT(std::min({ground.r, ground.g, ground.b}), 200);
    }
  }
}

TEST(ConnectorLogos, RowsAndImages) {
  struct Case {
    std::string id;
    bool invert;
  };
  const Case cases[] = {{"gdrive", false}, {"gmail", false}, {"gcal", false}, {"github", true}, {"notion", false}};
  ASSERT_EQ(std::size(cases), CONNECTOR_LOGOS.size());
  for (size_t i = 0; i < CONNECTOR_LOGOS.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(CONNECTOR_LOGOS[i].id, cases[i].id);
    EXPECT_EQ(CONNECTOR_LOGOS[i].invert, cases[i].invert);
    // The explicit length matters: PNG data contains zero bytes, and a string built from the
    // pointer alone would end at the first one.
    auto decoded = decode_png(std::string(reinterpret_cast<const char*>(CONNECTOR_LOGOS[i].png.data()),
                                          CONNECTOR_LOGOS[i].png.size()));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, 250);
    EXPECT_GT(decoded->height, 150);
    EXPECT_LE(decoded->height, 260);
  }
}

// The order shows at partial alpha. For red 200 at alpha 128, inverting gives 55 and
// premultiplying 55 * 128 / 255 = 28. The other way round, 200 becomes 100 and then 155, which
// exceeds its alpha and is no valid premultiplied value.
TEST(ConnectorLogos, TexelsAreInvertedThenPremultiplied) {
  struct Case {
    Color32 straight;
    bool invert;
    Color32 want;
  };
  const Case cases[] = {
      {{10, 20, 30, 255}, false, {10, 20, 30, 255}},
      {{10, 20, 30, 255}, true, {245, 235, 225, 255}},
      {{200, 100, 50, 128}, false, {100, 50, 25, 128}},
      {{200, 100, 50, 128}, true, {28, 78, 103, 128}},  // alpha is kept, not inverted
      {{24, 23, 23, 0}, true, {0, 0, 0, 0}},           // transparency stays transparent
  };
  for (const auto& c : cases) {
    // The casts make the channels print as numbers; a uint8_t would be streamed as a character.
    SCOPED_TRACE(::testing::Message() << int(c.straight.r) << "," << int(c.straight.a) << " invert " << c.invert);
    ImageRgba img{1, 1, {c.straight.r, c.straight.g, c.straight.b, c.straight.a}};
    EXPECT_EQ(connector_texels(img, c.invert).at(0, 0), c.want);
  }
}

// The DeathTest suffix makes GoogleTest run this suite ahead of the others. The statement runs in
// a child process, so the context it creates and the abort don't reach this one, and the text is
// matched against the child's stderr.
TEST(ConnectorLogosDeathTest, ABrokenBundledImageStopsTheProgram) {
  static const unsigned char NOT_PNG[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  const ConnectorLogo rows[] = {{"broken", NOT_PNG, false}};
  EXPECT_DEATH(
      {
        Context ctx;
        load_connector_logos(ctx, rows);
      },
      "bundled connector logo");
}

// The longer side fills the box and the other shrinks by the same factor: 20 / 250 = 0.08, and 188
// * 0.08 = 15.04. The centre stays at the given point.
TEST(LogoPlacement, FittedTexturesKeepTheirAspect) {
  struct Case {
    Vec2 size;
    float box;
    Vec2 want;
  };
  const Case cases[] = {
      {{250, 188}, 20, {20, 15.04f}},
      {{188, 250}, 20, {15.04f, 20}},
      {{250, 250}, 16, {16, 16}},
  };
  for (const auto& c : cases) {
    const Rect r = texture_fit_rect(c.size, 100, 50, c.box);
    EXPECT_NEAR(r.width(), c.want.x, 1e-3);
    EXPECT_NEAR(r.height(), c.want.y, 1e-3);
    EXPECT_NEAR(r.center().x, 100, 1e-4);
    EXPECT_NEAR(r.center().y, 50, 1e-4);
  }
}

// The logo cache lives as long as the process, so every drawing test shares
// one GL context.
class LogoPaintTest : public ::testing::Test {
 protected:
  // A failed assertion here only leaves this function, with h still null; SetUp then fails each
  // test before it can use the pointer.
  static void SetUpTestSuite() {
    auto created = Headless::create({.size = {480, 200}, .clear = Color32::grey(33)});
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created).release();
  }
  static void TearDownTestSuite() {
    delete h;
    h = nullptr;
  }
  // The scale test changes the zoom of the shared context, so every test asks for 1 again.
  void SetUp() override {
    ASSERT_NE(h, nullptr);
    h->ctx().set_zoom_factor(1);
  }
  // Owned by the suite: released from its smart pointer in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static Headless* h;
};
Headless* LogoPaintTest::h = nullptr;

TEST_F(LogoPaintTest, MarksAndConnectorLogosAsDrawn) {
  std::vector<TextureHandle> connectors;
  auto app = [&](Ui& ui) {
    // Loading needs the context of a running frame. The vector lives outside the closure, so the
    // textures outlast the frame, and the check avoids loading them again if the closure is run
    // again.
    if (connectors.empty()) connectors = load_connector_logos(ui.ctx());
    for (size_t i = 0; i < PROVIDER_LOGOS.size(); ++i)
      paint_svg_logo(ui.painter(), PROVIDER_LOGOS[i].key, PROVIDER_LOGOS[i].svg, 40 + 56 * i, 50, 40, 1);
    for (size_t i = 0; i < connectors.size(); ++i) paint_texture_fit(ui.painter(), connectors[i], 40 + 56 * i, 140, 40, 1);
  };
  h->frame(app);
  const ImageRgba shot = h->screenshot();
  ASSERT_TRUE(write_png("logos.png", shot));

  ASSERT_EQ(connectors.size(), CONNECTOR_LOGOS.size());
  for (size_t i = 0; i < connectors.size(); ++i) EXPECT_EQ(connectors[i]->name(), "logo_" + std::string(CONNECTOR_LOGOS[i].id));
  for (const ProviderLogo& logo : PROVIDER_LOGOS) {
    auto cached = logo_textures().find(std::string(logo.key), 40);
    // Two questions: whether the cache has an entry for this key and size, and whether that entry
    // holds a texture. At zoom 1, 40 points are 40 pixels.
    ASSERT_TRUE(cached && *cached) << logo.key;
    EXPECT_EQ((*cached)->name(), "logo_" + std::string(logo.key) + "_40");
  }
  // The github mark (fourth) is shown light on the grey, its surroundings kept.
  const float gx = 40 + 56 * 3;
  int light = 0;
  // Scans 37 points across the middle of the mark, as the exact place of its strokes depends on
  // the artwork.
  for (int dx = -18; dx <= 18; ++dx) {
    const Color32 px = h->pixel({gx + dx, 140});
    if (px.r > 200 && px.g > 200 && px.b > 200) ++light;
  }
  EXPECT_GT(light, 4);
  expect_color(h->pixel({gx - 19.5f, 140 - 19.5f}), Color32::grey(33));
}

// Pixels are points times zoom, but at least 8. At zoom 0.4, 16 points would be 6.4 pixels, so 8
// are used and the square grows to 8 / 0.4 = 20 points.
TEST_F(LogoPaintTest, PixelSizeFollowsTheScaleWithAFloorOf8) {
  struct Case {
    float zoom;
    uint32_t px;
    float side;
  };
  for (Case c : {Case{1, 16, 16}, Case{0.4f, 8, 20}, Case{2, 32, 16}}) {
    SCOPED_TRACE(c.zoom);
    h->ctx().set_zoom_factor(c.zoom);
    h->frame([](Ui&) {});  // the zoom takes effect between frames
    h->frame([&](Ui& ui) { paint_svg_logo(ui.painter(), "grok", PROVIDER_LOGOS[4].svg, 30, 30, 16, 1); });
    // Each case expects a different pixel size, so a texture cached by an earlier case can't
    // satisfy this lookup.
    auto cached = logo_textures().find("grok", c.px);
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ((*cached)->size(), Vec2(static_cast<float>(c.px), static_cast<float>(c.px)));
    EXPECT_NEAR(snapped_square(30, 30, c.px, c.zoom).width(), c.side, 1e-4);
  }
}

TEST_F(LogoPaintTest, OpacityScalesTheMarkAndZeroLeavesNothing) {
  struct Case {
    float opacity;
    Color32 want;
  };
  // The claude mark's light ground, drawn at full, half and no opacity.
  const ProviderLogo claude = *provider_logo("claude-x", false);
  h->frame([&](Ui& ui) { paint_svg_logo(ui.painter(), claude.key, claude.svg, 50, 50, 40, 1); });
  // The mark spans 30 to 70, so this samples 3 points inside its left edge. The full-opacity
  // colour is measured first because the half-opacity value is derived from it.
  const Color32 full = h->pixel({50 - 17, 50});
  EXPECT_GT(full.r, 200);
  // Mixes the channel equally with the grey 33 behind it and rounds: 240 gives 33 + 103.5 + 0.5 =
  // 137.
  auto halfway = [](uint8_t c) { return static_cast<uint8_t>(33 + (c - 33) / 2.0f + 0.5f); };
  const Color32 half(halfway(full.r), halfway(full.g), halfway(full.b), 255);
  for (Case c : {Case{0, Color32::grey(33)}, Case{0.5f, half}}) {
    SCOPED_TRACE(c.opacity);
    h->frame([&](Ui& ui) { paint_svg_logo(ui.painter(), claude.key, claude.svg, 50, 50, 40, c.opacity); });
    expect_color(h->pixel({50 - 17, 50}), c.want, 3);
  }
  // A document that can't be read is cached as missing and draws nothing.
  h->frame([&](Ui& ui) { paint_svg_logo(ui.painter(), "broken", "<svg", 50, 50, 40, 1); });
  auto cached = logo_textures().find("broken", 40);
  // The entry exists but holds no texture, which tells a failed document from one that was never
  // drawn.
  ASSERT_TRUE(cached);
  EXPECT_FALSE(*cached);
  expect_color(h->pixel({50, 50}), Color32::grey(33));
}

}  // namespace
