/*
 * Turns a token, a method and a path into one blocking HTTP exchange and gives back either parsed
 * JSON or a short error text. The token and the base address are both checked before a client
 * exists, so a refused call sends nothing. No state is kept between calls, and the base address is
 * read afresh each time.
 */
#include "desk/remote/request.h"

#include <fmt/format.h>

#include "account.h"
#include "base/http.h"
#include "base/text.h"

namespace brinvel {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool is_secure_account_url(std::string_view url) {
  std::string u = lower(url.substr(0, std::min<size_t>(url.size(), 8)));
  if (u.starts_with("https://")) return true;
  if (!u.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A backslash or user part could make curl and this check see different hosts.
  if (authority.find('\\') != std::string_view::npos || authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (authority.starts_with("[")) {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return false;
    host = authority.substr(0, end + 1);
    // For "[::1]:8080" the host is "[::1]" and the rest ":8080"; "[::1]x" is refused, since only a
    // port may follow the bracket.
    std::string_view after = authority.substr(end + 1);
    if (!after.empty() && after[0] != ':') return false;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string h = lower(host);
  // Whole-host equality, so "localhost.example.com" does not pass as loopback.
  return h == "127.0.0.1" || h == "[::1]" || h == "localhost";
}

Result<json> remote_request(const std::optional<std::string>& token, std::string_view method, std::string_view path,
                            const std::optional<json>& body, int64_t timeout_ms, const std::atomic<bool>* cancel) {
  if (!token) return fail("signed_out");
  std::string base = account_base_url();
  // The token and the command stream go only where they cannot be read on the way.
  if (!is_secure_account_url(base)) return fail("Insecure account address");

  HttpRequest req{.url = base + std::string(path)};
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  if (method == "GET") {
    req.method = "GET";
  } else {
    req.method = method == "PUT" ? "PUT" : "POST";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body ? dump_compact(*body) : "{}";
  }
  // The address check covered only this base; following a redirect could carry the request to a
  // host it never saw.
  HttpOptions options{.connect_timeout_ms = timeout_ms,
                      .timeout_ms = timeout_ms,
                      .follow_redirects = false,
                      .max_body_bytes = REMOTE_REPLY_LIMIT,
                      .cancel = cancel};
  HttpClient client(options);
  auto resp = client.send(req);
  if (!resp) {
    // Matches the start of the client's own wording, so the two must change together.
    if (resp.error().starts_with("response body is larger than")) return fail("Reply too large");
    return fail(resp.error());
  }
  // Same text as for a missing token, so callers such as pair_host_task handle both with one
  // comparison.
  if (resp->status == 401) return fail("signed_out");
  if (resp->status >= 400) return fail(fmt::format("HTTP {}", resp->status));
  return parse_json_text(resp->body);
}

}  // namespace brinvel
