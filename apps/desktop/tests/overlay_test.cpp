// The search overlay, the projects view and the browser panel frame: the
// hits as tables over session files in the temporary home, then drawn desks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "desk/browser/browser.h"
#include "desk/mod/browser_panel.h"
#include "desk/mod/frame.h"
#include "desk/mod/projects.h"
#include "desk/mod/search.h"
#include "desk/mod/tabs.h"
#include "store.h"
#include "support/desk_fixture.h"
#include "support/fake_web_view.h"
#include "support/pixels.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::DeskFixture;
using brinvel::testing::expect_color;
using brinvel::testing::session_list;
using brinvel::testing::TempDir;

namespace {

// "Chat:title" per hit.
std::vector<std::string> hit_texts(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const SearchHit& h : hits) out.push_back(h.label + ":" + h.title);
  return out;
}

}  // namespace

class SearchTest : public DeskFixture {
 protected:
  void store(const std::string& id, const std::string& text) {
    fs::create_directories(home() / "sessions");
    ASSERT_TRUE(append_session(home(), id, json{{"role", "user"}, {"content", text}}));
  }
  void open_overlay() {
    desk->search_opened_at = h->time();
    desk->search_query.clear();
  }
};

TEST_F(SearchTest, TitlesThenStoredMatches) {
  desk->chats = session_list(session("Plan the trip", "c1"), session("Weekly notes", "c2"), session("trip budget", "c3"));
  desk->code_sessions = session_list(session("Fix the TRIP parser", "s1", true), session("refactor", "s2", true));
  store("c2", "we talked about the trip to Lyon");
  store("s2", "the trip counter overflowed");
  store("c1", "trip details");         // its title matched already
  store("nobody", "a trip elsewhere");  // no loaded session

  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {"Chat:Plan the trip", "Chat:Weekly notes", "Chat:trip budget", "Session:Fix the TRIP parser",
            "Session:refactor"}},
      {"tr", {"Chat:Plan the trip", "Chat:trip budget", "Session:Fix the TRIP parser"}},
      {"trip", {"Chat:Plan the trip", "Chat:trip budget", "Session:Fix the TRIP parser",
                "Match:we talked about the trip to Lyon", "Match:the trip counter overflowed"}},
      {"TRIP", {"Chat:Plan the trip", "Chat:trip budget", "Session:Fix the TRIP parser",
                "Match:we talked about the trip to Lyon", "Match:the trip counter overflowed"}},
      {" trip budget", {}},  // not trimmed
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    desk->search_query = c.query;
    EXPECT_EQ(hit_texts(search_hits(*desk)), c.want) << "query '" << c.query << "'";
  }
  // Hits lead to their sessions.
  desk->search_query = "overflowed";
  const auto hits = search_hits(*desk);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].target, (DeskView{view_kind::CODE, 1}));
  EXPECT_EQ(hits[0].icon, Icon::Search);
}

TEST_F(SearchTest, TheCacheHoldsOneQuery) {
  desk->chats = session_list(session("alpha", "a1"), session("beta", "b1"));
  store("b1", "spreadsheet of costs");
  const auto matches = [&](const char* q) {
    desk->search_query = q;
    return hit_texts(search_hits(*desk));
  };
  EXPECT_EQ(matches("sp"), std::vector<std::string>{}) << "two characters search titles only";
  EXPECT_EQ(desk->search_cache_query, "");
  EXPECT_EQ(matches("spr"), std::vector<std::string>{"Match:spreadsheet of costs"});
  EXPECT_EQ(desk->search_cache_query, "spr");

  // A file written now is found only once the query changes.
  store("a1", "sprocket drawings");
  EXPECT_EQ(matches("spr").size(), 1u) << "the same query reuses the cache";
  EXPECT_EQ(matches("spro"), std::vector<std::string>{"Match:sprocket drawings"});
  EXPECT_EQ(matches("spr").size(), 2u) << "back to three characters searches again";
}

