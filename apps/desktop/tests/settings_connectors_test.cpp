// The Connectors page on the headless driver with a temporary home: the
// connector card against the test HTTP server standing in for the account
// service, and the MCP cards against server-everything from the npm
// registry, a local program that does not exist and a server that asks for a
// sign-in.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "account.h"
#include "base/files.h"
#include "base/json.h"
#include "desk/mcp/servers.h"
#include "desk/mod/desk.h"
#include "desk/mod/widgets.h"
#include "desk/settings/card.h"
#include "desk/settings/claude_servers.h"
#include "desk/settings/pages.h"
#include "desk/settings/settings_page.h"
#include "desk/system/settings.h"
#include "gui/headless.h"
#include "mcp/client.h"
#include "support/fake_http.h"
#include "support/program_fonts.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using namespace brinvel::setting_control;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::TempDir;
using brinvel::testing::TempHomeTest;
using Tag = ConnectorStatus::Tag;
using Kind = McpStatus::Kind;

namespace {

constexpr Vec2 WINDOW{1280, 800};
const std::string EVERYTHING =
    std::string(BRINVEL_NODE_MODULES) + "/@modelcontextprotocol/server-everything/dist/index.js";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string control_text(const SettingControl& c) {
  if (auto* b = std::get_if<Button>(&c)) return std::string(b->label);
  if (auto* d = std::get_if<DangerButton>(&c)) return std::string(d->label);
  if (auto* s = std::get_if<Switch>(&c)) return s->on ? "on" : "off";
  return "?";
}

// Waits until the server's status leaves Connecting (its tasks run on threads of their own).
McpStatus settled(const std::string& name) {
  for (int i = 0; i < 3000 && mcp_status(name).kind == Kind::Connecting; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return mcp_status(name);
}

class ConnectorsPageTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ::setenv("BRINVEL_URL", server.url().c_str(), 1);
    reset_account_token_for_tests();
    // .claude.json is read from HOME.
    saved_home_ = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("HOME", user_home.path().c_str(), 1);
    auto created = brinvel::testing::headless_with_program_fonts({.size = WINDOW});
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
    // Settled rows: a busy mark would ask for frames of its own.
    const ConnectorStatus off{Tag::NotConnected, ""};
    desk.connectors->set({off, off, off, off, off});
  }
  void TearDown() override {
    for (const McpServerEntry& e : load_mcp_config(home())) remove_mcp_server(e.config.name);
    h.reset();
    ::setenv("HOME", saved_home_.c_str(), 1);
    ::unsetenv("BRINVEL_URL");
    reset_account_token_for_tests();
    TempHomeTest::TearDown();
  }

  const FrameOutput& frame() {
    h->advance(0.05);
    return h->frame(app);
  }
  bool click(std::string_view label) {
    h->advance(0.05);
    return h->click_label(label, app);
  }
  std::optional<WidgetInfo> widget(Id id) const {
    for (const WidgetInfo& w : h->widgets())
      if (w.id == id) return w;
    return std::nullopt;
  }
  // Presses and releases over the widget of last frame; the frame of the
  // release is returned, with what it asked the toolkit for.
  FrameOutput click_widget(const WidgetInfo& w) {
    h->move(w.rect.center());
    frame();
    h->press();
    frame();
    h->release();
    return frame();
  }
  // Scrolled to the end of the page, as of the page's height last frame.
  void to_end() {
    frame();
    desk.settings_scroll = 1e6;
    frame();
  }
  // The description painted under a row label is not in the widget list; the
  // rows the page builds are checked instead.
  std::vector<SettingRow> server_rows() { return mcp_server_rows(load_mcp_config(home())); }

  FakeHttpServer server;
  TempDir user_home;
  std::string saved_home_;
  std::unique_ptr<Headless> h;
  Desk desk;
  Headless::App app = [this](Ui& ui) {
    desk.now = ui.time();
    ui.painter().rect_filled(Rect(Vec2(), WINDOW), 0, Color32::grey(24));
    settings_page(desk, ui, Rect(Vec2(), WINDOW), settings_page_index::CONNECTORS, 1);
  };
  const SettingsColumn column = settings_column(SETTINGS_NAV_WIDTH + SETTINGS_CONTENT_GAP, WINDOW.x);
  const float first_card = 100;
};

}  // namespace

