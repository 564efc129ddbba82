// The sidebar and rail, and the conversation header: the history rows as a
// table, then drawn desks clicked through the headless driver.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "desk/chat/entry_cards.h"
#include "desk/glass.h"
#include "desk/mod/widgets.h"
#include "desk/mod/frame.h"
#include "desk/mod/header.h"
#include "desk/mod/sidebar.h"
#include "desk/mod/tabs.h"
#include "support/desk_fixture.h"
#include "support/pixels.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::DeskFixture;
using brinvel::testing::expect_color;
using brinvel::testing::session_list;

namespace {

// An empty id or parent leaves that field as DeskSession sets it up, instead of assigning an empty
// string. The code flag follows from the folder: a session with a folder is a code session, one
// without is a chat, so a case cannot ask for a mismatched pair.
DeskSession make(std::string title, std::string id = {}, std::string parent = {}, bool starred = false,
                 std::string folder = {}) {
  DeskSession s;
  s.title = std::move(title);
  if (!id.empty()) s.id = std::move(id);
  if (!parent.empty()) s.parent = std::move(parent);
  s.starred = starred;
  s.folder = folder;
  s.code = !folder.empty();
  return s;
}

// Rows as text: "[label]" a header, "3" a session, "3+" one with children,
// ">3" a child, "|" a gap.
std::string rows_text(const std::vector<SidebarRow>& rows) {
  // The numbers are indexes into the session list, not positions on screen, so the text shows
  // order and omissions together. A parent at 0 with children at 2 and 3, followed by a plain
  // session at 1, reads "0+ >2 >3 1".
  std::string out;
  for (const SidebarRow& r : rows) {
    // The blank goes before a row, and not before the first, so no rows give "" and there is no
    // trailing blank to allow for in the expected texts.
    if (!out.empty()) out += ' ';
    switch (r.kind) {
      case SidebarRow::Kind::GroupHeader: out += "[" + r.label + "]"; break;
      case SidebarRow::Kind::GroupGap: out += "|"; break;
      case SidebarRow::Kind::Session:
        out += (r.child ? ">" : "") + std::to_string(r.index) + (r.kids ? "+" : "");
        break;
    }
  }
  return out;
}

}  // namespace

