// The window chrome in a small test application on the headless driver:
// window buttons found by their accessibility labels, their colours and
// cursors, the drag area, double-click maximise and the resize zones.
#include <gtest/gtest.h>

#include "app.h"
#include "gui/headless.h"
#include "support/pixels.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

// The application's background and, over it, the chrome.
struct ChromeApp {
  bool login = false;
  std::optional<Rect> drag;
  int closes = 0;
  void operator()(Ui& ui) {
    // Painted before the chrome so that the chrome lies over it. The colour tests measure against
    // this grey 33.
    ui.painter().rect_filled(ui.screen_rect(), 8, Color32::grey(33));
    // A true result means that Close was activated. The count runs on across frames, so a test
    // that clicks repeatedly sets it back to 0 first.
    if (window_chrome(ui, ui.screen_rect(), login, drag)) closes++;
  }
};

class ChromeTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto created = Headless::create();
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
    // The closure reaches `chrome` through the fixture, so a change to `login` or `drag` shows in
    // the next frame without building the app again.
    app = [this](Ui& ui) { chrome(ui); };
    // Widgets can be found by label only once a frame has been drawn, and some tests look them up
    // straight away.
    h->frame(app);
  }
  // Picks the commands of one type out of the latest frame's output. Drawing another frame
  // replaces that output, so a test must ask before it goes on.
  template <class T>
  std::vector<T> sent() const {
    std::vector<T> out;
    for (const ViewportCommand& c : h->output().commands)
      if (auto* v = std::get_if<T>(&c)) out.push_back(*v);
    return out;
  }
  std::unique_ptr<Headless> h;
  ChromeApp chrome;
  Headless::App app;
};

}  // namespace

TEST_F(ChromeTest, ButtonsStandAtTheTopRightWithTheirLabels) {
  const char* labels[] = {"Minimize", "Maximize or restore", "Close"};
  for (int with_drag = 0; with_drag < 2; ++with_drag) {
    chrome.drag = with_drag ? std::optional(Rect(200, 0, 600, 46)) : std::nullopt;
    h->frame(app);
    for (int i = 0; i < 3; ++i) {
      auto w = h->find(labels[i]);
      ASSERT_TRUE(w) << labels[i];
      EXPECT_EQ(w->role, Role::Button);
      // The buttons start at x = 766, 800 and 834: 32 wide with gaps of 2, the last ending 18
      // short of the right edge at 884. With the drag rectangle, y = 11 plus half the height of 24
      // gives 23, the middle of its 46 points.
      EXPECT_EQ(w->rect, Rect::from_min_size(Vec2(884 - 118 + 34.0f * i, with_drag ? 11.0f : 16.0f), Vec2(32, 24)));
    }
  }
}