TEST(ConnectorRowLook, TextColourAndControlByStatus) {
  const Color32 grey = Color32::grey(150), green = Color32::rgb(74, 222, 128), amber = Color32::rgb(251, 191, 36);
  struct Case {
    ConnectorStatus status;
    size_t row;
    std::string text;
    Color32 colour;
    bool busy;
    std::string_view button;
  };
  const Case cases[] = {
      {{Tag::Checking, ""}, 0, "Checking...", grey, true, ""},
      {{Tag::Connected, "me@example.com"}, 1, "Connected as me@example.com", green, false, "Disconnect"},
      {{Tag::NotConnected, ""}, 0, "Search and read your Docs, Sheets and Slides", grey, false, "Connect"},
      {{Tag::NotConnected, ""}, 3, "Repositories, issues and pull requests", grey, false, "Connect"},
      {{Tag::NotConnected, ""}, 4, "Pages, databases and notes", grey, false, "Connect"},
      {{Tag::Unavailable, "Sign in to Brinvel to connect"}, 2, "Sign in to Brinvel to connect", grey, false, "Connect"},
      {{Tag::Waiting, ""}, 3, "Finish signing in, in your browser or the sign-in window", amber, true, ""},
  };
  for (const Case& c : cases) {
    const ConnectorRowLook look = connector_row_look(c.status, c.row);
    EXPECT_EQ(look.text, c.text);
    EXPECT_EQ(look.colour, c.colour) << c.text;
    EXPECT_EQ(look.busy, c.busy) << c.text;
    if (!c.busy) {
      EXPECT_EQ(look.button, c.button) << c.text;
    }
  }
}