TEST(SidebarRows, GroupsStarsChildrenAndLimits) {
  std::vector<DeskSession> twelve_and_stars;
  // Fourteen sessions less the stars at 3 and 9 leave twelve recents. With a limit of 5 the
  // recents are 0 1 2 4 5: the starred 3 is skipped and uses up none of the limit.
  for (int i = 0; i < 14; ++i) twelve_and_stars.push_back(make("c" + std::to_string(i), "id" + std::to_string(i)));
  twelve_and_stars[3].starred = twelve_and_stars[9].starred = true;

  // Here g is a child of k1, itself a child of p. The expected rows hold no 4 and no plus after 2,
  // so a grandchild gets no row and its parent is not marked as having children.
  const std::vector<DeskSession> family = session_list(make("p", "p"), make("x", "x"), make("k1", "k1", "p"),
                                                      make("k2", "k2", "p"), make("g", "g", "k1"));
  // The parent id "deleted" matches no session in this list, so the second row must appear at top
  // level instead of vanishing with its parent.
  const std::vector<DeskSession> orphan = session_list(make("a", "a"), make("lost", "l", "deleted"));
  // Folders are equal component by component: "/work/a//app" joins "/work/a/app".
  const std::vector<DeskSession> same_folder =
      session_list(make("s0", "s0", "", false, "/work/a/app"), make("s1", "s1", "", false, "/work/b/app"),
                   make("s2", "s2", "", false, "/work/a//app"), make("s3", "s3", "", false, "/"));

  struct Case {
    const char* name;
    const std::vector<DeskSession>* list;
    bool code;
    uint64_t limit;
    std::set<std::string> collapsed;  // "starred", "kids:<id>", "group:<folder>"
    std::string want;
  };
  // A group keeps its header and its closing gap when collapsed, hence "[Starred] |" with nothing
  // between. Folder groups come in the order their first session appears in the list, and the root
  // folder is labelled "/".
  const Case cases[] = {
      {"five recents beside two starred", &twelve_and_stars, false, 5, {},
       "[Starred] 3 9 | [Recents] 0 1 2 4 5 |"},
      {"starred group collapsed", &twelve_and_stars, false, 5, {"starred"}, "[Starred] | [Recents] 0 1 2 4 5 |"},
      {"unlimited", &twelve_and_stars, false, UINT64_MAX, {},
       "[Starred] 3 9 | [Recents] 0 1 2 4 5 6 7 8 10 11 12 13 |"},
      {"children under their parent, one level", &family, false, 5, {}, "[Recents] 0+ >2 >3 1 |"},
      {"children collapsed", &family, false, 5, {"kids:p"}, "[Recents] 0+ 1 |"},
      {"children do not count toward the limit", &family, false, 1, {}, "[Recents] 0+ >2 >3 |"},
      {"an orphaned child is top-level", &orphan, false, 5, {}, "[Recents] 0 1 |"},
      {"same last component, two folders", &same_folder, true, 5, {}, "[app] 0 2 | [app] 1 | [/] 3 |"},
      {"a folder group collapsed", &same_folder, true, 5, {"group:/work/b/app"}, "[app] 0 2 | [app] | [/] 3 |"},
      {"empty", nullptr, false, 5, {}, ""},
  };
  // The "empty" case carries a null pointer and reads this list instead. It is declared outside
  // the loop because the loop binds a reference to it.
  const std::vector<DeskSession> none;
  for (const Case& c : cases) {
    const std::vector<DeskSession>& list = c.list ? *c.list : none;
    std::set<uint64_t> flags;
    // Each readable name becomes the id that the sidebar asks about. The prefixes are cut by
    // length, 5 for "kids:" and 6 for "group:", so "group:/work/b/app" yields "/work/b/app". A
    // name with neither known form falls into the last branch and is treated as a group.
    for (const std::string& f : c.collapsed) {
      if (f == "starred") flags.insert(starred_group_id(c.code).value());
      else if (f.starts_with("kids:")) flags.insert(kids_id(c.code, f.substr(5)).value());
      else flags.insert(folder_group_id(c.code, f.substr(6)).value());
    }
    // The predicate compares ids, not names. It finds a collapsed group only while sidebar_rows
    // derives its ids in the same way as the three id functions used above.
    const auto rows = sidebar_rows(list, c.code, c.limit, [&](Id id) { return flags.contains(id.value()); });
    EXPECT_EQ(rows_text(rows), c.want) << c.name;
  }
  // Two groups with one label are told apart by their folders.
  EXPECT_NE(folder_group_id(true, "/work/a/app"), folder_group_id(true, "/work/b/app"));
  // Both sides end in a slash, so the doubled slash in the middle is the one difference being
  // ignored.
  EXPECT_EQ(folder_group_id(true, "/work/a//app/"), folder_group_id(true, "/work/a/app/"));
  // The mode is part of the id, so folding a folder in one mode does not fold the same folder in
  // the other.
  EXPECT_NE(folder_group_id(true, "/work/a/app"), folder_group_id(false, "/work/a/app"));
}

class SidebarTest : public DeskFixture {
 protected:
  // Labels repeat in the tab strip; these look in the column only.
  Rect column() const {
    // The width is read from the setting on each call, so after a toggle the same helpers search
    // the narrower rail. The height only has to reach past the bottom of the window.
    return Rect(0, 0, desk->settings.sidebar_open ? RAIL_WIDTH + SIDEBAR_EXTRA : RAIL_WIDTH, 2000);
  }
  bool in_column(std::string_view label) const { return has_widget(label, column()); }
  bool click_column(std::string_view label, PointerButton b = PointerButton::Primary) {
    return click(label, b, column());
  }
};

TEST_F(SidebarTest, AccountNameLetterAndUsageFraction) {
  desk->user_name = "Robin";
  EXPECT_EQ(account_name(*desk), "Robin") << "no card yet";
  // The card's name wins only when it is not empty; otherwise the name falls back to the desk's
  // own, as it does with no card at all.
  desk->usage->set(UsageCard{.user_name = ""});
  EXPECT_EQ(account_name(*desk), "Robin") << "a card without a name";
  desk->usage->set(UsageCard{.user_name = "straße"});
  EXPECT_EQ(account_name(*desk), "straße");
  // The letter is a whole character in upper case, not the first byte: "é" takes two bytes in
  // UTF-8. Upper-casing "ß" gives two letters, so the result can be longer than one character, and
  // an empty name gives an empty one.
  const std::pair<const char*, const char*> letters[] = {{"straße", "S"}, {"ßen", "SS"}, {"émile", "É"}, {"", ""}};
  for (auto [name, letter] : letters) EXPECT_EQ(avatar_letter(name), letter) << name;
}

