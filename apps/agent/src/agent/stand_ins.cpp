// TEMPORARY stand-ins for neighbours' functions until they land.
#include "agent/stand_ins.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/text.h"

namespace brinvel {

std::string build_system_prompt(const fs::path& home, const fs::path& folder, const std::string& model_name) {
  return fmt::format("system for {} in {} at {}", model_name, folder.string(), home.string());
}

namespace {
ToolOutput stub(const json&, const ToolContext&) { return ToolOutput::ok("stub"); }
ToolDef def(const char* name, ToolKind kind, json schema) {
  return ToolDef{std::move(schema), name, std::string("the ") + name + " tool", stub, nullptr, kind};
}
}  // namespace

std::vector<ToolDef> build_tool_registry() {
  using K = ToolKind;
  json path_req = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}};
  return {def("read_file", K::ReadOnly, path_req), def("write_file", K::Edit, path_req),
          def("edit_file", K::Edit, path_req),     def("patch", K::Edit, json::object()),
          def("glob", K::ReadOnly, json::object()), def("grep", K::ReadOnly, json::object()),
          def("shell", K::Execute, json::object()), def("process", K::ReadOnly, json::object()),
          def("todo_list", K::ReadOnly, json::object()), def("web_search", K::ReadOnly, json::object()),
          def("web_fetch", K::Edit, json::object()), def("memory", K::ReadOnly, json::object()),
          def("skill_manage", K::ReadOnly, json::object()), def("skill_view", K::ReadOnly, json::object()),
          def("session_search", K::ReadOnly, json::object()), def("delegate", K::ReadOnly, json::object())};
}

json tool_def_json(const ToolDef& d) {
  return {{"name", d.name}, {"description", d.description}, {"input_schema", d.input_schema},
          {"eager_input_streaming", true}};
}

std::string truncate_middle(std::string_view text, size_t limit) {
  size_t n = char_count(text);
  if (n <= limit) return std::string(text);
  return fmt::format("{}\n... [{} chars cut] ...\n{}", take_chars(text, 2 * limit / 3), n - limit,
                     last_chars(text, limit / 3));
}

std::optional<std::string> validate_tool_input(const ToolDef& d, const json& input) {
  if (!input.is_object()) return "input must be a JSON object";
  const json& s = d.input_schema;
  if (s.is_object() && s.contains("required") && s["required"].is_array())
    for (const auto& r : s["required"])
      if (r.is_string() && !input.contains(r.get<std::string>()))
        return fmt::format("missing required field '{}'", r.get<std::string>());
  if (s.is_object() && s.contains("properties") && s["properties"].is_object())
    for (auto& [k, v] : input.items()) {
      auto p = s["properties"].find(k);
      if (p == s["properties"].end()) continue;
      std::string t = json_str(*p, "type");
      bool ok = t == "string" ? v.is_string()
              : t == "integer" ? (v.is_number_integer() || v.is_number_unsigned())
              : t == "boolean" ? v.is_boolean()
              : t == "array" ? v.is_array() : true;
      if (!ok) return fmt::format("field '{}' has the wrong type", k);
    }
  return std::nullopt;
}

std::optional<std::string> todo_reminder(const std::vector<TodoItem>& todos) {
  std::string lines;
  for (const auto& t : todos) {
    if (t.status != "pending" && t.status != "in_progress") continue;
    if (!lines.empty()) lines += "\n";
    lines += fmt::format("{}- {} {}. {} ({})", t.parent ? "  " : "", t.status == "pending" ? "[ ]" : "[>]", t.id,
                         t.content, t.status);
  }
  if (lines.empty()) return std::nullopt;
  return "[Your active task list was preserved across context compression]\n" + lines;
}

namespace {
Result<fs::path> session_path(const fs::path& home, const std::string& id) {
  if (id.empty()) return fail(fmt::format("bad session id '{}'", id));
  for (char c : id)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return fail(fmt::format("bad session id '{}'", id));
  return home / "sessions" / (id + ".jsonl");
}
}  // namespace

Result<void> append_session(const fs::path& home, const std::string& id, const json& message) {
  auto p = session_path(home, id);
  if (!p) return fail(p.error());
  return append_file(*p, dump_compact(message) + "\n");
}

Result<std::vector<json>> load_session(const fs::path& home, const std::string& id) {
  auto p = session_path(home, id);
  if (!p) return fail(p.error());
  auto bytes = read_file_bytes(*p);
  if (!bytes) return fail(fmt::format("no session '{}'", id));
  std::vector<json> out;
  std::istringstream in(*bytes);
  std::string line;
  while (std::getline(in, line)) {
    if (trim(line).empty()) continue;
    auto v = parse_json(line);
    if (!v) return fail("bad json");
    if (v->is_object() && v->contains("compacted") && (*v)["compacted"].is_array()) {
      out.clear();
      for (auto& m : (*v)["compacted"]) out.push_back(m);
    } else {
      out.push_back(*v);
    }
  }
  return out;
}

std::string new_session_id(const fs::path&) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return fmt::format("{}-{:04x}", ns / 1000000000, (ns % 1000000000) & 0xffff);
}

std::vector<std::string> message_text(const json& m) {
  std::vector<std::string> out;
  if (!m.is_object() || !m.contains("content")) return out;
  const json& c = m["content"];
  if (c.is_string()) out.push_back(c.get<std::string>());
  else if (c.is_array())
    for (const auto& b : c)
      if (b.is_object() && b.contains("text") && b["text"].is_string()) out.push_back(b["text"].get<std::string>());
  return out;
}

ToolOutput mcp_call_tool(const McpToolTarget&, const json&) { return ToolOutput::error("no MCP"); }

}  // namespace brinvel
