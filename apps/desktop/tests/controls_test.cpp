// The toolkit's controls on the headless driver with its fake clock:
// checkbox, slider, combo box, menus, windows, tooltips, hyperlinks, scroll
// areas, swallowed keys, and text fields that colour their own text.
#include "gui/controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gui/headless.h"
#include "gui/image.h"
#include "gui/text_field.h"
#include "support/pixels.h"

using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

// Holds one headless driver for tests that need a single screen. Input calls such as key, move and
// press are followed by a frame, which runs the app callback and lets the controls react to them.
// Tests that loop over cases mostly create their own driver for each case, so that focus, open
// lists and the pointer position don't carry over from one case to the next.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Headless::create();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with h null.
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  // Matches the role as well as the label, for checks where the kind of control matters; the
  // driver's find is given the label alone. The result is a copy, so it stays usable after later
  // frames.
  std::optional<WidgetInfo> widget(std::string_view label, Role role) const {
    for (const WidgetInfo& w : h->widgets())
      if (w.label == label && w.role == role) return w;
    return std::nullopt;
  }
  std::unique_ptr<Headless> h;
};

// ---------------------------------------------------------------- checkbox and slider

TEST_F(ControlsTest, CheckboxFlipsOnClickAndOnSpaceWhenFocused) {
  bool value = false;
  bool changed = false;
  // The flag is latched with |= because a change is reported by the frame in which it happens, and
  // a later frame would overwrite a plain assignment with false.
  auto app = [&](Ui& ui) { changed |= checkbox(ui, Rect(20, 20, 220, 42), Id::of("cb"), value, "Show sidebar").changed; };
  h->frame(app);
  ASSERT_TRUE(widget("Show sidebar", Role::CheckBox));
  ASSERT_TRUE(h->click_label("Show sidebar", app));
  EXPECT_TRUE(value);
  EXPECT_TRUE(changed);
  // The box is filled with the accent (the pointer away, so not hovered).
  h->move(Vec2(600, 400));
  h->frame(app);
  expect_color(h->pixel({24, 25}), control_style(h->ctx()).accent, 12);
  // Tab focuses the only control. It gets a frame of its own so that focus is in place before
  // Space arrives.
  h->key(Key::Tab);
  h->frame(app);
  h->key(Key::Space);
  h->frame(app);
  EXPECT_FALSE(value);
}

TEST_F(ControlsTest, SliderClampsAndStepsByKeys) {
  const Rect box(20, 20, 320, 42);
  struct Case {
    const char* what;
    float start;
    std::vector<std::pair<Key, Modifiers>> keys;
    std::optional<float> press_x;  // a press on the track at this x
    float want;
  };
  // The range is 12 to 19 in whole steps. From 14, right and up give 15 and then 16. Page up from
  // 12 would reach 22 and is capped at 19. From 13, the first left gives 12 and the two further
  // steps down change nothing.
  const Case cases[] = {
      {"a value above the range is clamped", 25, {}, std::nullopt, 19},
      {"below the range too", 3, {}, std::nullopt, 12},
      {"NaN becomes the minimum", NAN, {}, std::nullopt, 12},
      {"off-step values snap", 14.4f, {}, std::nullopt, 14},
      {"right steps up", 14, {{Key::ArrowRight, {}}, {Key::ArrowUp, {}}}, std::nullopt, 16},
      {"left stops at the minimum", 13, {{Key::ArrowLeft, {}}, {Key::ArrowLeft, {}}, {Key::ArrowDown, {}}}, std::nullopt, 12},
      {"page up is ten steps, capped", 12, {{Key::PageUp, {}}}, std::nullopt, 19},
      {"home and end", 15, {{Key::End, {}}}, std::nullopt, 19},
      {"home", 15, {{Key::Home, {}}}, std::nullopt, 12},
      {"keys with ctrl are not the slider's", 15, {{Key::ArrowRight, Modifiers{.ctrl = true}}}, std::nullopt, 15},
      {"a press at the far left is the minimum", 17, {}, 0.0f, 12},
      {"a press past the right end is the maximum", 13, {}, 1000.0f, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto created = Headless::create();
    ASSERT_TRUE(created);
    auto& d = **created;
    // The slider corrects the caller's value in place, so the cases without keys or a press need
    // just the one frame below to be clamped or snapped.
    float value = c.start;
    auto app = [&](Ui& ui) {
      slider(ui, box, Id::of("font"), value, 12, 19, {.label = "Editor font size"});
    };
    d.frame(app);
    auto w = d.find("Editor font size");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->role, Role::Slider);
    if (!c.keys.empty()) {
      d.key(Key::Tab);  // focus
      d.frame(app);
      // Each key gets its own frame, so two presses are handled as two separate steps.
      for (auto [k, mods] : c.keys) {
        d.key(k, mods);
        d.frame(app);
      }
    }
    // The press has to land on the slider for it to take the drag. The wanted points, x = 0 and x
    // = 1000, lie outside its 20 to 320, so the press is clamped just inside the edge and the
    // pointer is then dragged out with the button held.
    if (c.press_x) {
      // Pressed inside the track, then dragged to the point.
      d.move(Vec2(std::clamp(*c.press_x, w->rect.left() + 1, w->rect.right() - 1), box.center().y));
      d.press();
      d.frame(app);
      d.move(Vec2(*c.press_x, box.center().y));
      d.frame(app);
      d.release();
      d.frame(app);
    }
    EXPECT_FLOAT_EQ(value, c.want);
  }
}

// ---------------------------------------------------------------- combo box

