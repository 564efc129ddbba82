// Input on a drawn desk, with real clicks and keys: a popup or menu row over
// a link in the transcript takes the click for itself, the keyboard belongs
// to an open popup or the search overlay before the rename field, and a
// press in the focused composer after a send keeps the typing there.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desk/chat/markdown_line.h"
#include "desk/mod/frame.h"
#include "desk/mod/popup.h"
#include "desk/mod/session.h"
#include "desk/mod/tabs.h"
#include "base/files.h"
#include "support/desk_fixture.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::DeskFixture;
using brinvel::testing::session_list;

namespace {

constexpr const char* CHAT_HINT = "Give Brinvel a task or ask anything";

// A reply that fills the transcript with links, one per line, so that any
// popup over the transcript lies over some of them.
std::string reply_of_links() {
  std::string s;
  for (int i = 1; i <= 60; ++i) s += fmt::format("https://example.org/{}\n\n", i);
  return s;
}

class DeskInputTest : public DeskFixture {
 protected:
  void open_chat_with_links() {
    DeskSession chat = session("Notes", "c1");
    chat.transcript = {entry::User{"links please"}, entry::Assistant{reply_of_links(), ""}};
    desk->chats = session_list(std::move(chat));
    headless();
    desk_navigate(*desk, view_kind::CHAT, 0);
    for (int i = 0; i < 12; ++i) frame();
  }
  // A point inside both the labelled widget and a transcript link under it.
  std::optional<Vec2> over_a_link(std::string_view label) const {
    const auto row = find(label);
    if (!row) return std::nullopt;
    for (const LinkArea& link : link_areas()) {
      const Rect both = link.rect.intersect(row->rect);
      if (both.width() > 4 && both.height() > 4) return both.center();
    }
    return std::nullopt;
  }
  // The conversation header's title, not its sidebar row or tab.
  bool click_header(std::string_view title) { return click(title, PointerButton::Primary, Rect(300, 46, 1280, 120)); }
  // Ctrl+K, then Ctrl let go.
  void ctrl_k() {
    h->key(Key::K, Modifiers{.ctrl = true});
    frame();
    h->key_up(Key::K);
  }
  bool browser_untouched() const { return !desk->browser.open && desk->browser.target_url.empty(); }
};

}  // namespace

TEST_F(DeskInputTest, AMenuRowOverALinkTakesTheClick) {
  open_chat_with_links();
  ASSERT_TRUE(click_header("Notes"));  // the header's title opens its menu
  frame(0.3);
  ASSERT_EQ(desk->popup.kind, PopupKind::TitleMenu);
  const std::optional<Vec2> at = over_a_link("Star");
  ASSERT_TRUE(at) << "no link under the Star row";
  click_at(*at);
  EXPECT_TRUE(desk->chats[0].starred);
  EXPECT_TRUE(browser_untouched()) << desk->browser.target_url;

  // With the menu gone the same place is a link again, and it opens.
  frame(0.3);
  std::string target;
  for (const LinkArea& link : link_areas())
    if (link.rect.contains(*at)) target = link.target;
  ASSERT_FALSE(target.empty());
  click_at(*at);
  EXPECT_TRUE(desk->browser.open);
  EXPECT_EQ(desk->browser.target_url, target);
}

TEST_F(DeskInputTest, ASlashRowOverALinkTakesTheClick) {
  open_chat_with_links();
  ASSERT_TRUE(click(CHAT_HINT));
  h->type("/");
  frame();
  frame();
  std::optional<std::string> row;
  std::optional<Vec2> at;
  for (const WidgetInfo& w : h->widgets())
    if (w.label.starts_with("/") && (at = over_a_link(w.label))) {
      row = w.label;
      break;
    }
  ASSERT_TRUE(at) << "no link under a slash row";
  click_at(*at);
  EXPECT_EQ(desk->chat_input, *row + " ");
  EXPECT_TRUE(browser_untouched()) << desk->browser.target_url;
}

// Rename from the title menu, then Ctrl+K: what is typed goes to the search,
// Enter opens the hit and leaves the title alone; Escape closes the overlay
// first and the rename only with a second press.
TEST_F(DeskInputTest, TheSearchOverlayOwnsTheKeyboardDuringARename) {
  desk->chats = session_list(session("Plan", "c1"), session("Weekly review", "c2"));
  headless();
  desk_navigate(*desk, view_kind::CHAT, 0);
  for (int i = 0; i < 12; ++i) frame();
  auto rename = [&] {
    ASSERT_TRUE(click_header("Plan"));
    frame(0.3);
    ASSERT_TRUE(click("Rename"));
    ASSERT_EQ(desk->rename_text, "Plan");
  };
  rename();
  ctrl_k();
  frame();
  ASSERT_TRUE(desk->search_opened_at);
  for (int i = 0; i < 8; ++i) frame();  // past the overlay's opening
  h->type("Weekly");
  frame();
  frame();
  EXPECT_EQ(desk->search_query, "Weekly");
  EXPECT_EQ(desk->rename_text, "Plan");
  h->key(Key::Enter);
  frame();
  frame();
  EXPECT_EQ(desk->chats[0].title, "Plan");
  EXPECT_EQ(desk->view, (DeskView{view_kind::CHAT, 1}));
  const std::string saved = read_file_bytes(desk_json_path()).value_or("");
  EXPECT_EQ(saved.find("\"Weekly\""), std::string::npos) << saved;

  // Escape: the overlay first, then the rename.
  desk_navigate(*desk, view_kind::CHAT, 0);
  for (int i = 0; i < 12; ++i) frame();
  rename();
  ctrl_k();
  for (int i = 0; i < 8; ++i) frame();
  h->key(Key::Escape);
  frame();
  EXPECT_FALSE(desk->search_opened_at);
  EXPECT_EQ(desk->rename_text, "Plan");
  // The rename field has the keyboard again.
  for (int i = 0; i < 3; ++i) frame();
  h->key(Key::End);
  frame();
  h->type(" B");
  frame();
  frame();
  EXPECT_EQ(desk->rename_text, "Plan B");
  h->key(Key::Escape);
  frame();
  EXPECT_FALSE(desk->rename_text);
  EXPECT_EQ(desk->chats[0].title, "Plan");

  // A popup opened during the rename: Escape closes it alone.
  rename();
  toggle_popup(*desk, {PopupKind::Effort, 0, 0}, Rect(400, 600, 420, 620));
  frame(0.3);
  h->type("xyz");
  frame();
  EXPECT_EQ(desk->rename_text, "Plan") << "the popup owns the keyboard";
  h->key(Key::Escape);
  frame();
  EXPECT_EQ(desk->popup.kind, PopupKind::None);
  EXPECT_EQ(desk->rename_text, "Plan");
  h->key(Key::Escape);
  frame();
  EXPECT_FALSE(desk->rename_text);
}