TEST_F(SidebarTest, ExpandedSidebarAndTheRail) {
  for (int i = 0; i < 3; ++i) desk->chats.push_back(session("chat number " + std::to_string(i), "c" + std::to_string(i)));
  desk->settings.sidebar_open = true;
  headless();
  frame();
  EXPECT_TRUE(in_column("New chat"));
  EXPECT_TRUE(in_column("chat number 1"));
  EXPECT_TRUE(in_column("Recents"));
  const Rect wide(0, 0, RAIL_WIDTH + SIDEBAR_EXTRA, 800);
  // Two samples on one line of pixels: 3 points inside the edge is plain background, and half a
  // point inside it is the dividing line.
  expect_color(h->pixel({wide.right() - 3, 500}), SIDEBAR_BACKGROUND);
  expect_color(h->pixel({wide.right() - 0.5f, 500}), Color32::grey(52));
  // The Chat half of the switch holds the thumb.
  expect_color(h->pixel({30, 75}), Color32::grey(46), 3);
  save_picture("sidebar.png");

  // The toggle flips the setting and leaves settings.json alone.
  const fs::path settings = home() / "settings.json";
  // Whether the file exists is noted before the click and compared afterwards, so the check holds
  // whether or not there was a file to begin with.
  const bool had_settings = fs::exists(settings);
  ASSERT_TRUE(click_column("side_toggle"));
  EXPECT_FALSE(desk->settings.sidebar_open);
  EXPECT_EQ(fs::exists(settings), had_settings);
  // Several frames pass before the rail is examined, so the checks below see the settled layout
  // and not the frame of the click.
  for (int i = 0; i < 12; ++i) frame();

  // The rail: no names, no history, no New chat row, no shortcut texts.
  EXPECT_FALSE(in_column("New chat"));
  EXPECT_FALSE(in_column("Search"));
  EXPECT_FALSE(in_column("chat number 1"));
  EXPECT_FALSE(in_column("Recents"));
  EXPECT_TRUE(in_column("nav_1"));
  EXPECT_TRUE(in_column("rail_chat"));
  EXPECT_EQ(widget("nav_1", column()).center().x, RAIL_WIDTH / 2);
  expect_color(h->pixel({RAIL_WIDTH - 3, 500}), SIDEBAR_BACKGROUND);
  expect_color(h->pixel({RAIL_WIDTH - 0.5f, 500}), Color32::grey(52));
  // The samples go on to the right of the rail: first the desk's background, then, after the card
  // margin, the border of the card.
  expect_color(h->pixel({RAIL_WIDTH + 3, 500}), DESK_BACKGROUND);
  expect_color(h->pixel({RAIL_WIDTH + CARD_MARGIN + 0.5f, 500}), CARD_BORDER, 12);
  save_picture("rail.png");

  // Search in the rail opens the overlay with an empty query.
  desk->search_query = "old";
  ASSERT_TRUE(click_column("nav_1"));
  EXPECT_TRUE(desk->search_opened_at);
  EXPECT_EQ(desk->search_query, "");
}

TEST_F(SidebarTest, ModeSwitchNavigatesOnlyToTheOtherMode) {
  desk->settings.sidebar_open = true;
  headless();
  frame();
  // The length of the active tab's back list shows whether a click navigated. Choosing the mode
  // already in use must not add an entry.
  const size_t back = desk->tabs[desk->active_tab].back.size();
  ASSERT_TRUE(click_column("Chat"));
  EXPECT_EQ(desk->tabs[desk->active_tab].back.size(), back) << "Chat while in chat mode does nothing";
  ASSERT_TRUE(click_column("Code"));
  EXPECT_EQ(desk->view, (DeskView{view_kind::CODE_HOME, 0}));
  frame();
  EXPECT_TRUE(in_column("New session"));
  // Both drafts are filled at once. New session is checked to clear the code draft, and New chat,
  // further down, to clear the chat draft.
  desk->code_input = desk->chat_input = "draft";
  ASSERT_TRUE(click_column("New session"));
  EXPECT_EQ(desk->view, (DeskView{view_kind::CODE_HOME, 0}));
  EXPECT_EQ(desk->code_input, "");
  // Projects brings the column back to its chat form: the next click finds New chat there, where
  // New session stood before.
  ASSERT_TRUE(click_column("Projects"));
  EXPECT_EQ(desk->view.kind, view_kind::PROJECTS);
  ASSERT_TRUE(click_column("New chat"));
  EXPECT_EQ(desk->view, (DeskView{view_kind::CHAT_HOME, 0}));
  EXPECT_EQ(desk->chat_input, "");
}