TEST_F(ControlsTest, ComboListFitsItsOptionsUpToTheHeightLimit) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool scrolls;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("Option number " + std::to_string(i));
  const Case cases[] = {
      {"three short options", {"Agent", "Ask", "Plan"}, false},
      {"one long option wider than the box", {"Auto", "A model with a rather long name indeed"}, false},
      {"thirty options scroll", many, true},
  };
  const Rect box(40, 40, 115, 67);
  // Read from the fixture's driver and used for the ones created below, which relies on all of
  // them having the same default style.
  const float row = control_style(h->ctx()).row_height;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto created = Headless::create();
    ASSERT_TRUE(created);
    auto& d = **created;
    size_t selected = 0;
    std::optional<Rect> list;
    auto app = [&](Ui& ui) {
      combo_box(ui, box, Id::of("mode"), c.options, selected, "Mode");
      // Asked after the combo box has run in the same frame. It is empty while the list is closed,
      // which is how the tests see the list close.
      list = combo_list_rect(ui, Id::of("mode"));
    };
    d.frame(app);
    EXPECT_EQ(d.find("Mode")->role, Role::ComboBox);
    ASSERT_TRUE(d.click_label("Mode", app));
    d.frame(app);
    ASSERT_TRUE(list);
    EXPECT_LE(list->height(), COMBO_LIST_MAX_HEIGHT);
    // Thirty rows must hit the limit exactly. A short list must be at least as tall as its rows
    // together; it may be a little taller, so only the lower bound is checked.
    if (c.scrolls) {
      EXPECT_FLOAT_EQ(list->height(), COMBO_LIST_MAX_HEIGHT);
    } else {
      EXPECT_GE(list->height(), row * c.options.size());
    }
    // The box is 75 points wide. The list may grow wider for a long option but must not be
    // narrower than the box.
    EXPECT_GE(list->width(), box.width());
    // Every option that shows is on one line.
    for (const WidgetInfo& w : d.widgets())
      if (w.role == Role::MenuItem) {
        // A label that wrapped onto a second line would make its row taller than the standard
        // height; the 0.01 allows for rounding.
        EXPECT_LE(w.rect.height(), row + 0.01f) << w.label;
      }
    // The last option is picked (scrolled to when the list scrolls).
    if (c.scrolls) {
      // The wheel goes to what lies under the pointer, so the pointer is put over the list first.
      // Ten turns of 200 points ask for 2000 in all, to bring the last option into view before it
      // is clicked.
      d.move(list->center());
      for (int i = 0; i < 10; ++i) {
        d.scroll(Vec2(0, -200));
        d.frame(app);
      }
      d.frame(app);
    }
    ASSERT_TRUE(d.click_label(c.options.back(), app));
    EXPECT_EQ(selected, c.options.size() - 1);
    d.frame(app);
    EXPECT_FALSE(list) << "picking closes the list";
  }
}

TEST_F(ControlsTest, ComboListClosesOnAPressOutsideOrEscape) {
  const std::vector<std::string> options = {"Auto", "ChatGPT", "Claude", "Gemini"};
  size_t selected = 1;
  std::optional<Rect> list;
  bool escape_reached_view = false;
  auto app = [&](Ui& ui) {
    combo_box(ui, Rect(40, 40, 130, 67), Id::of("model"), options, selected);
    list = combo_list_rect(ui, Id::of("model"));
    // Asked after the combo box, so it sees only the keys that the list has left. Asked before it,
    // the Escape would show up even when the list takes it.
    escape_reached_view |= ui.input().key_pressed(Key::Escape);
  };
  h->frame(app);
  ASSERT_TRUE(h->click_label("ChatGPT", app));  // an unlabelled box is named by its value
  ASSERT_TRUE(list);
  // This point is clear of both the box and its list, so the press can only count as one outside.
  h->move(Vec2(600, 400));
  h->press();
  h->frame(app);
  h->release();
  h->frame(app);
  EXPECT_FALSE(list);
  ASSERT_TRUE(h->click_label("ChatGPT", app));
  ASSERT_TRUE(list);
  h->key(Key::Escape);
  // One frame handles the key, and the next one shows that the list is gone.
  h->frame(app);
  h->frame(app);
  EXPECT_FALSE(list);
  EXPECT_FALSE(escape_reached_view) << "the list takes the Escape that closes it";
  // Both ways of closing the list leave the choice at ChatGPT; only picking an option changes it.
  EXPECT_EQ(selected, 1u);
}

// ---------------------------------------------------------------- menus

