// The live side of the user's MCP servers: each server's status for the
// settings page, the tools of connected servers, and the counter that tells
// agent workers the tool set changed. Every connect and sign-in runs on a
// short-lived thread of its own; the UI thread never waits on a server.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/config.h"
#include "tools/tool.h"

namespace brinvel {

// Raised whenever the set of MCP tools changes; workers rebuild their agent
// when it moved since their last turn.
extern std::atomic<uint64_t> TOOLS_GENERATION;

struct McpStatus {
  enum class Kind : uint8_t { Off, Connecting, Connected, NeedsSignIn, Failed };
  Kind kind = Kind::Off;
  size_t tools = 0;     // Connected
  std::string message;  // Failed
  bool operator==(const McpStatus&) const = default;
};

// What the settings page shows for a server in that state.
std::string mcp_status_text(const McpStatus& status, const McpServerConfig& config);

void set_mcp_status(const std::string& name, McpStatus status);
// Off for a name never seen.
McpStatus mcp_status(const std::string& name);
// Copies of every connected server's tools; a later name that coincides with
// an earlier one gets "_2", "_3", ...
std::vector<ToolDef> mcp_tools();

// The folder of the remote servers' sign-in files.
std::filesystem::path mcp_auth_dir();

void disconnect_mcp_server(const std::string& name);
// Stores the server enabled in mcp.json, replacing every entry of its name, and connects it.
// When mcp.json can't be written it connects nothing and says why.
Result<void> add_mcp_server(const McpServerConfig& config);
// Turns every entry of the name on or off in mcp.json, then connects or
// disconnects it. Unknown names are ignored. When mcp.json can't be written
// nothing changes and the error says why.
Result<void> set_mcp_server_enabled(const std::string& name, bool enabled);
void remove_mcp_server(const std::string& name);
void reconnect_mcp_server(const McpServerConfig& config);
void start_mcp_sign_in(const std::string& name);
// Starts connecting every enabled server.
void connect_enabled_mcp_servers();

// Connect and sign-in tasks that have not ended yet, published or dropped.
size_t mcp_tasks_running();
// Called (from any thread) when a task finished, so the view shows it.
void set_mcp_repaint(std::function<void()> repaint);
// Opens a sign-in page; the system browser unless a test sets another.
void set_mcp_page_opener(std::function<void(const std::string&)> opener);

}  // namespace brinvel
