// The popup framework: the toggle rule and the placement as tables, the
// opening curve, panel sizes that follow their contents, the outside-click
// rule and the shared menu row, driven headless.
#include <gtest/gtest.h>

#include <memory>

#include "desk/mod/desk.h"
#include "desk/mod/popup.h"
#include "desk/mod/session.h"
#include "desk/mod/tabs.h"
#include "gui/headless.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::TempHomeTest;

namespace {

constexpr PopupKind NONE = PopupKind::None;

// The anchor and time differ from the ones the test passes later, so a record that was kept can be
// told from one that was replaced.
Popup open_popup(PopupKind kind, uint8_t sub, uint64_t arg) {
  return Popup{.kind = kind, .sub = sub, .arg = arg, .anchor = Rect(1, 2, 3, 4), .opened_at = 5};
}

}  // namespace

// A request for the target already open closes it, and any other request replaces it. What counts
// as the same target depends on the kind: tab menus and key forms also compare arg, and history
// menus compare both sub and arg, since equal indices in two lists are different rows.
TEST(PopupToggle, Rules) {
  struct Case {
    const char* name;
    Popup open;
    PopupRequest request;
    PopupKind want;
    bool reopened;  // the record was replaced (new anchor and time)
  };
  const Case cases[] = {
      {"nothing open: opens", Popup{}, {PopupKind::Effort, 0, 0}, PopupKind::Effort, true},
      {"another kind: opens it", open_popup(PopupKind::Effort, 0, 0), {PopupKind::Permission, 0, 0},
       PopupKind::Permission, true},
      {"same chip: closes", open_popup(PopupKind::Effort, 0, 0), {PopupKind::Effort, 0, 0}, NONE, false},
      {"other kinds ignore arg: closes", open_popup(PopupKind::Folders, 0, 1), {PopupKind::Folders, 0, 2}, NONE,
       false},
      {"tab menu, same tab: closes", open_popup(PopupKind::TabMenu, 0, 3), {PopupKind::TabMenu, 0, 3}, NONE, false},
      {"tab menu, other tab: moves", open_popup(PopupKind::TabMenu, 0, 3), {PopupKind::TabMenu, 0, 4},
       PopupKind::TabMenu, true},
      {"key form, same provider: closes", open_popup(PopupKind::ApiKey, 0, 1), {PopupKind::ApiKey, 0, 1}, NONE,
       false},
      {"key form, other provider: moves", open_popup(PopupKind::ApiKey, 0, 1), {PopupKind::ApiKey, 0, 2},
       PopupKind::ApiKey, true},
      {"history menu, same row: closes", open_popup(PopupKind::HistoryMenu, 1, 2), {PopupKind::HistoryMenu, 1, 2},
       NONE, false},
      {"history menu, other list same index: moves", open_popup(PopupKind::HistoryMenu, 0, 2),
       {PopupKind::HistoryMenu, 1, 2}, PopupKind::HistoryMenu, true},
      {"history menu, same list other row: moves", open_popup(PopupKind::HistoryMenu, 0, 2),
       {PopupKind::HistoryMenu, 0, 3}, PopupKind::HistoryMenu, true},
  };
  // Differs from the anchor in open_popup, as the time 9 differs from its 5.
  const Rect anchor(10, 20, 30, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Popup after = toggled_popup(c.open, c.request, anchor, 9);
    EXPECT_EQ(after.kind, c.want);
    if (c.reopened) {
      EXPECT_EQ(after.anchor, anchor);
      EXPECT_EQ(after.opened_at, 9);
      EXPECT_EQ(after.sub, c.request.sub);
      EXPECT_EQ(after.arg, c.request.arg);
    } else {
      // Closing keeps everything but the kind.
      EXPECT_EQ(after.anchor, c.open.anchor);
      // The old time and target stay in the record, so code that reads a closed popup must look at
      // its kind first.
      EXPECT_EQ(after.opened_at, c.open.opened_at);
      EXPECT_EQ(after.arg, c.open.arg);
    }
  }
}

