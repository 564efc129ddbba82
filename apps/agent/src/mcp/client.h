// The MCP client: one McpClient per connected server, over a child process's
// standard streams (one compact JSON message a line) or Streamable HTTP.
//
//   auto client = mcp_connect(config, home / "mcp-auth");   // starts and shakes hands
//   auto tools = mcp_list_tools(*client);                   // mcp/tools.h
//
// Exchanges with one server run one at a time (the transport lock is held for
// the whole of each); calls to different servers overlap.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/process.h"
#include "mcp/config.h"
#include "mcp/tools.h"

namespace brinvel {

inline constexpr std::string_view MCP_PROTOCOL_VERSION = "2025-06-18";
inline constexpr std::string_view MCP_AUTH_REQUIRED = "auth_required";  // compared by callers, never shown
inline constexpr int MCP_INITIALIZE_TIMEOUT_SECS = 60;
inline constexpr int MCP_LIST_TIMEOUT_SECS = 60;
inline constexpr size_t MCP_MAX_BODY_BYTES = 50'000'000;
inline constexpr size_t MCP_MAX_LINE_BYTES = 50'000'000;
// Lines a server writes while nothing waits for them are kept up to this many
// bytes; the oldest go first.
inline constexpr size_t MCP_MAX_QUEUED_BYTES = 64u << 20;

// Lines read from a local server's output by its reader thread.
struct McpLineQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> lines;
  size_t bytes = 0;
  size_t peak_bytes = 0;  // the most ever queued at once
  bool ended = false;      // the output closed, failed, or was not UTF-8
  bool overflow = false;   // a line passed MCP_MAX_LINE_BYTES
};

struct McpStdio {
  Process child;
  UniqueFd stdin_fd;  // non-blocking
  std::string unsent;  // the rest of a line the server didn't take in time
  std::shared_ptr<McpLineQueue> lines;
  UniqueFd wake;  // written to stop the reader
  std::thread reader;
};

struct McpHttp {
  std::string url;  // as configured
  McpPairs headers;
  fs::path token_path;
  std::optional<std::string> session_id;
};

using McpTransport = std::variant<McpStdio, McpHttp>;

enum class StdioWrite : uint8_t { Sent, Failed, TimedOut, Cancelled };

class McpClient : public McpConnection {
 public:
  McpClient(std::string name, McpTransport transport, std::shared_ptr<Clock> clock);
  ~McpClient() override;

  Result<json> request(const std::string& method, const json& params, int timeout_secs,
                       const std::atomic<bool>* cancel = nullptr) override;
  bool remote() const override { return std::holds_alternative<McpHttp>(transport_); }

  // The most bytes of a local server's output ever queued at once.
  size_t queued_peak_bytes();

  const std::string name;

 private:
  friend Result<std::shared_ptr<McpClient>> mcp_connect(const McpServerConfig&, const fs::path&,
                                                        std::shared_ptr<Clock>);
  Result<json> request_stdio(McpStdio& t, uint64_t id, const json& message, int timeout_secs,
                             const std::atomic<bool>* cancel);
  StdioWrite write_stdio(McpStdio& t, const json& message, int64_t deadline_ms, const std::atomic<bool>* cancel,
                         std::string* error = nullptr);
  Result<json> request_http(McpHttp& t, uint64_t id, const json& message, int timeout_secs,
                            const std::atomic<bool>* cancel);
  Result<std::vector<json>> http_post(McpHttp& t, const json& message, int timeout_secs,
                                      const std::atomic<bool>* cancel);
  Result<std::vector<json>> http_post_once(McpHttp& t, const json& message, int timeout_secs,
                                           const std::atomic<bool>* cancel, bool* session_lost);
  Result<void> http_handshake(McpHttp& t, const std::atomic<bool>* cancel);
  Result<void> notify_initialized();

  HttpClient http_client_;
  std::mutex transport_lock_;
  McpTransport transport_;
  std::atomic<uint64_t> next_id_{1};
  std::shared_ptr<Clock> clock_;
};

// Starts a local server or prepares a remote session, then shakes hands.
// `signin_dir` holds the remote servers' sign-in files.
Result<std::shared_ptr<McpClient>> mcp_connect(const McpServerConfig& config, const fs::path& signin_dir,
                                               std::shared_ptr<Clock> clock = system_clock());

// %NAME%, ${NAME} and $NAME replaced from the environment in one scan from the
// left; an unknown name stays as written and a substituted value is not
// scanned again.
std::string expand_env_placeholders(std::string_view text);

// Whether a stored token may travel to `url`: https, or plain http to this machine.
bool mcp_token_allowed(std::string_view url);

// <signin_dir>/<sanitized server name>.json
fs::path mcp_token_path(const fs::path& signin_dir, std::string_view server_name);

// A JSON file's value; none when missing, not UTF-8 or not JSON.
std::optional<json> read_json_file(const fs::path& path);

}  // namespace brinvel
