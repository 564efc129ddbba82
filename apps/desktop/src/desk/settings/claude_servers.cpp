#include "desk/settings/claude_servers.h"

#include <sys/stat.h>

namespace brinvel {

const std::vector<McpServerConfig>& claude_servers_cached(ClaudeServers& cache) {
  const std::filesystem::path path = claude_settings_path();
  struct stat st {};
  const bool present = ::stat(path.c_str(), &st) == 0;
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  ClaudeServers seen{.path = path, .read = true, .present = present};
  if (present) {
    seen.device = st.st_dev;
    seen.inode = st.st_ino;
    seen.size = static_cast<uint64_t>(st.st_size);
    seen.modified_ns = ns(st.st_mtim);
    seen.changed_ns = ns(st.st_ctim);
  }
  if (cache.read && cache.path == seen.path && cache.present == seen.present && cache.device == seen.device &&
      cache.inode == seen.inode && cache.size == seen.size && cache.modified_ns == seen.modified_ns &&
      cache.changed_ns == seen.changed_ns)
    return cache.servers;
  if (present) seen.servers = read_claude_mcp_servers();
  cache = std::move(seen);
  return cache.servers;
}

}  // namespace brinvel
