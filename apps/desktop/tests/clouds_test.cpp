// The sky behind the home screens: its pixels on a panel (rounded clip,
// gradient, drifting clouds, fade), its slot's built and failed states, and
// the clock the desk feeds it.
#include "desk/clouds.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "gui/headless.h"
#include "gui/image.h"
#include "support/pixels.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

constexpr Vec2 PANEL{400, 240};

class SkyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Headless::create({.size = PANEL, .system_fonts = false});
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  ImageRgba paint(float time, float fade, const SkyGlSlot& with = nullptr) {
    const SkyGlSlot& s = with ? with : slot;
    h->frame([&](Ui& ui) { paint_sky(s, ui.painter(), ui.max_rect(), time, fade, SKY_RADIUS); });
    return h->screenshot();
  }
  SkyGlSlot slot = std::make_shared<SkySlot>();
  std::unique_ptr<Headless> h;
};

bool all_clear(const ImageRgba& img) {
  return std::all_of(img.pixels.begin(), img.pixels.end(), [](uint8_t b) { return b == 0; });
}

int differing_pixels(const ImageRgba& a, const ImageRgba& b, int y0, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < a.width; ++x) n += !(a.at(x, y) == b.at(x, y));
  return n;
}

}  // namespace

TEST_F(SkyTest, PanelAtFullFade) {
  const ImageRgba first = paint(40, 1);
  auto ok = write_png("sky.png", first);
  EXPECT_TRUE(ok) << ok.error();
  ASSERT_TRUE(std::holds_alternative<SkyGl>(slot->state));

  // Outside the rounded corners nothing; inside, opaque sky.
  expect_color(first.at(0, 0), Color32::transparent(), 0);
  expect_color(first.at(399, 239), Color32::transparent(), 0);
  EXPECT_EQ(first.at(13, 13).a, 255);
  EXPECT_EQ(first.at(200, 0).a, 255);  // straight edges are not rounded
  int feathered = 0;  // the rounded edge is anti-aliased over about a pixel
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 13; ++x) feathered += first.at(x, y).a > 0 && first.at(x, y).a < 255;
  EXPECT_GT(feathered, 5);
  EXPECT_LT(feathered, 40);

  // At half height: the clear blue of the gradient, b > g > r.
  const Color32 mid = first.at(200, 120);
  EXPECT_EQ(mid.a, 255);
  EXPECT_GT(mid.b, mid.g);
  EXPECT_GT(mid.g, mid.r);

  // Later, the clouds of the top band have moved and the middle band has not.
  const ImageRgba later = paint(160, 1);
  EXPECT_EQ(differing_pixels(first, later, 110, 130), 0);
  EXPECT_GT(differing_pixels(first, later, 0, 60), 100);
}

TEST_F(SkyTest, FadeDrainsColourThenAlpha) {
  enum class Colour { Unchanged, Greyer, Any };
  struct Case {
    float fade;
    Colour colour;  // from 0.85 up the colours are untouched; below they drain toward grey
    int alpha;      // at the middle; -1: below full
  };
  const ImageRgba full = paint(40, 1);
  const Case cases[] = {{0.9f, Colour::Unchanged, 255}, {0.85f, Colour::Unchanged, 255}, {0.8f, Colour::Any, 255},
                        {0.6f, Colour::Greyer, -1}, {0.4f, Colour::Any, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fade);
    const ImageRgba img = paint(40, c.fade);
    const Color32 got = img.at(200, 120), want = full.at(200, 120);
    if (c.alpha >= 0) EXPECT_EQ(got.a, c.alpha);
    else EXPECT_LT(got.a, 255);
    if (c.colour == Colour::Unchanged) expect_color(got, want, 1);
    if (c.colour == Colour::Greyer) {
      ASSERT_GT(got.a, 0);
      const int b = got.b * 255 / got.a, r = got.r * 255 / got.a;  // unpremultiplied
      EXPECT_LT(b, want.b - 5);  // blue falls toward the page's grey 41 ...
      EXPECT_GT(b - r, 10);      // ... but the sky is still blue
    }
  }
  // At fade 0 nothing is drawn.
  EXPECT_TRUE(all_clear(paint(40, 0)));
}

