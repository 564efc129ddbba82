// The title, history-row and tab menus, the key and server forms and the
// account popups: the action table first, then popups opened on a drawn desk.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "account.h"
#include "desk/mcp/servers.h"
#include "desk/mod/account_popups.h"
#include "desk/mod/forms.h"
#include "desk/mod/menus.h"
#include "desk/mod/sidebar.h"
#include "desk/mod/tabs.h"
#include "desk/system/models.h"
#include "mcp/config.h"
#include "support/desk_fixture.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::DeskFixture;
using brinvel::testing::session_list;

namespace {

constexpr uint64_t CH = view_kind::CHAT_HOME, CHAT = view_kind::CHAT, PROJ = view_kind::PROJECTS;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

class MenusTest : public DeskFixture {
 protected:
  Popup history(size_t index, bool code = false) {
    return {.kind = PopupKind::HistoryMenu, .sub = static_cast<uint8_t>(code), .arg = index};
  }
  Popup tab_menu(size_t tab) { return {.kind = PopupKind::TabMenu, .arg = tab}; }
  void act(const Popup& popup, uint8_t action) {
    run_menu_action(*desk, popup, action, [&](std::string t) { copied = std::move(t); });
  }
  // Three tabs on chat home, projects and chat 0, the one at `active` active.
  void three_tabs(size_t active) {
    desk->tabs = {Tab{.view = {CH, 0}}, Tab{.view = {PROJ, 0}}, Tab{.view = {CHAT, 0}}};
    desk->active_tab = active;
    desk->view = desk->tabs[active].view;
  }
  std::vector<uint64_t> tab_kinds() const {
    std::vector<uint64_t> k;
    for (const Tab& t : desk->tabs) k.push_back(t.view.kind);
    return k;
  }
  std::string copied;
};

TEST_F(MenusTest, TabClosingActions) {
  desk->chats = session_list(session("first", "f1"));
  struct Case {
    const char* name;
    uint8_t action;
    size_t tab, active;
    std::vector<uint64_t> kinds;
    size_t active_after;
  };
  const Case cases[] = {
      {"close others from the first", 15, 0, 2, {CH}, 0},
      {"close others from the last", 15, 2, 0, {CHAT}, 0},
      {"close others of the active middle", 15, 1, 1, {PROJ}, 0},
      {"to the right of the last", 16, 2, 1, {CH, PROJ, CHAT}, 1},
      {"to the right of the first, third active", 16, 0, 2, {CH}, 0},
      {"to the right of the middle, first active", 16, 1, 0, {CH, PROJ}, 0},
      {"close", 14, 1, 0, {CH, CHAT}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    three_tabs(c.active);
    act(tab_menu(c.tab), c.action);
    EXPECT_EQ(tab_kinds(), c.kinds);
    EXPECT_EQ(desk->active_tab, c.active_after);
    EXPECT_EQ(desk->view, desk->tabs[desk->active_tab].view) << "the shown view follows the active tab";
  }
}

TEST_F(MenusTest, ConversationActions) {
  desk->chats = session_list(session("Trip plan", "t1"), session("never sent"));
  desk->chats[0].folder = "/work/x";
  const fs::path desk_json = desk_json_path();

  // Star saves desk.json.
  fs::remove(desk_json);
  act(history(0), 3);
  EXPECT_TRUE(desk->chats[0].starred);
  EXPECT_TRUE(fs::exists(desk_json));

  // Copy title.
  act(history(0), 4);
  EXPECT_EQ(copied, "Trip plan");
  EXPECT_EQ(desk->notice, "Copied");

  // Remote control twice: two notices, two writes.
  const std::pair<const char*, const char*> remote[] = {
      {"Remote control on: this chat is on your phone", "\"remote\": true"}, {"Remote control off", nullptr}};
  for (auto [notice, stored] : remote) {
    fs::remove(desk_json);
    act(history(0), 6);
    EXPECT_EQ(desk->notice, notice);
    ASSERT_TRUE(fs::exists(desk_json));
    EXPECT_EQ(read_text(desk_json).find("\"remote\": true") != std::string::npos, stored != nullptr);
  }

  // A sub-chat needs a sent conversation.
  act(history(1), 5);
  EXPECT_EQ(desk->notice, "Send a message first, then add a sub-chat");
  EXPECT_EQ(desk->chats.size(), 2u);
  fs::remove(desk_json);
  act(history(0), 5);
  ASSERT_EQ(desk->chats.size(), 3u);
  EXPECT_EQ(desk->chats[0].title, "Sub-chat");
  EXPECT_EQ(desk->chats[0].parent, "t1");
  EXPECT_EQ(desk->chats[0].folder, "/work/x");
  EXPECT_FALSE(desk->chats[0].id);
  EXPECT_EQ(desk->view, (DeskView{CHAT, 0}));
  EXPECT_FALSE(fs::exists(desk_json)) << "written once it is sent";

  // Rename from a history row shows the conversation with its title in the field.
  act(history(1), 2);
  EXPECT_EQ(desk->view, (DeskView{CHAT, 1}));
  EXPECT_EQ(desk->rename_text, "Trip plan");

  // Open in new tab, then delete through the retire operation.
  const size_t tabs = desk->tabs.size();
  act(history(2), 1);
  EXPECT_EQ(desk->tabs.size(), tabs + 1);
  EXPECT_EQ(desk->view, (DeskView{CHAT, 2}));
  act(history(2), 9);
  EXPECT_EQ(desk->chats.size(), 2u);

  // A tab that shows no conversation: its conversation actions do nothing.
  three_tabs(0);
  act(tab_menu(0), 13);
  act(tab_menu(0), 17);
  EXPECT_EQ(desk->chats.size(), 2u);
  act(tab_menu(2), 12);
  EXPECT_EQ(desk->active_tab, 2u);
  EXPECT_EQ(desk->rename_text, desk->chats[0].title);
}

TEST_F(MenusTest, MenusCloseWhenTheirTargetGoes) {
  desk->chats = session_list(session("a", "a1"), session("b", "b1"), session("c", "c1"));
  headless();
  frame();
  // The history menu of row 2: once the row is gone the menu closes and its
  // rows can't act on a neighbour.
  toggle_popup(*desk, {PopupKind::HistoryMenu, 0, 2}, Rect(100, 300, 101, 301));
  frame(0.3);
  EXPECT_TRUE(has_widget("Delete"));
  delete_session(*desk, false, 2);
  frame();
  EXPECT_EQ(desk->popup.kind, PopupKind::None);
  EXPECT_FALSE(has_widget("Delete"));

  // The title menu closes in its first frame when no conversation is shown.
  desk_navigate(*desk, view_kind::SETTINGS, 0);
  toggle_popup(*desk, {PopupKind::TitleMenu, 0, 0}, Rect(300, 60, 400, 90));
  frame();
  EXPECT_EQ(desk->popup.kind, PopupKind::None);

  // The title menu on a chat: Star, then Delete.
  desk_navigate(*desk, CHAT, 1);
  toggle_popup(*desk, {PopupKind::TitleMenu, 0, 1}, Rect(300, 60, 400, 90));
  frame(0.3);
  ASSERT_TRUE(click("Star"));
  EXPECT_TRUE(desk->chats[1].starred);
  EXPECT_EQ(desk->popup.kind, PopupKind::None);
  toggle_popup(*desk, {PopupKind::TitleMenu, 0, 1}, Rect(300, 60, 400, 90));
  frame(0.3);
  EXPECT_TRUE(has_widget("Unstar"));
  ASSERT_TRUE(click("Rename"));
  EXPECT_EQ(desk->rename_text, "b");
  desk->rename_text.reset();
  toggle_popup(*desk, {PopupKind::TitleMenu, 0, 1}, Rect(300, 60, 400, 90));
  frame(0.3);
  ASSERT_TRUE(click("Delete"));
  EXPECT_EQ(desk->chats.size(), 1u);
}

// A remote "new" that lands while a history-row menu is open moves the rows
// under it; the menu keeps acting on the session it was opened on, so Delete
// can't remove a neighbour and its file.
TEST_F(MenusTest, AnOpenHistoryMenuFollowsItsRowPastAFrontInsert) {
  desk->chats = session_list(session("A", "1-0001"), session("B", "1-0002"));
  const fs::path sessions = home_dir() / "sessions";
  fs::create_directories(sessions);
  for (const char* id : {"1-0001", "1-0002"}) std::ofstream(sessions / (std::string(id) + ".jsonl")) << "{}\n";
  headless();
  frame();
  toggle_popup(*desk, {PopupKind::HistoryMenu, 0, 1}, Rect(100, 300, 101, 301));
  frame(0.3);
  ASSERT_TRUE(has_widget("Delete"));

  insert_session_front(*desk, true, session("code", "", true));
  EXPECT_EQ(desk->popup.arg, 1u) << "an insert into the other list moves nothing";
  insert_session_front(*desk, false, session("Remote"));
  EXPECT_EQ(desk->popup.arg, 2u);

  ASSERT_TRUE(click("Delete"));
  std::vector<std::string> left;
  for (const DeskSession& s : desk->chats) left.push_back(s.title);
  EXPECT_EQ(left, (std::vector<std::string>{"Remote", "A"}));
  EXPECT_TRUE(fs::exists(sessions / "1-0001.jsonl"));
  EXPECT_FALSE(fs::exists(sessions / "1-0002.jsonl"));
}

// A sub-chat goes in at the front like any other new session: tabs and their
// histories keep showing the sessions they showed.
TEST_F(MenusTest, ASubChatLeavesOtherTabsOnTheirSessions) {
  desk->chats = session_list(session("A", "1-0001"), session("B", "1-0002"), session("C", "1-0003"));
  desk->tabs = {Tab{.view = {CHAT, 2}}, Tab{.view = {CHAT, 0}, .back = {{CHAT, 1}}}};
  desk->active_tab = 1;
  desk->view = desk->tabs[1].view;
  act(history(1), 5);
  ASSERT_EQ(desk->chats.size(), 4u);
  EXPECT_EQ(desk->chats[0].parent, "1-0002");
  EXPECT_EQ(tab_title(*desk, desk->tabs[0].view), "C");
  EXPECT_EQ(tab_title(*desk, desk->view), "Sub-chat");
  std::vector<std::string> back;
  for (const DeskView& v : desk->tabs[1].back) back.push_back(tab_title(*desk, v));
  EXPECT_EQ(back, (std::vector<std::string>{"B", "A"}));
}

// The key and server forms -----------------------------------------------------

class FormsTest : public DeskFixture {
 protected:
  void open(PopupKind kind, uint64_t arg = 0) {
    toggle_popup(*desk, {kind, 0, arg}, Rect(500, 300, 540, 330));
    frame(0.3);
  }
};

TEST_F(FormsTest, KeyForm) {
  const uint64_t OPENAI = 1;
  headless();
  frame();
  struct Case {
    const char* typed;
    bool enter;  // else the Save pill
    const char* notice;  // none: no notice at all
    bool stays_open;
  };
  const Case cases[] = {
      {"", false, nullptr, true},
      {"   ", false, nullptr, true},
      {"sk-12", false, "That doesn't look like an API key", true},
      {"sk-1234 5678abcd", false, "That doesn't look like an API key", true},
      {"sk-test-1234567890", true, "OpenAI key saved", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    desk->api_key_input.clear();
    desk->notice.reset();
    open(PopupKind::ApiKey, OPENAI);
    ASSERT_EQ(desk->popup.kind, PopupKind::ApiKey);
    h->type(c.typed);  // the empty field took the focus
    frame();
    EXPECT_EQ(desk->api_key_input, c.typed);
    if (c.enter) {
      h->key(Key::Enter);
      frame();
    } else {
      ASSERT_TRUE(click("Save"));
    }
    if (c.notice) EXPECT_EQ(desk->notice, c.notice);
    else EXPECT_FALSE(desk->notice);
    EXPECT_EQ(desk->popup.kind == PopupKind::ApiKey, c.stays_open);
    EXPECT_EQ(desk->api_key_input, c.stays_open ? c.typed : "");
    desk->popup.kind = PopupKind::None;
    frame();
  }
  EXPECT_EQ(api_key(API_PROVIDERS[OPENAI].code), "sk-test-1234567890");

  // "Get a key" opens the provider's page and keeps the popup.
  open(PopupKind::ApiKey, OPENAI);
  h->move(widget("Get a key").center());
  h->press();
  frame();
  h->release();
  frame();
  EXPECT_EQ(desk->pending_link, std::string(API_PROVIDERS[OPENAI].key_page));
  const std::vector<OpenUrl> opened = frame().open_urls;
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].url, API_PROVIDERS[OPENAI].key_page);
  EXPECT_EQ(desk->popup.kind, PopupKind::ApiKey);
}

// A key pasted with a line break or a tab inside is refused, not joined;
// breaks and blanks around it are trimmed.
TEST_F(FormsTest, APastedKeyWithABreakInsideIsRefused) {
  const uint64_t OPENAI = 1;
  std::string clipboard;
  headless();
  h->ctx().set_clipboard_reader([&] { return clipboard; });
  frame();
  struct Case {
    const char* pasted;
    const char* notice;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"sk-proj-AAAA1111\nBBBB2222", "That doesn't look like an API key", std::nullopt},
      {"sk-proj-AAAA1111\r\nBBBB2222", "That doesn't look like an API key", std::nullopt},
      {"sk-proj-AAAA1111\tBBBB2222", "That doesn't look like an API key", std::nullopt},
      {"\n  sk-proj-CCCC3333DDDD4444 \r\n", "OpenAI key saved", "sk-proj-CCCC3333DDDD4444"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pasted);
    desk->api_key_input.clear();
    desk->notice.reset();
    open(PopupKind::ApiKey, OPENAI);
    clipboard = c.pasted;
    h->key(Key::V, Modifiers{.ctrl = true});
    frame();
    h->key_up(Key::V);
    frame();
    ASSERT_TRUE(click("Save"));
    EXPECT_EQ(desk->notice, c.notice);
    EXPECT_EQ(api_key(API_PROVIDERS[OPENAI].code), c.stored);
    EXPECT_EQ(desk->popup.kind == PopupKind::ApiKey, !c.stored);
    desk->popup.kind = PopupKind::None;
    frame();
  }
}

