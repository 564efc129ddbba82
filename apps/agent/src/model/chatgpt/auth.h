// The ChatGPT sign-in record (chatgpt.json in the home folder): loading and
// saving it, the sign-in service's token endpoint, and renewing the access
// token. Every read-modify-write of the file holds its lock (a process-wide
// mutex and chatgpt.json.lock), so two sessions renewing at once never spend
// the same refresh token twice. A renewal runs on a task of its own, one at a
// time per file, so a caller can stop waiting for it without losing the
// tokens it brings.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"

namespace brinvel {

namespace fs = std::filesystem;

// The OAuth client id registered for this program's sign-in (28 characters:
// "app_" and 24 letters and digits). A build setting (the CMake cache entry
// BRINVEL_CHATGPT_CLIENT_ID); without it the sign-in says it cannot work
// rather than send the user to a page that will refuse them.
#ifndef BRINVEL_CHATGPT_CLIENT_ID
#define BRINVEL_CHATGPT_CLIENT_ID ""
#endif

// What a sign-in or a renewal says, before any request, in a build without a
// client id.
inline constexpr std::string_view NO_CLIENT_ID =
    "ChatGPT sign-in is not available in this build: it was built without a ChatGPT client id "
    "(BRINVEL_CHATGPT_CLIENT_ID; see the README).";

// Where the ChatGPT sign-in and backend live. The defaults are the real
// services; tests point them at 127.0.0.1.
struct ChatGptSettings {
  std::string auth_base = "https://auth.openai.com";  // CHATGPT_AUTH_BASE, no trailing '/'
  std::string client_id = BRINVEL_CHATGPT_CLIENT_ID;  // CHATGPT_CLIENT_ID
  std::string backend_base = "https://chatgpt.com";  // host of the Responses endpoint
  uint16_t callback_port = 1455;  // the loopback listener of the browser sign-in
};
ChatGptSettings chatgpt_settings();
void set_chatgpt_settings(ChatGptSettings settings);

// The claim object of the tokens that carries the ChatGPT account id.
inline constexpr std::string_view CHATGPT_AUTH_CLAIM = "https://api.openai.com/auth";
// Seconds before expiry at which the access token is renewed.
inline constexpr uint64_t REFRESH_MARGIN = 120;

struct Auth {
  std::string access_token;
  std::string refresh_token;  // empty when the service never gave one
  std::string account_id;
  std::string email;
  uint64_t expires_at = 0;  // Unix seconds
  std::optional<std::string> model;  // the model the backend last accepted
  bool operator==(const Auth&) const = default;
};

// The file's text: one compact object, keys in field order, model null when absent.
std::string auth_json(const Auth& auth);
// Reads the object form (keys in any order, unknown keys ignored, model
// missing or null) or an array of the six values; none when anything is off.
std::optional<Auth> parse_auth(std::string_view text);
// None when the file is missing or unreadable.
std::optional<Auth> load_auth(const fs::path& auth_path);
// Creates missing folders and replaces the file atomically with mode 0600.
// The caller holds the record's lock when it read the record first.
Result<void> save_auth(const fs::path& auth_path, const Auth& auth);

// The token endpoint: POSTs the form fields to CHATGPT_AUTH_BASE/oauth/token
// and returns the reply's JSON, whatever its status. It takes no cancel flag:
// the service spends a refresh token on receipt, so its reply must be read.
Result<json> token_request(const HttpHeaders& fields);
// A new record from the endpoint's reply; members it lacks come from
// `previous` (refresh token, account id, e-mail, model).
Result<Auth> parse_token_response(const json& reply, const Auth* previous, Clock& clock = *system_clock());
// The payload of a JWT as JSON (signature not checked), or null.
json jwt_claims(std::string_view token);

// The stored record ready to send with. It is renewed first when it expires
// within REFRESH_MARGIN seconds, or when `rejected_token` is still the stored
// access token (the service has just refused it); a token another caller has
// renewed meanwhile is used as it is. The renewal runs on its own task, which
// a second caller needing one joins; when `cancel` is set meanwhile the call
// fails with "cancelled" at once, while the renewal runs to its end (bounded
// by its connect and stall limits) and saves the tokens it brings, since the
// service has spent the old refresh token already.
Result<Auth> usable_auth(const fs::path& auth_path, std::shared_ptr<Clock> clock = system_clock(),
                         const std::string* rejected_token = nullptr, const std::atomic<bool>* cancel = nullptr);
// Notes the model that answered in the stored record; failures are ignored.
void remember_model(const fs::path& auth_path, const std::string& model);

}  // namespace brinvel
