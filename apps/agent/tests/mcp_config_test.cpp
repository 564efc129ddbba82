/*
 * Checks how the list of MCP servers is saved to mcp.json and read back, and how new entries come
 * from the form, the presets and Claude Code's own settings. The fixture supplies a temporary home
 * directory; put() plants raw text for the loader and file() shows the exact bytes the saver
 * wrote, so each side can be tested without the other. Reading is lenient and turns damage into an
 * empty list, which is why saving has to set a damaged file aside first. The form, preset and
 * import functions return configs or offers and are tested without a save.
 */
#include "mcp/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::testing;

namespace {

class McpConfigTest : public TempHomeTest {
 protected:
  // The marker keeps an absent file from passing for an empty one in a comparison.
  std::string file() const { return read_file_bytes(home() / "mcp.json").value_or("<missing>"); }
  // A failed ASSERT leaves this function and not the test that called it.
  void put(const std::string& text) const { ASSERT_TRUE(write_file_atomic(home() / "mcp.json", text)); }
};

}  // namespace

TEST_F(McpConfigTest, WritesTheFileByteForByte) {
  std::vector<McpServerEntry> entries = {
      {{.name = "files", .command = "npx", .args = {"-y", "pkg"}, .env = {{"Z", "1"}, {"A", "2"}}}, true},
      {{.name = "remote", .url = "https://example.test/mcp", .headers = {{"X-Key", "k"}}}, false},
  };
  ASSERT_TRUE(save_mcp_config(home(), entries));
  // Every field is written, with null for an absent command or URL. Keys are sorted, so env goes
  // in as Z, A and comes out as A, Z, and there is no newline at the end.
  EXPECT_EQ(file(), R"({
  "servers": [
    {
      "args": [
        "-y",
        "pkg"
      ],
      "command": "npx",
      "enabled": true,
      "env": {
        "A": "2",
        "Z": "1"
      },
      "headers": {},
      "name": "files",
      "url": null
    },
    {
      "args": [],
      "command": null,
      "enabled": false,
      "env": {},
      "headers": {
        "X-Key": "k"
      },
      "name": "remote",
      "url": "https://example.test/mcp"
    }
  ]
})");
  struct stat st {};
  ASSERT_EQ(stat((home() / "mcp.json").c_str(), &st), 0);
  // Owner access only, since env and headers can hold keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_mcp_config(home());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1], entries[1]);
  // The first entry can't be compared whole like the second, because saving has put its env pairs
  // in a different order.
  EXPECT_EQ(back[0].config.env, (McpPairs{{"A", "2"}, {"Z", "1"}}));
}

