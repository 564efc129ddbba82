// The desk built at start (defaults, user name), the model picker rows, the
// notice, and the stand-ins the desk holds for the browser and MCP servers.
#include <gtest/gtest.h>

#include <thread>

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "desk/browser/browser.h"
#include "desk/mcp/servers.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/system/models.h"
#include "support/temp_home.h"

namespace brinvel {
namespace {

using namespace brinvel::testing;

// The tests here rewrite USERNAME and USER, which belong to the whole process, so the fixture puts
// both back after each test. Otherwise the outcome of a later test would depend on which test ran
// before it.
class DeskStateTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* var : {"USERNAME", "USER"}) {
      const char* v = std::getenv(var);
      // The value is copied into a string because the pointer from getenv may no longer be good
      // once setenv runs. An unset variable is kept as nullopt, apart from one that is set but
      // empty.
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    // A variable that was unset has to be unset again, not set to empty: an empty USERNAME hides
    // USER, while an unset one lets USER be used.
    for (const auto& [var, v] : saved_) {
      if (v)
        ::setenv(var.c_str(), v->c_str(), 1);
      else
        ::unsetenv(var.c_str());
    }
    TempHomeTest::TearDown();
  }

 private:
  // Variable name and its value before the test; nullopt means it was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DeskStateTest, EmptyHomeGivesTheStartingDesk) {
  Desk desk = new_desk();
  EXPECT_TRUE(desk.chats.empty());
  EXPECT_TRUE(desk.code_sessions.empty());
  ASSERT_EQ(desk.tabs.size(), 1u);
  // The current view is held twice, in the active tab and on the desk itself, and the two must
  // agree from the start.
  EXPECT_EQ(desk.tabs[0].view, (DeskView{view_kind::CHAT_HOME, 0}));
  EXPECT_TRUE(desk.tabs[0].back.empty() && desk.tabs[0].forward.empty());
  EXPECT_EQ(desk.active_tab, 0u);
  EXPECT_EQ(desk.view, (DeskView{view_kind::CHAT_HOME, 0}));
  EXPECT_EQ(desk.settings, Settings{});
  EXPECT_TRUE(desk.recent_folders.empty());
  EXPECT_EQ(desk.popup.kind, PopupKind::None);
  // Pins the number behind None as well as the name, so reordering or renumbering the enum fails
  // here.
  EXPECT_EQ(static_cast<int>(desk.popup.kind), 255);
  EXPECT_EQ(desk.preview_url, "http://localhost:5173");
  EXPECT_TRUE(desk.transcript_follow);
  EXPECT_FALSE(desk.browser.open);
  EXPECT_FALSE(desk.browser.web_view);
  EXPECT_FALSE(desk.usage->get());
  // Each row must still be waiting for its check right after start. The loop makes no claim about
  // how many rows there are and passes on an empty list.
  for (const ConnectorStatus& row : desk.connectors->get()) EXPECT_EQ(row.tag, ConnectorStatus::Tag::Checking);
  EXPECT_TRUE(desk.task_notices->get().empty());
  EXPECT_EQ(desk.chatgpt_sign_in_state->get().state, ChatgptSignIn::State::Idle);
  // Left not being less than right means the free strip has no width until something sets it.
  EXPECT_FALSE(desk.tab_strip_free.left() < desk.tab_strip_free.right());
  EXPECT_FALSE(desk.remote.link);
  EXPECT_TRUE(std::holds_alternative<dictation_status::Idle>(desk.dictation.status->get()));
}

TEST_F(DeskStateTest, SettingsFileOverridesTheDefaults) {
  // The file names only two settings. Effort 0 checks that a zero in the file counts as a value
  // and not as a missing one, and send_enter, which the file leaves out, must keep its default of
  // true.
  ASSERT_TRUE(write_file_atomic(home() / "settings.json", R"({"effort": 0, "sky": false})"));
  Desk desk = new_desk();
  EXPECT_EQ(desk.settings.effort, 0u);
  EXPECT_FALSE(desk.settings.sky);
  EXPECT_TRUE(desk.settings.send_enter);
}