TEST_F(ControlsTest, MenuBarEntriesCheckboxesAndSubMenus) {
  bool sidebar = true;
  std::vector<std::string> used;
  auto app = [&](Ui& ui) {
    menu_bar(ui, Rect(10, 5, 250, 35), Id::of("bar"), [&](MenuBar& bar) {
      bar.menu("File", [&](Menu& m) {
        // The spaces and the shortcut are part of the label, so the lookups below have to repeat
        // the whole string. An entry returns true in the frame where it is used, which is when its
        // name is added to the list.
        if (m.item("New conversation     Ctrl+N")) used.push_back("new");
        m.separator();
        if (m.item("Close window")) used.push_back("close");
        m.menu("Recent", [&](Menu& sub) {
          if (sub.item("notes.md")) used.push_back("notes");
        });
      });
      bar.menu("View", [&](Menu& m) { m.checkbox("Sidebar     Ctrl+B", sidebar); });
    });
  };
  h->frame(app);
  ASSERT_TRUE(h->find("File"));
  EXPECT_EQ(h->find("File")->role, Role::Menu);
  EXPECT_FALSE(h->find("Close window")) << "entries show only while the menu is open";

  ASSERT_TRUE(h->click_label("File", app));
  h->frame(app);
  ASSERT_TRUE(widget("Close window", Role::MenuItem));
  ASSERT_TRUE(h->click_label("New conversation     Ctrl+N", app));
  // Compares the whole list, so an entry that fired twice for one click would fail here too.
  EXPECT_EQ(used, std::vector<std::string>{"new"});
  h->frame(app);
  EXPECT_FALSE(h->find("Close window")) << "a used entry closes the menu";

  // A checkbox entry flips its value and leaves the menu open.
  ASSERT_TRUE(h->click_label("View", app));
  h->frame(app);
  ASSERT_TRUE(widget("Sidebar     Ctrl+B", Role::CheckBox));
  ASSERT_TRUE(h->click_label("Sidebar     Ctrl+B", app));
  h->frame(app);
  EXPECT_FALSE(sidebar);
  EXPECT_TRUE(h->find("Sidebar     Ctrl+B"));

  // With View open, hovering File moves to it; hovering Recent opens its sub-menu.
  h->move(h->find("File")->rect.center());
  // The first frame notices the hover and the second shows its effect. No press is involved: once
  // one menu is open, pointing at another title is enough to switch.
  h->frame(app);
  h->frame(app);
  EXPECT_FALSE(h->find("Sidebar     Ctrl+B"));
  ASSERT_TRUE(h->find("Recent"));
  h->move(h->find("Recent")->rect.center());
  h->frame(app);
  h->frame(app);
  ASSERT_TRUE(h->find("notes.md"));
  // The 4 points allow the sub-menu to overlap the edge of its parent entry slightly.
  EXPECT_GE(h->find("notes.md")->rect.left(), h->find("Recent")->rect.right() - 4) << "sub-menus open to the right";
  ASSERT_TRUE(h->click_label("notes.md", app));
  EXPECT_EQ(used.back(), "notes");
  h->frame(app);
  // Using an entry in the sub-menu closes the parent menu too, not just the sub-menu.
  EXPECT_FALSE(h->find("Recent"));

  // A press outside closes an open menu and reaches nothing else.
  ASSERT_TRUE(h->click_label("File", app));
  h->frame(app);
  ASSERT_TRUE(h->find("Close window"));
  h->move(Vec2(700, 500));
  h->press();
  h->frame(app);
  h->release();
  h->frame(app);
  EXPECT_FALSE(h->find("Close window"));
}

// ---------------------------------------------------------------- windows

