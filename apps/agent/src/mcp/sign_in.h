// OAuth sign-in of a remote MCP server (authorization code with PKCE): find
// the server's authorization server, register as a public client, send the
// user's browser to the sign-in page, catch the redirect on 127.0.0.1,
// exchange the code and store the tokens in the server's sign-in file, which
// the HTTP transport then reads.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/encoding.h"  // query_param, form_decode
#include "base/json.h"
#include "base/result.h"
#include "mcp/config.h"

namespace brinvel {

inline constexpr int64_t MCP_SIGN_IN_WAIT_MS = 600'000;

// Starts the system browser on a URL and returns at once.
using McpPageOpener = std::function<void(const std::string& url)>;

// Blocks for up to ten minutes (on `clock`) while the browser signs in.
Result<void> mcp_sign_in(const McpServerConfig& config, const fs::path& signin_dir, const McpPageOpener& open_page,
                         Clock& clock = *system_clock());

// Removes the server's sign-in file; a missing file is fine.
void delete_mcp_token(const fs::path& signin_dir, std::string_view server_name);

// Writes a sign-in file (mode 0600), creating its folder, and makes the
// folder private (0700) again even when it was there before.
Result<void> write_mcp_tokens(const fs::path& token_path, const json& tokens);

// GET of a JSON document; none on any failure, an error status included.
std::optional<json> http_get_json(const std::string& url);

}  // namespace brinvel
