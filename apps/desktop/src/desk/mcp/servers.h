// The user's MCP servers as the desk sees them: the add-server form, the
// stored list in mcp.json, the tools of connected servers and the counter
// that tells agent workers the tool set changed. Connecting lands with the
// MCP client; until then no server is connected and no tool is offered.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tools/tool.h"

namespace brinvel {

struct McpServerConfig {
  std::string name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool operator==(const McpServerConfig&) const = default;
};

struct McpServerEntry {
  McpServerConfig config;
  bool enabled = true;
  bool operator==(const McpServerEntry&) const = default;
};

// Raised whenever the set of MCP tools changes; workers rebuild their agent
// when it moved since their last turn.
extern std::atomic<uint64_t> TOOLS_GENERATION;

inline constexpr std::string_view MCP_FORM_ERROR = "Give it a name and a command or URL";

// The add-server form: a name and either an http(s) URL or a command line
// whose words split at white space, double quotes grouping.
Result<McpServerConfig> parse_mcp_server_form(std::string_view name, std::string_view target);

// mcp.json: {"servers": [...]}, keys in byte order, two-space indent.
std::vector<McpServerEntry> load_mcp_config();
void save_mcp_config(const std::vector<McpServerEntry>& entries);
json mcp_server_to_json(const McpServerEntry& entry);
std::optional<McpServerEntry> mcp_entry_from_json(const json& value);
McpServerConfig mcp_server_from_json(std::string name, const json& value);

// Stores the server enabled in mcp.json, replacing every entry of its name.
void add_mcp_server(const McpServerConfig& config);
// Starts connecting every enabled server.
void connect_enabled_mcp_servers();
// Copies of the tool definitions of every connected server.
std::vector<ToolDef> mcp_tools();

}  // namespace brinvel