TEST_F(DeskStateTest, UserNameComesFromUsernameThenUser) {
  struct Case {
    std::optional<std::string> username, user;
    std::string name;
  };
  // The first variable that is set wins, even when it is empty: USERNAME "" with USER "ada" gives
  // an empty name, not "Ada". Only when both are unset, or the value is not valid UTF-8 as with
  // the lone byte 0xff, does the name become "there". The first letter is raised beyond ASCII too,
  // so "élodie" gives "Élodie".
  const Case cases[] = {
      {"ada", "ignored", "Ada"},
      {"élodie", std::nullopt, "Élodie"},
      {"", "ada", ""},
      {std::nullopt, "grace", "Grace"},
      {std::nullopt, std::nullopt, "there"},
      {"\xff", std::nullopt, "there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [var, v] : {std::pair{"USERNAME", c.username}, std::pair{"USER", c.user}}) {
      if (v)
        ::setenv(var, v->c_str(), 1);
      else
        ::unsetenv(var);
    }
    EXPECT_EQ(desk_user_name(), c.name);
    // The desk must carry the same name as the function gives, so both are read under the same
    // environment.
    EXPECT_EQ(new_desk().user_name, c.name);
  }
}

TEST_F(DeskStateTest, ModelPickerRowsFollowTheQuery) {
  auto rows_for = [](std::string query) {
    Desk desk;
    desk.model_query = std::move(query);
    return model_picker_rows(desk);
  };
  // Works out the expected rows from the model table itself: a match in the lower-cased label or
  // note, in table order, stopping at eight. The needle is not lower-cased, so it must be passed
  // in lower case.
  auto all_matching = [](std::string_view needle) {
    std::vector<size_t> out;
    for (size_t i = 0; i < MODELS.size() && out.size() < 8; ++i)
      if (to_lower(MODELS[i].label).find(needle) != std::string::npos ||
          to_lower(MODELS[i].note).find(needle) != std::string::npos)
        out.push_back(i);
    return out;
  };
  // With no query the picker shows a chosen list in its own order, not table order. These are
  // indexes into MODELS, so inserting or moving a model shifts them, as it does the "openai" rows
  // below.
  EXPECT_EQ(rows_for(""), (std::vector<size_t>{7, 6, 2, 1, 12}));
  // A query of nothing but white space counts as no query. The next line shows that the ends are
  // trimmed and case is ignored.
  EXPECT_EQ(rows_for("  \t"), rows_for(""));
  EXPECT_EQ(rows_for("  GPT "), rows_for("gpt"));
  EXPECT_EQ(rows_for("gpt"), all_matching("gpt"));
  EXPECT_EQ(rows_for("your"), all_matching("your"));
  EXPECT_EQ(rows_for("your").size(), 8u);  // more rows match; the first eight show
  EXPECT_EQ(rows_for("deepseek-chat"), std::vector<size_t>{});  // ids are not searched
  EXPECT_EQ(rows_for("openai"), (std::vector<size_t>{10, 11}));
  EXPECT_EQ(rows_for("nothing like it"), std::vector<size_t>{});
}

TEST_F(DeskStateTest, NoticeKeepsTheLastTextAndItsTime) {
  Desk desk;
  desk.now = 3.5;
  show_notice(desk, "first");
  std::string owned = "second";
  // Both ways of showing a notice write the same slot, so the second text replaces the first. The
  // time is taken from desk.now, not from a clock.
  show_notice_owned(desk, std::move(owned));
  EXPECT_EQ(desk.notice, "second");
  EXPECT_EQ(desk.notice_at, 3.5);
}