TEST_F(ConnectorsPageTest, ConnectOpensTheServicesPageThenDisconnects) {
  // Before the first refresh nothing can be clicked.
  desk.connectors->set(ConnectorRows{});
  frame();
  for (size_t k = 0; k < CONNECTOR_NAMES.size(); ++k) EXPECT_FALSE(widget(connector_button_id(k))) << k;

  // Signed out: the click says so and the row keeps its status.
  const ConnectorStatus unavailable{Tag::Unavailable, "Sign in to Brinvel to connect"};
  desk.connectors->set({unavailable, unavailable, unavailable, unavailable, unavailable});
  frame();
  auto notion = widget(connector_button_id(4));
  ASSERT_TRUE(notion);
  click_widget(*notion);
  EXPECT_EQ(desk.notice, "Sign in to Brinvel first");
  EXPECT_EQ(desk.connectors->get()[4], unavailable);

  // Signed in: the page the service names opens in a new tab and the row waits.
  ASSERT_TRUE(write_account("bv_connectors_page"));
  reset_account_token_for_tests();
  server.script("/api/desktop/connect/start", {{.body = R"({"state":"st","url":"https://auth.example/notion"})"}});
  server.script("/api/desktop/connect/poll",
                {{.body = R"({"status":"connected","token":{"access_token":"n1","workspace_name":"Team space"}})"}});
  const ConnectorStatus off{Tag::NotConnected, ""};
  desk.connectors->set({off, off, off, off, off});
  frame();
  notion = widget(connector_button_id(4));
  ASSERT_TRUE(notion);
  const FrameOutput out = click_widget(*notion);
  ASSERT_EQ(out.open_urls.size(), 1u);
  EXPECT_EQ(out.open_urls[0].url, "https://auth.example/notion");
  EXPECT_TRUE(out.open_urls[0].new_tab);
  EXPECT_EQ(desk.connectors->get()[4].tag, Tag::Waiting);
  frame();
  EXPECT_FALSE(widget(connector_button_id(4)));  // a busy mark in its place

  for (int i = 0; i < 500 && desk.connectors->get()[4].tag == Tag::Waiting; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(desk.connectors->get()[4], (ConnectorStatus{Tag::Connected, "Team space"}));
  EXPECT_TRUE(fs::exists(connector_file_path("notion")));
  frame();
  notion = widget(connector_button_id(4));
  ASSERT_TRUE(notion);
  EXPECT_EQ(notion->label, "Disconnect");
  click_widget(*notion);
  EXPECT_FALSE(fs::exists(connector_file_path("notion")));
  EXPECT_EQ(desk.connectors->get()[4].tag, Tag::NotConnected);
  EXPECT_EQ(server.requests().front().body, R"({"provider":"notion"})");
}

TEST_F(ConnectorsPageTest, CardsKeepTheirPlacesWhateverTheStatus) {
  const ConnectorStatus long_name{Tag::Connected, std::string(400, 'w') + "@example.com"};
  const ConnectorStatus waiting{Tag::Waiting, ""};
  for (const ConnectorRows& rows : {ConnectorRows{}, ConnectorRows{long_name, long_name, long_name, waiting, waiting}}) {
    desk.connectors->set(rows);
    frame();
    // No mcp.json: the add card is first, at 462 below the page's first y.
    const auto first_add = widget(settings_button_id("mcp_add", 0));
    ASSERT_TRUE(first_add);
    EXPECT_FLOAT_EQ(first_add->rect.center().y, first_card + 462 + CARD_TITLE_BAND + ROW_HEIGHT / 2);
    if (rows[0].tag == Tag::Connected) {
      const auto pill = widget(connector_button_id(0));
      ASSERT_TRUE(pill);
      EXPECT_FLOAT_EQ(pill->rect.center().y, first_card + 22 + CONNECTOR_ROW_HEIGHT / 2);
      EXPECT_FLOAT_EQ(pill->rect.right(), column.left + column.width - 16);
    }
  }
  EXPECT_FALSE(h->find(settings_switch_salt("mcp", 0)));
  EXPECT_FALSE(widget(settings_button_id("mcp_rm", 0)));
}

// Nothing else moves on the page: only a connecting server brings frames.
TEST_F(ConnectorsPageTest, AConnectingServerAsksForAFrameWithinAShortWhile) {
  ASSERT_TRUE(save_mcp_config(home(), {{.config = {.name = "stalled", .command = "x"}}}));
  h->leave();
  for (const Kind kind : {Kind::Connecting, Kind::Connected, Kind::Connecting, Kind::Failed}) {
    set_mcp_status("stalled", {.kind = kind});
    std::optional<double> asked;
    for (int i = 0; i < 20; ++i) asked = frame().repaint_after;  // past every hover and fade
    if (kind == Kind::Connecting) {
      ASSERT_TRUE(asked);
      EXPECT_GT(*asked, 0);
      EXPECT_LE(*asked, 0.3);
    } else {
      EXPECT_FALSE(asked) << *asked;
    }
  }
}

TEST(McpCards, AddOffersServerRowsAndRemovable) {
  const std::vector<McpPreset> presets = {
      {{.name = "Notion", .url = "https://mcp.example/notion"}, "Notion things"},
      {{.name = "Higgsfield", .url = "https://mcp.example/h"}, "Pictures"},
      {{.name = "Playwright", .command = "npx", .args = {"-y", "pw"}}, "A browser"},
  };
  const std::vector<McpServerConfig> claude = {{.name = "files", .command = "fs-server"},
                                               {.name = "Playwright", .command = "other"},
                                               {.name = "git", .command = "git-mcp"}};
  struct Case {
    std::vector<std::string> configured;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      // Presets first, then Claude Code's servers, even one named like a preset.
      {{}, {"Notion", "Higgsfield", "Playwright", "files", "Playwright", "git", "Custom server"}},
      // Exact names hide a preset; another letter case does not.
      {{"notion", "Higgsfield"}, {"Notion", "Playwright", "files", "Playwright", "git", "Custom server"}},
      {{"Playwright", "files"}, {"Notion", "Higgsfield", "git", "Custom server"}},
  };
  for (const Case& c : cases) {
    std::vector<McpServerEntry> entries;
    for (const std::string& n : c.configured) entries.push_back({.config = {.name = n, .command = "x"}});
    const auto offers = mcp_add_offers(entries, presets, claude);
    std::vector<std::string> names;
    for (const McpOffer& o : offers) names.push_back(o.name);
    EXPECT_EQ(names, c.offered);
    EXPECT_EQ(offers.back().note, "Any MCP server: a command, or an https URL");
    EXPECT_FALSE(offers.back().config);
    for (const McpOffer& o : offers) {
      if (o.name == "files") EXPECT_EQ(o.note, "Set up in Claude Code on this computer");
    }
  }

  // Server rows: each status's text, and "Sign in" in place of the switch.
  set_mcp_status("rows-off-url", {});
  set_mcp_status("rows-connecting", {.kind = Kind::Connecting});
  set_mcp_status("rows-connected", {.kind = Kind::Connected, .tools = 7});
  set_mcp_status("rows-sign-in", {.kind = Kind::NeedsSignIn});
  set_mcp_status("rows-failed", {.kind = Kind::Failed, .message = "Couldn't start x"});
  const std::vector<McpServerEntry> entries = {
      {.config = {.name = "rows-off-url", .url = "https://mcp.example/r"}, .enabled = false},
      {.config = {.name = "rows-off-bare", .args = {"a", "b"}}, .enabled = false},
      {.config = {.name = "rows-connecting", .command = "x"}},
      {.config = {.name = "rows-connected", .command = "x"}},
      {.config = {.name = "rows-sign-in", .url = "https://mcp.example/s"}},
      {.config = {.name = "rows-failed", .command = "x"}},
  };
  const std::pair<std::string, std::string> want[] = {
      {"https://mcp.example/r", "off"}, {" a b", "off"},         {"Connecting...", "on"},
      {"Connected · 7 tools", "on"},    {"Sign in to connect", "Sign in"}, {"Couldn't start x", "on"},
  };
  const auto rows = mcp_server_rows(entries);
  ASSERT_EQ(rows.size(), entries.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].label, entries[i].config.name);
    EXPECT_EQ(rows[i].description, want[i].first) << i;
    EXPECT_EQ(control_text(rows[i].control), want[i].second) << i;
  }
  EXPECT_EQ(mcp_removable(entries), (std::vector<std::string>{"rows-off-url", "rows-off-bare"}));
  for (const McpServerEntry& e : entries) set_mcp_status(e.config.name, {});
}

// An import from Claude Code's settings: added, connected to the real peer,
// turned off and removed with its sign-in file, all from the page's cards.
TEST_F(ConnectorsPageTest, AddConnectTurnOffAndRemoveAServer) {
  json claude;
  claude["mcpServers"]["everything"] = {{"command", "node"}, {"args", json::array({EVERYTHING})}};
  user_home.write(".claude.json", dump_compact(claude));
  to_end();
  ASSERT_TRUE(click("everything"));
  EXPECT_EQ(desk.notice, "Connecting everything");
  auto saved = parse_json(slurp(mcp_config_path(home())));
  ASSERT_TRUE(saved);
  const auto entries = load_mcp_config(home());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].enabled);
  EXPECT_EQ(entries[0].config.args, std::vector<std::string>{EVERYTHING});

  // Once connected it is offered no more.
  const McpStatus status = settled("everything");
  ASSERT_EQ(status.kind, Kind::Connected) << status.message;
  EXPECT_GT(status.tools, 0u);
  to_end();
  EXPECT_EQ(server_rows()[0].description, fmt::format("Connected · {} tools", status.tools));
  for (size_t i = 0; i < 8; ++i) {
    const auto add = widget(settings_button_id("mcp_add", i));
    if (add) {
      EXPECT_NE(add->label, "everything");
    }
  }
  EXPECT_FALSE(widget(settings_button_id("mcp_rm", 0)));

  // Off: the connection goes, the row shows its command line and a Remove row appears.
  ASSERT_TRUE(click(settings_switch_salt("mcp", 0)));
  EXPECT_EQ(mcp_status("everything").kind, Kind::Off);
  EXPECT_FALSE(load_mcp_config(home())[0].enabled);
  to_end();
  EXPECT_EQ(server_rows()[0].description, "node " + EVERYTHING);
  ASSERT_TRUE(widget(settings_button_id("mcp_rm", 0)));

  ASSERT_TRUE(create_dirs(mcp_auth_dir(), 0700));
  ASSERT_TRUE(write_file_atomic(mcp_token_path(mcp_auth_dir(), "everything"), R"({"access_token":"t"})"));
  click_widget(*widget(settings_button_id("mcp_rm", 0)));
  EXPECT_EQ(desk.notice, "Server removed");
  EXPECT_TRUE(load_mcp_config(home()).empty());
  EXPECT_FALSE(fs::exists(mcp_token_path(mcp_auth_dir(), "everything")));
  to_end();
  EXPECT_FALSE(h->find(settings_switch_salt("mcp", 0)));
  EXPECT_TRUE(h->find("everything"));  // offered again
}