TEST_F(FormsTest, ServerForm) {
  headless();
  frame();
  open(PopupKind::AddServer);
  h->type("Blender");
  frame();
  EXPECT_EQ(desk->mcp_form_name, "Blender");
  h->key(Key::Enter);
  frame();
  EXPECT_EQ(desk->popup.kind, PopupKind::AddServer) << "Enter in the name field does not submit";
  EXPECT_FALSE(desk->notice);
  ASSERT_TRUE(click("Add"));
  EXPECT_EQ(desk->notice, "Give it a name and a command or URL");
  EXPECT_EQ(desk->popup.kind, PopupKind::AddServer);

  // Enter in the command field submits.
  desk->mcp_form_command = "true \"two words\" --flag";
  // The command field ends 44 points above the pill's top.
  const Rect add = widget("Add");
  click_at({add.right() - 100, add.top() - 56});
  h->key(Key::Enter);
  frame();
  EXPECT_EQ(desk->notice, "Connecting Blender");
  EXPECT_EQ(desk->popup.kind, PopupKind::None);
  EXPECT_TRUE(desk->mcp_form_name.empty());
  EXPECT_TRUE(desk->mcp_form_command.empty());
  const std::string stored = read_text(mcp_config_path(home()));
  EXPECT_NE(stored.find("\"two words\""), std::string::npos) << stored;

  // A URL makes a remote server.
  desk->mcp_form_name = "Remote";
  desk->mcp_form_command = "https://127.0.0.1:9/mcp";
  submit_mcp_server(*desk);
  EXPECT_EQ(desk->notice, "Connecting Remote");
  EXPECT_NE(read_text(mcp_config_path(home())).find("\"url\": \"https://127.0.0.1:9/mcp\""), std::string::npos);
}

