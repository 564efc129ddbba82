// The shared desk widgets: pure helpers by table, then the interactive
// widgets driven through the headless GUI and checked by pixels.
#include "desk/mod/widgets.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "desk/glass.h"
#include "gui/headless.h"
#include "support/pixels.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

TEST(FormatTokenCount, PlainBelowAThousandThenThousandsWithOneDecimal) {
  struct Case {
    uint64_t count;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},           {999, "999"},          {1'000, "1.0K"},       {1'500, "1.5K"},
      {1'050, "1.0K"},    // 1.05 is a shade under in single precision
      {200'000, "200.0K"}, {1'234'567, "1234.6K"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_token_count(c.count), c.want) << c.count;
}

TEST(SteppedTrack, StopsHitTestAndDragClamp) {
  const SteppedTrack four{Rect(0, 0, 328, 20), 4};  // stops at 14, 114, 214, 314
  const SteppedTrack three{Rect(0, 0, 328, 20), 3};  // 14, 164, 314
  struct HitCase {
    const SteppedTrack* track;
    float x;
    int want;
  };
  const HitCase hits[] = {
      {&four, -50, 0}, {&four, 63.9f, 0}, {&four, 64, 0},  // a tie goes to the lower stop
      {&four, 164, 1},                                      // midway between 1 and 2
      {&four, 164.1f, 2}, {&four, 1000, 3},
      {&three, 400, 3},  // four stops are always considered
  };
  for (const auto& c : hits) EXPECT_EQ(segment_hit_test(*c.track, c.x), c.want) << c.x;
  EXPECT_FLOAT_EQ(track_stop_x(four, 1), 114);
  EXPECT_FLOAT_EQ(track_stop_x(three, 2), 314);

  struct DragCase {
    std::optional<float> x;
    int allowed;
    std::optional<float> want;
  };
  const DragCase drags[] = {
      {std::nullopt, 4, std::nullopt}, {500, 2, 114}, {0, 4, 14}, {150, 4, 150}, {150, 1, 14},
  };
  for (const auto& c : drags) EXPECT_EQ(clamp_drag_to_track(c.x, four, c.allowed), c.want);
}

TEST(CountBulletLines, CountsLinesStartingWithADash) {
  brinvel::testing::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no such file
    unsigned want;
  };
  const Case cases[] = {
      {"three.md", "- one\n  - two\n-three\n", 2},  // the indented line does not count
      {"crlf.md", "- a\r\n-b\r\nc\r\n", 2},
      {"no_newline.md", "-a", 1},
      {"empty.md", "", 0},
      {"latin1.md", "- caf\xe9\n- ok\n", 0},  // not UTF-8
      {"missing.md", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) dir.write(c.name, *c.content);
    EXPECT_EQ(count_bullet_lines(dir.path() / c.name), c.want);
  }
  // A folder where the file should be can't be read, even by root.
  std::filesystem::create_directory(dir.path() / "folder.md");
  EXPECT_EQ(count_bullet_lines(dir.path() / "folder.md"), 0u);
}

TEST(SwitchKnob, EasesOutWithASlightOvershoot) {
  EXPECT_FLOAT_EQ(switch_knob_travel(0), 0);
  EXPECT_FLOAT_EQ(switch_knob_travel(1), 1);
  float peak = 0;
  for (int i = 0; i <= 100; ++i) peak = std::max(peak, switch_knob_travel(i / 100.0f));
  EXPECT_GT(peak, 1.0f);
  EXPECT_LT(peak, 1.2f);
}

// Icon textures are cached for the process, so all drawing tests share one
// GL context.
class WidgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = Headless::create({.size = {400, 200}});  // transparent: pixels are the drawn colours
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created).release();
  }
  static void TearDownTestSuite() {
    delete h;
    h = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(h, nullptr);
    h->ctx().set_zoom_factor(1);
    h->leave();
    h->advance(10);
  }
  static Headless* h;
};
Headless* WidgetTest::h = nullptr;

