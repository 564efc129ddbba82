/*
 * Passes the fields of a tool call to the store or the subagent hook and turns what comes back
 * into a ToolOutput. A failed save or read becomes an error answer carrying the store's own text,
 * while a search that finds nothing is still a success.
 */
#include "tools/skills.h"

#include <algorithm>

#include <fmt/format.h>

#include "store.h"

namespace brinvel {

ToolOutput tool_skill_manage(const json& input, const ToolContext& ctx) {
  auto path = save_skill(ctx.home, json_str(input, "name"), json_str(input, "description"), json_str(input, "body"));
  if (!path) return ToolOutput::error(path.error());
  return ToolOutput::ok(fmt::format("saved skill to {}", path->string()));
}

ToolOutput tool_skill_view(const json& input, const ToolContext& ctx) {
  auto text = read_skill(ctx.home, json_str(input, "name"));
  if (!text) return ToolOutput::error(text.error());
  return ToolOutput::ok(std::move(*text));
}

ToolOutput tool_session_search(const json& input, const ToolContext& ctx) {
  size_t limit = SESSION_SEARCH_DEFAULT_LIMIT;
  // The cap is applied in 64 bits before the cast, so 500 becomes 100; a limit of 0 passes through
  // as 0.
  if (auto n = json_uint(input, "limit")) limit = static_cast<size_t>(std::min<uint64_t>(*n, SESSION_SEARCH_MAX_LIMIT));
  auto lines = search_sessions(ctx.home, json_str(input, "query"), limit);
  if (lines.empty()) return ToolOutput::ok("no matches");
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return ToolOutput::ok(std::move(text));
}

ToolOutput tool_delegate(const json& input, const ToolContext& ctx) {
  // Calling an empty std::function would throw, so a missing hook is answered here.
  if (!ctx.delegate_hook) return ToolOutput::error("subagents cannot delegate further");
  return ctx.delegate_hook(json_str(input, "task"));
}

}  // namespace brinvel
