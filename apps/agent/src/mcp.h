// What the agent needs of an MCP server: the target an MCP tool's definition
// carries, the definition built for a tool a server lists, and the call that
// runs such a tool. The client that speaks to servers implements McpConnection.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  // time limit, or the JSON-RPC error's message (see jsonrpc_error_text).
  virtual Result<json> request(const std::string& method, const json& params, int timeout_secs) = 0;
};

// Shared by every copy of an MCP tool's definition; keeps the connection alive.
struct McpToolTarget {
  std::string tool_name;  // as the server listed it; sent as "name" in tools/call
  std::shared_ptr<McpConnection> client;
};

inline constexpr int MCP_TOOL_CALL_TIMEOUT_SECS = 600;
inline constexpr size_t MCP_RESULT_MAX_CHARS = 40'000;

// The message of a JSON-RPC error object, "MCP error" when it has none.
std::string jsonrpc_error_text(const json& error);

// Lowercases ASCII letters, keeps digits and '-', and turns every other
// character into one '_'.
std::string sanitize_name(std::string_view name);

// The handler of every MCP tool definition; calls go to mcp_call_tool instead.
ToolOutput mcp_tool_stub(const json& input, const ToolContext& ctx);

// The definition of one tool from a server's tools/list answer, named
// "mcp__{server}__{tool}"; none when the entry has no text "name".
std::optional<ToolDef> mcp_tool_def(std::string_view server_name, const json& listed_tool,
                                    std::shared_ptr<McpConnection> client);

// The text of one content block of a tool result.
std::string mcp_content_block_text(const json& block);
// The text of a tools/call result: its content blocks' texts joined with "\n",
// or its "structuredContent" as JSON; cut after 40,000 characters.
std::string mcp_result_text(const json& result);

// Runs one call of an MCP tool on its server (time limit 600 seconds). Never
// fails outward: failures become error outputs.
ToolOutput mcp_call_tool(const McpToolTarget& target, const json& input);

}  // namespace brinvel