TEST_F(SidebarTest, HistoryClicksChevronsMenusAndDots) {
  // The positions matter below: the parent is 0, its child 1 and the other session 2, and the row
  // menu reports these numbers in popup.arg.
  desk->chats = session_list(session("parent", "p"), session("kid", "k"), session("other", "o"));
  desk->chats[1].parent = "p";
  desk->settings.sidebar_open = true;
  headless();
  frame();
  ASSERT_TRUE(in_column("kid"));

  // The chevron sits 12 points past the title's end; a click there folds the
  // children and opens nothing.
  float title_w = 0;
  // Measuring text needs a painter, which exists only inside a frame. The desk is drawn in that
  // same frame so that its widgets are still there for the lookups that follow.
  h->frame([&](Ui& ui) {
    app(ui);
    title_w = text_width(ui.painter(), "parent", FontId::named(14, INTERFACE_FONT));
  });
  const Rect row = widget("parent", column());
  // The first 12 is the title's inset in the row and the second is the gap after it. For a title
  // 40 points wide the chevron starts 64 points from the row's left edge.
  const Vec2 chevron(row.left() + 12 + title_w + 12, row.center().y);
  click_at(chevron + Vec2(6, 4));
  EXPECT_EQ(desk->view.kind, view_kind::CHAT_HOME);
  EXPECT_FALSE(in_column("kid"));
  click_at(chevron);
  EXPECT_TRUE(in_column("kid"));
  // Twenty points from the right end is clear of the chevron, so this click opens the session
  // instead of folding its children.
  click_at({row.right() - 20, row.center().y});
  EXPECT_EQ(desk->view, (DeskView{view_kind::CHAT, 0}));

  // A secondary click opens the row menu at the pointer; the same row again
  // closes it; another row moves it.
  ASSERT_TRUE(click_column("other", PointerButton::Secondary));
  EXPECT_EQ(desk->popup.kind, PopupKind::HistoryMenu);
  EXPECT_EQ(desk->popup.arg, 2u);
  EXPECT_EQ(desk->popup.sub, 0);
  EXPECT_EQ(desk->popup.anchor.width(), 1);
  EXPECT_TRUE(widget("other", column()).contains(desk->popup.anchor.min));
  ASSERT_TRUE(click_column("other", PointerButton::Secondary));
  EXPECT_EQ(desk->popup.kind, PopupKind::None);
  ASSERT_TRUE(click_column("other", PointerButton::Secondary));
  ASSERT_TRUE(click_column("parent", PointerButton::Secondary));
  EXPECT_EQ(desk->popup.kind, PopupKind::HistoryMenu);
  EXPECT_EQ(desk->popup.arg, 0u);
  // The menu is closed by hand so that it is not open while the dot's pixels are read.
  desk->popup.kind = PopupKind::None;

  // The status dot: amber while an approval waits, even when busy.
  auto reply = make_reply<bool>();
  // Both states are set together to show which one wins; taking the reply away then leaves busy
  // alone.
  desk->chats[2].pending_reply.emplace(reply);
  desk->chats[2].busy = true;
  frame();
  const Rect other = widget("other", column());
  expect_color(h->pixel({other.left() + 15, other.center().y}), Color32::rgb(251, 191, 36), 30);
  desk->chats[2].pending_reply.reset();
  frame();
  const Color32 busy = h->pixel({other.left() + 15, other.center().y});
  // The channels are compared with each other instead of with an exact shade. The amber above,
  // with red 251 and blue 36, could not pass.
  EXPECT_GT(busy.b, busy.r + 40) << "blue while only busy";
  desk->chats[2].busy = false;
}

TEST_F(SidebarTest, UsageRingAndAccountOpenTheirPopups) {
  desk->settings.sidebar_open = true;
  headless();
  frame();
  ASSERT_TRUE(click_column("usage_ring"));
  EXPECT_EQ(desk->popup.kind, PopupKind::Usage);
  EXPECT_EQ(desk->popup.anchor.width(), 36);
  // The second click on the ring closes its popup, so the account click starts with none open.
  ASSERT_TRUE(click_column("usage_ring"));
  EXPECT_EQ(desk->popup.kind, PopupKind::None);
  ASSERT_TRUE(click_column("account"));
  EXPECT_EQ(desk->popup.kind, PopupKind::UserMenu);
  EXPECT_EQ(desk->popup.anchor, widget("account", column()));
}

