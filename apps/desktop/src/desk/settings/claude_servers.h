// The servers of Claude Code's settings as the Connectors page offers them.
// That file grows with Claude Code's project history to megabytes, so it is
// parsed again only when it is another file or its size or times moved.
#pragma once
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "mcp/config.h"

namespace brinvel {

struct ClaudeServers {
  std::filesystem::path path;
  bool read = false;
  FileStamp stamp;
  std::vector<McpServerConfig> servers;
};

// The "mcpServers" of Claude Code's settings, from `cache` while the file
// looks the same.
const std::vector<McpServerConfig>& claude_servers_cached(ClaudeServers& cache);

}  // namespace brinvel