TEST_F(ControlsTest, WindowsArePlacedFitTheirContentsAndCloseByTheirButton) {
  // An empty wanted rectangle marks the centred case. Its height comes from its contents, so it is
  // checked by its centre and its last row and not by fixed edges.
  struct Case {
    const char* what;
    WindowOptions options;
    Rect want;  // rounded
  };
  const Vec2 screen = h->size();  // 884 x 552
  // The screen is 884 wide, so the second window runs from 442 - 240 = 202 to 682. The third would
  // end at x = 1144 and y = 700; pulled back by its own size it starts at 884 - 344 = 540 and 552
  // - 300 = 252.
  const Case cases[] = {
      {"centred, fitted to three rows", {.title = "Settings", .width = 370}, Rect()},
      {"top centre anchored 100 down, fixed size",
       {.title = "Go to", .width = 480, .height = 330, .pivot = Align2::CENTER_TOP, .position = Vec2(screen.x / 2, 100)},
       Rect(screen.x / 2 - 240, 100, screen.x / 2 + 240, 430)},
      {"an anchor off the screen is pulled back on",
       {.title_bar = false, .width = 344, .height = 300, .pivot = Align2::LEFT_TOP, .position = Vec2(800, 400)},
       Rect(screen.x - 344, screen.y - 300, screen.x, screen.y)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto created = Headless::create();
    ASSERT_TRUE(created);
    auto& d = **created;
    bool open = true, flag = false;
    int beneath = 0;
    WindowResponse wr;
    auto app = [&](Ui& ui) {
      // The button fills the whole screen and is placed before the window, so it would count a
      // click that passed through the window.
      if (button(ui, Rect(0, 0, screen.x, screen.y), Id::of("beneath"), "Beneath").clicked) ++beneath;
      wr = window(ui, Id::of("dialog"), open, c.options, [&](Column& col) {
        col.label("Appearance");
        col.separator();
        col.checkbox(Id::of("flag"), "Show Explorer", flag);
      });
    };
    // The window is given several frames to reach its final size and place before the rectangle is
    // measured.
    d.settle(app);
    d.frame(app);
    if (c.want.is_positive()) {
      EXPECT_NEAR(wr.rect.left(), c.want.left(), 0.5f);
      EXPECT_NEAR(wr.rect.top(), c.want.top(), 0.5f);
      EXPECT_NEAR(wr.rect.width(), c.want.width(), 0.5f);
      EXPECT_NEAR(wr.rect.height(), c.want.height(), 0.5f);
    } else {
      EXPECT_NEAR(wr.rect.center().x, screen.x / 2, 0.5f);
      EXPECT_NEAR(wr.rect.center().y, screen.y / 2, 0.5f);
      auto cb = d.find("Show Explorer");
      ASSERT_TRUE(cb);
      EXPECT_LE(cb->rect.bottom(), wr.rect.bottom()) << "the fitted window holds its last row";
      // Together with the check above, this puts the last row within 40 points of the window's
      // bottom edge: not cut off, and without a large empty space below it.
      EXPECT_GT(cb->rect.bottom(), wr.rect.bottom() - 40);
    }
    ASSERT_TRUE(d.find("Show Explorer"));
    d.click_label("Show Explorer", app);
    EXPECT_TRUE(flag);
    // A click on the window's body does not reach the button beneath it.
    d.move(wr.rect.center() + Vec2(wr.rect.width() / 2 - 3, 0));
    d.press();
    d.frame(app);
    d.release();
    d.frame(app);
    // The counter has been running since the first frame, so this covers the click on the checkbox
    // as well as the one on the bare body.
    EXPECT_EQ(beneath, 0);
    // Without a title bar there is no title to find and no close button, so only the titled
    // windows are closed here.
    if (c.options.title_bar) {
      EXPECT_EQ(d.find(c.options.title)->role, Role::Window);
      ASSERT_TRUE(d.click_label("Close " + c.options.title, app));
      EXPECT_FALSE(open);
      EXPECT_TRUE(wr.closed);
      // The closing frame may still have drawn the contents; with open now false, the next one
      // must leave them out.
      d.frame(app);
      EXPECT_FALSE(d.find("Show Explorer"));
    }
  }
}

// ---------------------------------------------------------------- tooltip and hyperlink

TEST_F(ControlsTest, TooltipShowsAfterTheRestTime) {
  auto app = [&](Ui& ui) {
    Response r = button(ui, Rect(100, 100, 130, 130), Id::of("gear"), "Settings");
    tooltip(ui, r, "Workspace settings");
  };
  h->frame(app);
  h->move(Vec2(110, 110));
  h->frame(app);
  EXPECT_FALSE(widget("Workspace settings", Role::Tooltip));
  // A resting pointer sends no input, so nothing else would cause another frame. Without this
  // request the tooltip would stay hidden until some unrelated event arrived.
  ASSERT_TRUE(h->output().repaint_after);
  EXPECT_NEAR(*h->output().repaint_after, TOOLTIP_REST, 0.01) << "the frame that shows it is asked for";
  h->advance(TOOLTIP_REST * 0.8);
  h->frame(app);
  EXPECT_FALSE(widget("Workspace settings", Role::Tooltip));
  // Moving restarts the rest.
  h->move(Vec2(112, 112));
  h->frame(app);
  // By now 1.6 rest times have passed since the pointer arrived but only 0.8 since it last moved,
  // so the tooltip must stay hidden. The 0.3 added below makes 1.1 and brings it up.
  h->advance(TOOLTIP_REST * 0.8);
  h->frame(app);
  EXPECT_FALSE(widget("Workspace settings", Role::Tooltip));
  h->advance(TOOLTIP_REST * 0.3);
  h->frame(app);
  auto tip = widget("Workspace settings", Role::Tooltip);
  ASSERT_TRUE(tip);
  EXPECT_GT(tip->rect.top(), 112) << "below the pointer";
  // Leaving hides it; coming back waits again.
  h->move(Vec2(400, 400));
  h->frame(app);
  h->move(Vec2(110, 110));
  h->frame(app);
  EXPECT_FALSE(widget("Workspace settings", Role::Tooltip));
}

TEST_F(ControlsTest, HyperlinkOpensWebAddressesThroughTheFrameOutput) {
  struct Case {
    std::string url;
    bool opened;
  };
  // Only http and https links are passed on. The other two are still drawn as links with the hand
  // cursor, but clicking them asks for nothing.
  const Case cases[] = {
      {"http://127.0.0.1:5173/app", true},
      {"https://example.org/app", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto app = [&](Ui& ui) { hyperlink(ui, Vec2(40, 60), Id::of("link"), "Account dashboard \u2197", c.url); };
    h->frame(app);
    auto w = h->find("Account dashboard \u2197");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->role, Role::Link);
    h->move(w->rect.center());
    h->frame(app);
    EXPECT_EQ(h->output().cursor, CursorIcon::PointingHand);
    h->press();
    h->frame(app);
    h->release();
    // The link acts on the release, and the request is part of that frame's output, so it has to
    // be read from this frame and not from a later one.
    const FrameOutput& out = h->frame(app);
    if (c.opened) {
      ASSERT_EQ(out.open_urls.size(), 1u);
      EXPECT_EQ(out.open_urls[0].url, c.url);
    } else {
      EXPECT_TRUE(out.open_urls.empty());
    }
  }
}

// ---------------------------------------------------------------- swallowed keys

TEST_F(ControlsTest, SwallowedKeysReachNeitherLaterViewsNorAFocusedField) {
  struct Case {
    const char* what;
    Key key;
    Modifiers mods;
    std::optional<std::pair<Key, Modifiers>> swallow;  // what the view takes
    std::string want_text;
    bool view_sees;
  };
  const Modifiers ctrl{.ctrl = true};
  // The field starts as "abcd" with the cursor at the end. In the ctrl+a cases a Backspace
  // follows: it empties the field if everything was selected, but removes just the "d" if the
  // ctrl+a was taken, which gives "abc".
  const Case cases[] = {
      {"backspace edits the field when nobody takes it", Key::Backspace, {}, std::nullopt, "abc", true},
      {"a taken backspace does not", Key::Backspace, {}, std::pair{Key::Backspace, Modifiers{}}, "abcd", false},
      {"ctrl+a then backspace empties the field", Key::A, ctrl, std::nullopt, "", true},
      {"a taken ctrl+a selects nothing", Key::A, ctrl, std::pair{Key::A, ctrl}, "abc", false},
      {"escape taken", Key::Escape, {}, std::pair{Key::Escape, Modifiers{}}, "abcd", false},
      {"ctrl+k taken", Key::K, ctrl, std::pair{Key::K, ctrl}, "abcd", false},
      {"taking ctrl+k leaves a plain k alone", Key::K, {}, std::pair{Key::K, ctrl}, "abcd", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto created = Headless::create();
    ASSERT_TRUE(created);
    auto& d = **created;
    std::string text = "abcd";
    bool view_saw = false, taken = false;
    auto app = [&](Ui& ui) {
      // Has to run before the field and before the view's own check, because it hides the key only
      // from code that asks later in the frame.
      if (c.swallow) taken |= consume_key(ui, c.swallow->second, c.swallow->first);
      text_field(ui, Rect(10, 10, 300, 40), Id::of("field"), text, {.hint = "Field"});
      // The first case expects true here although the field has already used the Backspace: a
      // field that acts on a key does not hide it from later views, and only consume_key does.
      view_saw |= ui.input().shortcut(c.mods, c.key);
    };
    d.frame(app);
    d.click_label("Field", app);
    // Puts the cursor after the "d", so that a Backspace has a known letter to remove wherever the
    // click landed.
    d.key(Key::End);
    d.frame(app);
    d.key(c.key, c.mods);
    d.frame(app);
    if (c.key == Key::A) {
      d.key(Key::Backspace);
      d.frame(app);
    }
    d.frame(app);
    EXPECT_EQ(text, c.want_text);
    EXPECT_EQ(view_saw, c.view_sees);
    // A key counts as taken only when both the key and its modifiers match, so a plain K is left
    // alone by a view that takes ctrl+K. The text stays "abcd" in that case because the driver
    // sends the key press without any typed character.
    EXPECT_EQ(taken, c.swallow && c.swallow->first == c.key && c.swallow->second == c.mods);
  }
}

TEST_F(ControlsTest, CodeEditorKeepsTabAndPlainFieldsPassFocusOn) {
  for (bool code : {false, true}) {
    SCOPED_TRACE(code ? "code editor" : "plain field");
    auto created = Headless::create();
    ASSERT_TRUE(created);
    auto& d = **created;
    std::string text = "a";
    bool field_focus = false;
    auto app = [&](Ui& ui) {
      field_focus = text_field(ui, Rect(10, 10, 300, 200), Id::of("code"), text,
                               {.hint = "Code", .multiline = true, .tab_inserts = code})
                        .has_focus;
      // Gives Tab somewhere to move the focus to in the plain case.
      button(ui, Rect(10, 220, 100, 250), Id::of("after"), "After");
    };
    d.frame(app);
    d.click_label("Code", app);
    d.key(Key::End);
    d.frame(app);
    // Checked first, since the final focus check would prove nothing if the field had not been
    // focused to begin with.
    ASSERT_TRUE(field_focus);
    d.key(Key::Tab);
    d.frame(app);
    d.frame(app);
    EXPECT_EQ(text, code ? "a\t" : "a");
    EXPECT_EQ(field_focus, code);
  }
}

// ---------------------------------------------------------------- scroll area

TEST_F(ControlsTest, ScrollAreaFollowsTheBottomUntilScrolledUp) {
  float content = 100;
  Vec2 offset;
  const Rect view(20, 20, 320, 220);
  auto app = [&](Ui& ui) {
    ScrollArea area(ui, view, Id::of("log"), {.stick_to_bottom = true});
    // The offset is read when the area begins, before this frame's content size is known. Changed
    // content therefore shows up in a later frame, and the checks run after settle.
    offset = area.offset();
    // Content is drawn from the area's origin, and the same size is then passed to end, which is
    // how the area learns how far it can scroll.
    area.ui().painter().rect_filled(Rect::from_min_size(area.origin(), Vec2(300, content)), 0, Color32::grey(90));
    area.end(Vec2(300, content));
  };
  h->settle(app);
  EXPECT_EQ(offset.y, 0);
  content = 1000;
  h->settle(app);
  // The view is 200 points tall, so the bottom of 1000 points of content is at offset 1000 - 200 =
  // 800.
  EXPECT_FLOAT_EQ(offset.y, 800) << "grown content is followed";
  h->move(view.center());
  h->scroll(Vec2(0, 300));
  h->settle(app);
  EXPECT_FLOAT_EQ(offset.y, 500);
  content = 1500;
  h->settle(app);
  EXPECT_FLOAT_EQ(offset.y, 500) << "scrolled up: the view stays";
  // Moves from 500 to 1299, one point short of the bottom at 1500 - 200 = 1300.
  h->scroll(Vec2(0, -799));
  h->settle(app);
  EXPECT_FLOAT_EQ(offset.y, 1300) << "one point short of the bottom snaps to it";
  content = 1600;
  h->settle(app);
  EXPECT_FLOAT_EQ(offset.y, 1400) << "within two points of the bottom it follows again";
  // Asks for far more than is left; the offset is held at 1600 - 200 = 1400.
  h->scroll(Vec2(0, -5000));
  h->settle(app);
  EXPECT_FLOAT_EQ(offset.y, 1400) << "never past the end";
}

TEST_F(ControlsTest, InnerScrollAreaTakesTheWheelFirst) {
  Vec2 outer_off, inner_off;
  auto app = [&](Ui& ui) {
    ScrollArea outer(ui, Rect(0, 0, 400, 300), Id::of("outer"));
    outer_off = outer.offset();
    {
      // The rectangle is shifted by the outer origin, so the inner area moves along with the outer
      // content. It sits in its own block and ends before the outer area does, which keeps the two
      // properly nested.
      ScrollArea inner(outer.ui(), Rect(50, 50, 250, 150) .translate(outer.origin()), Id::of("inner"));
      inner_off = inner.offset();
      inner.end(Vec2(200, 1000));
    }
    outer.end(Vec2(400, 2000));
  };
  h->settle(app);
  // This point is inside both areas, and only the inner one may scroll. The later point, (350,
  // 250), is in the outer area alone.
  h->move(Vec2(100, 100));
  h->scroll(Vec2(0, -50));
  h->settle(app);
  EXPECT_FLOAT_EQ(inner_off.y, 50);
  EXPECT_FLOAT_EQ(outer_off.y, 0);
  h->move(Vec2(350, 250));
  h->scroll(Vec2(0, -50));
  h->settle(app);
  EXPECT_FLOAT_EQ(outer_off.y, 50);
}

// ---------------------------------------------------------------- coloured text fields

// Colours the characters '<' '>' and letters of tags in red, quoted strings
// in green, everything else as plain text: a small stand-in for a code
// highlighter, by line range.
void tag_colours(std::string_view text, const TextSpan& span, TextJob& job) {
  const Color32 red = Color32::rgb(230, 40, 40), green = Color32::rgb(40, 220, 40), plain = Color32::grey(237);
  const FontId font = FontId::monospace(14);
  // Works on single bytes and parses nothing: each byte of the span is appended once, in order, so
  // the job covers exactly the text that was asked for. The positions count from the start of the
  // whole text, not of the span. A multi-byte character is split into pieces, which the bad-input
  // test below also passes through the layout.
  for (size_t i = span.begin; i < span.end; ++i) {
    const char c = text[i];
    Color32 col = plain;
    if (c == '<' || c == '>' || c == 'b') col = red;
    // The letter "s" stands for the inside of a string, as "b" does for a tag name. Other letters
    // and the slash stay plain.
    if (c == '"' || c == 's') col = green;
    job.append(text.substr(i, 1), {.font = font, .color = col});
  }
}

TEST_F(ControlsTest, ColouredFieldDrawsTheLayouterColours) {
  std::string text = "<b>\"sss\"</b>";
  auto app = [&](Ui& ui) {
    ui.painter().rect_filled(ui.screen_rect(), 0, Color32::grey(20));
    text_field(ui, Rect(10, 10, 400, 200), Id::of("code"), text,
               {.font = FontId::monospace(28), .multiline = true, .layouter = tag_colours});
  };
  h->frame(app);
  h->frame(app);
  const ImageRgba shot = h->screenshot();
  // The first row's band, in character cells; each colour counted as ink over
  // the field's background, whatever coverage the face gives its strokes.
  const Color32 background = shot.at(395, 190), red = Color32::rgb(230, 40, 40), green = Color32::rgb(40, 220, 40),
                plain = Color32::grey(237);
  // The band from y = 10 to 50 holds the only row of text, and the two x values select a run of
  // characters in it.
  auto count = [&](float x0, float x1, Color32 ink) {
    return brinvel::testing::count_ink(shot, Rect(x0, 10, x1, 50), background, ink);
  };
  // Monospace advances: "<b>" then the quoted part, then "</b>".
  float w = 0;
  // This frame draws nothing and only measures one character at the field's font size. The
  // screenshot was taken before it, so it is not affected.
  h->frame([&](Ui& ui) { w = ui.painter().text_size("<", FontId::monospace(28)).x; });
  const float x0 = 10;
  EXPECT_GT(count(x0, x0 + 3 * w, red), 10) << "the tag is red";
  EXPECT_EQ(count(x0, x0 + 3 * w, green), 0);
  // Characters 3 to 7 are the quotes and the three letters between them.
  EXPECT_GT(count(x0 + 3 * w, x0 + 8 * w, green), 10) << "the string is green";
  // Two points are cut off at each end, where the edge of a neighbouring red character may reach
  // into the range.
  EXPECT_EQ(count(x0 + 3 * w + 2, x0 + 8 * w - 2, red), 0);
  EXPECT_EQ(count(x0, x0 + 8 * w, plain), 0) << "nothing of the text is drawn a second time in the plain colour";
  // Character 8 is the second "<" and character 9 the slash, hence the range from 9 to 10 widths.
  EXPECT_GT(count(x0 + 9 * w, x0 + 10 * w, plain), 5) << "the slash, which the layouter leaves plain";
}

TEST_F(ControlsTest, OneColourLayoutLooksExactlyLikeThePlainField) {
  // Includes a tab, two-byte letters and an empty last line, places where a second layout path
  // could easily drift from the first.
  const std::string body = "int main() {\n  return 0;\n}\n\ttabbed \xc3\xa9t\xc3\xa9\n";
  for (bool focused : {false, true}) {
    SCOPED_TRACE(focused ? "focused" : "at rest");
    std::vector<ImageRgba> shots;
    for (bool coloured : {false, true}) {
      auto created = Headless::create();
      ASSERT_TRUE(created);
      auto& d = **created;
      std::string text = body;
      TextFieldOptions o{.font = FontId::monospace(15), .text_color = Color32::grey(237), .hint = "Code",
                         .multiline = true};
      if (coloured)
        o.layouter = [](std::string_view t, const TextSpan& s, TextJob& job) {
          // Returns the span in one piece, with the same font and colour as the field's own
          // options, so a differing pixel can only come from the layout path itself.
          job.append(t.substr(s.begin, s.end - s.begin), {.font = FontId::monospace(15), .color = Color32::grey(237)});
        };
      auto app = [&](Ui& ui) { text_field(ui, Rect(10, 10, 400, 200), Id::of("code"), text, o); };
      d.frame(app);
      if (focused) {
        d.click_label("Code", app);
        d.key(Key::End, Modifiers{.ctrl = true});  // the cursor on the empty last line
        d.frame(app);
      }
      d.frame(app);
      shots.push_back(d.screenshot());
    }
    // Must hold before the loop below, which uses one index for both images.
    ASSERT_EQ(shots[0].pixels.size(), shots[1].pixels.size());
    size_t differing = 0;
    for (size_t i = 0; i < shots[0].pixels.size(); ++i) differing += shots[0].pixels[i] != shots[1].pixels[i];
    EXPECT_EQ(differing, 0u);
  }
}

TEST_F(ControlsTest, ColouredFieldLaysOutOnlyTheLinesInView) {
  std::string text;
  while (text.size() < 100'000) text += "<p class=\"line\">" + std::to_string(text.size()) + "</p>\n";
  // The text ends with a newline, and the empty line after it counts as a line too.
  const size_t total_lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::vector<TextSpan> asked;
  TextFieldResponse r;
  auto app = [&](Ui& ui) {
    r = text_field(ui, Rect(10, 10, 600, 400), Id::of("code"), text,
                   {.font = FontId::monospace(14), .hint = "Code", .multiline = true,
                    .layouter = [&](std::string_view t, const TextSpan& s, TextJob& job) {
                      // Spans from all frames pile up here, so the checks read the last one, which
                      // belongs to the most recent layout.
                      asked.push_back(s);
                      tag_colours(t, s, job);
                    }});
  };
  h->frame(app);
  ASSERT_FALSE(asked.empty());
  // An upper bound for the rows that fit: 400 / 14 gives 28, and two more allow for rows cut at
  // the top and bottom. The field may lay out its margin of extra lines on each side besides
  // these.
  const size_t in_view = static_cast<size_t>(400 / 14) + 2;
  EXPECT_EQ(asked.back().first_line, 0u);
  EXPECT_LE(asked.back().line_count, in_view + 2 * LAYOUT_MARGIN_LINES);
  EXPECT_EQ(asked.back().begin, 0u);
  // At the end of the text the span is the last lines, and its bytes are theirs.
  h->click_label("Code", app);
  h->key(Key::End, Modifiers{.ctrl = true});
  h->frame(app);
  h->frame(app);
  const TextSpan last = asked.back();
  EXPECT_LE(last.line_count, in_view + 2 * LAYOUT_MARGIN_LINES);
  EXPECT_EQ(last.first_line + last.line_count, total_lines);
  EXPECT_EQ(last.end, text.size());
  // The newlines before the span's first byte must equal its first line number, which ties the
  // byte offset and the line number to the same place.
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.begin() + last.begin, '\n')), last.first_line);
  EXPECT_EQ(r.coloured.first_line, last.first_line);
  // Where the field says its rows are: the last one is in view, at the bottom.
  EXPECT_FLOAT_EQ(r.row_height, 14);
  // The text origin moves with the scrolling, so adding the height of the rows above gives the
  // place of the last row on the screen.
  const float last_row_top = r.text_origin.y + r.row_height * static_cast<float>(total_lines - 1);
  EXPECT_GT(last_row_top, 10);
  EXPECT_LE(last_row_top + r.row_height, 410.5f);
  // With rows 14 points high, the last one must end between 382 and 410.5, so the end of the text
  // is neither out of view nor far above the field's bottom.
  EXPECT_GT(last_row_top + r.row_height, 410 - 2 * r.row_height);
}

