/*
 * Talks to the account service over HTTP and keeps the bearer token, both in account.json and in a
 * process-wide cache behind a mutex. Requests go through one exchange function that turns
 * transport failures and statuses from 400 up into error texts and parses other bodies as JSON.
 * The first token read fills the cache from the file; saving and signing out change the file
 * first, then the cache. A link sign-in begins with one request, after which a detached thread
 * polls the service and reports through the shared state.
 */
#include "account.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/home.h"
#include "base/home_file.h"
#include "base/http.h"
#include "base/text.h"
#include "config.h"

namespace brinvel {

namespace {

// NotLoaded means account.json has not been tried yet. None means it was tried without result, or
// the user signed out, so later calls skip the disk.
enum class TokenState { NotLoaded, None, Token };

// `token` counts only in state Token. Both fields are used under `mutex`, because the poll thread
// can save a token while another thread reads it.
struct AccountTokenCache {
  std::mutex mutex;
  TokenState state = TokenState::NotLoaded;
  std::string token;
};

AccountTokenCache& ACCOUNT_TOKEN() {
  static AccountTokenCache cache;
  return cache;
}

HttpOptions account_http_options() { return service_http_options(); }

// One request, with the three error texts every view shows. libcurl keeps a
// custom Authorization header to the original host on redirects.
Result<json> account_exchange(HttpRequest req, const std::optional<std::string>& token) {
  if (token) req.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
  HttpClient client(account_http_options());
  auto resp = client.send(req);
  if (!resp) return fail(fmt::format("Couldn't reach Brinvel: {}", resp.error()));
  // Tested ahead of the general check: 401 is also >= 400 and would otherwise lose its own text,
  // "signed_out".
  if (resp->status == 401) return fail("signed_out");
  if (resp->status >= 400) return fail(fmt::format("The Brinvel server returned HTTP {}.", resp->status));
  return parse_json_text(resp->body);
}

}  // namespace

std::string account_base_url() {
  std::string base = BRINVEL_ACCOUNT_BASE_URL;
  // A blank or non-UTF-8 value leaves the built-in base in place. The loop below turns "x//" into
  // "x", so callers append paths that begin with '/'.
  if (const char* env = std::getenv("BRINVEL_URL"); env && is_valid_utf8(env) && !trim(env).empty()) base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::filesystem::path account_file_path() { return brinvel_home_path() / "account.json"; }

std::optional<std::string> account_token() {
  auto& c = ACCOUNT_TOKEN();
  std::lock_guard lock(c.mutex);
  if (c.state == TokenState::NotLoaded) {
    // Set before the read, so a missing file, bad JSON or a token with another prefix leaves None
    // and is not tried again on every call.
    c.state = TokenState::None;
    if (auto text = read_home_file(account_file_path())) {
      if (auto v = parse_json(*text); v && v->is_object()) {
        auto it = v->find("token");
        if (it != v->end() && it->is_string()) {
          std::string t = it->get<std::string>();
          if (t.size() >= 3 && t.starts_with(BRINVEL_ACCOUNT_TOKEN_PREFIX)) {
            c.state = TokenState::Token;
            c.token = std::move(t);
          }
        }
      }
    }
  }
  if (c.state == TokenState::Token) return c.token;
  return std::nullopt;
}

// The cache changes only after the file is written: if either step fails, the error is returned
// and the token in use stays as it was.
Result<void> write_account(const std::string& token) {
  auto path = account_file_path();
  if (auto r = create_dirs(path.parent_path(), 0700); !r) return r;
  if (auto r = write_file_atomic(path, dump_compact(json{{"token", token}}), {.mode = 0600, .force_mode = true}); !r)
    return r;
  auto& c = ACCOUNT_TOKEN();
  std::lock_guard lock(c.mutex);
  c.state = TokenState::Token;
  c.token = token;
  return {};
}

void sign_out() {
  // Taken first, because the cache is cleared below and the logout request still needs the token.
  std::optional<std::string> token = account_token();
  std::error_code ec;
  std::filesystem::remove(account_file_path(), ec);
  {
    auto& c = ACCOUNT_TOKEN();
    std::lock_guard lock(c.mutex);
    c.state = TokenState::None;
    c.token.clear();
  }
  // Telling the service is a courtesy; a stalled server must not freeze the
  // window that called this, so it goes on a task thread.
  if (token)
    std::thread([url = account_base_url() + "/api/desktop/logout", token] {
      (void)account_request(url, token, json::object());
    }).detach();
}

Result<json> account_request(const std::string& url, const std::optional<std::string>& token, const json& body) {
  return account_exchange({.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
                           .body = dump_compact(body)},
                          token);
}

// `path` must begin with '/', since the base never ends with one. Without a stored token no
// request is sent.
Result<json> account_post(const std::string& path, const json& body) {
  auto token = account_token();
  if (!token) return fail("signed_out");
  return account_request(fmt::format("{}{}", account_base_url(), path), token, body);
}

Result<json> fetch_profile() {
  auto token = account_token();
  if (!token) return fail("signed_out");
  return account_exchange({.method = "GET", .url = account_base_url() + "/api/desktop/me"}, token);
}

namespace {

// The sign-in page must be on the account service itself: the base exactly,
// or the base continued by a path, query or fragment (a bare prefix would
// also accept "https://brinvel.app.evil.example").
bool is_account_url(const std::string& url, const std::string& base) {
  if (!url.starts_with(base)) return false;
  // With a base of 4 characters, a 4-character url is the base itself; a longer one is decided by
  // the character at index 4.
  if (url.size() == base.size()) return true;
  char next = url[base.size()];
  return next == '/' || next == '?' || next == '#';
}

// Compares the code too, so a poll whose sign-in was replaced by a newer one finds itself
// outdated.
bool still_waiting_for(const LinkSignInHandle& state, const std::string& code) {
  return state->with([&](LinkSignIn& s) { return s.state == LinkSignIn::State::Waiting && s.code == code; });
}

}  // namespace

Result<std::string> start_link_sign_in(const LinkSignInHandle& state, std::shared_ptr<Clock> clock) {
  std::string base = account_base_url();
  auto reply = account_request(base + "/api/desktop/link/start", std::nullopt, json::object());
  if (!reply) return fail(reply.error());
  std::string code = json_str(*reply, "code"), secret = json_str(*reply, "secret"), url = json_str(*reply, "url");
  if (code.empty() || secret.empty() || !is_account_url(url, base))
    return fail("The Brinvel server returned an invalid sign-in link.");
  // Must come before the thread starts: the poll ends as soon as it doesn't find its own code
  // waiting.
  state->set({.state = LinkSignIn::State::Waiting, .code = code});
  // The poll asks the server that gave the code, whatever the environment
  // says by then.
  std::thread([base, code, secret, state, clock] { poll_link_sign_in(base, code, secret, state, clock); }).detach();
  return url;
}

void poll_link_sign_in(const std::string& base, const std::string& code, const std::string& secret,
                       const LinkSignInHandle& state, const std::shared_ptr<Clock>& clock) {
  int64_t start = clock->steady_ms();
  // Integer division lets a round start at 599,999 ms but not at 600,000. The sleep follows the
  // check, so the last request can go out about 2 s past the limit.
  while ((clock->steady_ms() - start) / 1000 <= 599) {
    clock->sleep_ms(2000);
    if (!still_waiting_for(state, code)) return;  // restarted or ended meanwhile
    auto reply = account_request(base + "/api/desktop/link/poll", std::nullopt,
                                 json{{"code", code}, {"secret", secret}});
    if (!reply) continue;  // the service may be briefly unreachable
    std::string status = json_str(*reply, "status");
    if (status == "approved") {
      LinkSignIn next{.state = LinkSignIn::State::Failed, .message = "No token returned."};
      if (reply->is_object() && reply->contains("token") && (*reply)["token"].is_string()) {
        // Saved before SignedIn is set, so whoever sees that state can already get the token from
        // account_token.
        auto saved = write_account((*reply)["token"].get<std::string>());
        next = saved ? LinkSignIn{.state = LinkSignIn::State::SignedIn}
                     : LinkSignIn{.state = LinkSignIn::State::Failed, .message = saved.error()};
      }
      state->set(next);
      return;
    }
    if (status == "expired") break;
  }
  // Reached by "expired" or the time limit. The code is checked once more, because a newer sign-in
  // may have begun since the last check and its state must stay.
  state->with([&](LinkSignIn& s) {
    if (s.state == LinkSignIn::State::Waiting && s.code == code)
      s = {.state = LinkSignIn::State::Failed, .message = "Sign-in expired. Try again."};
  });
}

void reset_account_token_for_tests() {
  auto& c = ACCOUNT_TOKEN();
  std::lock_guard lock(c.mutex);
  c.state = TokenState::NotLoaded;
  c.token.clear();
}

}  // namespace brinvel
