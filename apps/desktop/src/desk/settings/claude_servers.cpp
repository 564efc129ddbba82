/*
 * Hands back the remembered server list while the settings file's path and stamp match the last
 * look, and rebuilds it otherwise.
 */
#include "desk/settings/claude_servers.h"

namespace brinvel {

const std::vector<McpServerConfig>& claude_servers_cached(ClaudeServers& cache) {
  const std::filesystem::path path = claude_settings_path();
  // Stamped before parsing, so a write during the read shows up as a change on the next call.
  ClaudeServers seen{.path = path, .read = true, .stamp = file_stamp(path)};
  if (cache.read && cache.path == seen.path && cache.stamp == seen.stamp) return cache.servers;
  // A missing file is remembered as an empty list.
  if (seen.stamp.present) seen.servers = read_claude_mcp_servers();
  cache = std::move(seen);
  return cache.servers;
}

}  // namespace brinvel