TEST_F(ControlsTest, TallerRowsSpreadTheLines) {
  std::vector<float> second_row_top;
  for (float lh : {1.0f, 1.55f}) {
    auto created = Headless::create();
    ASSERT_TRUE(created);
    auto& d = **created;
    // The same letter on both rows has its ink at the same height within each row, so the distance
    // between the two tops is exactly the row height.
    std::string text = "I\nI";
    auto app = [&](Ui& ui) {
      ui.painter().rect_filled(ui.screen_rect(), 0, Color32::black());
      text_field(ui, Rect(0, 0, 200, 200), Id::of("code"), text,
                 {.font = FontId::monospace(20), .text_color = Color32::white(), .multiline = true, .line_height = lh});
    };
    d.frame(app);
    d.frame(app);
    // The top of the ink of each "I", scanning down the first columns.
    std::vector<int> tops;
    bool in_ink = false;
    for (int y = 0; y < 200; ++y) {
      bool ink = false;
      for (int x = 0; x < 20; ++x) ink |= d.pixel(Vec2(x + 0.5f, y + 0.5f)).r > 128;
      // Records only the step from an empty pixel row to one with ink, which gives one entry per
      // letter however tall it is.
      if (ink && !in_ink) tops.push_back(y);
      in_ink = ink;
    }
    ASSERT_EQ(tops.size(), 2u);
    // Taking the difference cancels the unknown gap between the top of a row and the top of its
    // letter.
    second_row_top.push_back(static_cast<float>(tops[1] - tops[0]));
  }
  EXPECT_NEAR(second_row_top[0], 20, 1.5f);
  // 20 points times 1.55 is 31; the tolerance covers rounding to whole pixels.
  EXPECT_NEAR(second_row_top[1], 31, 1.5f);
}