TEST_F(SidebarTest, RowsPastTheBandAreNotDrawn) {
  for (int i = 0; i < 30; ++i) desk->chats.push_back(session("row " + std::to_string(i), "r" + std::to_string(i)));
  // This value picks the setting without a limit; it does not mean three rows. With a limit in
  // force, row 29 could be missing for that reason and the test would prove nothing.
  desk->settings.recent = 3;  // unlimited
  desk->settings.sidebar_open = true;
  headless({1280, 600});
  frame();
  for (const WidgetInfo& w : h->widgets())
    if (w.label.starts_with("row ")) EXPECT_LE(w.rect.top(), 600 - HISTORY_BOTTOM_GAP) << w.label;
  EXPECT_TRUE(in_column("row 0"));
  EXPECT_FALSE(in_column("row 29"));
}

// The conversation header --------------------------------------------------

class HeaderTest : public DeskFixture {
 protected:
  void open_chat(std::string title) {
    // The list is replaced, not extended, so a test can call this repeatedly and have a single
    // chat at index 0 each time.
    desk->chats = session_list(session(std::move(title), "h1"));
    desk_navigate(*desk, view_kind::CHAT, 0);
    headless();
    frame();
  }
  // Lookups are confined to the conversation area because the title also shows in the tab strip
  // and the history, where a click would do something else.
  Rect inner() const { return desk_layout(Rect(0, 0, 1280, 800), 1, 0).inner; }
};

TEST_F(HeaderTest, LongTitleStaysWithinHalfTheArea) {
  const std::string title(300, 'w');
  open_chat(title);
  const Rect block = widget(title, inner());
  EXPECT_LE(block.width(), inner().width() / 2 + 0.01f);
  // The block takes the smaller of two widths: the text plus 44, or half the area. A text of 1000
  // in 600 is held to 300, while one of 100 becomes 144.
  EXPECT_FLOAT_EQ(header_block_width(1000, 600), 300);
  EXPECT_FLOAT_EQ(header_block_width(100, 600), 144);

  // The title toggles its menu.
  ASSERT_TRUE(click(title, PointerButton::Primary, inner()));
  EXPECT_EQ(desk->popup.kind, PopupKind::TitleMenu);
  ASSERT_TRUE(click(title, PointerButton::Primary, inner()));
  EXPECT_EQ(desk->popup.kind, PopupKind::None);
}

TEST_F(HeaderTest, RenameCommitsTrimmedCancelsAndKeepsBlanks) {
  struct Case {
    const char* typed;
    Key key;
    const char* title;
    bool written;
  };
  const Case cases[] = {
      {" new name ", Key::Enter, "new name", true},
      {"   ", Key::Enter, "old", false},
      {"other", Key::Escape, "old", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Removing the file first makes its existence at the end of the case tell whether this case
    // wrote it. Removing a file that is not there is no error.
    fs::remove(desk_json_path());
    open_chat("old");
    // An empty text is still a value, and having one is what puts the header into renaming.
    // Starting empty also makes the field equal exactly what is typed.
    desk->rename_text = "";
    frame();
    h->type(c.typed);
    frame();
    // Blanks survive while typing; trimming happens on Enter. A text of blanks alone then trims to
    // nothing, and the old title stays without a write.
    EXPECT_EQ(desk->rename_text, c.typed) << "the field edits the rename text";
    // Clicking elsewhere does not end a rename.
    click_at({inner().center().x, inner().center().y});
    EXPECT_TRUE(desk->rename_text);
    h->key(c.key);
    frame();
    EXPECT_FALSE(desk->rename_text);
    EXPECT_EQ(desk->chats[0].title, c.title);
    EXPECT_EQ(fs::exists(desk_json_path()), c.written);
    if (c.written) {
      std::ifstream in(desk_json_path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      // The quotes are part of the search, so a name saved with its outer blanks would not match.
      EXPECT_NE(text.find("\"new name\""), std::string::npos);
    }
    frame();
    EXPECT_TRUE(has_widget(c.title, inner()));
  }
}
