// Tabs, navigation and the views around the composers: the history rules,
// closing and deleting as tables, the menus, the tab strip's geometry, the
// code views' send rules and the start-up values.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app.h"
#include "desk/mod/desk.h"
#include "desk/mod/frame.h"
#include "desk/mod/start_view.h"
#include "desk/mod/tabs.h"
#include "desk/mod/views.h"
#include "desk/mod/worker.h"
#include "desk/settings/settings_page.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "store.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::FakeProvider;
using brinvel::testing::TempDir;
using brinvel::testing::TempHomeTest;
namespace fs = std::filesystem;

namespace {

// A DeskView pairs one of these kinds with an index counted from 0: {CHAT, 2} is the third chat
// and {SET, 3} the "Plan & Usage" settings page.
constexpr uint64_t CH = view_kind::CHAT_HOME, CHAT = view_kind::CHAT, PROJ = view_kind::PROJECTS,
                   PLUG = view_kind::PLUGINS, CODEH = view_kind::CODE_HOME, CODE = view_kind::CODE,
                   SET = view_kind::SETTINGS;

DeskSession session(const std::string& title, bool code = false) {
  DeskSession s;
  s.title = title;
  s.code = code;
  return s;
}

// Every test gets a fresh desk in a temporary home. The headless driver `h` stays null until a
// test calls headless(), so the tests of plain state run without drawing.
class TabsTest : public TempHomeTest {
 protected:
  // The home and the service address are set before new_desk() runs, so the desk starts from the
  // test's own surroundings. The address is a loopback port, which keeps account requests on this
  // machine.
  void SetUp() override {
    TempHomeTest::SetUp();
    ::setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
    desk = std::make_unique<Desk>(new_desk());
  }
  void TearDown() override {
    // Sessions are retired while the desk still holds them, and before the provider factory is
    // cleared and the home goes. A session the test deleted is no longer in either list.
    for (auto* list : {&desk->chats, &desk->code_sessions})
      for (DeskSession& s : *list) retire_session(s);
    desk.reset();
    h.reset();
    set_provider_factory_for_tests({});
    ::unsetenv("BRINVEL_URL");
    TempHomeTest::TearDown();
  }
  void with_sessions(size_t chats, size_t code) {
    // Titles count from 0 on each call, so a title tells which place a session had before any
    // deletion.
    for (size_t i = 0; i < chats; ++i) desk->chats.push_back(session("chat " + std::to_string(i)));
    for (size_t i = 0; i < code; ++i) desk->code_sessions.push_back(session("code " + std::to_string(i), true));
  }
  // Must come before frame(), click() and click_id(), which all draw through `h`. State set on the
  // desk beforehand shows in the first frame.
  void headless(Vec2 size = {1280, 800}) {
    auto created = Headless::create({.size = size});
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
    desk->settings.sky = false;
  }
  const FrameOutput& frame(bool chrome = false) {
    // Each frame moves the clock on by 0.05 s, so animations run by the number of frames and not
    // by real time: ten frames are half a second.
    h->advance(0.05);
    return h->frame([&](Ui& ui) {
      desk->window_buttons_width = 112;
      desk_ui(*desk, ui);
      // The chrome is drawn after the desk, with the drag area the desk reports for its current
      // tabs.
      if (chrome) (void)window_chrome(ui, ui.screen_rect(), false, desk_drag_area(*desk));
    });
  }
  bool click(std::string_view label, PointerButton b = PointerButton::Primary) {
    return h->click_label(label, [&](Ui& ui) {
      desk->window_buttons_width = 112;
      desk_ui(*desk, ui);
    }, b);
  }
  // For widgets whose label another view shares (the sidebar lists the same
  // chat titles as the tabs).
  bool click_id(Id id, PointerButton b = PointerButton::Primary) {
    // Looks through the widgets of the last frame drawn, so a frame has to come first. Press and
    // release fall in separate frames, as a click needs both states seen. It returns straight
    // after, so the walk never goes on over widgets from before the click.
    for (const WidgetInfo& w : h->widgets()) {
      if (w.id != id) continue;
      h->move(w.rect.center());
      h->press(b);
      frame();
      h->release(b);
      frame();
      return true;
    }
    return false;
  }

  std::unique_ptr<Desk> desk;
  std::unique_ptr<Headless> h;
};

}  // namespace

