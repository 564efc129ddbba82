/*
 * Turns what a server lists into tool definitions the agent can offer, and turns calls of those
 * tools back into requests to the server. Listing fetches pages, builds a definition from each
 * usable entry and settles name clashes at the end. Each definition carries the server's original
 * tool name beside the connection, because the name shown to the model is altered and can't be
 * turned back. A call sends that original name and flattens the answer into one bounded text.
 */
#include "mcp/tools.h"

#include <fmt/format.h>

#include <set>

#include "base/text.h"

namespace brinvel {

namespace {

// Covers the whole name, the "mcp__" prefix, server part and any "_2" suffix included.
constexpr size_t MCP_NAME_MAX_CHARS = 64;
constexpr size_t MCP_DESCRIPTION_MAX_CHARS = 1024;

// A peer's text reaches the model only as a tool description: no invalid
// UTF-8 and no control characters but line feeds and tabs.
std::string clean_description(std::string_view text) {
  std::string valid = sanitize_utf8(text), out;
  out.reserve(valid.size());
  size_t pos = 0;
  while (pos < valid.size()) {
    char32_t c = decode_utf8(valid, pos);
    // Drops the codes below 0x20 and those from 0x7f to 0x9f. A carriage return is among them, so
    // "a\r\nb" comes out as "a\nb".
    bool control = c < 0x20 || (c >= 0x7f && c < 0xa0);
    if (!control || c == '\n' || c == '\t') append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string jsonrpc_error_text(const json& error) {
  std::string message = json_str(error, "message");
  return message.empty() ? "MCP error" : message;
}

// Works on decoded characters, not bytes, so a letter of several bytes gives a single '_': "Gé.T"
// becomes "g__t". Different names can end up equal, which make_tool_names_unique sorts out later.
std::string sanitize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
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

  // Server "My Srv" with tool "get.x" becomes "mcp__my_srv__get_x".
  std::string name = fmt::format("mcp__{}__{}", sanitize_name(server_name), sanitize_name(tool_name));
  // The tool's name stands in when the server gives no text description.
  std::string description = tool_name;
  if (auto it = listed_tool.find("description"); it != listed_tool.end() && it->is_string()) description = it->get<std::string>();
  description = clean_description(description);

  // An entry without an object schema is offered as a tool that takes an object with no declared
  // properties.
  json schema = json{{"type", "object"}, {"properties", json::object()}};
  if (auto it = listed_tool.find("inputSchema"); it != listed_tool.end() && it->is_object()) schema = *it;

  bool read_only = false;
  if (client && client->remote()) {
    // A remote server's word that a tool only reads is not taken.
  } else if (auto a = listed_tool.find("annotations"); a != listed_tool.end() && a->is_object()) {
    auto hint = a->find("readOnlyHint");
    // Only a real boolean true counts; a missing hint or the text "true" leaves the tool classed
    // as an edit.
    read_only = hint != a->end() && hint->is_boolean() && hint->get<bool>();
  }

  // Cutting to 64 characters can make two long names equal, so names are unique only after
  // make_tool_names_unique has run over the full list.
  return ToolDef{.input_schema = std::move(schema),
                 .name = std::string(take_chars(name, MCP_NAME_MAX_CHARS)),
                 .description = std::string(take_chars(description, MCP_DESCRIPTION_MAX_CHARS)),
                 .handler = mcp_tool_stub,
                 .mcp = std::make_shared<McpToolTarget>(McpToolTarget{tool_name, std::move(client)}),
                 .kind = read_only ? ToolKind::ReadOnly : ToolKind::Edit};
}

std::string mcp_content_block_text(const json& block) {
  std::string type = json_str(block, "type");
  if (type == "text") return json_str(block, "text");
  if (type == "image" || type == "audio") return fmt::format("[{} {}]", type, json_str(block, "mimeType"));
  if (type == "resource") {
    const json resource = block.value("resource", json());
    // The contains check must come first: indexing a const JSON object with a missing key is
    // undefined behaviour.
    if (resource.is_object() && resource.contains("text") && resource["text"].is_string()) {
      return resource["text"].get<std::string>();
    }
    return fmt::format("[resource {}]", json_str(resource, "uri"));
  }
  if (type == "resource_link") return fmt::format("[link {}]", json_str(block, "uri"));
  // Block types not handled above are passed on as JSON, so their content still reaches the
  // reader.
  return dump_compact(block);
}

std::string mcp_result_text(const json& result) {
  std::string text;
  // Tracks whether a block was seen, not whether text was produced. Blocks "" and "a" therefore
  // give "\na", and a single empty block is enough to keep structuredContent out.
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
  // The limit counts characters, not bytes, and the cut notice comes on top of it, so a cut result
  // is slightly longer than the limit.
  size_t count = char_count(text);
  if (count <= MCP_RESULT_MAX_CHARS) return text;
  return fmt::format("{}\n... (cut, {} chars total)", take_chars(text, MCP_RESULT_MAX_CHARS), count);
}

void make_tool_names_unique(std::vector<ToolDef>& tools) {
  std::set<std::string> taken;
  for (ToolDef& t : tools) {
    std::string base = t.name;
    // Each try starts again from `base`, so three tools "a" become "a", "a_2", "a_3" and not
    // "a_2_3". The base is shortened to make room: to 62 characters for "_2", 61 for "_10". Given
    // names are recorded too, so a listed "a_2" that comes after a generated one becomes "a_2_2".
    for (int n = 2; !taken.insert(t.name).second; ++n) {
      std::string suffix = fmt::format("_{}", n);
      t.name = std::string(take_chars(base, MCP_NAME_MAX_CHARS - suffix.size())) + suffix;
    }
  }
}

// `client` must not be null. An error on any page fails the whole listing, and tools from earlier
// pages are discarded.
Result<std::vector<ToolDef>> mcp_list_tools(std::string_view server_name, std::shared_ptr<McpConnection> client) {
  std::vector<ToolDef> tools;
  std::optional<std::string> cursor;
  std::set<std::string> seen_cursors;
  for (size_t page = 0; page < MCP_MAX_PAGES; ++page) {
    json params = cursor ? json{{"cursor", *cursor}} : json::object();
    auto result = client->request("tools/list", params, MCP_LIST_TOOLS_TIMEOUT_SECS);
    if (!result) return std::unexpected(result.error());
    if (const json& listed = json_member(*result, "tools"); listed.is_array()) {
      for (const json& t : listed) {
        if (auto def = mcp_tool_def(server_name, t, client)) tools.push_back(std::move(*def));
      }
    }
    const json& next = json_member(*result, "nextCursor");
    // Checked only after a full page was taken in, so the list may end above 500 and isn't
    // trimmed; at exactly 500 another page is still fetched.
    if (!next.is_string() || tools.size() > MCP_MAX_TOOLS) break;
    // A server that keeps handing out cursors is asked no further once one repeats.
    if (!seen_cursors.insert(next.get<std::string>()).second) break;
    cursor = next.get<std::string>();
  }
  // Has to wait for the last page, since clashing names can come from different pages.
  make_tool_names_unique(tools);
  return tools;
}

ToolOutput mcp_call_tool(const McpToolTarget& target, const json& input, const std::atomic<bool>* cancel) {
  if (!target.client) return ToolOutput::error("MCP server is not connected");
  json params = {{"name", target.tool_name}, {"arguments", input}};
  Result<json> result = target.client->request("tools/call", params, MCP_TOOL_CALL_TIMEOUT_SECS, cancel);
  if (!result) return ToolOutput::error(result.error());
  // A tool can fail while the request itself succeeds; then its text is still returned, marked as
  // an error. A missing or non-boolean isError counts as success.
  bool is_error = false;
  if (result->is_object()) {
    auto it = result->find("isError");
    is_error = it != result->end() && it->is_boolean() && it->get<bool>();
  }
  return ToolOutput{mcp_result_text(*result), is_error};
}

}  // namespace brinvel