TEST_F(SearchTest, OverlayDrawsChoosesAndCloses) {
  headless();
  frame();
  open_overlay();
  frame();
  EXPECT_EQ(search_empty_text(*desk), std::string("Nothing to search yet"));

  for (int i = 0; i < 9; ++i) desk->chats.push_back(session("chat " + std::to_string(i), "c" + std::to_string(i)));
  frame(0.3);
  const Rect block = search_block_rect(Rect(0, 0, 1280, 800), 1);
  int rows = 0;
  for (const WidgetInfo& w : h->widgets()) rows += w.label.starts_with("chat ") && block.contains(w.rect.center());
  EXPECT_EQ(rows, 7) << "at most seven rows";
  EXPECT_EQ(block.size(), SEARCH_BLOCK_SIZE);
  EXPECT_FLOAT_EQ(block.center().y, 0.3f * 800);
  EXPECT_FLOAT_EQ(block.center().x, 640);
  // With an empty query the first row is not highlighted.
  const Rect first = widget("chat 0", block);
  expect_color(h->pixel({first.right() - 60, first.center().y}), Color32::grey(40), 3);
  save_picture("search.png");
  // The scrim darkens the desk outside the block: grey 28 under black at 110.
  expect_color(h->pixel({1200, 700}), Color32::grey(16), 3);
  expect_color(h->pixel({block.left() + 4, block.center().y}), Color32::grey(40), 3);

  // Typing narrows the rows and highlights the first; the field has focus.
  h->type("8");
  frame();
  EXPECT_EQ(desk->search_query, "8");
  EXPECT_TRUE(has_widget("chat 8", block));
  EXPECT_FALSE(has_widget("chat 0", block));
  const Rect only = widget("chat 8", block);
  expect_color(h->pixel({only.right() - 60, only.center().y}), Color32::grey(46), 3);
  desk->search_query = "nothing like it";
  frame();
  EXPECT_EQ(search_empty_text(*desk), std::string("No matches"));

  // A click inside the block keeps the overlay; outside closes it.
  click_at({block.left() + 30, block.bottom() - 30});
  EXPECT_TRUE(desk->search_opened_at);
  click_at({20, 780});
  EXPECT_FALSE(desk->search_opened_at);
  EXPECT_EQ(desk->view.kind, view_kind::CHAT_HOME) << "the click closes and does nothing else";

  // Enter opens the first row even while it is not highlighted.
  open_overlay();
  frame();
  h->key(Key::Enter);
  frame();
  EXPECT_FALSE(desk->search_opened_at);
  EXPECT_EQ(desk->view, (DeskView{view_kind::CHAT, 0}));

  // A click on a row opens that row.
  open_overlay();
  frame(0.3);
  ASSERT_TRUE(click("chat 3", PointerButton::Primary, block));
  EXPECT_EQ(desk->view, (DeskView{view_kind::CHAT, 3}));
  EXPECT_FALSE(desk->search_opened_at);
}

// The projects view -------------------------------------------------------------