TEST_F(SkyTest, HazeRisesFromTheBottomEdge) {
  // Toward the bottom the sky is paler: the haze lightens it there and is
  // gone above 0.35 of the height.
  const ImageRgba img = paint(40, 1);
  const Color32 bottom = img.at(200, 236), low = img.at(200, 150);
  EXPECT_GE(bottom.r, low.r);
  EXPECT_GE(bottom.g, low.g);
}

TEST_F(SkyTest, SlotIsBuiltOnceAndAFailureIsNeverRetried) {
  paint(40, 1);
  ASSERT_TRUE(std::holds_alternative<SkyGl>(slot->state));
  const uint32_t program = std::get<SkyGl>(slot->state).program;
  paint(41, 1);
  EXPECT_EQ(std::get<SkyGl>(slot->state).program, program);

  auto failed = std::make_shared<SkySlot>();
  failed->state = std::string("link failed");
  EXPECT_TRUE(all_clear(paint(40, 1, failed)));
  ASSERT_TRUE(std::holds_alternative<std::string>(failed->state));
  EXPECT_EQ(std::get<std::string>(failed->state), "link failed");
}

TEST(SkyClock, StepsFollowEnergyStallsAndReducedMotion) {
  struct Case {
    const char* what;
    double last, now;
    float energy;
    bool reduce_motion;
    float advance;  // of the clock
  };
  const Case cases[] = {
      {"a frame", 10.0, 10.016, 0, false, 0.016f},
      {"a busy frame", 10.0, 10.016, 1, false, 0.016f * 3.2f},
      {"a long stall", 10.0, 70.0, 1, false, 0.1f * 3.2f},
      {"a stall, idle", 10.0, 70.0, 0, false, 0.1f},
      {"time going back", 10.0, 9.0, 1, false, 0},
      {"reduced motion", 10.0, 10.5, 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    float clock = 2;
    double last = c.last;
    sky_clock_step(clock, last, c.now, c.energy, c.reduce_motion);
    EXPECT_NEAR(clock - 2, c.advance, 1e-5);
    EXPECT_EQ(last, c.now);
  }
  EXPECT_EQ(sky_time(7, true), 40);
  EXPECT_EQ(sky_time(0, false), 40);
  EXPECT_NEAR(sky_time(2, false), 52, 1e-5);
  EXPECT_EQ(sky_fade(0), 0);
  EXPECT_EQ(sky_fade(1), 1);
  EXPECT_NEAR(sky_fade(0.5f), 0.5f, 1e-6);
  EXPECT_NEAR(sky_fade(0.25f), 0.15625f, 1e-6);
}

TEST(SkyScale, CornersFollowThePixelsPerPoint) {
  // 200 x 120 points at 2 pixels per point: the 13-point corners are 26
  // pixels round, measured in the panel's physical pixels.
  auto created = Headless::create({.size = Vec2(200, 120), .pixels_per_point = 2, .system_fonts = false});
  ASSERT_TRUE(created) << created.error();
  auto& h = *created;
  auto slot = std::make_shared<SkySlot>();
  h->frame([&](Ui& ui) { paint_sky(slot, ui.painter(), ui.max_rect(), 40, 1, SKY_RADIUS); });
  const ImageRgba img = h->screenshot();
  ASSERT_EQ(img.width, 400);
  EXPECT_EQ(img.at(6, 6).a, 0);      // inside a 13-pixel corner, outside a 26-pixel one
  EXPECT_EQ(img.at(393, 233).a, 0);
  EXPECT_EQ(img.at(12, 12).a, 255);
  EXPECT_EQ(img.at(200, 120).a, 255);
}