TEST(PopupPlacement, Table) {
  const Rect area(0, 0, 1000, 800);
  struct Case {
    const char* name;
    Rect anchor;
    Vec2 size;
    float right_limit;
    Rect want;
    bool above;
  };
  // The panel goes below when anchor bottom + height + 12 is less than the area's bottom: 124 +
  // 120 + 12 = 256 fits, so it starts at 124 + 8 = 132. Otherwise it ends 8 above the anchor, as
  // 600 - 8 - 300 = 292, but never starts higher than 8. Sideways it starts at the anchor's left
  // or at limit - 8 - width, whichever is smaller: 1000 - 8 - 300 = 692. The left margin of 8 wins
  // last, so a panel that is too wide runs past the right edge.
  const Case cases[] = {
      {"room below: 8 under the anchor", Rect(100, 100, 180, 124), {300, 120}, 1000, Rect(100, 132, 400, 252), false},
      // 124 + 664 + 12 = 800 is not below 800.
      {"exactly no room: above, kept 8 below the top", Rect(100, 100, 180, 124), {300, 664}, 1000,
       Rect(100, 8, 400, 672), true},
      {"near the bottom: above, kept 8 below the top", Rect(100, 700, 180, 724), {300, 760}, 1000,
       Rect(100, 8, 400, 768), true},
      {"room above: 8 over the anchor", Rect(100, 600, 180, 624), {300, 300}, 1000, Rect(100, 292, 400, 592), true},
      {"far right: pulled left to end 8 before the limit", Rect(900, 100, 980, 124), {300, 120}, 1000,
       Rect(692, 132, 992, 252), false},
      {"far left: never left of area left + 8", Rect(-50, 100, 0, 124), {300, 120}, 1000, Rect(8, 132, 308, 252),
       false},
      {"wider than the area: starts at left + 8", Rect(500, 100, 520, 124), {1200, 120}, 1000,
       Rect(8, 132, 1208, 252), false},
      {"browser pane open: ends 8 before its edge", Rect(500, 100, 520, 124), {300, 120}, 600,
       Rect(292, 132, 592, 252), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PopupPlacement got = place_popup(area, c.right_limit, c.anchor, c.size);
    EXPECT_EQ(got.panel, c.want);
    EXPECT_EQ(got.above, c.above);
  }

  // The pane limits placement only once it is more than 98 % shown, and
  // never pushes the limit past the area.
  const Rect pane(600, 46, 994, 794);
  EXPECT_EQ(popup_right_limit(area, pane, 0.5f), 1000);
  EXPECT_EQ(popup_right_limit(area, pane, 0.98f), 1000);
  EXPECT_EQ(popup_right_limit(area, pane, 0.99f), 600);
  // A pane that starts at 1100 would allow more than the area has, so the area's right edge of
  // 1000 still holds. The same edge is used when there is no pane.
  EXPECT_EQ(popup_right_limit(area, Rect(1100, 0, 1200, 10), 1), 1000);
  EXPECT_EQ(popup_right_limit(area, std::nullopt, 1), 1000);
}

TEST(PopupOpening, ScaleOpacityAndContents) {
  struct Case {
    double elapsed;
    float scale, opacity, fade;
    bool contents;
  };
  // With t = elapsed / 0.22 and u = t - 1, the scale is 0.94 + 0.06 x (1 + 2.5u³ + 1.5u²) and the
  // opacity 1 + u³. The scale passes 1 on the way, about 1.004 at half time, and then settles
  // back. The contents are there at half time with a fade of 0, which reaches 0.5 at three
  // quarters and 1 at the end. Later times stay at the final values.
  const Case cases[] = {
      // u = -1: 0.94 + 0.06 x (1 - 2.5 + 1.5).
      {0.0, 0.94f, 0.0f, 0.0f, false},
      // t = 0.5, u = -0.5: 1 - 0.3125 + 0.375 = 1.0625; opacity 1 - 0.125.
      {0.11, 0.94f + 0.06f * 1.0625f, 0.875f, 0.0f, true},
      {0.165, 0.94f + 0.06f * (1 + 2.5f * -0.015625f + 1.5f * 0.0625f), 1 - 0.015625f, 0.5f, true},
      {0.22, 1.0f, 1.0f, 1.0f, true},
      {5.0, 1.0f, 1.0f, 1.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    const PopupOpening o = popup_opening(c.elapsed);
    EXPECT_NEAR(o.scale, c.scale, 1e-5);
    EXPECT_NEAR(o.opacity, c.opacity, 1e-5);
    EXPECT_NEAR(o.fade, c.fade, 1e-5);
    EXPECT_EQ(o.contents, c.contents);
  }
  // Scaled about the horizontal centre and the origin edge: the top when
  // the panel opens below, the bottom when above.
  const Rect r(100, 200, 400, 300);
  // Half of the 300 width about x = 250 gives 175 to 325. Half of the 100 height hangs from the
  // top edge, 200 to 250, or stands on the bottom one, 250 to 300.
  EXPECT_EQ(scaled_panel({r, false}, 0.5f), Rect(175, 200, 325, 250));
  EXPECT_EQ(scaled_panel({r, true}, 0.5f), Rect(175, 250, 325, 300));
}

// The desk here is a bare one with no start-up work. A test that needs a window calls headless()
// first, since the size table works without one.
class PopupDeskTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    desk = std::make_unique<Desk>();
  }
  void TearDown() override {
    // The desk goes first, then the window, and the base fixture cleans up last.
    desk.reset();
    h.reset();
    TempHomeTest::TearDown();
  }
  void headless() {
    auto created = Headless::create({.size = {1000, 800}});
    // A failure here ends only this helper. The error text is added to the message because the
    // test itself goes on.
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  // A frame with a button under the popup's anchor that toggles it, as a
  // chip does.
  void frame(double dt = 0.02) {
    h->advance(dt);
    h->frame([&](Ui& ui) {
      // The popup's age is measured against desk->now, so it has to be set before the toggle can
      // record an opening time and before desk_popup reads it.
      desk->now = ui.time();
      const Response chip = ui.interact(ANCHOR, Id::of("chip"), Sense::click());
      ui.describe(chip, Role::Button, "chip");
      // The chip comes before the popup in the frame, so a toggle already counts when desk_popup
      // runs in that same frame.
      if (chip.clicked) toggle_popup(*desk, {PopupKind::Effort, 0, 0}, ANCHOR);
      desk_popup(ui, *desk);
    });
  }
  // Press and release each get a frame, so a click lasts 2 x dt, or 0.04 s by default.
  void click_at(Vec2 pos, double dt = 0.02) {
    h->move(pos);
    h->press();
    frame(dt);
    h->release();
    frame(dt);
  }
  // For the 300 by 120 effort popup in this window, this anchor places the panel at (100, 132) to
  // (400, 252). The points clicked in the tests below are chosen from that.
  static constexpr Rect ANCHOR{100, 100, 180, 124};
  std::unique_ptr<Desk> desk;
  std::unique_ptr<Headless> h;
};

TEST_F(PopupDeskTest, SizesFollowContents) {
  struct Case {
    const char* name;
    std::function<void(Desk&)> setup;
    Popup popup;
    Vec2 want;
  };
  // Returns a set-up function that holds its own copy of the count, since it runs later, when the
  // table is walked.
  auto repo = [](size_t branches) {
    return [branches](Desk& d) {
      RepoInfo r{.path = "/r", .name = "r", .branch = "b0", .is_repo = true};
      for (size_t i = 0; i < branches; ++i) r.branches.push_back("b" + std::to_string(i));
      d.code_folder = r;
    };
  };
  // List popups grow by a fixed step. Folders take 60 + 44 per row, so three make 192. Branches
  // take 86 + 44 per row and stop at six: two make 174, ten make 350. Usage takes 110 + 32 per
  // row, so three make 206, and a card that is not loaded yet has the height of one row.
  const Case cases[] = {
      {"no recent folders", [](Desk&) {}, {.kind = PopupKind::Folders}, {360, 60}},
      {"three recent folders", [](Desk& d) { d.recent_folders = {"/a", "/b", "/c"}; }, {.kind = PopupKind::Folders},
       {360, 192}},
      {"no repository record", [](Desk&) {}, {.kind = PopupKind::Branches}, {320, 86}},
      {"not a repository", [](Desk& d) { d.code_folder = RepoInfo{.path = "/x"}; }, {.kind = PopupKind::Branches},
       {320, 86}},
      {"two branches", repo(2), {.kind = PopupKind::Branches}, {320, 174}},
      {"ten branches list six", repo(10), {.kind = PopupKind::Branches}, {320, 350}},
      {"usage not loaded", [](Desk&) {}, {.kind = PopupKind::Usage}, {300, 142}},
      {"usage with three rows",
       [](Desk& d) { d.usage->set(UsageCard{.title = "x", .rows = {{"a", "1"}, {"b", "2"}, {"c", "3"}}}); },
       {.kind = PopupKind::Usage}, {300, 206}},
      {"signed-out usage card", [](Desk& d) { d.usage->set(UsageCard{.signed_out = true}); },
       {.kind = PopupKind::Usage}, {300, 110}},
      {"effort", [](Desk&) {}, {.kind = PopupKind::Effort}, {300, 120}},
      {"context", [](Desk&) {}, {.kind = PopupKind::ContextUsage}, {320, 292}},
      {"permission", [](Desk&) {}, {.kind = PopupKind::Permission}, {280, 198}},
      {"user menu", [](Desk&) {}, {.kind = PopupKind::UserMenu}, {264, 369}},
      {"key form", [](Desk&) {}, {.kind = PopupKind::ApiKey}, {380, 176}},
      {"server form", [](Desk&) {}, {.kind = PopupKind::AddServer}, {420, 214}},
      {"title menu", [](Desk&) {}, {.kind = PopupKind::TitleMenu}, {210, 148}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new desk for each case, so folders or usage set by one cannot change the size of the next.
    Desk d;
    c.setup(d);
    EXPECT_EQ(popup_size(d, c.popup), c.want);
  }
  // Menus: 12 + 32 per row + 9 per separator, over the rows the menu shows.
  Desk d;
  // The menu below is for index 1, which needs at least two chats to exist.
  d.chats.resize(2);
  const Popup menu{.kind = PopupKind::HistoryMenu, .sub = 0, .arg = 1};
  float want = 12;
  for (const MenuRow& row : context_menu_rows(d, menu)) want += 32 + (row.separator ? 9 : 0);
  // Without this check a menu with no rows would also match the formula, at 12.
  EXPECT_GT(want, 12);
  EXPECT_EQ(popup_size(d, menu).y, want);
}

TEST_F(PopupDeskTest, OutsideClickAnchorAndGrace) {
  headless();
  frame();
  // The driver's click_label builds its own frames, so it is given the same content as frame():
  // the chip under the same id, then the popup.
  ASSERT_TRUE(h->click_label("chip", [&](Ui& ui) {
    desk->now = ui.time();
    const Response chip = ui.interact(ANCHOR, Id::of("chip"), Sense::click());
    ui.describe(chip, Role::Button, "chip");
    if (chip.clicked) toggle_popup(*desk, {PopupKind::Effort, 0, 0}, ANCHOR);
    desk_popup(ui, *desk);
  }));
  ASSERT_EQ(desk->popup.kind, PopupKind::Effort);
  const Vec2 away(700, 600);

  // Within 0.1 s of opening an outside click is ignored.
  click_at(away, 0.02);
  // The whole click took only 0.04 s, so its release still falls inside the grace period.
  EXPECT_EQ(desk->popup.kind, PopupKind::Effort);

  // A press inside the panel dragged out and released outside is no click
  // outside.
  h->advance(0.3);
  // The time has moved on past the grace period, so only the place of the press can keep the popup
  // open. This point lies inside the panel.
  h->move({150, 160});
  h->press();
  frame();
  h->move(away);
  h->release();
  frame();
  EXPECT_EQ(desk->popup.kind, PopupKind::Effort);

  // The anchor is left to its own toggle: one click closes, not two.
  click_at(ANCHOR.center());
  // The chip lies outside the panel. If the outside rule acted on this click as well, the two
  // would work against each other and the popup could end up open again.
  EXPECT_EQ(desk->popup.kind, NONE);
  click_at(ANCHOR.center());
  EXPECT_EQ(desk->popup.kind, PopupKind::Effort);

  // After the grace period an outside click closes it, and the panel is
  // still painted in that frame.
  h->advance(0.5);
  h->move(away);
  h->press();
  frame();
  h->release();
  frame();
  EXPECT_EQ(desk->popup.kind, NONE);
  // The popup is already closed, so the test works out again where its panel was.
  const Rect panel = place_popup(Rect(0, 0, 1000, 800), 1000, ANCHOR, {300, 120}).panel;
  // The closing frame still shows the panel's fill at its centre, and only the next frame shows
  // what lies behind.
  EXPECT_EQ(h->pixel(panel.center()), Color32::grey(40));
  frame();
  EXPECT_NE(h->pixel(panel.center()), Color32::grey(40));
}

TEST_F(PopupDeskTest, PanelBlocksWidgetsBeneath) {
  headless();
  // Set directly as opened at time 0. The clock then moves on by 1 s, so both the opening curve
  // and the grace period are over before the press.
  desk->popup = Popup{.kind = PopupKind::Effort, .anchor = ANCHOR, .opened_at = 0};
  bool beneath_clicked = false;
  const Rect panel = place_popup(Rect(0, 0, 1000, 800), 1000, ANCHOR, {300, 120}).panel;
  auto app = [&](Ui& ui) {
    desk->now = ui.time();
    // Covers the whole window and comes before the popup, so without the blocker it would take the
    // click.
    const Response r = ui.interact(Rect(0, 0, 1000, 800), Id::of("beneath"), Sense::click());
    // Added up over the frames, because a click is reported in only one of them.
    beneath_clicked = beneath_clicked || r.clicked;
    desk_popup(ui, *desk);
  };
  h->advance(1);
  h->frame(app);
  bool found = false;
  // The blocker must have exactly the panel's rectangle: a smaller one would let clicks through at
  // the margin, a larger one would cover widgets beside the panel.
  for (const WidgetInfo& w : h->widgets()) found = found || (w.id == Id::of(MENU_BLOCK_ID) && w.rect == panel);
  EXPECT_TRUE(found);
  // The panel's margin, clear of any of the contents' own widgets.
  h->move({panel.left() + 4, panel.center().y});
  h->press();
  h->frame(app);
  h->release();
  h->frame(app);
  EXPECT_FALSE(beneath_clicked);
  // A press on the bare margin counts as inside, so it does not close the popup either.
  EXPECT_EQ(desk->popup.kind, PopupKind::Effort);
}

TEST_F(PopupDeskTest, GoneTargetsCloseThemselves) {
  headless();
  struct Case {
    const char* name;
    Popup popup;
    bool stays;
  };
  // The desk gets two chats, one tab and no code sessions. Chat index 2 is therefore one past the
  // end while 1 is valid, and tab 1 is gone while tab 0 stays.
  const Case cases[] = {
      {"history row of a chat that is gone", {.kind = PopupKind::HistoryMenu, .sub = 0, .arg = 2}, false},
      {"history row of a live chat", {.kind = PopupKind::HistoryMenu, .sub = 0, .arg = 1}, true},
      {"history row of a code session that is gone", {.kind = PopupKind::HistoryMenu, .sub = 1, .arg = 0}, false},
      {"tab that is gone", {.kind = PopupKind::TabMenu, .arg = 1}, false},
      {"live tab", {.kind = PopupKind::TabMenu, .arg = 0}, true},
      {"provider row past the table", {.kind = PopupKind::ApiKey, .arg = 99}, false},
      {"title menu over chat home", {.kind = PopupKind::TitleMenu}, false},
  };
  desk->chats.resize(2);
  desk->tabs.resize(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The popup is set without a toggle, as if its target had vanished while it was open.
    // Replacing the whole record also keeps the cases independent.
    desk->popup = c.popup;
    desk->popup.anchor = ANCHOR;
    // One frame is enough, because desk_popup itself checks the target and clears the kind.
    frame();
    EXPECT_EQ(desk->popup.kind != NONE, c.stays);
  }
}

TEST_F(PopupDeskTest, MenuRowGeometry) {
  headless();
  const Rect content(50, 60, 350, 400);
  int clicked = -1;
  auto app = [&](Ui& ui) {
    const Painter p = ui.painter();
    const char* labels[] = {"first", "second", "third"};
    // The three rows share one id name and differ by index. Only the middle one has text on the
    // right, so the test also shows that this text does not change a row's rectangle.
    for (size_t i = 0; i < 3; ++i)
      if (menu_row(ui, p, content, i, Icon::Folder, labels[i], i == 1 ? "right" : "", 1, "row", i).clicked)
        clicked = static_cast<int>(i);
  };
  h->frame(app);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const char* labels[] = {"first", "second", "third"};
    auto w = h->find(labels[i]);
    ASSERT_TRUE(w);
    // Rows are 42 high and start 44 apart, which leaves a gap of 2. The third runs from 60 + 88 =
    // 148 to 190, across the full content width.
    EXPECT_EQ(w->rect, Rect(50, 60 + 44.0f * i, 350, 60 + 44.0f * i + 42));
    EXPECT_EQ(w->id, Id::of("row", uint64_t{i}));
  }
  // The click also leaves the pointer on the third row, which the hover check below relies on.
  ASSERT_TRUE(h->click_label("third", app));
  EXPECT_EQ(clicked, 2);
  // The row under the pointer gets the hover fill.
  h->advance(1);
  h->frame(app);
  // Compares the same spot in the third and first rows, 10 points in and halfway down, at y = 169
  // and y = 81. Both rows have the same icon, so the hover fill is what sets them apart.
  EXPECT_NE(h->pixel({60, 60 + 88 + 21}), h->pixel({60, 60 + 21}));
}
