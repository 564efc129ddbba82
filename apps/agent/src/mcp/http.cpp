#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "mcp/client.h"
#include "mcp/lines.h"
#include "mcp/sign_in.h"
#include "mcp/wire.h"

namespace brinvel {

using namespace mcp_wire;

namespace {

constexpr size_t READ_BUFFER_BYTES = 8 * 1024;

// An error answer is read this far to see what it is about.
constexpr size_t SESSION_ERROR_BYTES = 64 * 1024;

// Whether an error answer's text speaks of the session: its JSON "error"
// (a message or a text), or the body itself when it is not JSON.
bool names_the_session(std::string_view body) {
  std::string text(body);
  if (auto doc = parse_json(body); doc && doc->is_object()) {
    const json& error = json_member(*doc, "error");
    text = error.is_string() ? error.get<std::string>() : json_str(error, "message");
  }
  return to_lower(text).find("session") != std::string::npos;
}

bool visible_ascii(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

Result<json> McpClient::request_http(McpHttp& t, uint64_t id, const json& message, int timeout_secs,
                                     const std::atomic<bool>* cancel) {
  auto messages = http_post(t, message, timeout_secs, cancel);
  if (!messages) return std::unexpected(messages.error());
  for (const json& m : *messages) {
    if (has_id(m, id) && !m.contains("method")) return answer_result(m);  // not a request of the server's
  }
  return std::unexpected(std::string("No reply from the server"));
}

Result<std::vector<json>> McpClient::http_post(McpHttp& t, const json& message, int timeout_secs,
                                               const std::atomic<bool>* cancel) {
  bool session_lost = false;
  auto r = http_post_once(t, message, timeout_secs, cancel, &session_lost);
  if (!session_lost) return r;
  // The server forgot our session (it restarted): a new one, then the request again.
  t.session_id.reset();
  if (auto h = http_handshake(t, cancel); !h) return std::unexpected(h.error());
  return http_post_once(t, message, timeout_secs, cancel, nullptr);
}

Result<void> McpClient::http_handshake(McpHttp& t, const std::atomic<bool>* cancel) {
  uint64_t id = next_id_.fetch_add(1);
  auto init = http_post_once(t, request_message(id, "initialize", initialize_params()), MCP_INITIALIZE_TIMEOUT_SECS,
                             cancel, nullptr);
  if (!init) return std::unexpected(init.error());
  auto note = http_post_once(t, INITIALIZED, MCP_INITIALIZE_TIMEOUT_SECS, cancel, nullptr);
  if (!note) return std::unexpected(note.error());
  return {};
}

namespace {

// Two servers whose names differ only in case or punctuation share a sign-in
// file, so the file names the server its tokens were issued for. A file
// without that name predates it and still counts.
bool issued_for(const json& sign_in, const std::string& url) {
  const json& resource = json_member(sign_in, "resource");
  return resource.is_null() || (resource.is_string() && resource.get<std::string>() == url);
}

// One new access token from the sign-in file's refresh token; the file is
// rewritten with the answer. False on any failure.
bool refresh_sign_in(const fs::path& token_path, const std::string& resource) {
  auto stored = read_json_file(token_path);
  if (!stored || !issued_for(*stored, resource)) return false;
  const json &refresh = json_member(*stored, "refresh_token"), &endpoint = json_member(*stored, "token_endpoint"),
             &client_id = json_member(*stored, "client_id");
  if (!refresh.is_string() || !endpoint.is_string() || !client_id.is_string()) return false;
  HttpClient http(HttpOptions{.timeout_ms = 60'000, .fail_on_error_status = true, .max_body_bytes = 1 << 20});
  auto answer = http.post_form(endpoint.get<std::string>(), {{"grant_type", "refresh_token"},
                                                             {"refresh_token", refresh.get<std::string>()},
                                                             {"client_id", client_id.get<std::string>()},
                                                             {"resource", resource}});
  if (!answer) return false;
  auto fresh = parse_json(answer->body);
  if (!fresh || !fresh->is_object() || !json_member(*fresh, "access_token").is_string()) return false;
  (*fresh)["token_endpoint"] = endpoint;
  (*fresh)["client_id"] = client_id;
  (*fresh)["resource"] = resource;
  if (json_member(*fresh, "refresh_token").is_null()) (*fresh)["refresh_token"] = refresh;
  return bool(write_mcp_tokens(token_path, *fresh));
}

// Messages of an event stream, up to the one answering `id_of` (the posted message's id).
std::vector<json> read_event_stream(HttpStream& stream, const json& posted_id) {
  std::vector<json> out;
  LineSplitter pending;
  char buf[READ_BUFFER_BYTES];
  for (;;) {
    auto n = stream.read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) return out;  // the end, or a failure: what came so far
    pending.append(std::string_view(buf, *n));
    while (auto piece = pending.next()) {
      std::string_view line = *piece;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() < 5 || !line.starts_with("data:")) continue;
      auto m = parse_json(trim(line.substr(5)));
      if (!m) continue;
      bool answers = json_member(*m, "id") == posted_id && !m->contains("method");
      out.push_back(std::move(*m));
      if (answers) return out;  // the server may keep the stream open
    }
  }
}

}  // namespace

Result<std::vector<json>> McpClient::http_post_once(McpHttp& t, const json& message, int timeout_secs,
                                                    const std::atomic<bool>* cancel, bool* session_lost) {
  for (int attempt = 0;; ++attempt) {
    HttpRequest req{.method = "POST", .url = t.url, .body = dump_compact(message)};
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"},
                   {"MCP-Protocol-Version", std::string(MCP_PROTOCOL_VERSION)}};
    bool configured_auth = false;
    for (const auto& [k, v] : t.headers) {
      req.headers.emplace_back(k, expand_env_placeholders(v));
      configured_auth = configured_auth || (k.size() == 13 && starts_with_ci(k, "authorization"));
    }
    if (t.session_id) req.headers.emplace_back("Mcp-Session-Id", *t.session_id);
    auto sign_in = read_json_file(t.token_path);
    if (sign_in && !issued_for(*sign_in, t.url)) sign_in.reset();
    // A token travels only over https, or to this machine.
    if (sign_in && !configured_auth && mcp_token_allowed(t.url)) {
      const json& token = json_member(*sign_in, "access_token");
      req.headers.emplace_back("Authorization", "Bearer " + (token.is_string() ? token.get<std::string>() : ""));
    }
    HttpOptions opts{.connect_timeout_ms = 30'000,
                     .timeout_ms = int64_t{timeout_secs} * 1000,
                     .max_body_bytes = MCP_MAX_BODY_BYTES,
                     .cancel = cancel};
    auto stream = http_client_.open(req, opts);
    if (!stream) {
      if (stream.error() == HTTP_CANCELLED) return std::unexpected(stream.error());
      return std::unexpected(fmt::format("Couldn't reach {}: {}", name, stream.error()));
    }
    long status = stream->status();
    if (status == 401) {
      if (attempt == 0 && sign_in && refresh_sign_in(t.token_path, t.url)) continue;
      return std::unexpected(std::string(MCP_AUTH_REQUIRED));
    }
    if (status == 202) return std::vector<json>{};
    // A server that restarted forgets its sessions: 404 says so, and some
    // servers answer 400 with an error that names the session instead.
    if ((status == 404 || status == 400) && t.session_id && session_lost) {
      if (status == 404 || names_the_session(stream->read_all(SESSION_ERROR_BYTES).value_or(""))) {
        *session_lost = true;
        return std::vector<json>{};
      }
    }
    if (status < 200 || status > 299) return std::unexpected(fmt::format("{} returned HTTP {}", name, status));
    if (auto sid = stream->header("mcp-session-id"); sid && visible_ascii(*sid)) t.session_id = *sid;
    std::string type = stream->header("content-type").value_or("");
    if (type.find("event-stream") != std::string::npos) return read_event_stream(*stream, json_member(message, "id"));
    auto body = stream->read_all(MCP_MAX_BODY_BYTES);
    if (!body) return std::unexpected(body.error());
    auto doc = parse_json(*body);
    if (!doc) return std::unexpected(fmt::format("{} sent an unreadable reply", name));
    if (doc->is_array()) return std::vector<json>(doc->begin(), doc->end());
    return std::vector<json>{std::move(*doc)};
  }
}

}  // namespace brinvel
