// The one authenticated call of remote control, pairing and memory sync to
// the account service.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace brinvel {

// Largest reply body read; a longer one fails with "Reply too large".
inline constexpr uint64_t REMOTE_REPLY_LIMIT = 32ull << 20;

// One request to account_base_url() + `path` with `token` as the bearer token.
// The caller reads account_token() once and keeps it, so that it can tell
// whether the reply still belongs to the signed-in account. Errors:
// "signed_out" (no token, nothing sent; or HTTP 401), "HTTP {status}" for any
// other status of 400 or more, "Insecure account address" for a base that is
// neither https nor http on a loopback host (nothing sent), "Reply too large",
// the client's transport text, or the parser's text for a body that is not
// JSON. GET sends no body; any other method but PUT goes as POST; POST and PUT
// send the compact sorted body, or "{}" without one. `timeout_ms` covers the
// whole exchange; `cancel` ends a call early.
Result<json> remote_request(const std::optional<std::string>& token, std::string_view method, std::string_view path,
                            const std::optional<json>& body, int64_t timeout_ms,
                            const std::atomic<bool>* cancel = nullptr);

// https anywhere, or http to 127.0.0.1, ::1 or localhost.
bool is_secure_account_url(std::string_view url);

}  // namespace brinvel
