/*
 * Runs one browser sign-in from start to finish on the calling thread. It takes the callback port
 * before the browser opens, so the redirect has somewhere to land, then makes fresh random secrets
 * and polls the listener until a callback carries the matching state. The code from that callback
 * goes out together with the verifier, and the record that comes back is saved under a file lock
 * before the browser gets its last page. The authorize request and the code exchange take the
 * redirect address from one function because OAuth requires both to send the same one.
 */
#include "model/chatgpt/sign_in.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/loopback.h"
#include "base/process.h"
#include "base/text.h"

namespace brinvel {

namespace {

// The '?' is part of the prefix, so a request for the bare path gets the not-found answer and
// whatever follows the prefix is the query string.
constexpr std::string_view CALLBACK_PREFIX = "/auth/callback?";
constexpr std::string_view CHECK_FAILED = "Sign-in check failed. Try again.";
constexpr int64_t IDLE_POLL_MS = 200;

void answer_page(LoopbackRequest& request, std::string_view text) {
  std::string page = sign_in_page(text);
  request.answer(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n{}",
                             page.size(), page));
}

}  // namespace

std::string chatgpt_redirect_uri() {
  return fmt::format("http://localhost:{}/auth/callback", chatgpt_settings().callback_port);
}

// Carries only the challenge; the verifier stays in this process until exchange_code sends it.
// Values are percent-encoded, while the names are plain ASCII words and go in as they are.
std::string chatgpt_authorize_url(std::string_view challenge, std::string_view state) {
  ChatGptSettings s = chatgpt_settings();
  const std::pair<std::string_view, std::string> query[] = {
      {"response_type", "code"},
      {"client_id", s.client_id},
      {"redirect_uri", chatgpt_redirect_uri()},
      {"scope", "openid profile email offline_access"},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},
      {"id_token_add_organizations", "true"},
      {"codex_cli_simplified_flow", "true"},
      {"state", std::string(state)},
  };
  std::string url = s.auth_base + "/oauth/authorize?";
  bool first = true;
  for (const auto& [key, value] : query) {
    if (!first) url += '&';
    first = false;
    url += key;
    url += '=';
    url += percent_encode(value);
  }
  return url;
}


// The verifier must be the one whose hash went out as the challenge, or the service cannot match
// this exchange to the authorize request.
Result<Auth> exchange_code(std::string_view code, std::string_view verifier) {
  auto reply = token_request({{"grant_type", "authorization_code"},
                              {"code", std::string(code)},
                              {"redirect_uri", chatgpt_redirect_uri()},
                              {"client_id", chatgpt_settings().client_id},
                              {"code_verifier", std::string(verifier)}});
  if (!reply) return fail(reply.error());
  return parse_token_response(*reply, nullptr);
}

std::string sign_in_page(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '<') escaped += "&lt;";
    else escaped += c;
  }
  return fmt::format(
      "<!doctype html><meta charset=utf-8><title>Brinvel</title><body style=\"margin:0;min-height:100vh;display:grid;"
      "place-items:center;background:#1c1c1c;color:#eee;font:16px system-ui\"><p>{}</p>",
      escaped);
}

Result<Auth> chatgpt_sign_in(const fs::path& auth_path, const PageOpener& open_page, Clock& clock) {
  if (chatgpt_settings().client_id.empty()) return fail(std::string(NO_CLIENT_ID));
  uint16_t port = chatgpt_settings().callback_port;
  std::string port_taken =
      fmt::format("Port {} is in use (another ChatGPT sign-in may be open). Close it and try again.", port);

  // An earlier sign-in's connection lingering in TIME_WAIT does not block this one.
  auto listener = LoopbackListener::open(port);
  if (!listener) return fail(port_taken);

  // 64 bytes make 86 base64url characters before any padding, inside the 43 to 128 that PKCE
  // allows for a verifier.
  auto verifier_bytes = random_bytes(64);
  if (!verifier_bytes) return fail(verifier_bytes.error());
  auto state_bytes = random_bytes(32);
  if (!state_bytes) return fail(state_bytes.error());
  std::string verifier = base64url_encode(*verifier_bytes);
  // The hash is taken over the encoded text, not the raw bytes, because that text is what the
  // service receives and hashes for comparison.
  std::string challenge = base64url_encode(sha256(verifier));
  std::string state = base64url_encode(*state_bytes);

  open_page(chatgpt_authorize_url(challenge, state));

  // Counted on the steady clock, so a change of the system time neither shortens nor extends the
  // wait.
  int64_t deadline = clock.steady_ms() + SIGN_IN_TIME_LIMIT_MS;
  for (;;) {
    if (clock.steady_ms() > deadline) return fail("ChatGPT sign-in timed out. Try again.");
    auto request = listener->accept();
    if (!request) {
      clock.sleep_ms(IDLE_POLL_MS);
      continue;
    }
    if (!request->target.starts_with(CALLBACK_PREFIX)) {
      request->answer_not_found();
      continue;
    }
    std::string_view query = std::string_view(request->target).substr(CALLBACK_PREFIX.size());

    // Any local program can call back; only the one that knows the state
    // ends the sign-in.
    if (query_param(query, "state") != state) {
      answer_page(*request, CHECK_FAILED);
      continue;
    }
    // A placeholder: each branch below overwrites it.
    Result<Auth> result = fail("");
    if (auto error = query_param(query, "error")) {
      result = fail(*error == "access_denied" ? std::string("ChatGPT access was not granted.")
                                              : fmt::format("ChatGPT sign-in failed: {}", *error));
    } else if (auto code = query_param(query, "code")) {
      result = exchange_code(*code, verifier);
      if (result) {
        // Saved before the page says so: the page must not claim a sign-in that was lost.
        FileLock lock(auth_path);
        if (auto saved = save_auth(auth_path, *result); !saved) result = fail(saved.error());
      }
    } else {
      result = fail("No sign-in code came back.");
    }
    answer_page(*request,
                result ? std::string("Signed in with ChatGPT. You can close this tab and go back to Brinvel.")
                       : result.error());
    // Once the state has matched, failure ends the sign-in just as success does; another try needs
    // a new call with a new state and verifier.
    return result;
  }
}

}  // namespace brinvel
