// What the agent needs of an MCP server: the target an MCP tool's definition
// carries, the definition built for a tool a server lists, and the call that
// runs such a tool. The client that speaks to servers implements McpConnection.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tools/tool.h"

namespace brinvel {

// One connected MCP server. request() may be called from several threads at
// once; the implementation serialises exchanges with its server.
class McpConnection {
 public:
  virtual ~McpConnection() = default;
  // Sends a JSON-RPC request and waits at most `timeout_secs` for the answer.
  // Gives the answer's "result", or an error text: a transport failure, the
  // time limit, the JSON-RPC error's message (see jsonrpc_error_text), or
  // "cancelled" soon after `cancel` is set.
  virtual Result<json> request(const std::string& method, const json& params, int timeout_secs,
                               const std::atomic<bool>* cancel = nullptr) = 0;
  // A remote server's tools always ask for approval, whatever they claim.
  virtual bool remote() const { return false; }
};

// Shared by every copy of an MCP tool's definition; keeps the connection alive.
struct McpToolTarget {
  std::string tool_name;  // as the server listed it; sent as "name" in tools/call
  std::shared_ptr<McpConnection> client;
};

inline constexpr int MCP_TOOL_CALL_TIMEOUT_SECS = 600;
inline constexpr int MCP_LIST_TOOLS_TIMEOUT_SECS = 60;
// Paging stops once the list holds more than this many tools, after this many
// pages, or at a cursor already seen.
inline constexpr size_t MCP_MAX_TOOLS = 500;
inline constexpr size_t MCP_MAX_PAGES = 50;
inline constexpr size_t MCP_RESULT_MAX_CHARS = 40'000;

// The message of a JSON-RPC error object, "MCP error" when it has none.
std::string jsonrpc_error_text(const json& error);

// Lowercases ASCII letters, keeps digits and '-', and turns every other
// character into one '_'.
std::string sanitize_name(std::string_view name);

// The handler of every MCP tool definition; calls go to mcp_call_tool instead.
ToolOutput mcp_tool_stub(const json& input, const ToolContext& ctx);

// The definition of one tool from a server's tools/list answer, named
// "mcp__{server}__{tool}"; none when the entry has no text "name". The
// description is the peer's text: cleaned of control characters and cut.
std::optional<ToolDef> mcp_tool_def(std::string_view server_name, const json& listed_tool,
                                    std::shared_ptr<McpConnection> client);

// Every tool of a connected server, page by page; a later tool whose name
// coincides with an earlier one's gets "_2", "_3", ...
Result<std::vector<ToolDef>> mcp_list_tools(std::string_view server_name, std::shared_ptr<McpConnection> client);

// Tool names that coincide get "_2", "_3", ... within 64 characters.
void make_tool_names_unique(std::vector<ToolDef>& tools);

// The text of one content block of a tool result.
std::string mcp_content_block_text(const json& block);
// The text of a tools/call result: its content blocks' texts joined with "\n",
// or its "structuredContent" as JSON; cut after 40,000 characters.
std::string mcp_result_text(const json& result);

// Runs one call of an MCP tool on its server (time limit 600 seconds). Never
// fails outward: failures become error outputs; Stop gives "cancelled".
ToolOutput mcp_call_tool(const McpToolTarget& target, const json& input, const std::atomic<bool>* cancel = nullptr);

}  // namespace brinvel