TEST_F(ChromeTest, ButtonsActByClickAndByKeyboard) {
  struct Case {
    const char* label;
    WindowState window;
    std::function<void(ChromeTest&)> check;
  };
  const Case cases[] = {
      {"Minimize", {}, [](ChromeTest& t) { EXPECT_EQ(t.sent<viewport::Minimized>().size(), 1u); }},
      {"Maximize or restore", {},
       [](ChromeTest& t) {
         auto m = t.sent<viewport::Maximized>();
         ASSERT_EQ(m.size(), 1u);
         EXPECT_TRUE(m[0].on);
       }},
      {"Maximize or restore", {.maximized = true},
       [](ChromeTest& t) {
         auto m = t.sent<viewport::Maximized>();
         ASSERT_EQ(m.size(), 1u);
         EXPECT_FALSE(m[0].on);
       }},
      {"Maximize or restore", {.fullscreen = true},
       [](ChromeTest& t) {
         // In fullscreen the same button leaves fullscreen and must not send a maximise command as
         // well.
         auto f = t.sent<viewport::Fullscreen>();
         ASSERT_EQ(f.size(), 1u);
         EXPECT_FALSE(f[0].on);
         EXPECT_TRUE(t.sent<viewport::Maximized>().empty());
       }},
      {"Close", {}, [](ChromeTest& t) { EXPECT_EQ(t.chrome.closes, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    chrome.closes = 0;
    h->set_window(c.window);
    // Lets the chrome draw with the new window state before the click is made.
    h->frame(app);
    ASSERT_TRUE(h->click_label(c.label, app));
    c.check(*this);
  }

  // Tab reaches the buttons after the drag area; Enter or Space activates.
  h->set_window({});
  chrome.closes = 0;
  // Takes the pointer off the Close button, which the last case clicked, so what follows comes
  // from the keyboard.
  h->move({400, 300});
  h->frame(app);
  // The first Tab lands on the drag area and the next three on Minimize, Maximize and Close.
  for (int i = 0; i < 4; ++i) h->key(Key::Tab);
  h->frame(app);
  h->key(Key::Space);
  h->frame(app);
  EXPECT_EQ(chrome.closes, 1);
  // The focused button shows its background and the light outline.
  auto close = h->find("Close");
  // The offset stays within the 32 x 24 button, whose half size is 16 x 12, and misses the cross
  // in its centre.
  expect_color(h->pixel(close->rect.center() + Vec2(-12, -8)), Color32::rgb(202, 56, 63));
  EXPECT_GT(h->pixel({close->rect.min.x + 0.5f, close->rect.center().y}).g, 100);  // not the red fill (56)
}

TEST_F(ChromeTest, HoverColoursAndCursors) {
  auto close = *h->find("Close");
  auto min = *h->find("Minimize");
  const Vec2 corner(-12, -8);  // inside the rounded background, clear of the glyph
  // Without hover a button has no background of its own, so the application's grey shows through.
  expect_color(h->pixel(close.rect.center() + corner), Color32::grey(33));

  h->move(close.rect.center());
  h->frame(app);
  h->frame(app);
  EXPECT_EQ(h->output().cursor, CursorIcon::PointingHand);
  expect_color(h->pixel(close.rect.center() + corner), Color32::rgb(202, 56, 63));
  expect_color(h->pixel(close.rect.center() + Vec2(0.5f, 0.5f)), Color32::grey(242), 30);  // the near-white cross

  h->move(min.rect.center());
  h->frame(app);
  h->frame(app);
  // White at 24/255 over grey 33, and the glyph stays grey.
  expect_color(h->pixel(min.rect.center() + corner), Color32::grey(54));
  expect_color(h->pixel(min.rect.center() + Vec2(0, 1.5f)), Color32::grey(155), 30);

  chrome.login = true;
  // Moves the pointer off the button so that the glyph's resting colour on the login screen is
  // measured, not its hovered one.
  h->move({400, 300});
  h->frame(app);
  expect_color(h->pixel(min.rect.center() + Vec2(0, 1.5f)), Color32::rgb(26, 48, 65), 30);
}

TEST_F(ChromeTest, DragAreaMovesOrMaximisesTheWindow) {
  h->move({300, 20});
  h->frame(app);
  h->press();
  h->frame(app);
  // A press alone must not start a drag, or a double-click could not be told from one. The move
  // that follows starts it.
  EXPECT_TRUE(sent<viewport::StartDrag>().empty());
  h->move({320, 25});
  h->frame(app);
  EXPECT_EQ(sent<viewport::StartDrag>().size(), 1u);
  h->release();
  h->frame(app);

  // A second of the driver's clock separates the earlier press from the next two clicks, which are
  // 0.1 s apart and count as a double-click.
  h->advance(1);
  h->press();
  h->release();
  h->frame(app);
  h->advance(0.1);
  h->press();
  h->release();
  h->frame(app);
  auto m = sent<viewport::Maximized>();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0].on);
  EXPECT_TRUE(sent<viewport::StartDrag>().empty());

  // In fullscreen the drag area does nothing.
  h->set_window({.fullscreen = true});
  h->advance(1);
  h->press();
  h->release();
  h->frame(app);
  h->press();
  h->release();
  h->move({340, 25});
  h->frame(app);
  // Looks at the whole command list rather than one type, so a maximise, a drag or any other
  // command in this frame would fail the test.
  EXPECT_TRUE(h->output().commands.empty());
  h->release();
  h->frame(app);

  // With a drag rectangle given, only it drags: the band outside it does not.
  h->set_window({});
  chrome.drag = Rect(500, 0, 700, 46);
  h->frame(app);
  // This is the point that dragged the window earlier in the test, when no rectangle was set. It
  // now lies left of the rectangle's 500 to 700.
  h->move({300, 20});
  h->frame(app);
  h->press();
  h->move({330, 20});
  h->frame(app);
  EXPECT_TRUE(sent<viewport::StartDrag>().empty());
  h->release();
  h->move({600, 20});
  h->frame(app);
  h->press();
  h->move({630, 20});
  h->frame(app);
  EXPECT_EQ(sent<viewport::StartDrag>().size(), 1u);
  h->release();
  h->frame(app);
}

TEST_F(ChromeTest, ResizeZonesAlongTheEdges) {
  struct Case {
    Vec2 at;
    ResizeDirection direction;
    CursorIcon cursor;
  };
  // The driver's default window size, the same 884 that the button positions are reckoned from.
  const float X = 884, Y = 552;
  const Case cases[] = {
      {{5, 5}, ResizeDirection::NorthWest, CursorIcon::ResizeNwSe},
      {{X - 5, 5}, ResizeDirection::NorthEast, CursorIcon::ResizeNeSw},
      {{5, Y - 5}, ResizeDirection::SouthWest, CursorIcon::ResizeNeSw},
      {{X - 5, Y - 5}, ResizeDirection::SouthEast, CursorIcon::ResizeNwSe},
      {{300, 2}, ResizeDirection::North, CursorIcon::ResizeVertical},
      {{300, Y - 2}, ResizeDirection::South, CursorIcon::ResizeVertical},
      {{2, 300}, ResizeDirection::West, CursorIcon::ResizeHorizontal},
      {{X - 2, 300}, ResizeDirection::East, CursorIcon::ResizeHorizontal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.direction));
    h->move(c.at);
    h->frame(app);
    EXPECT_EQ(h->output().cursor, c.cursor);
    h->press();
    h->frame(app);
    auto r = sent<viewport::BeginResize>();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].direction, c.direction);
    // The north point at (300, 2) also lies in the top band that drags the window, so this checks
    // that the resize zone takes the press.
    EXPECT_TRUE(sent<viewport::StartDrag>().empty());
    // The button must be up again before the next case moves the pointer, or the press would carry
    // over.
    h->release();
    h->frame(app);
  }
  // Maximised: no resize zones, and the middle glyph shows two squares.
  const Vec2 c = h->find("Maximize or restore")->rect.center();
  h->move({400, 300});
  h->frame(app);
  // The threshold of 60 lies between the bare background's grey 33 and the glyph's grey of about
  // 155, so it tells whether a stroke is there.
  EXPECT_GT(h->pixel({c.x + 4.5f, c.y + 3.5f}).r, 60);  // the single square's right edge
  h->set_window({.maximized = true});
  h->frame(app);
  EXPECT_LT(h->pixel({c.x + 4.5f, c.y + 3.5f}).r, 60);
  EXPECT_GT(h->pixel({c.x + 4.5f, c.y - 1.5f}).r, 60);  // the back window's edge
  // The same point started a resize to the north in the table above, before the window was
  // maximised.
  h->move({300, 2});
  h->frame(app);
  h->press();
  h->frame(app);
  EXPECT_TRUE(sent<viewport::BeginResize>().empty());
  h->release();
  h->frame(app);
}