// ---------------------------------------------------------------- picture

// Every control in one frame, saved as controls.png on every run for a look
// by eye; the checks are only that each one is there.
TEST_F(ControlsTest, PictureOfEveryControl) {
  auto created = Headless::create(HeadlessOptions{.size = Vec2(1000, 640)});
  ASSERT_TRUE(created);
  auto& d = **created;
  bool show = true, hide = false, open = true, sidebar = true;
  float size = 14;
  size_t mode = 0;
  const std::vector<std::string> modes = {"Agent", "Ask", "Plan"};
  std::string code = "<h1 class=\"title\">Hello</h1>\n<p>A 'quoted' word</p>\n\tindented\n";
  auto app = [&](Ui& ui) {
    ui.painter().rect_filled(ui.screen_rect(), 0, Color32::grey(25));
    menu_bar(ui, Rect(10, 5, 300, 35), Id::of("bar"), [&](MenuBar& bar) {
      bar.menu("File", [&](Menu& m) {
        m.item("New conversation     Ctrl+N");
        m.separator();
        m.item("Close window");
      });
      bar.menu("View", [&](Menu& m) { m.checkbox("Sidebar     Ctrl+B", sidebar); });
    });
    combo_box(ui, Rect(20, 560, 95, 587), Id::of("mode"), modes, mode, "Mode");
    const Response r = button(ui, Rect(120, 560, 200, 587), Id::of("tip"), "Hover");
    tooltip(ui, r, "Workspace settings");
    hyperlink(ui, Vec2(220, 574), Id::of("link"), "Account dashboard \u2197", "https://example.org/app");
    text_field(ui, Rect(560, 40, 980, 180), Id::of("code"), code,
               {.font = FontId::monospace(14), .multiline = true, .fill = Color32::grey(30), .margin = Vec2(8, 6),
                .layouter = tag_colours, .tab_inserts = true, .line_height = 1.55f});
    window(ui, Id::of("settings"), open, {.title = "Workspace settings", .width = 370}, [&](Column& c) {
      c.label("Appearance");
      c.label("Charcoal", std::nullopt, Color32::grey(157));
      c.separator();
      c.checkbox(Id::of("e"), "Show Explorer", show);
      c.checkbox(Id::of("a"), "Show assistant", hide);
      c.space(12);
      c.slider(Id::of("s"), "Editor font size", size, 12, 19);
      c.button(Id::of("b"), "Create document", {.fill = Color32::rgb(43, 61, 89)});
      c.hyperlink(Id::of("l"), "Account dashboard \u2197", "https://example.org/app");
    });
  };
  d.settle(app);
  ASSERT_TRUE(d.click_label("File", app));
  d.settle(app);
  // The File menu was opened before this and is left open: the pointer only moves and nothing is
  // pressed. The picture can then show the menu and the tooltip together.
  d.move(d.find("Hover")->rect.center());
  d.frame(app);
  // The pointer has been still since the frame above, so one full rest time is enough for the
  // tooltip.
  d.advance(TOOLTIP_REST);
  d.settle(app);
  for (const char* label : {"File", "Close window", "Workspace settings", "Show Explorer", "Editor font size",
                            "Mode", "Account dashboard \u2197", "Create document"})
    EXPECT_TRUE(d.find(label)) << label;
  const bool tip = std::any_of(d.widgets().begin(), d.widgets().end(),
                               [](const WidgetInfo& w) { return w.role == Role::Tooltip; });
  EXPECT_TRUE(tip);
  ASSERT_TRUE(write_png("controls.png", d.screenshot()));
}

