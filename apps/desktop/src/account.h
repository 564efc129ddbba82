// The account-service client: base URL, the stored token (account.json, cached
// once per run), JSON requests with the bearer token, and the three error
// texts every view shows: "signed_out", "The Brinvel server returned HTTP {}."
// and "Couldn't reach Brinvel: {}".
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace brinvel {

// BRINVEL_URL when set and not blank, else the built-in base; trailing '/'
// removed.
std::string account_base_url();
std::filesystem::path account_file_path();
std::optional<std::string> account_token();
Result<void> write_account(const std::string& token);
// Best effort: tells the service, deletes account.json, forgets the token.
void sign_out();

// Tests only: forget the cached token so the next call reads account.json.
void reset_account_token_for_tests();

// One POST of `body` as JSON to `url`, with the bearer token when given.
Result<json> account_request(const std::string& url, const std::optional<std::string>& token, const json& body);
// account_request to base + path with the stored token; "signed_out" without one.
Result<json> account_post(const std::string& path, const json& body);
// GET /api/desktop/me with the stored token.
Result<json> fetch_profile();

}  // namespace brinvel
