/*
 * Signs the user in through the browser with the OAuth authorization code flow and PKCE.
 * chatgpt_sign_in listens on a loopback port, opens the authorization page and then handles one
 * connection at a time until a callback brings the expected state or the time limit passes. The
 * code from that callback is exchanged together with the verifier, and the result is saved before
 * the browser gets its answer. The authorization request and the exchange must name the same
 * redirect URI, so both take it from chatgpt_redirect_uri.
 */
#include "chatgpt/sign_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace brinvel {

namespace {

// Has to agree with the path in chatgpt_redirect_uri. The "?" is part of it, so what follows the
// prefix is the query, and a callback without one gets the 404.
constexpr std::string_view CALLBACK_PREFIX = "/auth/callback?";
constexpr std::string_view NOT_FOUND = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view CHECK_FAILED = "Sign-in check failed. Try again.";
constexpr int64_t IDLE_POLL_MS = 200;
constexpr size_t REQUEST_READ_LIMIT = 8192;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE, which would end
    // the process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away; nothing to tell it
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Content-Length counts bytes, which is what page.size() gives for UTF-8 text.
void answer_page(int fd, std::string_view text) {
  std::string page = sign_in_page(text);
  write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                            "Connection: close\r\n\r\n{}",
                            page.size(), page));
}

// The request target: the second word of the request, words split at any
// (ASCII or Unicode) white space.
std::optional<std::string> request_target(std::string_view text) {
  // "GET /auth/callback?code=x HTTP/1.1" gives "/auth/callback?code=x"; the loop stops once the
  // second word is complete.
  std::vector<std::string> words;
  std::string cur;
  size_t pos = 0;
  while (pos < text.size() && words.size() < 2) {
    size_t start = pos;
    char32_t c = decode_utf8(text, pos);
    if (is_space(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(text.substr(start, pos - start));
    }
  }
  // The text may end inside a word, with no white space to close it.
  if (!cur.empty() && words.size() < 2) words.push_back(std::move(cur));
  if (words.size() < 2) return std::nullopt;
  return words[1];
}

// One read of at most 8 KiB with a 5 s time-out; a failed read is an empty request.
std::string read_request(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // The receive time-out governs only a blocking socket; a non-blocking one would return at once
  // when the request has not arrived yet.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf(REQUEST_READ_LIMIT, '\0');
  ssize_t n;
  do n = ::recv(fd, buf.data(), buf.size(), 0);
  while (n < 0 && errno == EINTR);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return sanitize_utf8(buf);
}

}  // namespace

std::string chatgpt_redirect_uri() {
  return fmt::format("http://localhost:{}/auth/callback", chatgpt_settings().callback_port);
}

// `challenge` is the hash of the verifier that exchange_code sends later, and `state` comes back
// in the callback. Values are percent-encoded; the keys need no encoding.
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

// Returns the first match: for "a=1&a=2" and "a" that is "1". Keys are compared undecoded, a piece
// without "=" is passed over, and the value runs from the first "=", so it may contain more of
// them.
std::optional<std::string> callback_query_value(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) {
      // Repaired after decoding, since escapes such as %FF can produce bytes that are not UTF-8.
      return sanitize_utf8(percent_decode(piece.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

// The server hashes the verifier and compares it with the challenge from the authorization URL, so
// this must be the verifier of the same attempt.
Result<Auth> exchange_code(std::string_view code, std::string_view verifier) {
  auto reply = token_request({{"grant_type", "authorization_code"},
                              {"code", std::string(code)},
                              {"redirect_uri", chatgpt_redirect_uri()},
                              {"client_id", chatgpt_settings().client_id},
                              {"code_verifier", std::string(verifier)}});
  if (!reply) return fail(reply.error());
  return parse_token_response(*reply, nullptr);
}

// `text` can contain the error value taken from the callback, so "<" is escaped to keep it from
// opening a tag in the page.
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

// Blocks the caller until the sign-in ends. The listener is ready before the page opens, as the
// browser may be redirected back at once.
Result<Auth> chatgpt_sign_in(const fs::path& auth_path, const PageOpener& open_page, Clock& clock) {
  if (chatgpt_settings().client_id.empty()) return fail(std::string(NO_CLIENT_ID));
  uint16_t port = chatgpt_settings().callback_port;
  std::string port_taken =
      fmt::format("Port {} is in use (another ChatGPT sign-in may be open). Close it and try again.", port);

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(errno_text(errno));
  // A connection of an earlier sign-in lingering in TIME_WAIT must not block this one.
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Bound to the loopback address, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return fail(port_taken);
  }
  // accept4 must return at once when nobody has connected, or the loop below could not check its
  // deadline.
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno_text(errno));

  // 64 bytes make at least 86 base64url characters, within the 43 to 128 that PKCE allows for a
  // verifier.
  auto verifier_bytes = random_bytes(64);
  if (!verifier_bytes) return fail(verifier_bytes.error());
  auto state_bytes = random_bytes(32);
  if (!state_bytes) return fail(state_bytes.error());
  std::string verifier = base64url_encode(*verifier_bytes);
  // The hash covers the encoded verifier, the very text that is sent in the exchange, not the
  // random bytes behind it.
  std::string challenge = base64url_encode(sha256(verifier));
  std::string state = base64url_encode(*state_bytes);

  open_page(chatgpt_authorize_url(challenge, state));

  // The time starts once open_page has returned. It is checked only between connections, so a read
  // or an exchange under way can run past it.
  int64_t deadline = clock.steady_ms() + SIGN_IN_TIME_LIMIT_MS;
  for (;;) {
    if (clock.steady_ms() > deadline) return fail("ChatGPT sign-in timed out. Try again.");
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Having no connection waiting and a failed accept are treated alike: pause, then try again
    // until the deadline.
    if (!conn) {
      clock.sleep_ms(IDLE_POLL_MS);
      continue;
    }
    std::string request = read_request(conn.get());
    auto target = request_target(request);
    // Browsers also ask for things like an icon; such a request gets a 404 and the wait goes on.
    if (!target || !target->starts_with(CALLBACK_PREFIX)) {
      write_all(conn.get(), NOT_FOUND);
      continue;
    }
    std::string_view query = std::string_view(*target).substr(CALLBACK_PREFIX.size());

    // Any local program can call back; only the one that knows the state
    // ends the sign-in.
    if (callback_query_value(query, "state") != state) {
      // A callback without a state ends up here too, as an empty optional never equals a string.
      // The real callback can still arrive afterwards.
      answer_page(conn.get(), CHECK_FAILED);
      continue;
    }
    // A placeholder that each branch below replaces. From here on the attempt is over, whether it
    // succeeds or fails.
    Result<Auth> result = fail("");
    if (auto error = callback_query_value(query, "error")) {
      result = fail(*error == "access_denied" ? std::string("ChatGPT access was not granted.")
                                              : fmt::format("ChatGPT sign-in failed: {}", *error));
    } else if (auto code = callback_query_value(query, "code")) {
      result = exchange_code(*code, verifier);
      if (result) {
        // Saved before the page says so: the page must not claim a sign-in that was lost.
        FileLock lock(auth_path);
        // A failed save turns the whole sign-in into a failure, so the page and the caller both
        // get the save error.
        if (auto saved = save_auth(auth_path, *result); !saved) result = fail(saved.error());
      }
    } else {
      result = fail("No sign-in code came back.");
    }
    answer_page(conn.get(),
                result ? std::string("Signed in with ChatGPT. You can close this tab and go back to Brinvel.")
                       : result.error());
    return result;
  }
}

}  // namespace brinvel