TEST_F(WidgetTest, ElideToWidthCutsWholeCharactersAndEndsWithThreeDots) {
  const FontId font = FontId::named(13.5f, INTERFACE_FONT);
  h->frame([&](Ui& ui) {
    const Painter p = ui.painter();
    auto w = [&](std::string_view s) { return text_width(p, s, font); };
    struct Case {
      std::string name, text;
      float max_width;
      std::string want;
    };
    const Case cases[] = {
        {"fits", "Short title", w("Short title"), "Short title"},
        {"narrower than the dots", "Short title", w("...") - 0.5f, "..."},
        {"empty when nothing fits", "", 0, ""},
        {"cut after a space", "Hello world", w("Hello ..."), "Hello..."},
        {"two-byte characters", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", w("\u00e9\u00e9...") + 0.5f, "\u00e9\u00e9..."},
        {"four-byte characters", "\U0001F600\U0001F600\U0001F600\U0001F600", w("\U0001F600...") + 0.1f, "\U0001F600..."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string got = elide_to_width(p, c.text, font, c.max_width);
      EXPECT_TRUE(is_valid_utf8(got));
      EXPECT_EQ(got, c.want);
    }
  });
}

TEST_F(WidgetTest, ToggleSwitchClicksOnceAndItsKnobTravelsIn200ms) {
  bool on = false;
  std::vector<bool> clicks;
  const Vec2 centre(100, 100);
  auto app = [&](Ui& ui) {
    const bool clicked = toggle_switch(ui, ui.painter(), centre, on, "test_switch");
    clicks.push_back(clicked);
    if (clicked) on = !on;
  };
  h->frame(app);
  expect_color(h->pixel({centre.x + 16, centre.y}), Color32::grey(70));
  expect_color(h->pixel({centre.x - 9, centre.y}), Color32::white());
  ASSERT_TRUE(h->click_label("test_switch", app));
  h->frame(app);
  EXPECT_EQ(std::count(clicks.begin(), clicks.end(), true), 1) << "true only in the frame of the click";
  EXPECT_FALSE(clicks.back());
  ASSERT_TRUE(on);

  // The animation started at the click's frame: halfway, then at the end.
  h->leave();
  h->advance(0.1);
  h->frame(app);
  const Color32 half = h->pixel({centre.x - 16, centre.y});
  EXPECT_NEAR(half.g, 115, 3);
  h->advance(0.1);
  h->frame(app);
  expect_color(h->pixel({centre.x - 16, centre.y}), Color32::rgb(34, 160, 90));
  expect_color(h->pixel({centre.x + 9, centre.y}), Color32::white());
  expect_color(h->pixel({centre.x + 9 + 8.5f + 1.5f, centre.y}), Color32::rgb(34, 160, 90));
}

TEST_F(WidgetTest, IconButtonHoverCircleFadesInOver140ms) {
  struct Case {
    double elapsed;
    uint8_t alpha;
  };
  const Case cases[] = {{0.0325, 3}, {0.0725, 7}, {0.1125, 11}, {0.5, 14}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed);
    const std::string key = "hover_case_" + std::to_string(n++);
    const Vec2 centre(60, 60);
    const float half = 14;
    gui::Response last;
    auto app = [&](Ui& ui) { last = icon_button(ui, ui.painter(), centre, half, Icon::Plus, key, false); };
    h->leave();
    h->frame(app);  // the fade starts from 0
    h->move(centre);
    h->frame(app);  // hovered from here on
    ASSERT_TRUE(last.hovered);
    h->advance(c.elapsed);
    h->frame(app);
    expect_color(h->pixel({centre.x - 0.8f * half, centre.y}), Color32::white_alpha(c.alpha), 0);
    h->leave();
    h->advance(1);
    h->frame(app);
  }
}

// The brightest pixel in a box: the colour of the text's fully covered pixels.
Color32 brightest(const Headless& h, const Rect& box) {
  Color32 best;
  for (float y = box.top(); y < box.bottom(); y += 0.25f)
    for (float x = box.left(); x < box.right(); x += 0.25f) {
      const Color32 c = h.pixel({x, y});
      if (c.r + c.g + c.b > best.r + best.g + best.b) best = c;
    }
  return best;
}

TEST_F(WidgetTest, PillFillAndTextFollowHoverExceptWhenPrimary) {
  // Large enough that the letters' stems cover whole pixels.
  h->ctx().set_zoom_factor(3);
  h->frame([](Ui&) {});
  struct Case {
    std::string name;
    bool primary, hovered;
    Color32 fill, text;
  };
  const Case cases[] = {
      {"primary", true, false, ACCENT_BLUE, Color32::white()},
      {"primary hovered", true, true, ACCENT_BLUE, Color32::white()},
      {"plain", false, false, Color32::grey(40), TEXT_NORMAL},
      {"plain hovered", false, true, Color32::grey(55), TEXT_BRIGHT},  // 40 + 0.7 x (62 - 40)
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rect rect(10, 10, 120, 42);  // the 400 x 200 pixels are 133 x 67 points now
    const Id id = pill_id("pill_case", n++);
    auto app = [&](Ui& ui) { pill_button(ui, ui.painter(), rect, std::nullopt, "HH", id, c.primary, Color32::grey(40)); };
    h->leave();
    h->frame(app);
    if (c.hovered) h->move(rect.center() + Vec2(30, 0));
    h->frame(app);
    h->advance(0.5);
    h->frame(app);
    expect_color(h->pixel({rect.left() + 12, rect.center().y}), c.fill);
    expect_color(brightest(*h, Rect::from_center_size(rect.center(), {20, 12})), c.text);
    expect_color(h->pixel({rect.center().x, rect.top() + 0.1f}), BORDER_GREY);
  }
}

TEST_F(WidgetTest, HoverFillAndSeparatorLine) {
  const Rect row(20, 120, 220, 150);
  const Id id = Id::of("hover_row");
  bool hovered = false;
  auto app = [&](Ui& ui) {
    hover_highlight(ui, ui.painter(), row, hovered, id);
    separator_line(ui.painter(), Rect(250, 100, 350, 180), 140.5f);
  };
  struct Case {
    bool hovered;
    double elapsed;
    Color32 fill;
  };
  // Fades to white at alpha 10 over 0.14 s and back; nothing drawn below 0.01.
  const Case cases[] = {{false, 0, Color32::transparent()},
                        {true, 0.077, Color32::white_alpha(5)},
                        {true, 1, Color32::white_alpha(10)},
                        {false, 1, Color32::transparent()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hovered << " after " << c.elapsed);
    hovered = c.hovered;
    h->frame(app);
    h->advance(c.elapsed);
    h->frame(app);
    expect_color(h->pixel(row.center()), c.fill, 0);
  }
  expect_color(h->pixel({row.left() + 0.5f, row.top() + 0.5f}), Color32::transparent(), 0);  // rounded corner
  expect_color(h->pixel({300, 140.5f}), BORDER_GREY, 2);
  expect_color(h->pixel({252, 140.5f}), Color32::transparent(), 0);  // 4 points in from each end
  expect_color(h->pixel({348, 140.5f}), Color32::transparent(), 0);
}

}  // namespace
