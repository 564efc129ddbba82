#include "desk/mcp/servers.h"

#include "base/files.h"
#include "base/text.h"
#include "desk/system/settings.h"

namespace brinvel {

std::atomic<uint64_t> TOOLS_GENERATION{0};

Result<McpServerConfig> parse_mcp_server_form(std::string_view name, std::string_view target) {
  name = trim(name);
  target = trim(target);
  if (name.empty() || target.empty()) return fail(std::string(MCP_FORM_ERROR));
  McpServerConfig config{.name = std::string(name)};
  if (target.starts_with("http://") || target.starts_with("https://")) {
    config.url = std::string(target);
    return config;
  }
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (size_t pos = 0; pos < target.size();) {
    size_t start = pos;
    char32_t c = decode_utf8(target, pos);
    if (c == U'"') {
      quoted = !quoted;
    } else if (!quoted && is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(target.substr(start, pos - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return fail(std::string(MCP_FORM_ERROR));
  config.command = std::move(words.front());
  config.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return config;
}

namespace {

fs::path mcp_config_path() { return desk_home_dir() / "mcp.json"; }

std::vector<std::pair<std::string, std::string>> text_pairs(const json& value) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items()) out.emplace_back(k, v.is_string() ? v.get<std::string>() : "");
  return out;
}

json pairs_object(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json obj = json::object();
  for (const auto& [k, v] : pairs) obj[k] = v;
  return obj;
}

}  // namespace

McpServerConfig mcp_server_from_json(std::string name, const json& value) {
  McpServerConfig config{.name = std::move(name)};
  if (!value.is_object()) return config;
  if (const json& c = json_member(value, "command"); c.is_string()) config.command = c.get<std::string>();
  if (const json& u = json_member(value, "url"); u.is_string()) config.url = u.get<std::string>();
  if (const json& a = json_member(value, "args"); a.is_array())
    for (const json& arg : a)
      if (arg.is_string()) config.args.push_back(arg.get<std::string>());
  config.env = text_pairs(json_member(value, "env"));
  config.headers = text_pairs(json_member(value, "headers"));
  return config;
}

std::optional<McpServerEntry> mcp_entry_from_json(const json& value) {
  const json& name = json_member(value, "name");
  if (!name.is_string()) return std::nullopt;
  const json& enabled = json_member(value, "enabled");
  return McpServerEntry{.config = mcp_server_from_json(name.get<std::string>(), value),
                        .enabled = !(enabled.is_boolean() && !enabled.get<bool>())};
}

json mcp_server_to_json(const McpServerEntry& entry) {
  const McpServerConfig& c = entry.config;
  json obj = json::object();
  obj["args"] = c.args;
  obj["command"] = c.command ? json(*c.command) : json(nullptr);
  obj["enabled"] = entry.enabled;
  obj["env"] = pairs_object(c.env);
  obj["headers"] = pairs_object(c.headers);
  obj["name"] = c.name;
  obj["url"] = c.url ? json(*c.url) : json(nullptr);
  return obj;
}

std::vector<McpServerEntry> load_mcp_config() {
  std::vector<McpServerEntry> out;
  auto text = read_file_bytes(mcp_config_path());
  if (!text || !is_valid_utf8(*text)) return out;
  auto doc = parse_json(*text);
  if (!doc) return out;
  const json& servers = json_member(*doc, "servers");
  if (!servers.is_array()) return out;
  for (const json& element : servers)
    if (auto entry = mcp_entry_from_json(element)) out.push_back(std::move(*entry));
  return out;
}

void save_mcp_config(const std::vector<McpServerEntry>& entries) {
  fs::path path = mcp_config_path();
  (void)create_dirs(path.parent_path(), 0700);
  json servers = json::array();
  for (const auto& e : entries) servers.push_back(mcp_server_to_json(e));
  (void)write_file_atomic(path, dump_pretty(json{{"servers", servers}}));
}

void add_mcp_server(const McpServerConfig& config) {
  auto entries = load_mcp_config();
  std::erase_if(entries, [&](const McpServerEntry& e) { return e.config.name == config.name; });
  entries.push_back(McpServerEntry{.config = config, .enabled = true});
  save_mcp_config(entries);
}

void connect_enabled_mcp_servers() {}

std::vector<ToolDef> mcp_tools() { return {}; }

}  // namespace brinvel
