// The user's MCP servers: the definition a client connects with, the entries
// of mcp.json in the home folder, the built-in presets, servers offered for
// import from Claude Code's settings, and the add-server form.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel {

namespace fs = std::filesystem;

using McpPairs = std::vector<std::pair<std::string, std::string>>;

struct McpServerConfig {
  std::string name;
  std::optional<std::string> command;  // a local server's program
  std::vector<std::string> args;
  McpPairs env;
  std::optional<std::string> url;  // a remote server's endpoint
  McpPairs headers;
  bool operator==(const McpServerConfig&) const = default;
};

struct McpServerEntry {
  McpServerConfig config;
  bool enabled = true;
  bool operator==(const McpServerEntry&) const = default;
};

struct McpPreset {
  McpServerConfig config;
  std::string description;
};

// One row of the list the user adds a server from.
struct McpOffer {
  std::string name;
  std::string note;
  std::optional<McpServerConfig> config;
};

inline constexpr std::string_view MCP_FORM_ERROR = "Give it a name and a command or URL";

fs::path mcp_config_path(const fs::path& home);

// Never fails: a missing or malformed file reads as fewer servers or none.
std::vector<McpServerEntry> load_mcp_config(const fs::path& home);
// Writes the whole list atomically (mode 0600: it holds environment values and
// headers). A file that could not be read or parsed is first moved aside to
// mcp.json.bad, so a damaged list is never silently replaced.
Result<void> save_mcp_config(const fs::path& home, const std::vector<McpServerEntry>& entries);

json mcp_server_to_json(const McpServerEntry& entry);
std::optional<McpServerEntry> mcp_entry_from_json(const json& value);
McpServerConfig mcp_server_from_json(std::string name, const json& value);

std::vector<McpPreset> mcp_presets();
// .claude.json in USERPROFILE, else HOME, else the current folder.
fs::path claude_settings_path();
// The "mcpServers" of that file.
std::vector<McpServerConfig> read_claude_mcp_servers();
std::vector<McpOffer> mcp_import_candidates(const std::vector<McpServerConfig>& claude,
                                            const std::vector<McpServerEntry>& configured);

// The add-server form: a name and a command line or an http(s) URL.
Result<McpServerConfig> parse_mcp_server_form(std::string_view name, std::string_view target);

}  // namespace brinvel
