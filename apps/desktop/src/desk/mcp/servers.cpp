#include "desk/mcp/servers.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "desk/system/links.h"
#include "desk/system/settings.h"
#include "mcp/client.h"
#include "mcp/sign_in.h"

namespace brinvel {

std::atomic<uint64_t> TOOLS_GENERATION{0};

namespace {

std::mutex STATUS_LOCK;
std::map<std::string, McpStatus> MCP_STATUS;
std::mutex CONNECTIONS_LOCK;
std::map<std::string, std::vector<ToolDef>> MCP_CONNECTIONS;

// Every add, toggle, removal and disconnect raises a name's generation; a task
// publishes only while the generation it started under is still current, so a
// server turned off while it connects does not come back.
std::mutex GENERATIONS_LOCK;
std::map<std::string, uint64_t> CONNECT_GENERATIONS;

std::mutex HOOKS_LOCK;
std::function<void()> REPAINT;
std::function<void(const std::string&)> PAGE_OPENER;

uint64_t bump_generation(const std::string& name) {
  std::lock_guard g(GENERATIONS_LOCK);
  return ++CONNECT_GENERATIONS[name];
}

uint64_t current_generation(const std::string& name) {
  std::lock_guard g(GENERATIONS_LOCK);
  return CONNECT_GENERATIONS[name];
}

void repaint() {
  std::function<void()> hook;
  {
    std::lock_guard g(HOOKS_LOCK);
    hook = REPAINT;
  }
  if (hook) hook();
}

// Nothing changed the server since the task began: the task's outcome is
// still the one to show (a change publishes its own status or task).
bool still_current(const std::string& name, uint64_t generation) { return current_generation(name) == generation; }

// Some entry of that name is stored and turned on (two entries may share a
// name; any one turned on keeps it connected).
bool stored_enabled(const std::string& name) {
  const auto entries = load_mcp_config(desk_home_dir());
  return std::any_of(entries.begin(), entries.end(),
                     [&](const McpServerEntry& e) { return e.config.name == name && e.enabled; });
}

McpStatus failed(std::string message) { return {.kind = McpStatus::Kind::Failed, .message = std::move(message)}; }

McpStatus from_error(const std::string& error) {
  if (error == MCP_AUTH_REQUIRED) return {.kind = McpStatus::Kind::NeedsSignIn};
  return failed(error);
}

void connect_task(McpServerConfig config, uint64_t generation) {
  McpStatus status;
  std::vector<ToolDef> tools;
  {
    auto client = mcp_connect(config, mcp_auth_dir());
    if (!client) {
      status = from_error(client.error());
    } else if (auto listed = mcp_list_tools(config.name, *client); !listed) {
      status = from_error(listed.error());
    } else {
      tools = std::move(*listed);
      status = {.kind = McpStatus::Kind::Connected, .tools = tools.size()};
    }
  }
  if (!still_current(config.name, generation)) return;
  // Every task that is still current ends in a status: one turned off
  // meanwhile on disk shows Off, never "Connecting..." for ever.
  if (!stored_enabled(config.name)) {
    set_mcp_status(config.name, {});
    repaint();
    return;
  }
  set_mcp_status(config.name, status);
  if (status.kind == McpStatus::Kind::Connected) {
    {
      std::lock_guard g(CONNECTIONS_LOCK);
      MCP_CONNECTIONS[config.name] = std::move(tools);
    }
    TOOLS_GENERATION.fetch_add(1);
  }
  repaint();
}

// Names that differ only in case or punctuation share one sign-in file; it
// goes only when no server in `entries` uses it any more.
void forget_unused_sign_in(const std::string& name, const std::vector<McpServerEntry>& entries) {
  const fs::path token = mcp_token_path(mcp_auth_dir(), name);
  if (std::none_of(entries.begin(), entries.end(),
                   [&](const McpServerEntry& e) { return mcp_token_path(mcp_auth_dir(), e.config.name) == token; }))
    delete_mcp_token(mcp_auth_dir(), name);
}

void sign_in_task(McpServerConfig config, uint64_t generation) {
  McpPageOpener opener = open_sign_in_page;
  {
    std::lock_guard g(HOOKS_LOCK);
    if (PAGE_OPENER) opener = PAGE_OPENER;
  }
  auto signed_in = mcp_sign_in(config, mcp_auth_dir(), opener);
  auto entries = load_mcp_config(desk_home_dir());
  if (std::none_of(entries.begin(), entries.end(), [&](const McpServerEntry& e) { return e.config.name == config.name; })) {
    // Removed while the user signed in: the tokens it just stored go as well.
    if (signed_in) forget_unused_sign_in(config.name, entries);
    return;
  }
  if (current_generation(config.name) != generation) return;
  if (signed_in && !stored_enabled(config.name)) {
    // Signed in for a server that is turned off: nothing to connect.
    set_mcp_status(config.name, {});
    repaint();
  } else if (signed_in) {
    reconnect_mcp_server(config);
  } else {
    set_mcp_status(config.name, failed(signed_in.error()));
    repaint();
  }
}

std::atomic<size_t> TASKS_RUNNING{0};

// Threads a system limit refuses to start leave a failure, not a crash.
template <class F>
void start_task(const std::string& name, F&& body) {
  TASKS_RUNNING.fetch_add(1);
  try {
    std::thread([body = std::forward<F>(body)]() mutable {
      body();
      TASKS_RUNNING.fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    TASKS_RUNNING.fetch_sub(1);
    set_mcp_status(name, failed(e.what()));
  }
}

void start_connect(const McpServerConfig& config) {
  uint64_t generation = bump_generation(config.name);
  set_mcp_status(config.name, {.kind = McpStatus::Kind::Connecting});
  start_task(config.name, [config, generation] { connect_task(config, generation); });
}

}  // namespace

std::string mcp_status_text(const McpStatus& status, const McpServerConfig& config) {
  switch (status.kind) {
    case McpStatus::Kind::Off: {
      if (config.url) return *config.url;
      std::string args;
      for (const std::string& a : config.args) args += (args.empty() ? "" : " ") + a;
      return fmt::format("{} {}", config.command.value_or(""), args);
    }
    case McpStatus::Kind::Connecting: return "Connecting...";
    case McpStatus::Kind::Connected: return fmt::format("Connected · {} tools", status.tools);
    case McpStatus::Kind::NeedsSignIn: return "Sign in to connect";
    case McpStatus::Kind::Failed: return status.message;
  }
  return {};
}

void set_mcp_status(const std::string& name, McpStatus status) {
  std::lock_guard g(STATUS_LOCK);
  MCP_STATUS[name] = std::move(status);
}

McpStatus mcp_status(const std::string& name) {
  std::lock_guard g(STATUS_LOCK);
  auto it = MCP_STATUS.find(name);
  return it == MCP_STATUS.end() ? McpStatus{} : it->second;
}

std::vector<ToolDef> mcp_tools() {
  std::vector<ToolDef> out;
  {
    std::lock_guard g(CONNECTIONS_LOCK);
    for (const auto& [name, tools] : MCP_CONNECTIONS) out.insert(out.end(), tools.begin(), tools.end());
  }
  make_tool_names_unique(out);
  return out;
}

std::filesystem::path mcp_auth_dir() { return desk_home_dir() / "mcp-auth"; }

void disconnect_mcp_server(const std::string& name) {
  bump_generation(name);
  bool removed;
  {
    std::lock_guard g(CONNECTIONS_LOCK);
    removed = MCP_CONNECTIONS.erase(name) > 0;
  }
  if (removed) TOOLS_GENERATION.fetch_add(1);
  set_mcp_status(name, {});
}

Result<void> add_mcp_server(const McpServerConfig& config) {
  auto entries = load_mcp_config(desk_home_dir());
  std::erase_if(entries, [&](const McpServerEntry& e) { return e.config.name == config.name; });
  entries.push_back({config, true});
  // A server connected but not stored would vanish at the next start, with
  // the user told it was added: say why instead, and leave the live state.
  if (Result<void> saved = save_mcp_config(desk_home_dir(), entries); !saved)
    return std::unexpected(fmt::format("Couldn't save {}: {}", config.name, saved.error()));
  disconnect_mcp_server(config.name);
  start_connect(config);
  return {};
}

Result<void> set_mcp_server_enabled(const std::string& name, bool enabled) {
  auto entries = load_mcp_config(desk_home_dir());
  auto it = std::find_if(entries.begin(), entries.end(), [&](const McpServerEntry& e) { return e.config.name == name; });
  if (it == entries.end()) return {};
  // Every entry of the name turns together, so what is stored is what shows.
  McpServerConfig config = it->config;
  for (McpServerEntry& e : entries)
    if (e.config.name == name) e.enabled = enabled;
  // A switch that is not stored would flip back at the next start: say why
  // and leave the live state as it is.
  if (Result<void> saved = save_mcp_config(desk_home_dir(), entries); !saved)
    return std::unexpected(fmt::format("Couldn't save {}: {}", name, saved.error()));
  if (enabled) {
    start_connect(config);
  } else {
    disconnect_mcp_server(name);
  }
  return {};
}

void remove_mcp_server(const std::string& name) {
  auto entries = load_mcp_config(desk_home_dir());
  std::erase_if(entries, [&](const McpServerEntry& e) { return e.config.name == name; });
  (void)save_mcp_config(desk_home_dir(), entries);
  disconnect_mcp_server(name);
  forget_unused_sign_in(name, entries);
}

void reconnect_mcp_server(const McpServerConfig& config) { start_connect(config); }

void start_mcp_sign_in(const std::string& name) {
  for (const McpServerEntry& e : load_mcp_config(desk_home_dir())) {
    if (e.config.name != name) continue;
    uint64_t generation = bump_generation(name);
    set_mcp_status(name, {.kind = McpStatus::Kind::Connecting});
    McpServerConfig config = e.config;
    start_task(name, [config, generation] { sign_in_task(config, generation); });
    return;
  }
}

void connect_enabled_mcp_servers() {
  for (const McpServerEntry& e : load_mcp_config(desk_home_dir())) {
    if (e.enabled) start_connect(e.config);
  }
}

size_t mcp_tasks_running() { return TASKS_RUNNING.load(); }

void set_mcp_repaint(std::function<void()> hook) {
  std::lock_guard g(HOOKS_LOCK);
  REPAINT = std::move(hook);
}

void set_mcp_page_opener(std::function<void(const std::string&)> opener) {
  std::lock_guard g(HOOKS_LOCK);
  PAGE_OPENER = std::move(opener);
}

}  // namespace brinvel
