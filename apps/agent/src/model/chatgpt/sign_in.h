// ChatGPT sign-in through the system browser: OAuth authorization code with
// PKCE (S256), the browser coming back to a loopback listener on 127.0.0.1.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "model/chatgpt/auth.h"

namespace brinvel {

// Opens a URL in the user's browser; failures are not reported back.
using PageOpener = std::function<void(const std::string& url)>;

inline constexpr int64_t SIGN_IN_TIME_LIMIT_MS = 600'000;

// Opens the authorize page, waits up to ten minutes for the browser's
// callback, exchanges the code and saves the record to `auth_path`. Blocks
// the calling thread throughout. Without a client id it fails at once with
// NO_CLIENT_ID and opens nothing.
Result<Auth> chatgpt_sign_in(const fs::path& auth_path, const PageOpener& open_page, Clock& clock = *system_clock());

// "http://localhost:{port}/auth/callback" with the configured port.
std::string chatgpt_redirect_uri();
std::string chatgpt_authorize_url(std::string_view challenge, std::string_view state);
// Trades the browser's code for tokens; the record is not saved here.
Result<Auth> exchange_code(std::string_view code, std::string_view verifier);
// The page the browser is answered with (its text escaped).
std::string sign_in_page(std::string_view text);

}  // namespace brinvel