TEST_F(ConnectorsPageTest, PresetSignInAndCustomServer) {
  // A preset goes into mcp.json turned on; a program that can't start says why.
  frame();
  const McpPreset first = mcp_presets().front();
  ASSERT_TRUE(click(first.config.name));
  auto entries = load_mcp_config(home());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].config, first.config);
  EXPECT_TRUE(entries[0].enabled);
  const McpStatus status = settled(first.config.name);
  to_end();
  EXPECT_EQ(server_rows()[0].description, mcp_status_text(status, first.config));
  EXPECT_FALSE(h->find(first.config.name));  // no longer offered
  EXPECT_TRUE(h->find(mcp_presets()[1].config.name));

  // A server that asks for a sign-in shows "Sign in"; the click starts it.
  server.on("/mcp", [](const brinvel::testing::CapturedRequest&) { return FakeResponse{.status = 401}; });
  add_mcp_server({.name = "remote", .url = server.url() + "/mcp"});
  ASSERT_EQ(settled("remote").kind, Kind::NeedsSignIn);
  frame();
  std::string opened;
  set_mcp_page_opener([&](const std::string& url) { opened = url; });
  ASSERT_TRUE(click("remote"));
  EXPECT_EQ(settled("remote"), (McpStatus{.kind = Kind::Failed, .message = "The server doesn't publish how to sign in"}));
  set_mcp_page_opener(nullptr);

  // "Custom server" opens the add-server popup over its own row, empties the
  // form, and a second click closes it.
  desk.mcp_form_name = "half";
  desk.mcp_form_command = "typed";
  desk.popup = Popup{.kind = PopupKind::ApiKey, .arg = 2};
  to_end();
  const auto custom = h->find("Custom server");
  ASSERT_TRUE(custom);
  ASSERT_TRUE(click("Custom server"));
  EXPECT_EQ(desk.popup.kind, PopupKind::AddServer);
  EXPECT_EQ(desk.popup.arg, 0u);
  EXPECT_TRUE(desk.mcp_form_name.empty());
  EXPECT_TRUE(desk.mcp_form_command.empty());
  const float left = column.left + column.width - 160;
  EXPECT_EQ(desk.popup.anchor, Rect(left, custom->rect.center().y - ROW_HEIGHT / 2, left + 150,
                                    custom->rect.center().y + ROW_HEIGHT / 2));
  desk.mcp_form_name = "again";
  ASSERT_TRUE(click("Custom server"));
  EXPECT_EQ(desk.popup.kind, PopupKind::None);
  EXPECT_TRUE(desk.mcp_form_name.empty());
}