// Follows one tab's back and forward lists. The view being left is pushed on the list, so the
// lists hold where one can go and never gain an entry when the target is already shown.
TEST_F(TabsTest, NavigationHistory) {
  with_sessions(3, 1);
  desk_navigate(*desk, CH, 0);
  EXPECT_TRUE(desk->tabs[0].back.empty()) << "the view already shown adds nothing";
  desk_navigate(*desk, PROJ, 0);
  desk_navigate(*desk, CH, 0);
  EXPECT_EQ(desk->tabs[0].back, (std::vector<DeskView>{{CH, 0}, {PROJ, 0}}));

  // A value other than 0, so that keeping the scroll on the way back can be told from the reset
  // that a new view makes.
  desk->transcript_scroll = 50;
  go_back(*desk);
  EXPECT_EQ(desk->view, (DeskView{PROJ, 0}));
  EXPECT_EQ(desk->transcript_scroll, 50) << "back keeps the scroll";
  EXPECT_EQ(desk->tabs[0].forward.size(), 1u);
  go_forward(*desk);
  EXPECT_EQ(desk->view, (DeskView{CH, 0}));
  // Steps back once more so that the forward list holds an entry for the next navigation to clear.
  go_back(*desk);
  desk_navigate(*desk, CHAT, 2);
  EXPECT_TRUE(desk->tabs[0].forward.empty()) << "a new view empties the forward list";
  EXPECT_EQ(desk->transcript_scroll, 0);

  // Same kind, other index: a new view; same index: nothing.
  desk_navigate(*desk, CHAT, 1);
  const size_t back = desk->tabs[0].back.size();
  desk_navigate(*desk, CHAT, 1);
  EXPECT_EQ(desk->tabs[0].back.size(), back);

  // Code mode follows the view; settings keep the mode they were opened from.
  desk_navigate(*desk, CODEH, 0);
  EXPECT_TRUE(desk->code_mode);
  // An open popup and a rename under way, both of which must end when the view changes.
  desk->popup.kind = PopupKind::UserMenu;
  desk->rename_text = "x";
  desk_navigate(*desk, SET, 3);
  EXPECT_TRUE(desk->code_mode);
  EXPECT_EQ(desk->popup.kind, PopupKind::None);
  EXPECT_FALSE(desk->rename_text);
  desk_navigate(*desk, PLUG, 0);
  EXPECT_FALSE(desk->code_mode);
  // The shown view is held twice, on the desk and on its active tab, and navigation has to keep
  // the two equal.
  EXPECT_EQ(desk->view, desk->tabs[desk->active_tab].view);
}