// A server that can't be stored is not reported as connecting: the notice
// says why, and the popup, its texts and the live state stay as they were.
TEST_F(FormsTest, ServerFormKeepsEverythingWhenTheServerCantBeStored) {
  headless();
  frame();
  const fs::path home_dir = home();
  const fs::path blocker = home_dir / "blocker";
  std::ofstream(blocker) << "a file, not a folder";
  struct Case {
    const char* cause;
    std::function<void()> make, undo;
  };
  const Case cases[] = {
      // The home folder would have to be made below a regular file.
      {"home below a file", [&] { ::setenv("BRINVEL_HOME", (blocker / "home").c_str(), 1); },
       [&] { ::setenv("BRINVEL_HOME", home_dir.c_str(), 1); }},
      // A damaged mcp.json that can't be moved aside, as its .bad name is taken.
      {"damaged mcp.json kept",
       [&] {
         fs::create_directories(mcp_config_path(home_dir));
         fs::create_directories(fs::path(mcp_config_path(home_dir)) += ".bad/x");
       },
       [&] {
         fs::remove_all(mcp_config_path(home_dir));
         fs::remove_all(fs::path(mcp_config_path(home_dir)) += ".bad");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    open(PopupKind::AddServer);
    ASSERT_EQ(desk->popup.kind, PopupKind::AddServer);
    desk->mcp_form_name = "Unsaved";
    desk->mcp_form_command = "true --flag";
    c.make();
    ASSERT_TRUE(click("Add"));
    c.undo();
    ASSERT_TRUE(desk->notice);
    EXPECT_TRUE(desk->notice->starts_with("Couldn't save Unsaved: ")) << *desk->notice;
    EXPECT_EQ(desk->popup.kind, PopupKind::AddServer);
    EXPECT_EQ(desk->mcp_form_name, "Unsaved");
    EXPECT_EQ(desk->mcp_form_command, "true --flag");
    EXPECT_EQ(mcp_status("Unsaved").kind, McpStatus::Kind::Off) << "nothing connects";
    EXPECT_FALSE(fs::exists(mcp_config_path(home_dir)));
    desk->popup.kind = PopupKind::None;
    frame();
  }
}

// The account popups ------------------------------------------------------------

class AccountPopupsTest : public DeskFixture {};

TEST_F(AccountPopupsTest, SizesFollowTheCard) {
  desk->user_name = "Robin";
  const Popup usage{.kind = PopupKind::Usage}, user{.kind = PopupKind::UserMenu};
  desk->usage->set(std::nullopt);
  EXPECT_EQ(popup_size(*desk, usage).y, 142);
  EXPECT_EQ(popup_size(*desk, user), Vec2(264, 369));
  EXPECT_EQ(account_name(*desk), "Robin");
  desk->usage->set(UsageCard{.title = "Signed out", .signed_out = true});
  EXPECT_EQ(popup_size(*desk, usage).y, 110);
  desk->usage->set(UsageCard{.title = "Plan", .rows = {{"Daily", "1"}, {"Weekly", "2"}}, .user_name = "Ada"});
  EXPECT_EQ(popup_size(*desk, usage).y, 174);
  EXPECT_EQ(account_name(*desk), "Ada");
}

TEST_F(AccountPopupsTest, UserMenuRowsNavigateAndSignOut) {
  struct Case {
    const char* row;
    DeskView view;
  };
  const Case cases[] = {{"Memory", {view_kind::SETTINGS, 8}},
                        {"Keyboard shortcuts", {view_kind::SETTINGS, 9}},
                        {"Plan & Usage", {view_kind::SETTINGS, 3}},
                        {"Settings", {view_kind::SETTINGS, 0}},
                        {"Plugins", {view_kind::PLUGINS, 0}},
                        {"Projects", {view_kind::PROJECTS, 0}}};
  headless();
  frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    toggle_popup(*desk, {PopupKind::UserMenu, 0, 0}, Rect(8, 742, 212, 790));
    frame(0.3);
    ASSERT_TRUE(click(c.row, PointerButton::Primary, Rect(0, 300, 400, 800)));
    EXPECT_EQ(desk->view, c.view);
    EXPECT_EQ(desk->popup.kind, PopupKind::None);
  }

  // Sign out returns at once although the service takes the request and never answers.
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  ::setenv("BRINVEL_URL", ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);
  ASSERT_TRUE(write_account("token-1"));
  reset_account_token_for_tests();
  desk->signed_out = false;
  toggle_popup(*desk, {PopupKind::UserMenu, 0, 0}, Rect(8, 742, 212, 790));
  frame(0.3);
  ASSERT_TRUE(click("Sign out"));
  EXPECT_TRUE(desk->signed_out);
  EXPECT_FALSE(fs::exists(account_file_path()));
  ::close(server);
}

TEST_F(AccountPopupsTest, UsageManageOpensPlanPage) {
  desk->usage->set(UsageCard{.title = "Your Pro plan", .rows = {{"Daily limit", "80% left"}}});
  headless();
  frame();
  desk->usage->set(UsageCard{.title = "Your Pro plan", .rows = {{"Daily limit", "80% left"}}});
  toggle_popup(*desk, {PopupKind::Usage, 0, 0}, Rect(230, 748, 266, 784));
  frame(0.3);
  ASSERT_TRUE(click("Manage usage"));
  EXPECT_EQ(desk->view, (DeskView{view_kind::SETTINGS, 3}));
  EXPECT_EQ(desk->popup.kind, PopupKind::None);
}