// An offer that can't be stored says why and connects nothing: a damaged
// mcp.json that can't be moved aside, as its .bad name is taken.
TEST_F(ConnectorsPageTest, AnOfferThatCantBeStoredIsNotConnected) {
  const fs::path stored = mcp_config_path(home()), bad = fs::path(stored) += ".bad";
  fs::create_directories(stored);
  fs::create_directories(bad / "x");
  frame();
  const McpPreset first = mcp_presets().front();
  ASSERT_TRUE(click(first.config.name));
  ASSERT_TRUE(desk.notice);
  EXPECT_TRUE(desk.notice->starts_with(fmt::format("Couldn't save {}: ", first.config.name))) << *desk.notice;
  EXPECT_EQ(mcp_status(first.config.name).kind, Kind::Off);
  fs::remove_all(stored);
  fs::remove_all(bad);
}

// Claude Code's servers are kept while the file stays the same and read again
// when it is replaced, rewritten in place or removed.
TEST_F(ConnectorsPageTest, ClaudeServersFollowTheirFile) {
  ClaudeServers cache;
  auto names = [&] {
    std::vector<std::string> out;
    for (const McpServerConfig& c : claude_servers_cached(cache)) out.push_back(c.name);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(), Names{});
  user_home.write(".claude.json", R"({"mcpServers":{"a":{"command":"x"}}})");
  EXPECT_EQ(names(), Names{"a"});
  EXPECT_EQ(names(), Names{"a"});
  // Replaced the way editors and Claude Code write it: a new file renamed over.
  user_home.write(".claude.json.new", R"({"mcpServers":{"b":{"command":"x"},"c":{"url":"https://c.example/"}}})");
  fs::rename(user_home.path() / ".claude.json.new", user_home.path() / ".claude.json");
  EXPECT_EQ(names(), (Names{"b", "c"}));
  // Rewritten in place with another length.
  std::ofstream(user_home.path() / ".claude.json", std::ios::trunc) << R"({"mcpServers":{"d":{"command":"xy"}}})";
  EXPECT_EQ(names(), Names{"d"});
  fs::remove(user_home.path() / ".claude.json");
  EXPECT_EQ(names(), Names{});
}