// ---------------------------------------------------------------- bad input

TEST_F(ControlsTest, TinyAndHugeScreensAndBadTextDrawWithoutHarm) {
  std::string huge(100'000, 'x');
  // Holds two bytes that cannot occur in UTF-8, a three-byte character cut after its second byte,
  // and two control characters.
  const std::string bad = "bad \xff\xfe \xe2\x82 end\x01\x7f";
  for (Vec2 size : {Vec2(200, 100), Vec2(8000, 600)}) {
    SCOPED_TRACE(size.x);
    auto created = Headless::create(HeadlessOptions{.size = size});
    ASSERT_TRUE(created);
    auto& d = **created;
    bool flag = false, open = true;
    // Far above the slider's range of 12 to 19, so it must come back as 19.
    float value = 1e30f;
    // Points past the two options, so the combo box has to cope with a choice that does not exist.
    size_t pick = 7;
    // Puts the bad bytes, one very long line and a lone first byte of a two-byte character at the
    // very end into a single text.
    std::string code = bad + "\n" + huge + "\n\xc3";
    const std::vector<std::string> options = {bad, huge};
    auto app = [&](Ui& ui) {
      checkbox(ui, Rect(0, 0, 150, 20), Id::of("cb"), flag, bad);
      slider(ui, Rect(0, 20, 150, 40), Id::of("sl"), value, 12, 19, {.label = huge});
      combo_box(ui, Rect(0, 40, 150, 60), Id::of("co"), options, pick, "Choice");
      // Uses the bad text as the address too; the check at the end expects that no address was
      // handed out to be opened.
      hyperlink(ui, Vec2(0, 70), Id::of("ln"), bad, bad);
      text_field(ui, Rect(0, 0, size.x, size.y), Id::of("code"), code,
                 {.hint = "Code", .multiline = true, .layouter = tag_colours, .line_height = 1.55f});
      // At 480 points the window is wider than the 200-point screen, so it cannot fit there.
      window(ui, Id::of("w"), open, {.title = huge, .width = 480}, [&](Column& c) {
        c.label(bad);
        c.label(huge);
        c.checkbox(Id::of("w_cb"), huge, flag);
      });
    };
    d.settle(app);
    EXPECT_TRUE(d.click_label("Choice", app));  // its list opens over the tiny screen
    d.settle(app);
    EXPECT_FLOAT_EQ(value, 19);
    for (const WidgetInfo& w : d.widgets()) {
      // Only the left and top edges are checked, as the very long labels may run past the other
      // two.
      EXPECT_GE(w.rect.left(), -0.01f) << w.label.substr(0, 20);
      EXPECT_GE(w.rect.top(), -0.01f) << w.label.substr(0, 20);
    }
    EXPECT_TRUE(d.output().open_urls.empty());
  }
}

}  // namespace
