/*
 * Turns a tool listed by an MCP server into a ToolDef, and the server's answer to a call into
 * plain text. mcp_tool_def stores the server's own tool name and the shared connection in an
 * McpToolTarget; mcp_call_tool takes that target, sends tools/call and renders the answer through
 * mcp_result_text, block by block. Fields of server JSON are type-checked before use: a missing or
 * mistyped one falls back to a default, except a tool's name, without which there is no
 * definition.
 */
#include "mcp.h"

#include <fmt/format.h>

#include "base/text.h"

namespace brinvel {

namespace {

constexpr size_t MCP_NAME_MAX_CHARS = 64;
constexpr size_t MCP_DESCRIPTION_MAX_CHARS = 1024;

std::string str_or_empty(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string jsonrpc_error_text(const json& error) {
  std::string message = str_or_empty(error, "message");
  return message.empty() ? "MCP error" : message;
}

std::string sanitize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    // decode_utf8 moves pos past the whole character, so a two-byte letter gives one '_', not two.
    char32_t c = decode_utf8(name, pos);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

ToolOutput mcp_tool_stub(const json&, const ToolContext&) { return ToolOutput::error("this tool runs on an MCP server"); }

std::optional<ToolDef> mcp_tool_def(std::string_view server_name, const json& listed_tool,
                                    std::shared_ptr<McpConnection> client) {
  if (!listed_tool.is_object()) return std::nullopt;
  auto name_it = listed_tool.find("name");
  if (name_it == listed_tool.end() || !name_it->is_string()) return std::nullopt;
  std::string tool_name = name_it->get<std::string>();

  std::string name = fmt::format("mcp__{}__{}", sanitize_name(server_name), sanitize_name(tool_name));
  std::string description = tool_name;
  if (auto it = listed_tool.find("description"); it != listed_tool.end() && it->is_string()) description = it->get<std::string>();

  json schema = json{{"type", "object"}, {"properties", json::object()}};
  if (auto it = listed_tool.find("inputSchema"); it != listed_tool.end() && it->is_object()) schema = *it;

  // Only a boolean true makes the tool ReadOnly; an absent hint, or the string "true", leaves it
  // Edit.
  bool read_only = false;
  if (auto a = listed_tool.find("annotations"); a != listed_tool.end() && a->is_object()) {
    auto hint = a->find("readOnlyHint");
    read_only = hint != a->end() && hint->is_boolean() && hint->get<bool>();
  }

  // The fixed parts "mcp__" and "__" take 7 of the 64 characters, leaving 57 for both names.
  // Cutting and sanitizing lose information, so the target carries the unaltered tool_name for the
  // call.
  return ToolDef{.input_schema = std::move(schema),
                 .name = std::string(take_chars(name, MCP_NAME_MAX_CHARS)),
                 .description = std::string(take_chars(description, MCP_DESCRIPTION_MAX_CHARS)),
                 .handler = mcp_tool_stub,
                 .mcp = std::make_shared<McpToolTarget>(McpToolTarget{tool_name, std::move(client)}),
                 .kind = read_only ? ToolKind::ReadOnly : ToolKind::Edit};
}

std::string mcp_content_block_text(const json& block) {
  std::string type = str_or_empty(block, "type");
  if (type == "text") return str_or_empty(block, "text");
  if (type == "image" || type == "audio") return fmt::format("[{} {}]", type, str_or_empty(block, "mimeType"));
  if (type == "resource") {
    // A matched type proves that block is an object, which value() requires. A missing resource
    // becomes null and ends up as "[resource ]".
    const json resource = block.value("resource", json());
    if (resource.is_object() && resource.contains("text") && resource["text"].is_string()) {
      return resource["text"].get<std::string>();
    }
    return fmt::format("[resource {}]", str_or_empty(resource, "uri"));
  }
  if (type == "resource_link") return fmt::format("[link {}]", str_or_empty(block, "uri"));
  // Unknown types, and blocks that are not objects, are shown as JSON rather than dropped.
  return dump_compact(block);
}

std::string mcp_result_text(const json& result) {
  std::string text;
  // Records that a block was seen, not that it had text: "a", "", "b" give "a\n\nb", and a single
  // empty block still rules out structuredContent.
  bool any = false;
  if (result.is_object()) {
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
      for (const json& block : *content) {
        if (any) text += '\n';
        text += mcp_content_block_text(block);
        any = true;
      }
    }
    if (!any) {
      if (auto sc = result.find("structuredContent"); sc != result.end() && !sc->is_null()) text = dump_compact(*sc);
    }
  }
  // Counted in characters, as take_chars cuts; the note comes on top of the limit and gives the
  // full count.
  size_t count = char_count(text);
  if (count <= MCP_RESULT_MAX_CHARS) return text;
  return fmt::format("{}\n... (cut, {} chars total)", take_chars(text, MCP_RESULT_MAX_CHARS), count);
}

ToolOutput mcp_call_tool(const McpToolTarget& target, const json& input) {
  if (!target.client) return ToolOutput::error("MCP server is not connected");
  json params = {{"name", target.tool_name}, {"arguments", input}};
  Result<json> result = target.client->request("tools/call", params, MCP_TOOL_CALL_TIMEOUT_SECS);
  if (!result) return ToolOutput::error(result.error());
  // A tool's own failure arrives as a successful response with isError set, so its content is
  // still rendered as the error's text.
  bool is_error = false;
  if (result->is_object()) {
    auto it = result->find("isError");
    is_error = it != result->end() && it->is_boolean() && it->get<bool>();
  }
  return ToolOutput{mcp_result_text(*result), is_error};
}

}  // namespace brinvel