TEST_F(McpConfigTest, ReadingRules) {
  struct Case {
    const char* text;
    std::vector<McpServerEntry> want;
  };
  // One bad value doesn't cost the whole entry: the number among the args is dropped, the env
  // value 5 becomes empty, and a command that isn't a string counts as unset. An entry without a
  // name is skipped, while two with the same name both stay. Only a real false disables; the
  // string "false" and null leave the server enabled.
  const Case cases[] = {
      {R"({"servers": {"name": "x"}})", {}},
      {"not json", {}},
      {"\xff\xfe", {}},
      {R"({"servers": [{"command": "a"}, {"name": "b", "enabled": "false"}, {"name": "c", "enabled": false}]})",
       {{{.name = "b"}, true}, {{.name = "c"}, false}}},
      {R"({"servers": [{"name": "d", "args": ["x", 3, "y"], "env": {"N": 5}, "headers": [], "command": 1}]})",
       {{{.name = "d", .args = {"x", "y"}, .env = {{"N", ""}}}, true}}},
      {R"({"servers": [{"name": "e", "enabled": null}, {"name": "e", "url": "u"}]})",
       {{{.name = "e"}, true}, {{.name = "e", .url = "u"}, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    EXPECT_EQ(load_mcp_config(home()), c.want);
  }
  std::filesystem::remove(home() / "mcp.json");
  EXPECT_TRUE(load_mcp_config(home()).empty());
}

// A damaged list must not be replaced by a file holding only the next change.
TEST_F(McpConfigTest, DamagedFileIsKeptAsideBeforeTheFirstSave) {
  const std::string damaged = R"({"servers": [{"name": "a", "command": "x"},)";
  put(damaged);
  ASSERT_TRUE(load_mcp_config(home()).empty());
  ASSERT_TRUE(save_mcp_config(home(), {{{.name = "new", .command = "c"}, true}}));
  EXPECT_EQ(read_file_bytes(home() / "mcp.json.bad").value_or(""), damaged);
  ASSERT_EQ(load_mcp_config(home()).size(), 1u);
  // A sound file is simply replaced.
  ASSERT_TRUE(save_mcp_config(home(), {}));
  // The second save replaced a sound file, so the copy set aside earlier must still hold the
  // damaged text.
  EXPECT_EQ(read_file_bytes(home() / "mcp.json.bad").value_or(""), damaged);
  EXPECT_EQ(file(), "{\n  \"servers\": []\n}");
}

TEST(McpForm, ParsesNameAndCommandOrUrl) {
  struct Case {
    const char* name;
    const char* target;
    Result<McpServerConfig> want;
  };
  auto err = std::unexpected(std::string(MCP_FORM_ERROR));
  const Case cases[] = {
      {"  docs \u3000", "https://a.test/mcp", McpServerConfig{.name = "docs", .url = "https://a.test/mcp"}},
      {"d", "http://127.0.0.1:1/mcp ", McpServerConfig{.name = "d", .url = "http://127.0.0.1:1/mcp"}},
      {"d", "HTTPS://a.test", McpServerConfig{.name = "d", .command = "HTTPS://a.test"}},
      {"d", "npx  -y \"@scope/pkg two\"", McpServerConfig{.name = "d", .command = "npx", .args = {"-y", "@scope/pkg two"}}},
      {"d", "a \"\" b\u00a0c \"open quote", McpServerConfig{.name = "d", .command = "a", .args = {"b", "c", "open quote"}}},
      {"d", "\"\"", err},
      {"d", " \" \" ", McpServerConfig{.name = "d", .command = " "}},
      {"", "cmd", err},
      {"d", "   ", err},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(parse_mcp_server_form(c.name, c.target), c.want);
  }
}

TEST(McpPresets, FourRowsInOrder) {
  auto presets = mcp_presets();
  ASSERT_EQ(presets.size(), 4u);
  EXPECT_EQ(presets[0].config.name, "Roblox Studio");
  EXPECT_EQ(presets[0].config.command, "cmd.exe");
  EXPECT_EQ(presets[1].config.name, "Higgsfield");
  EXPECT_EQ(presets[2].config.name, "Notion");
  for (int i : {1, 2}) {
    EXPECT_TRUE(presets[i].config.url->starts_with("https://"));
    EXPECT_TRUE(presets[i].config.url->ends_with("/mcp"));
  }
  EXPECT_EQ(presets[3].config.command, "npx");
  EXPECT_EQ(presets[3].config.args, (std::vector<std::string>{"-y", "@playwright/mcp@0.0.83"}));
  EXPECT_EQ(presets[3].description, "Drive a real browser to test sites (needs Node.js)");
}

TEST_F(McpConfigTest, ClaudeCodeServersAreOfferedUnlessConfigured) {
  TempDir profile;
  profile.write(".claude.json", R"({"mcpServers": {"b": {"command": "x", "type": "stdio"}, "Docs": {"url": "u"},
                                    "docs": {"command": "y"}}, "other": 1})");
  const char* saved_profile = std::getenv("USERPROFILE");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string saved = saved_profile ? saved_profile : "";
  setenv("USERPROFILE", profile.path().c_str(), 1);
  auto claude = read_claude_mcp_servers();
  // Restored before the first assertion, which could leave the test early and pass the temporary
  // profile on to later tests. A variable that was unset is removed again, not set to empty.
  if (saved_profile) setenv("USERPROFILE", saved.c_str(), 1); else unsetenv("USERPROFILE");
  ASSERT_EQ(claude.size(), 3u);
  // Upper case sorts before lower case, so the order is Docs, b, docs.
  EXPECT_EQ(claude[0].name, "Docs");  // key order
  auto offers = mcp_import_candidates(claude, {{{.name = "docs"}, true}});
  // Names are compared exactly: the configured "docs" removes its namesake, and "Docs" is still
  // offered.
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0].name, "Docs");
  EXPECT_EQ(offers[0].note, "Set up in Claude Code on this computer");
  EXPECT_EQ(offers[1].name, "b");
  EXPECT_EQ(offers[1].config->command, "x");
}