class ProjectsTest : public DeskFixture {
 protected:
  void SetUp() override {
    DeskFixture::SetUp();
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    DeskFixture::TearDown();
  }
  // A folder picker that answers `answer`, or cancels when it is empty.
  void picker(const std::string& answer) {
    const fs::path zenity =
        bin.write("zenity", answer.empty() ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\necho '" + answer + "'\n");
    ::chmod(zenity.c_str(), 0755);
  }
  TempDir bin, a, b;
  std::string old_path;
};

TEST_F(ProjectsTest, RowsCountSessionsPerFolder) {
  desk->recent_folders = {a.path(), b.path(), "/"};
  desk->code_sessions = session_list(session("one", "1", true), session("two", "2", true), session("three", "3", true),
                         session("four", "4", true));
  desk->code_sessions[0].folder = a.path();
  for (int i = 1; i < 4; ++i) desk->code_sessions[i].folder = b.path();
  const auto rows = project_rows(*desk);
  ASSERT_EQ(rows.size(), 3u);
  const std::pair<size_t, const char*> counts[] = {{0, "1 session"}, {1, "3 sessions"}, {2, "0 sessions"}};
  for (auto [row, text] : counts) EXPECT_EQ(rows[row].sessions, text);
  EXPECT_EQ(rows[0].name, a.path().filename().string());
  EXPECT_EQ(rows[2].name, "") << "a root has no last component";
  EXPECT_EQ(last_component("/work/app/"), "app");
}

TEST_F(ProjectsTest, PickerAndListOpenFolders) {
  desk->recent_folders = {a.path(), b.path()};
  desk_navigate(*desk, view_kind::PROJECTS, 0);
  headless();
  frame(0.5);
  save_picture("projects.png");

  // A cancelled picker changes nothing.
  picker("");
  ASSERT_TRUE(click("Open folder"));
  EXPECT_EQ(desk->view.kind, view_kind::PROJECTS);
  EXPECT_EQ(desk->recent_folders, (std::vector<fs::path>{a.path(), b.path()}));

  // A folder opened from the list goes first and code home opens.
  ASSERT_TRUE(click(b.path().string()));
  EXPECT_EQ(desk->view, (DeskView{view_kind::CODE_HOME, 0}));
  ASSERT_TRUE(desk->code_folder);
  EXPECT_EQ(desk->code_folder->path, b.path());
  desk_navigate(*desk, view_kind::PROJECTS, 0);
  frame(0.5);
  const Rect first = widget(b.path().string()), second = widget(a.path().string());
  EXPECT_LT(first.top(), second.top());

  // The picker's answer is opened the same way.
  TempDir c;
  picker(c.path().string());
  ASSERT_TRUE(click("Open folder"));
  EXPECT_EQ(desk->view, (DeskView{view_kind::CODE_HOME, 0}));
  EXPECT_EQ(desk->recent_folders.front(), c.path());
}

TEST_F(ProjectsTest, NoFoldersYet) {
  desk->recent_folders.clear();
  desk_navigate(*desk, view_kind::PROJECTS, 0);
  headless();
  frame(0.5);
  EXPECT_TRUE(has_widget("Open folder"));
  for (const WidgetInfo& w : h->widgets()) EXPECT_NE(w.label.front(), '/');
}

// The browser panel ----------------------------------------------------------------

class BrowserPanelTest : public DeskFixture {};

TEST_F(BrowserPanelTest, VisibleOnlyOnceOpenAndAtLeast420Wide) {
  headless({900, 600});
  frame();
  desk->browser.open = true;
  std::vector<bool> seen;
  for (int i = 0; i < 7; ++i) {
    frame(0.05);
    seen.push_back(desk->browser.visible);
  }
  // The level climbs 0.2 a frame from the first frame after opening: the web
  // view stays hidden through 0.8 and shows from the full level on.
  EXPECT_EQ(seen, (std::vector<bool>{false, false, false, false, false, true, true}));
  const Rect bounds = desk->browser.bounds;
  EXPECT_FLOAT_EQ(bounds.width() + 2 * BROWSER_INSET, 420) << "46 % of a narrow desk is under 420 points";
  EXPECT_FLOAT_EQ(bounds.right(), 900 - CARD_MARGIN - BROWSER_INSET);
  EXPECT_FLOAT_EQ(bounds.top(), STRIP_HEIGHT + BROWSER_TOOLBAR);
  EXPECT_FLOAT_EQ(bounds.bottom(), 600 - CARD_MARGIN - BROWSER_INSET);
  const Rect P(bounds.left() - BROWSER_INSET, bounds.top() - BROWSER_TOOLBAR, bounds.right() + BROWSER_INSET,
               bounds.bottom() + BROWSER_INSET);
  expect_color(h->pixel({P.left() + 40, P.bottom() - 40}), Color32::grey(33));
  // The address chip: black at 60 over the card.
  expect_color(h->pixel({P.left() + 200, P.top() + 14}), Color32::grey(25), 3);
  save_picture("browser-panel.png");

  // Closing hides the web view at once.
  ASSERT_TRUE(click("br_close"));
  EXPECT_FALSE(desk->browser.open);
  frame();
  EXPECT_FALSE(desk->browser.visible);
}

TEST_F(BrowserPanelTest, ToolbarNeedsAWebViewAndEnterGoes) {
  desk->browser.open = true;
  desk->browser.start_error = "The browser engine could not start";
  headless();
  for (int i = 0; i < 8; ++i) frame();
  // Back, forward and reload without a web view do nothing.
  for (const char* b : {"br_back", "br_fwd", "br_reload"}) ASSERT_TRUE(click(b));

  auto view = std::make_shared<brinvel::testing::FakeWebView>();
  desk->browser.web_view = view;
  ASSERT_TRUE(click("br_back"));
  ASSERT_TRUE(click("br_fwd"));
  EXPECT_EQ(view->executed, (std::vector<std::string>{"history.back()", "history.forward()"}));

  // Enter on an empty address still goes (to the search page).
  desk->browser.target_url.clear();
  const Rect bounds = desk->browser.bounds;
  click_at({bounds.left() + 160, bounds.top() - 24});
  h->key(Key::Enter);
  frame();
  EXPECT_EQ(desk->browser.target_url, desk->browser.search_prefix);
  ASSERT_FALSE(view->loads.empty());
  EXPECT_EQ(view->loads.back(), desk->browser.search_prefix);
  desk->browser.web_view.reset();
}