TEST(DeskMcp, ServerFormParsesNamesUrlsAndQuotedCommands) {
  struct Case {
    std::string name, target;
    std::optional<McpServerConfig> config;  // none: the form's error
  };
  const Case cases[] = {
      {"  docs  ", "https://mcp.example.com/mcp",
       McpServerConfig{.name = "docs", .url = "https://mcp.example.com/mcp"}},
      {"web", "http://127.0.0.1:3000", McpServerConfig{.name = "web", .url = "http://127.0.0.1:3000"}},
      {"up", "HTTPS://x", McpServerConfig{.name = "up", .command = "HTTPS://x"}},
      {"pw", "npx -y \"@scope/pkg extra\"",
       McpServerConfig{.name = "pw", .command = "npx", .args = {"-y", "@scope/pkg extra"}}},
      {"sp", " node\u3000 a\"b c\"d  \"\" e ", McpServerConfig{.name = "sp", .command = "node", .args = {"ab cd", "e"}}},
      {"open", "run \"unclosed quote", McpServerConfig{.name = "open", .command = "run", .args = {"unclosed quote"}}},
      {"q", "\"\"", std::nullopt},
      {"q", " \" \" ", McpServerConfig{.name = "q", .command = " "}},
      {"", "npx", std::nullopt},
      {"name", "  \t", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto parsed = parse_mcp_server_form(c.name, c.target);
    if (!c.config) {
      ASSERT_FALSE(parsed);
      // A missing name and a missing command share this one message.
      EXPECT_EQ(parsed.error(), "Give it a name and a command or URL");
    } else {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.config);
    }
  }
}

class DeskMcpFileTest : public TempHomeTest {};

TEST_F(DeskMcpFileTest, AddingAServerReplacesItsNamesakeInMcpJson) {
  // The file starts with two entries called "docs" and one neighbour with values of the wrong
  // type, to show what a rewrite does to entries it was not asked to change.
  ASSERT_TRUE(write_file_atomic(home() / "mcp.json", R"({"servers": [
    {"name": "docs", "url": "https://old", "enabled": false},
    {"name": "keep", "command": "k", "args": ["a", 3, "b"], "env": {"Z": 1}, "enabled": "false"},
    {"name": "docs", "command": "dup"}
  ]})"));
  add_mcp_server(*parse_mcp_server_form("docs", "brinvel-no-such-server -y pkg"));
  // Both old "docs" entries go and the new one is added at the end. Rewriting also normalises
  // "keep": the number 3 drops out of args, the number under "Z" becomes an empty string, and
  // "enabled" given as the string "false" turns into true. Keys come out sorted, with the absent
  // ones filled in.
  EXPECT_EQ(*read_file_bytes(home() / "mcp.json"),
            "{\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"args\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ],\n"
            "      \"command\": \"k\",\n"
            "      \"enabled\": true,\n"
            "      \"env\": {\n"
            "        \"Z\": \"\"\n"
            "      },\n"
            "      \"headers\": {},\n"
            "      \"name\": \"keep\",\n"
            "      \"url\": null\n"
            "    },\n"
            "    {\n"
            "      \"args\": [\n"
            "        \"-y\",\n"
            "        \"pkg\"\n"
            "      ],\n"
            "      \"command\": \"brinvel-no-such-server\",\n"
            "      \"enabled\": true,\n"
            "      \"env\": {},\n"
            "      \"headers\": {},\n"
            "      \"name\": \"docs\",\n"
            "      \"url\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // The connection attempt finishes on its own time, so the status is polled every 10 ms for up to
  // about 5 seconds. The command names no real program, so it must end in Failed and offer no
  // tools.
  for (int i = 0; i < 500 && mcp_status("docs").kind == McpStatus::Kind::Connecting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(mcp_status("docs").kind, McpStatus::Kind::Failed);
  EXPECT_TRUE(mcp_tools().empty());
}

TEST(DeskBrowser, GoTurnsTypedTextIntoAnAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/a b", "https://example.com/a b"},
      {"file:///etc/hosts", "https://duck/?q=file%3A%2F%2F%2Fetc%2Fhosts"},
      {"example.com/path", "https://example.com/path"},
      {"localhost:5173", "https://duck/?q=localhost%3A5173"},
      {"what is 2.5 cm", "https://duck/?q=what+is+2.5+cm"},
      {"café & co", "https://duck/?q=caf%C3%A9+%26+co"},
      {"a.b\u00a0c", "https://duck/?q=a.b%C2%A0c"},
  };
  for (const auto& [typed, address] : cases) {
    BrowserPane pane = new_browser_pane();
    pane.search_prefix = "https://duck/?q=";
    browser_go(pane, typed);
    EXPECT_EQ(pane.target_url, address) << typed;
  }
}

}  // namespace
}  // namespace brinvel
