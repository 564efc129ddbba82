/*
 * Walks a remote server's sign-in from metadata discovery to a stored token file, with each step
 * feeding the next. Discovery yields the endpoints, the local listener's port fixes the redirect
 * address, registration ties a client id to that address, and the browser's callback supplies the
 * code that is exchanged for tokens. Every address that will receive a code, token or registration
 * passes the same https check before use. The token file is written only as the last step, so a
 * failure anywhere earlier leaves an existing one as it was.
 */
#include "mcp/sign_in.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/http.h"
#include "base/loopback.h"
#include "base/text.h"
#include "mcp/client.h"

namespace brinvel {

namespace {

// Pause between looks at the listener when no request is waiting. It goes through the caller's
// clock, the same one that measures the deadline.
constexpr int64_t IDLE_POLL_MS = 200;
// Shared by three outcomes: metadata about another resource, no authorization server metadata
// found, and an issuer that doesn't match.
constexpr std::string_view NO_METADATA = "The server doesn't publish how to sign in";

// Every request of a sign-in: bounded, and an error status is a failure.
HttpOptions sign_in_http_options() {
  // The body limit is 4 << 20, that is 4,194,304 bytes; the two time limits are 30 and 60 seconds.
  return {.connect_timeout_ms = 30'000, .timeout_ms = 60'000, .fail_on_error_status = true, .max_body_bytes = 4 << 20};
}

// Scheme, host and port, without a closing slash; empty when there is no "://", which callers
// treat as a bad URL. For an https URL "://" sits at index 5, so the search for the path starts at
// 8, past both slashes. With no later slash, the whole text is returned.
std::string origin_of(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  size_t path = url.find('/', scheme + 3);
  return std::string(url.substr(0, path));
}

// Lets addresses that differ only in closing slashes compare equal, and lets a path starting with
// '/' be appended without doubling it.
std::string without_trailing_slashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// The resource_metadata URL of a 401's www-authenticate header, if any.
std::optional<std::string> probe_resource_metadata(const std::string& url) {
  // Unlike the other requests, this one doesn't turn an error status into a failure: the 401 is
  // the very reply whose header is wanted.
  HttpClient http(HttpOptions{.connect_timeout_ms = 30'000, .timeout_ms = 60'000, .max_body_bytes = 1 << 20});
  json probe = {{"id", 0},
                {"jsonrpc", "2.0"},
                {"method", "initialize"},
                {"params",
                 {{"capabilities", json::object()},
                  {"clientInfo", {{"name", "Brinvel"}, {"version", "1"}}},
                  {"protocolVersion", MCP_PROTOCOL_VERSION}}}};
  auto reply = http.send({.method = "POST",
                          .url = url,
                          .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}},
                          .body = dump_compact(probe)});
  if (!reply) return std::nullopt;
  auto header = reply->header("www-authenticate");
  if (!header) return std::nullopt;
  // The value is about to be used as a URL, so a header holding anything but printable ASCII (0x20
  // to 0x7e) is ignored as a whole.
  for (unsigned char c : *header) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  constexpr std::string_view MARK = "resource_metadata=\"";
  size_t at = header->find(MARK);
  if (at == std::string::npos) return std::nullopt;
  // The value runs from just after the opening quote to the next quote, or to the end of the
  // header when no closing quote follows.
  size_t start = at + MARK.size(), end = header->find('"', start);
  return header->substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// `origin` must be what origin_of gave for this same `url`: it is cut off by length alone, and a
// longer one would make substr throw. A URL whose path is just "/" gives an empty path.
std::string path_of(std::string_view url, std::string_view origin) {
  return without_trailing_slashes(std::string(url.substr(origin.size())));
}

// OAuth sends scopes as one space-separated text, so ["read", 7, "write"] becomes "read write".
// Entries that aren't text are skipped, and a missing list gives an empty result, which leaves the
// scope parameter out.
std::string joined_scopes(const json& metadata) {
  const json& scopes = json_member(metadata, "scopes_supported");
  std::string out;
  if (!scopes.is_array()) return out;
  for (const json& s : scopes) {
    if (!s.is_string()) continue;
    if (!out.empty()) out += ' ';
    out += s.get<std::string>();
  }
  return out;
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

// Discovery tries several addresses in turn, so the reason for a failure is dropped and the caller
// simply moves on to the next one.
std::optional<json> http_get_json(const std::string& url) {
  HttpClient http(sign_in_http_options());
  auto reply = http.get(url);
  if (!reply) return std::nullopt;
  return parse_json(reply->body);
}

// The error_code overload keeps remove from throwing; whatever it reports is dropped, so the
// caller isn't told when the file could not be removed.
void delete_mcp_token(const fs::path& signin_dir, std::string_view server_name) {
  std::error_code ec;
  fs::remove(mcp_token_path(signin_dir, server_name), ec);
}

Result<void> mcp_sign_in(const McpServerConfig& config, const fs::path& signin_dir, const McpPageOpener& open_page,
                         Clock& clock) {
  auto fail = [](std::string text) -> Result<void> { return std::unexpected(std::move(text)); };
  // Codes and tokens never travel in the clear, except to this machine.
  auto insecure = [](const std::string& url) { return !mcp_token_allowed(url); };
  auto needs_https = [&](const std::string& url) { return fail(fmt::format("Sign-in needs an https address: {}", url)); };

  if (!config.url) return fail("Only remote servers sign in");
  const std::string& server_url = *config.url;
  std::string origin = origin_of(server_url);
  if (origin.empty()) return fail("Bad server URL");
  if (insecure(server_url)) return needs_https(server_url);

  // Protected-resource metadata: the URL the server names, when it is the
  // server's own, else the well-known places (the path-inserted form first).
  std::optional<json> resource_meta;
  if (auto named = probe_resource_metadata(server_url); named && origin_of(*named) == origin) {
    resource_meta = http_get_json(*named);
  }
  std::string path = path_of(server_url, origin);
  // For a server at path /mcp this asks for /.well-known/oauth-protected-resource/mcp first, then
  // the same address without /mcp. With an empty path both would be the same request, so only the
  // second is made.
  if (!resource_meta && !path.empty()) resource_meta = http_get_json(origin + "/.well-known/oauth-protected-resource" + path);
  if (!resource_meta) resource_meta = http_get_json(origin + "/.well-known/oauth-protected-resource");
  if (resource_meta) {
    const json& resource = json_member(*resource_meta, "resource");
    // Metadata that describes another resource ends the sign-in instead of falling back to a
    // further address. A document without a text "resource" is accepted.
    if (resource.is_string() && without_trailing_slashes(resource.get<std::string>()) != without_trailing_slashes(server_url)) {
      return fail(std::string(NO_METADATA));
    }
  }

  // The server's own origin acts as authorization server unless the metadata lists others; of
  // those only the first is considered.
  std::string auth_server = origin;
  if (resource_meta) {
    const json& servers = json_member(*resource_meta, "authorization_servers");
    if (servers.is_array() && !servers.empty() && servers[0].is_string()) auth_server = servers[0].get<std::string>();
  }
  auth_server = without_trailing_slashes(auth_server);
  if (insecure(auth_server)) return needs_https(auth_server);
  std::string auth_origin = origin_of(auth_server), auth_path = auth_origin.empty() ? "" : path_of(auth_server, auth_origin);
  std::optional<json> auth_meta;
  // An issuer with path /tenant is tried as /.well-known/oauth-authorization-server/tenant, then
  // with /tenant in front of each of the two well-known names. Without a path the first two forms
  // coincide, and the comparison below drops the repeat, leaving two requests.
  std::vector<std::string> candidates = {auth_origin + "/.well-known/oauth-authorization-server" + auth_path};
  for (std::string c : {auth_server + "/.well-known/oauth-authorization-server", auth_server + "/.well-known/openid-configuration"}) {
    if (c != candidates.front()) candidates.push_back(std::move(c));
  }
  // The first candidate that yields JSON is final: if its issuer is then refused, the remaining
  // ones aren't tried.
  for (const std::string& candidate : candidates) {
    if (auth_meta) break;
    auth_meta = http_get_json(candidate);
  }
  if (!auth_meta) return fail(std::string(NO_METADATA));
  // Metadata that names no issuer cannot show it is the authorization server's own.
  if (const json& issuer = json_member(*auth_meta, "issuer");
      !issuer.is_string() || without_trailing_slashes(issuer.get<std::string>()) != auth_server) {
    return fail(std::string(NO_METADATA));
  }

  // This address goes to the system browser, so other schemes are turned away before the https
  // check. A missing or non-text endpoint becomes an empty string and fails here too.
  std::string authorize = text_of(json_member(*auth_meta, "authorization_endpoint"));
  if (!authorize.starts_with("http://") && !authorize.starts_with("https://")) return fail("No sign-in page");
  const json& token_value = json_member(*auth_meta, "token_endpoint");
  if (!token_value.is_string()) return fail("No token endpoint");
  std::string token_endpoint = token_value.get<std::string>();
  for (const std::string* url : {&authorize, &token_endpoint}) {
    if (insecure(*url)) return needs_https(*url);
  }

  // Port 0 lets the system pick a free port. The listener has to be open before registration
  // because the port is part of the redirect address, which is registered, sent to the sign-in
  // page and repeated in the code exchange; all three must agree.
  auto listener = LoopbackListener::open(0);
  if (!listener) return fail(listener.error());
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port());

  const json& registration = json_member(*auth_meta, "registration_endpoint");
  if (!registration.is_string()) {
    return fail("This server needs an app registered by hand; add its token as a header instead");
  }
  std::string registration_url = registration.get<std::string>();
  if (insecure(registration_url)) return needs_https(registration_url);
  // Auth method "none" registers a client without a secret; the PKCE verifier made below ties the
  // code exchange to this run instead.
  json client_request = {{"client_name", "Brinvel"},
                         {"grant_types", {"authorization_code", "refresh_token"}},
                         {"redirect_uris", {redirect_uri}},
                         {"response_types", {"code"}},
                         {"token_endpoint_auth_method", "none"}};
  HttpClient http(sign_in_http_options());
  auto registered = http.send({.method = "POST",
                               .url = registration_url,
                               .headers = {{"Content-Type", "application/json"}},
                               .body = dump_compact(client_request)});
  if (!registered) return fail(fmt::format("Couldn't register with the server: {}", registered.error()));
  auto client_info = parse_json_text(registered->body);
  if (!client_info) return fail(client_info.error());
  const json& client_id_value = json_member(*client_info, "client_id");
  if (!client_id_value.is_string()) return fail("The server didn't give a client id");
  std::string client_id = client_id_value.get<std::string>();

  // One draw of 48 bytes is split into 32 for the verifier and 16 for the state. They must not
  // overlap, since the state travels through the browser while the verifier stays here until the
  // exchange.
  auto random = random_bytes(48);
  if (!random) return fail(random.error());
  std::string verifier = base64url_encode(random->substr(0, 32));
  std::string state = base64url_encode(random->substr(32, 16));
  // The hash covers the encoded verifier text, not its 32 raw bytes, because that text is what the
  // token endpoint receives and hashes to compare.
  std::string challenge = base64url_encode(sha256(verifier));

  // The resource's own scope list wins whenever it is an array, even an empty one, which then
  // leads to no scope parameter; otherwise the authorization server's list is used.
  bool resource_scopes = resource_meta && json_member(*resource_meta, "scopes_supported").is_array();
  std::string scope = joined_scopes(resource_scopes ? *resource_meta : *auth_meta);

  // The endpoint may already carry a query, in which case the parameters are added to it with '&'.
  std::string url = authorize + (authorize.find('?') != std::string::npos ? '&' : '?');
  std::vector<std::pair<std::string_view, std::string>> params = {
      {"response_type", "code"},        {"client_id", client_id}, {"redirect_uri", redirect_uri},
      {"code_challenge", challenge},    {"code_challenge_method", "S256"},
      {"state", state},                 {"resource", server_url}};
  if (!scope.empty()) params.emplace_back("scope", scope);
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) url += '&';
    url += fmt::format("{}={}", params[i].first, percent_encode(params[i].second));
  }
  open_page(url);

  std::string code;
  // The wait is counted from after the browser was started, so the time spent on discovery and
  // registration doesn't shorten it.
  int64_t deadline = clock.steady_ms() + MCP_SIGN_IN_WAIT_MS;
  for (;;) {
    if (clock.steady_ms() > deadline) return fail("Sign-in timed out");
    auto request = listener->accept();
    if (!request) {
      clock.sleep_ms(IDLE_POLL_MS);
      continue;
    }
    constexpr std::string_view PREFIX = "/callback?";
    // Browsers also ask for things like a favicon; such requests are answered and the wait goes
    // on. A bare "/callback" without a query is treated the same way.
    if (!request->target.starts_with(PREFIX)) {
      request->answer_not_found();
      continue;
    }
    std::string_view query = std::string_view(request->target).substr(PREFIX.size());
    // Any local program can call back; only the one that knows the state
    // settles the sign-in.
    if (query_param(query, "state") != state) {
      // A callback with no state at all also lands here, since an absent value never equals the
      // expected text.
      request->answer_text("Sign-in failed. You can close this tab and try again.");
      continue;
    }
    auto got = query_param(query, "code");
    // The state matched, so this is the real answer of the sign-in page: without a code it is a
    // refusal, and waiting longer would bring nothing. The server's "error" value becomes the
    // failure text when present.
    if (!got) {
      request->answer_text("Sign-in failed. You can close this tab and try again.");
      return fail(query_param(query, "error").value_or("Sign-in was not completed"));
    }
    request->answer_text("Connected to Brinvel. You can close this tab.");
    code = *got;
    break;
  }

  // The verifier leaves this process for the first time here, letting the server check it against
  // the challenge sent with the sign-in page.
  auto tokens = http.post_form(token_endpoint, {{"grant_type", "authorization_code"},
                                                {"code", code},
                                                {"redirect_uri", redirect_uri},
                                                {"client_id", client_id},
                                                {"code_verifier", verifier},
                                                {"resource", server_url}});
  if (!tokens) return fail(fmt::format("Sign-in failed: {}", tokens.error()));
  auto stored = parse_json_text(tokens->body);
  if (!stored) return fail(stored.error());
  // The object check also guards the assignments below, because indexing a JSON array by a key
  // throws.
  if (!stored->is_object() || !json_member(*stored, "access_token").is_string()) {
    return fail("The server didn't return access");
  }
  (*stored)["token_endpoint"] = token_endpoint;
  (*stored)["client_id"] = client_id;
  // Names the server the tokens are for: another server's name may map to the same file.
  (*stored)["resource"] = server_url;
  // The server's whole answer is kept, including a refresh token if it sent one, with the three
  // fields above replacing any of the same name.
  return write_mcp_tokens(mcp_token_path(signin_dir, config.name), *stored);
}

// The folder is made private before the tokens are written, so they are never placed in a folder
// whose mode could not be corrected.
Result<void> write_mcp_tokens(const fs::path& token_path, const json& tokens) {
  const fs::path dir = token_path.parent_path();
  if (auto made = create_dirs(dir, 0700); !made) return fail(made.error());
  // A folder made earlier, by hand or by an older build, may be open to others.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
  // The mask 07777 takes in the setuid, setgid and sticky bits, so a folder with mode 01700 is
  // reset as well. chmod is skipped when the mode is already exactly 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return fail(errno_text(errno));
  return write_file_atomic(token_path, dump_compact(tokens), {.mode = 0600, .force_mode = true});
}

}  // namespace brinvel
