/*
 * Turns MCP server definitions from several sources into McpServerConfig values, and writes the
 * user's own list back to disk. The list in the home folder and Claude Code's settings go through
 * the same JSON conversion, while the presets and the add-server form build their values directly.
 * Reading is lenient and skips what it can't use; saving replaces the whole list and first sets an
 * unreadable file aside. Placeholders such as %LOCALAPPDATA% are kept as text here and expanded
 * when a client connects.
 */
#include "mcp/config.h"

#include <cstdlib>
#include <fmt/format.h>

#include <map>

#include "base/files.h"
#include "base/home_file.h"
#include "base/text.h"

#ifndef BRINVEL_MCP_HIGGSFIELD_URL
// A build may define this macro itself to point the preset at another endpoint.
#define BRINVEL_MCP_HIGGSFIELD_URL "https://mcp.higgsfield.ai/mcp"
#endif
#ifndef BRINVEL_MCP_NOTION_URL
#define BRINVEL_MCP_NOTION_URL "https://mcp.notion.com/mcp"
#endif

namespace brinvel {

namespace {

// Claude Code keeps its projects' histories in .claude.json too, so it may be
// far larger than our own files.
constexpr size_t CLAUDE_FILE_MAX_BYTES = size_t{256} << 20;

// The whole file as a JSON value; none when missing, unreadable, not UTF-8 or not JSON.
std::optional<json> read_json_document(const fs::path& path, size_t max_bytes = HOME_FILE_MAX_BYTES) {
  auto bytes = read_home_file(path, max_bytes);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return parse_json(*bytes);
}

// A value that isn't text keeps its name but becomes empty: {"PORT": 8080} gives the pair PORT and
// "".
McpPairs pairs_from_json(const json& value) {
  McpPairs out;
  if (!value.is_object()) return out;
  for (const auto& [key, v] : value.items()) out.emplace_back(key, v.is_string() ? v.get<std::string>() : std::string());
  return out;
}

json pairs_to_json(const McpPairs& pairs) {
  json out = json::object();
  for (const auto& [k, v] : pairs) out[k] = v;  // a later pair of the same name wins
  return out;
}

// An absent value is written as null, so the key still shows up in the file.
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

fs::path mcp_config_path(const fs::path& home) { return home / "mcp.json"; }

// Shared by both file formats, which differ in where the name is kept, so the caller passes it in.
// A value that isn't an object gives a config with nothing but a name, which mcp_connect refuses
// for lack of a command or URL.
McpServerConfig mcp_server_from_json(std::string name, const json& value) {
  McpServerConfig c{.name = std::move(name)};
  if (!value.is_object()) return c;
  c.command = json_optional_str(value, "command");
  c.url = json_optional_str(value, "url");
  if (const json& args = json_member(value, "args"); args.is_array()) {
    for (const json& a : args) {
      // Arguments that aren't text are left out and the later ones move up: ["-p", 80, "x"]
      // becomes -p and x.
      if (a.is_string()) c.args.push_back(a.get<std::string>());
    }
  }
  c.env = pairs_from_json(json_member(value, "env"));
  c.headers = pairs_from_json(json_member(value, "headers"));
  return c;
}

std::optional<McpServerEntry> mcp_entry_from_json(const json& value) {
  auto name = json_optional_str(value, "name");
  if (!name) return std::nullopt;
  const json& enabled = json_member(value, "enabled");
  // Nothing but a literal false switches a server off; a missing key, null or the text "false"
  // leaves it on.
  return McpServerEntry{.config = mcp_server_from_json(*name, value),
                        .enabled = !(enabled.is_boolean() && !enabled.get<bool>())};
}

// The entry is written flat, with `name` and `enabled` beside the connection fields, which is the
// shape mcp_entry_from_json reads.
json mcp_server_to_json(const McpServerEntry& entry) {
  const McpServerConfig& c = entry.config;
  return json{{"args", c.args},         {"command", optional_text(c.command)}, {"enabled", entry.enabled},
              {"env", pairs_to_json(c.env)}, {"headers", pairs_to_json(c.headers)}, {"name", c.name},
              {"url", optional_text(c.url)}};
}

std::vector<McpServerEntry> load_mcp_config(const fs::path& home) {
  std::vector<McpServerEntry> out;
  auto doc = read_json_document(mcp_config_path(home));
  if (!doc) return out;
  const json& servers = json_member(*doc, "servers");
  if (!servers.is_array()) return out;
  for (const json& s : servers) {
    // An entry without a name is skipped by itself, and the others keep their order.
    if (auto e = mcp_entry_from_json(s)) out.push_back(std::move(*e));
  }
  return out;
}

Result<void> save_mcp_config(const fs::path& home, const std::vector<McpServerEntry>& entries) {
  if (auto made = create_dirs(home, 0700); !made) return made;
  fs::path path = mcp_config_path(home);
  std::error_code ec;
  // symlink_status doesn't follow links, so a link to a missing target also counts as present and
  // is moved aside rather than overwritten.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
    auto doc = read_json_document(path);
    // Valid JSON without a "servers" array counts as damaged too, since load_mcp_config would read
    // it as an empty list.
    if (!doc || !json_member(*doc, "servers").is_array()) {
      fs::rename(path, fs::path(path) += ".bad", ec);
      // Stops before anything is written, so the damaged file stays in its place.
      if (ec) return std::unexpected(fmt::format("Couldn't keep the damaged {}: {}", path.string(), ec.message()));
    }
  }
  // Starts as an explicit array so that an empty list is saved as [] and not null, which the check
  // above would take for damage on the next save.
  json servers = json::array();
  for (const McpServerEntry& e : entries) servers.push_back(mcp_server_to_json(e));
  return write_file_atomic(path, dump_pretty(json{{"servers", std::move(servers)}}),
                           {.mode = 0600, .force_mode = true});
}

std::vector<McpPreset> mcp_presets() {
  // Leaves the command unset, so mcp_connect takes the HTTP path.
  auto url_preset = [](std::string name, std::string url, std::string description) {
    return McpPreset{{.name = std::move(name), .url = std::move(url)}, std::move(description)};
  };
  return {
      {{.name = "Roblox Studio", .command = "cmd.exe", .args = {"/c", "%LOCALAPPDATA%\\Roblox\\mcp.bat"}},
       "Build and script in Roblox Studio (open Studio, turn on its MCP server)"},
      url_preset("Higgsfield", BRINVEL_MCP_HIGGSFIELD_URL, "Generate images and video with your Higgsfield plan"),
      url_preset("Notion", BRINVEL_MCP_NOTION_URL, "Search and edit your Notion workspace"),
      // No command shell on this system: npx directly, with the package pinned.
      {{.name = "Playwright", .command = "npx", .args = {"-y", "@playwright/mcp@0.0.83"}},
       "Drive a real browser to test sites (needs Node.js)"},
  };
}

fs::path claude_settings_path() {
  fs::path dir;
  for (const char* var : {"USERPROFILE", "HOME"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty is passed over like an unset one.
    if (v && *v) {
      dir = v;
      break;
    }
  }
  // With neither variable usable, `dir` is empty and the path is relative to the current folder.
  return dir / ".claude.json";
}

std::vector<McpServerConfig> read_claude_mcp_servers() {
  std::vector<McpServerConfig> out;
  auto doc = read_json_document(claude_settings_path(), CLAUDE_FILE_MAX_BYTES);
  if (!doc) return out;
  const json& servers = json_member(*doc, "mcpServers");
  if (!servers.is_object()) return out;
  // In this format the names are the object's keys, not a field of each server.
  for (const auto& [name, value] : servers.items()) out.push_back(mcp_server_from_json(name, value));
  return out;
}

// Names are compared exactly, so a configured "GitHub" doesn't hide an offered "github".
// Switched-off entries count as configured as well.
std::vector<McpOffer> mcp_import_candidates(const std::vector<McpServerConfig>& claude,
                                            const std::vector<McpServerEntry>& configured) {
  std::vector<McpOffer> out;
  for (const McpServerConfig& c : claude) {
    bool taken = false;
    for (const McpServerEntry& e : configured) taken = taken || e.config.name == c.name;
    if (!taken) out.push_back({c.name, "Set up in Claude Code on this computer", c});
  }
  return out;
}

// Text starting with a web scheme becomes a remote server; anything else is split into a program
// and its arguments. Double quotes keep spaces together and are dropped: npx -y "my pkg" gives
// npx, -y and my pkg. They may also open inside a word, so a"b c"d is the single word ab cd.
Result<McpServerConfig> parse_mcp_server_form(std::string_view name_text, std::string_view target_text) {
  std::string_view name = trim(name_text), target = trim(target_text);
  if (name.empty() || target.empty()) return std::unexpected(std::string(MCP_FORM_ERROR));
  if (target.starts_with("http://") || target.starts_with("https://")) {
    return McpServerConfig{.name = std::string(name), .url = std::string(target)};
  }
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  size_t pos = 0;
  while (pos < target.size()) {
    // Goes by whole code points, because is_space is asked about characters and not bytes; the
    // call moves `pos` past the one it read.
    char32_t c = decode_utf8(target, pos);
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && is_space(c)) {
      // An empty word is not stored, so a run of spaces adds nothing, and neither does a bare pair
      // of quotes.
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      append_utf8(word, c);
    }
  }
  // The last word has no space behind it to end it. A quote left open simply runs to the end of
  // the text.
  if (!word.empty()) words.push_back(std::move(word));
  // A target of just "" passes the first check but leaves no words, and words.front() below needs
  // one.
  if (words.empty()) return std::unexpected(std::string(MCP_FORM_ERROR));
  McpServerConfig c{.name = std::string(name), .command = words.front()};
  c.args.assign(words.begin() + 1, words.end());
  return c;
}

}  // namespace brinvel
