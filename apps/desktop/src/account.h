// The account-service client: base URL, the stored token (account.json, cached
// once per run), JSON requests with the bearer token, and the three error
// texts every view shows: "signed_out", "The Brinvel server returned HTTP {}."
// and "Couldn't reach Brinvel: {}".
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace brinvel {

// BRINVEL_URL when set and not blank, else the built-in base; trailing '/'
// removed.
std::string account_base_url();
std::filesystem::path account_file_path();
std::optional<std::string> account_token();
Result<void> write_account(const std::string& token);
// Forgets the token and deletes account.json at once; tells the service on a
// task thread (best effort).
void sign_out();

// Tests only: forget the cached token so the next call reads account.json.
void reset_account_token_for_tests();

// One POST of `body` as JSON to `url`, with the bearer token when given.
Result<json> account_request(const std::string& url, const std::optional<std::string>& token, const json& body);
// account_request to base + path with the stored token; "signed_out" without one.
Result<json> account_post(const std::string& path, const json& body);
// GET /api/desktop/me with the stored token.
Result<json> fetch_profile();

// The browser sign-in with a one-time link: Idle, Waiting(code), SignedIn or
// Failed(message), shared between the login screen and the poll thread.
struct LinkSignIn {
  enum class State { Idle, Waiting, SignedIn, Failed };
  State state = State::Idle;
  std::string code;     // Waiting
  std::string message;  // Failed
  bool operator==(const LinkSignIn&) const = default;
};
using LinkSignInHandle = std::shared_ptr<Shared<LinkSignIn>>;

// Asks the service for a sign-in link, sets Waiting(code) and starts the poll
// thread; returns the page to open. On failure the state is untouched.
Result<std::string> start_link_sign_in(const LinkSignInHandle& state, std::shared_ptr<Clock> clock = system_clock());
// The poll thread's body: every 2 s until approved, expired or 600 s, to the
// service at `base` (the one that started the sign-in).
void poll_link_sign_in(const std::string& base, const std::string& code, const std::string& secret,
                       const LinkSignInHandle& state, const std::shared_ptr<Clock>& clock);

}  // namespace brinvel