// `active` is a position, so closing a tab to its left must lower it to stay on the same chat:
// with B active at 1, closing A gives position 0 and still chat 1. Closing B itself keeps position
// 1, where C now stands; closing the active last tab steps back to the one before.
TEST_F(TabsTest, ClosingTabs) {
  struct Case {
    const char* name;
    size_t tabs, active, close;
    size_t want_tabs, want_active;
    DeskView want_view;
  };
  // Tab i shows chat i, so the view tells which tab is active.
  const Case cases[] = {
      {"A,B,C with B active: close A", 3, 1, 0, 2, 0, {CHAT, 1}},
      {"close the active B", 3, 1, 1, 2, 1, {CHAT, 2}},
      {"close the active last C", 3, 2, 2, 2, 1, {CHAT, 1}},
      {"close a tab right of the active", 3, 0, 2, 2, 0, {CHAT, 0}},
      {"an invalid position does nothing", 3, 1, 7, 3, 1, {CHAT, 1}},
      {"the only tab is reset to chat home", 1, 0, 0, 1, 0, {CH, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk->tabs.clear();
    for (size_t i = 0; i < c.tabs; ++i)
      desk->tabs.push_back(Tab{.view = {CHAT, i}, .back = {{PROJ, 0}}, .forward = {{PLUG, 0}}});
    desk->active_tab = c.active;
    // The tabs are replaced by hand here, so the desk's own copy of the view has to be set to
    // match before close_tab runs.
    desk->view = desk->tabs[c.active].view;
    // Set for every case, so that the reset of the only tab can be seen to turn it off.
    desk->code_mode = true;
    close_tab(*desk, c.close);
    EXPECT_EQ(desk->tabs.size(), c.want_tabs);
    EXPECT_EQ(desk->active_tab, c.want_active);
    EXPECT_EQ(desk->view, c.want_view);
    if (c.tabs == 1) {
      EXPECT_TRUE(desk->tabs[0].back.empty() && desk->tabs[0].forward.empty());
      EXPECT_FALSE(desk->code_mode);
    }
  }
  // Switching to an invalid or the active tab does nothing.
  desk->view_changed_at = -1;
  // One tab is left after the last case, so 0 is the active tab and 5 is past the end. A real
  // switch would write over the -1.
  switch_tab(*desk, 0);
  switch_tab(*desk, 5);
  EXPECT_EQ(desk->view_changed_at, -1);
}

TEST_F(TabsTest, DeletingRepairsViewsOfTheSameKind) {
  with_sessions(3, 2);
  // References to chat 1, the one to be deleted, stand in a view, a back list and a forward list,
  // next to chats on either side of it and a code session with the same index.
  desk->tabs = {Tab{.view = {CHAT, 0}}, Tab{.view = {CHAT, 1}, .back = {{CHAT, 1}, {CHAT, 2}, {CODE, 1}}},
                Tab{.view = {CHAT, 2}, .forward = {{CHAT, 1}}}, Tab{.view = {CODE, 1}}};
  desk->active_tab = 2;
  // The active tab shows chat 2, so the desk's copy of the view needs the same repair as the
  // tab's.
  desk->view = {CHAT, 2};
  // Takes out chat 1. References to it turn into chat home, chat 2 becomes chat 1, and chat 0
  // keeps its index. {CODE, 1} stays, because indexes are only compared within one kind.
  delete_session(*desk, false, 1);
  ASSERT_EQ(desk->chats.size(), 2u);
  EXPECT_EQ(desk->chats[1].title, "chat 2");
  EXPECT_EQ(desk->tabs[0].view, (DeskView{CHAT, 0}));
  EXPECT_EQ(desk->tabs[1].view, (DeskView{CH, 0}));
  EXPECT_EQ(desk->tabs[1].back, (std::vector<DeskView>{{CH, 0}, {CHAT, 1}, {CODE, 1}}));
  EXPECT_EQ(desk->tabs[2].view, (DeskView{CHAT, 1})) << "the same session, one place up";
  EXPECT_EQ(desk->tabs[2].forward, (std::vector<DeskView>{{CH, 0}}));
  EXPECT_EQ(desk->tabs[3].view, (DeskView{CODE, 1})) << "code tabs are untouched";
  EXPECT_EQ(desk->view, (DeskView{CHAT, 1}));
  EXPECT_EQ(desk->notice, "Deleted");

  // `true` picks the code list, so the view of the deleted session falls back to code home and not
  // to chat home.
  delete_session(*desk, true, 1);
  EXPECT_EQ(desk->tabs[3].view, (DeskView{CODEH, 0}));
  // Cleared so that a call that deletes nothing can be seen to leave no notice.
  desk->notice.reset();
  delete_session(*desk, true, 9);  // past the end: nothing
  EXPECT_EQ(desk->code_sessions.size(), 1u);
  EXPECT_FALSE(desk->notice);
}

// Deleting a chat whose turn runs stops the turn; its file goes once the
// worker has ended, never while it may still write.
TEST_F(TabsTest, DeletingARunningChatRetiresItsWorker) {
  auto provider = std::make_shared<FakeProvider>();
  // A stalled reply keeps the turn running, so the worker can only end because the deletion stops
  // it.
  auto stalled = brinvel::testing::text_reply("never");
  stalled.stall = true;
  provider->push(stalled);
  set_provider_factory_for_tests([&](uint64_t, std::string_view) -> Result<ProviderHandle> { return provider; });
  with_sessions(1, 0);
  desk->chats[0].folder = home() / "chats";
  send_message(desk->chats[0], "work", {}, 0, "high", 0, 0);
  ASSERT_TRUE(desk->chats[0].worker);
  // Keeps a share of the worker's life, as the session and its worker pointer leave the desk with
  // the deletion.
  std::shared_ptr<WorkerLife> life = desk->chats[0].worker->life;
  // The path is worked out now, while the session still has its id.
  const fs::path file = home_dir() / "sessions" / (*desk->chats[0].id + ".jsonl");
  // Waits up to about 2 s for the file to appear; deleting earlier would let the last check pass
  // without a file ever having been there.
  for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  delete_session(*desk, false, 0);
  EXPECT_TRUE(desk->chats.empty());
  ASSERT_TRUE(life->wait_ended(10000)) << "the stalled turn was not stopped";
  // The file may go a little after the worker has ended, so its removal is polled for as well.
  for (int i = 0; i < 200 && fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(TabsTest, MenuRowsAndTitles) {
  with_sessions(2, 1);
  desk->chats[1].starred = true;
  // One tab with a plain view, one with a chat and one with a settings page; only the chat tab's
  // menu gains the rows that act on a session.
  desk->tabs = {Tab{.view = {PROJ, 0}}, Tab{.view = {CHAT, 0}}, Tab{.view = {SET, 12}}};
  EXPECT_EQ(context_menu_rows(*desk, Popup{.kind = PopupKind::TabMenu, .arg = 0}).size(), 5u);
  auto chat_rows = context_menu_rows(*desk, Popup{.kind = PopupKind::TabMenu, .arg = 1});
  ASSERT_EQ(chat_rows.size(), 8u);
  EXPECT_EQ(chat_rows[4].label, "Close");
  EXPECT_EQ(chat_rows[4].shortcut, "Ctrl+W");
  EXPECT_TRUE(chat_rows[4].separator);
  EXPECT_EQ(chat_rows[7].action, 17);
  // Here `arg` is a chat index, while for the tab menu it is a tab position: 1 means chat 1 in
  // this menu, but tab 1, which shows chat 0, in the other.
  auto history = [&](uint64_t arg) { return context_menu_rows(*desk, Popup{.kind = PopupKind::HistoryMenu, .arg = arg}); };
  EXPECT_EQ(history(0)[3].label, "Star");
  EXPECT_EQ(history(1)[3].label, "Unstar");
  EXPECT_EQ(history(7)[3].label, "Star") << "past the end counts as not starred";
  EXPECT_TRUE(context_menu_rows(*desk, Popup{.kind = PopupKind::UserMenu}).empty());

  struct Title {
    DeskView view;
    const char* want;
  };
  // An index with no session behind it gets a general title instead of failing: there are two
  // chats, so {CHAT, 9} reads "Chat", and one code session, so {CODE, 4} reads "Session".
  for (Title t : {Title{{CH, 0}, "New chat"}, Title{{CHAT, 1}, "chat 1"}, Title{{CHAT, 9}, "Chat"},
                  Title{{CODEH, 0}, "New session"}, Title{{CODE, 4}, "Session"}, Title{{SET, 3}, "Settings \u00b7 Plan & Usage"},
                  Title{{SET, 12}, "Settings \u00b7 Keyboard shortcuts"}})
    EXPECT_EQ(tab_title(*desk, t.view), t.want);
}

// In the 884-point window the tabs shrink and elide so that the new-tab
// button and the browser toggle stay clear of them and of the window buttons;
// past what fits even then, the tabs in view are those around the active one.
TEST_F(TabsTest, TabsShrinkToLeaveTheButtonsInView) {
  EXPECT_EQ(tab_width(64, 1280, 112, 1), 230.0f);
  EXPECT_EQ(tab_width(264, 1280, 112, 3), 230.0f) << "room to spare: the usual width";
  // 884 - 136 - 51 - 326 leaves 371 points for the strip. Six tabs have five gaps of 6 between
  // them, so each is (371 + 6) / 6 - 6 = 56.83 wide.
  EXPECT_NEAR(tab_width(264, 884, 112, 6), (884 - 136 - 51 - 326 + 6) / 6.0f - 6, 0.01f);
  // Twenty tabs by the same sum would be 12.85 wide, so the floor holds and not all of them fit.
  EXPECT_EQ(tab_width(264, 884, 112, 20), TAB_FLOOR);
  struct Shown {
    size_t count, active, first, shown;
  };
  // Six of twenty fit. With tab 19 active the run is 14 to 19, with tab 8 it is 3 to 8: it starts
  // just far enough along for the active tab to be the last in view.
  for (Shown c : {Shown{6, 0, 0, 6}, Shown{20, 0, 0, 6}, Shown{20, 19, 14, 6}, Shown{20, 8, 3, 6}})
    EXPECT_EQ(tabs_shown(264, 884, 112, c.count, c.active).first, c.first) << c.count << " " << c.active;
  EXPECT_EQ(tabs_shown(264, 884, 112, 20, 0).count, 6u);

  headless({884, 552});
  frame(true);
  bool drag_widget = false;
  for (const WidgetInfo& w : h->widgets()) drag_widget |= w.id == Id::of("window_drag");
  EXPECT_TRUE(drag_widget) << "one tab leaves a drag area";
  for (size_t n : {size_t{6}, size_t{20}}) {
    SCOPED_TRACE(n);
    desk->tabs.assign(n, Tab{});
    // The last tab is active, which for twenty tabs forces the strip to leave out those at the
    // start.
    desk->active_tab = n - 1;
    frame(true);
    frame(true);
    // Positions counted from the window's right edge, the way the strip itself gives way to the
    // buttons, so the checks hold whatever the tabs' widths.
    const float globe_left = 884 - 136 - 14, buttons_left = 884 - 118;
    std::optional<Rect> plus, globe, last_tab;
    size_t tabs = 0;
    for (const WidgetInfo& w : h->widgets()) {
      if (w.label == "tab_new") plus = w.rect;
      if (w.label == "browser_toggle") globe = w.rect;
      for (size_t i = 0; i < n; ++i)
        if (w.id == Id::of("tab", static_cast<int64_t>(i))) {
          ++tabs;
          EXPECT_LT(w.rect.right(), globe_left) << "tab " << i;
          if (i == n - 1) last_tab = w.rect;
        }
    }
    // Tabs outside the run in view make no widget at all, so twenty tabs still give six.
    EXPECT_EQ(tabs, std::min<size_t>(n, 6));
    ASSERT_TRUE(last_tab) << "the active tab is in view";
    ASSERT_TRUE(plus);
    ASSERT_TRUE(globe);
    EXPECT_LT(plus->right(), globe->left()) << "the new-tab button clears the browser toggle";
    EXPECT_LT(globe->right(), buttons_left);
    EXPECT_GT(plus->left(), last_tab->right());
  }
  (void)write_png("tabs-narrow.png", h->screenshot());
}

TEST_F(TabsTest, TabStripClicks) {
  with_sessions(3, 0);
  desk->settings.sidebar_open = false;  // the rail: no history rows labelled like the tabs
  headless();
  desk->tabs = {Tab{.view = {CHAT, 0}}, Tab{.view = {CHAT, 1}}, Tab{.view = {CHAT, 2}}};
  // Widgets are looked up among those drawn, so the strip has to be on screen before the first
  // click.
  frame();
  frame();
  EXPECT_FALSE(h->find("hist_back")) << "an empty history takes no input";
  ASSERT_TRUE(click_id(Id::of("tab", int64_t{1})));
  EXPECT_EQ(desk->active_tab, 1u);
  // A middle click closes the tab under the pointer. Tab 2 lies right of the active tab 1, so the
  // active position does not move.
  ASSERT_TRUE(click_id(Id::of("tab", int64_t{2}), PointerButton::Middle));
  EXPECT_EQ(desk->tabs.size(), 2u);
  // Draws the strip with the two tabs left, so that the next click meets the button where it now
  // is.
  frame();
  ASSERT_TRUE(click("Close tab"));  // the active tab's close button
  EXPECT_EQ(desk->tabs.size(), 1u);
  frame();  // the strip as it now stands
  ASSERT_TRUE(click("tab_new"));
  EXPECT_EQ(desk->tabs.size(), 2u);
  frame();
  ASSERT_TRUE(click("browser_toggle"));
  EXPECT_TRUE(desk->browser.open);
}

TEST_F(TabsTest, CodeMessagesAndModes) {
  struct Case {
    uint64_t perm;
    std::string text, sent;
    uint8_t mode;
  };
  // Permission 2 is plan mode, which works through the text and not the mode: "add a test" is sent
  // as "/plan add a test" with mode 0. A slash command and an empty text go without the prefix.
  // Permission 3 therefore maps to mode 2.
  const Case cases[] = {
      {0, "add a test", "add a test", 0}, {1, "add a test", "add a test", 1},
      {2, "add a test", "/plan add a test", 0}, {2, "/review", "/review", 0},
      {2, "", "", 0}, {3, "add a test", "add a test", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_prefixed(c.perm, c.text), c.sent) << c.perm << " " << c.text;
    EXPECT_EQ(code_mode_for_perm(c.perm), c.mode);
  }
}

TEST_F(TabsTest, CodeHomeWithoutAFolderAsksForOne) {
  // A picker that the user cancels.
  TempDir bin;
  const fs::path zenity = bin.write("zenity", "#!/bin/sh\nexit 1\n");
  ::chmod(zenity.c_str(), 0755);
  // Kept to put PATH back afterwards, as the environment is shared by all tests in the process.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  // With neither a recent nor a current folder, the session cannot start without asking the
  // picker.
  desk->recent_folders.clear();
  desk->code_folder.reset();
  // Plan mode, so that the title further down shows whether it was taken before or after the
  // prefix was added.
  desk->settings.perm = 2;
  desk->code_input = "make it faster";
  start_code_session(*desk);
  // A cancelled picker must cost the user nothing: the typed text stays and no session is left
  // behind.
  EXPECT_EQ(desk->notice, "Choose a folder for the session first");
  EXPECT_EQ(desk->code_input, "make it faster");
  EXPECT_TRUE(desk->code_sessions.empty());

  // A picker that answers: the session opens there, titled from the prefixed text.
  TempDir project;
  // Replaces the script, so the same PATH now leads to a picker that prints a folder on standard
  // output, as zenity does.
  bin.write("zenity", "#!/bin/sh\necho '" + project.path().string() + "'\n");
  auto provider = std::make_shared<FakeProvider>();
  provider->push(brinvel::testing::text_reply("ok"));
  set_provider_factory_for_tests([&](uint64_t, std::string_view) -> Result<ProviderHandle> { return provider; });
  start_code_session(*desk);
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH is restored before this check, which may end the test early.
  ASSERT_EQ(desk->code_sessions.size(), 1u);
  EXPECT_EQ(desk->code_sessions[0].title, "/plan make it faster");
  EXPECT_EQ(desk->code_sessions[0].folder, project.path());
  EXPECT_EQ(desk->view, (DeskView{CODE, 0}));
  EXPECT_EQ(desk->recent_folders.front(), project.path());
  EXPECT_TRUE(desk->code_input.empty());
}

TEST_F(TabsTest, PaneButtonsAndAStaleIndex) {
  TempDir project;
  with_sessions(0, 1);
  desk->code_sessions[0].folder = project.path();
  // Pane 0 is the Changes pane and 1 the next one; 255 stands for no open pane.
  desk->code_sessions[0].open_pane = 0;
  desk_navigate(*desk, CODE, 0);
  headless();
  frame();
  // The button of the open pane closes it, so 0 turns into 255 here and a second click brings 0
  // back.
  ASSERT_TRUE(click("pane_df_0"));
  EXPECT_EQ(desk->code_sessions[0].open_pane, 255);
  // The open Changes pane scanned as it was drawn; closed, it scans nothing.
  desk->code_changes.reset();
  frame();
  EXPECT_FALSE(desk->code_changes) << "a closed pane does not scan";
  ASSERT_TRUE(click("pane_df_0"));
  EXPECT_EQ(desk->code_sessions[0].open_pane, 0);
  ASSERT_TRUE(desk->code_changes) << "opening scans the changes";
  EXPECT_EQ(desk->code_changes->folder, project.path());
  // The button of another pane switches straight to it, with no closed state in between.
  ASSERT_TRUE(click("pane_tm_0"));
  EXPECT_EQ(desk->code_sessions[0].open_pane, 1);

  // A view index past the end goes to its mode's home in that frame.
  for (auto [kind, home] : {std::pair{CHAT, CH}, std::pair{CODE, CODEH}}) {
    // There are no chats and one code session, so 7 is past the end of both lists. The tab's copy
    // is set too, as it must agree with the desk's.
    desk->view = {kind, 7};
    desk->tabs[desk->active_tab].view = desk->view;
    frame();
    EXPECT_EQ(desk->view.kind, home);
  }
}

TEST_F(TabsTest, ABusySessionsSendButtonStopsIt) {
  auto provider = std::make_shared<FakeProvider>();
  auto stalled = brinvel::testing::text_reply("never");
  // The turn has to be still running when the button is clicked, and a stalled reply never
  // finishes by itself.
  stalled.stall = true;
  provider->push(stalled);
  set_provider_factory_for_tests([&](uint64_t, std::string_view) -> Result<ProviderHandle> { return provider; });
  with_sessions(0, 1);
  TempDir project;
  desk->code_sessions[0].folder = project.path();
  send_message(desk->code_sessions[0], "long job", {}, 0, "high", 0, 0);
  desk_navigate(*desk, CODE, 0);
  headless();
  frame();
  // Text waits in the composer while the session is busy, and the button must still stop the turn
  // and not send it.
  desk->code_input = "another";
  ASSERT_TRUE(click("Stop"));
  // Goes on drawing while it waits for the turn to end, with up to 400 rounds of a 10 ms sleep, so
  // about 4 s at the least before it gives up.
  for (int i = 0; i < 400 && desk->code_sessions[0].busy; ++i) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(desk->code_sessions[0].busy);
  EXPECT_EQ(desk->code_input, "another") << "Stop sends nothing";
  // Only "long job" reached the provider.
  EXPECT_EQ(provider->requests().size(), 1u);
}

TEST_F(TabsTest, StartViews) {
  struct Case {
    const char* value;
    size_t chats, code;
    DeskView view;
    PopupKind popup;
  };
  // Values match exactly: "Chat" and " chat" fall back to chat home like any unknown word. "chat"
  // and "session" open the first entry of their list, or chat home when it is empty. "send"
  // without a text after the colon starts nothing.
  const Case cases[] = {
      {"chat", 0, 0, {CH, 0}, PopupKind::None},      {"chat", 2, 0, {CHAT, 0}, PopupKind::None},
      {"Chat", 2, 0, {CH, 0}, PopupKind::None},      {" chat", 2, 0, {CH, 0}, PopupKind::None},
      {"session", 0, 0, {CH, 0}, PopupKind::None},   {"session", 0, 1, {CODE, 0}, PopupKind::None},
      {"code", 0, 0, {CODEH, 0}, PopupKind::None},   {"usage", 0, 0, {SET, 3}, PopupKind::None},
      {"models", 0, 0, {SET, 6}, PopupKind::None},   {"account", 0, 0, {SET, 2}, PopupKind::None},
      {"settings", 0, 0, {SET, 0}, PopupKind::None}, {"projects", 0, 0, {PROJ, 0}, PopupKind::None},
      {"connectors", 0, 0, {PLUG, 0}, PopupKind::None}, {"user", 0, 0, {CH, 0}, PopupKind::UserMenu},
      {"model_menu", 0, 0, {CH, 0}, PopupKind::ChatModel}, {"send", 0, 0, {CH, 0}, PopupKind::None},
      {"send:", 0, 0, {CH, 0}, PopupKind::None},     {"desk", 0, 0, {CH, 0}, PopupKind::None},
      {"", 0, 0, {CH, 0}, PopupKind::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A new desk for each value, so that no view or popup is carried over from the case before.
    desk = std::make_unique<Desk>(new_desk());
    with_sessions(c.chats, c.code);
    apply_start_view(*desk, c.value);
    EXPECT_EQ(desk->view, c.view);
    EXPECT_EQ(desk->popup.kind, c.popup);
    EXPECT_EQ(desk->chats.size(), c.chats) << "no chat was started";
    EXPECT_EQ(desk->view, desk->tabs[desk->active_tab].view);
  }
  desk = std::make_unique<Desk>(new_desk());
  apply_start_view(*desk, "model_menu");
  EXPECT_TRUE(desk->tabs[0].back.empty()) << "set directly, without history";
  // Nothing has been drawn yet that the menu could hang from, so its anchor is a fixed rectangle.
  EXPECT_EQ(desk->popup.anchor, Rect(900, 120, 1000, 144));
  EXPECT_EQ(desk->popup.opened_at, 0);
  // The calls from here on share one desk, each adding to what the one before left.
  apply_start_view(*desk, "user");
  EXPECT_EQ(desk->popup.anchor, Rect(8, 860, 208, 908));
  apply_start_view(*desk, "rail");
  EXPECT_FALSE(desk->settings.sidebar_open);
  apply_start_view(*desk, "search");
  EXPECT_EQ(desk->search_opened_at, 0.0);
}

// "browser" opens the panel before the first frame; it must still slide in.
TEST_F(TabsTest, BrowserOpenedAtStartSlidesIn) {
  apply_start_view(*desk, "browser");
  EXPECT_TRUE(desk->browser.open);
  headless();
  frame();
  // Measured after a single frame of 0.05 s: a panel that counted as open since before the start
  // would already have its full width. Ten more frames give it half a second to get there.
  const float first = desk->browser.bounds.width();
  for (int i = 0; i < 10; ++i) frame();
  EXPECT_LT(first, 100.0f);
  EXPECT_GE(desk->browser.bounds.width(), 420.0f);
}

// At the smallest window with the sidebar and the browser panel open, the
// home screen and the settings stay in their card: the headline crosses
// neither the sidebar nor the panel, the composer's buttons and chips do not
// overlap, the hint is elided, the settings' help links can be reached.
TEST_F(TabsTest, HomeAndSettingsStayInTheirCardAtTheSmallestWindow) {
  headless({884, 552});
  desk->settings.sidebar_open = true;
  desk->browser.open = true;
  // One second of frames, so that the sidebar and the panel have finished sliding before anything
  // is measured.
  for (int i = 0; i < 20; ++i) frame(true);
  (void)write_png("home-small-browser.png", h->screenshot());
  // Computed apart from the drawing, for both side panels fully open, to give the places the
  // pixels and widgets are checked against.
  const DeskLayout layout = desk_layout(Rect(0, 0, 884, 552), 1, 1);
  ASSERT_TRUE(layout.browser);
  // No headline ink in the gaps either side of the card.
  int spilled = 0;
  // Samples the gaps point by point at pixel centres; a red value above 180 is taken as the bright
  // headline.
  for (float y = layout.card.top() + 2; y < layout.card.bottom() - 2; y += 1)
    for (auto [x0, x1] : {std::pair{layout.column.right() + 1, layout.card.left() - 1},
                          std::pair{layout.card.right() + 1, layout.browser->left() - 1}})
      for (float x = x0 + 0.5f; x < x1; x += 1) spilled += h->pixel({x, y}).r > 180;
  EXPECT_EQ(spilled, 0);
  // The composer's three buttons side by side, its chips under it.
  const auto attach = h->find("Attach files"), mic = h->find("Dictate"), send = h->find("Send");
  ASSERT_TRUE(attach && mic && send);
  EXPECT_LT(attach->rect.right(), mic->rect.left());
  EXPECT_LT(mic->rect.right(), send->rect.left());
  // The composer's edges are worked out from its outer buttons, 26 points beyond the centre of
  // each.
  const float composer_left = attach->rect.center().x - 26, composer_right = send->rect.center().x + 26;
  EXPECT_GE(composer_left, layout.inner.left() - 1);
  EXPECT_LE(composer_right, layout.inner.right() + 1);
  std::vector<Rect> chips;
  for (const WidgetInfo& w : h->widgets())
    for (const char* name : {"model", "effort"})
      if (w.id == Id::of("foot", name, "home")) chips.push_back(w.rect);
  // Starting `j` at i + 1 compares each pair of chips once and no chip with itself.
  for (size_t i = 0; i < chips.size(); ++i) {
    EXPECT_GE(chips[i].left(), composer_left) << "a chip outside the composer";
    for (size_t j = i + 1; j < chips.size(); ++j) EXPECT_FALSE(chips[i].intersects(chips[j]));
  }
  // The flag makes sure a hint was found at all; without it the loop would pass on a screen that
  // has none.
  bool hint = false;
  for (const WidgetInfo& w : h->widgets())
    if (w.label.starts_with("Give Brinvel")) {
      hint = true;
      EXPECT_TRUE(w.label.ends_with("...")) << "cut, not elided: " << w.label;
    }
  EXPECT_TRUE(hint);
  // The set-up strip's line stops short of its pill.
  const auto set_up = h->find("Set up");
  ASSERT_TRUE(set_up);
  // Looks at the eight columns just left of the pill, less 4 points at top and bottom, for pixels
  // bright enough to be text.
  int under = 0;
  for (float y = set_up->rect.top() + 4; y < set_up->rect.bottom() - 4; y += 1)
    for (float x = set_up->rect.left() - 7.5f; x < set_up->rect.left(); x += 1) under += h->pixel({x, y}).r > 110;
  EXPECT_EQ(under, 0) << "the set-up line runs under its pill";

  // Settings: the column never wider than its area; the navigation turns
  // with the wheel until "Website" stands whole in the window.
  for (auto [a, r] : {std::pair{528.0f, 434.0f}, std::pair{300.0f, 700.0f}, std::pair{300.0f, 1200.0f}}) {
    // The first pair has its right edge left of its left edge, so the width allowed is 0. Only the
    // last, 900 points wide, has room enough for the check on the left edge.
    const SettingsColumn c = settings_column(a, r);
    EXPECT_LE(c.width, std::max(0.0f, r - a)) << a << " " << r;
    if (r - a > 500) EXPECT_GE(c.left, a);
  }
  desk_navigate(*desk, view_kind::SETTINGS, 0);
  for (int i = 0; i < 10; ++i) frame(true);
  // The wheel acts on what lies under the pointer, so it is put over the settings' navigation
  // first.
  h->move({layout.inner.left() + 60, layout.inner.center().y});
  for (int i = 0; i < 20; ++i) {
    const auto website = h->find("Website");
    // A row cut off by the edge has a smaller rectangle, so the height shows whether it is whole.
    // The loop gives up after 20 turns of 60 points.
    if (website && website->rect.height() >= 29 && website->rect.bottom() <= 552) break;
    h->scroll({0, -60});
    frame(true);
  }
  // Looked up again, since the loop may also have ended without reaching the link.
  const auto website = h->find("Website");
  ASSERT_TRUE(website);
  EXPECT_GE(website->rect.height(), 29);
  EXPECT_LE(website->rect.bottom(), layout.card.bottom());
  (void)write_png("settings-small-browser.png", h->screenshot());
}
