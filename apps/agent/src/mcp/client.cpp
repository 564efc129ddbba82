#include "mcp/client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "base/files.h"
#include "base/text.h"

namespace brinvel {

namespace {

constexpr size_t READ_BUFFER_BYTES = 8 * 1024;
constexpr int64_t WAIT_SLICE_MS = 50;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

json request_message(uint64_t id, const std::string& method, const json& params) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

json initialize_params() {
  return json{{"capabilities", json::object()},
              {"clientInfo", {{"name", "Brinvel"}, {"version", "0.1.0"}}},
              {"protocolVersion", MCP_PROTOCOL_VERSION}};
}

const json INITIALIZED = json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

bool has_id(const json& message, uint64_t id) {
  const json& v = json_member(message, "id");
  if (v.is_number_unsigned()) return v.get<uint64_t>() == id;
  if (v.is_number_integer()) return v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) == id;
  return false;
}

// The answer's result, or its error's message.
Result<json> answer_result(const json& answer) {
  if (answer.contains("error")) return std::unexpected(jsonrpc_error_text(answer["error"]));
  const json& result = json_member(answer, "result");
  return result;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> write_line(int fd, const json& message) { return write_all(fd, dump_compact(message) + "\n"); }

// Reads the server's output until it ends, fails, sends a line that is not
// UTF-8 or one longer than the cap, or `wake` is written.
void stdout_reader(UniqueFd out, int wake, std::shared_ptr<McpLineQueue> q) {
  std::string pending;
  char buf[READ_BUFFER_BYTES];
  bool overflow = false;
  for (;;) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    bool stop = false;
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!is_valid_utf8(line)) {
        stop = true;
        break;
      }
      std::lock_guard g(q->m);
      q->bytes += line.size();
      q->lines.push_back(std::move(line));
      while (q->bytes > MCP_MAX_QUEUED_BYTES && q->lines.size() > 1) {
        q->bytes -= q->lines.front().size();
        q->lines.pop_front();
      }
      q->peak_bytes = std::max(q->peak_bytes, q->bytes);
      q->cv.notify_all();
    }
    if (stop) break;
    pending.erase(0, start);
    if (pending.size() > MCP_MAX_LINE_BYTES) {
      overflow = true;
      break;
    }
  }
  std::lock_guard g(q->m);
  q->ended = true;
  q->overflow = overflow;
  q->cv.notify_all();
}

bool visible_ascii(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::string expand_env_placeholders(std::string_view text) {
  std::string out;
  size_t i = 0;
  // Substitutes the name found between [name_begin, name_end) when the
  // environment has it, and moves past the whole placeholder.
  auto try_name = [&](size_t name_begin, size_t name_end, size_t after) {
    std::string_view name = text.substr(name_begin, name_end - name_begin);
    bool ok = !name.empty();
    for (char c : name) ok = ok && is_name_char(c);
    auto value = ok ? env_value(name) : std::nullopt;
    if (!value) return false;
    out += *value;
    i = after;
    return true;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '%') {
      size_t close = text.find('%', i + 1);
      if (close != std::string_view::npos && try_name(i + 1, close, close + 1)) continue;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      if (close != std::string_view::npos && try_name(i + 2, close, close + 1)) continue;
    } else if (c == '$') {
      size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      if (try_name(i + 1, end, end)) continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool mcp_token_allowed(std::string_view url) {
  if (starts_with_ci(url, "https://")) return true;
  if (!starts_with_ci(url, "http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view host;
  if (rest.starts_with('[')) {
    host = rest.substr(0, rest.find(']') + 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/?#"));
  }
  if (host.find('@') != std::string_view::npos) return false;
  if (host == "[::1]" || to_lower(host) == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

fs::path mcp_token_path(const fs::path& signin_dir, std::string_view server_name) {
  return signin_dir / fmt::format("{}.json", sanitize_name(server_name));
}

std::optional<json> read_json_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return parse_json(*bytes);
}

McpClient::McpClient(std::string name_, McpTransport transport, std::shared_ptr<Clock> clock)
    : name(std::move(name_)),
      http_client_(HttpOptions{.connect_timeout_ms = 30'000}),
      transport_(std::move(transport)),
      clock_(std::move(clock)) {}

McpClient::~McpClient() {
  if (auto* t = std::get_if<McpStdio>(&transport_)) {
    t->child.kill_tree();
    t->stdin_fd.reset();
    if (t->wake) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(t->wake.get(), &one, sizeof one);
    }
    if (t->reader.joinable()) t->reader.join();
  }
}

size_t McpClient::queued_peak_bytes() {
  auto* t = std::get_if<McpStdio>(&transport_);
  if (!t) return 0;
  std::lock_guard g(t->lines->m);
  return t->lines->peak_bytes;
}

Result<json> McpClient::request(const std::string& method, const json& params, int timeout_secs,
                                const std::atomic<bool>* cancel) {
  uint64_t id = next_id_.fetch_add(1);
  json message = request_message(id, method, params);
  std::lock_guard lock(transport_lock_);
  if (auto* t = std::get_if<McpStdio>(&transport_)) return request_stdio(*t, id, message, timeout_secs, cancel);
  return request_http(std::get<McpHttp>(transport_), id, message, timeout_secs, cancel);
}

Result<json> McpClient::request_stdio(McpStdio& t, uint64_t id, const json& message, int timeout_secs,
                                      const std::atomic<bool>* cancel) {
  if (!t.stdin_fd || !write_line(t.stdin_fd.get(), message)) return std::unexpected(fmt::format("{} stopped", name));
  int64_t deadline = clock_->steady_ms() + int64_t{timeout_secs} * 1000;
  McpLineQueue& q = *t.lines;
  for (;;) {
    std::optional<std::string> line;
    {
      std::unique_lock g(q.m);
      q.cv.wait_for(g, std::chrono::milliseconds(WAIT_SLICE_MS), [&] { return !q.lines.empty() || q.ended; });
      if (!q.lines.empty()) {
        line = std::move(q.lines.front());
        q.bytes -= line->size();
        q.lines.pop_front();
      } else if (q.ended) {
        if (std::exchange(q.overflow, false)) return std::unexpected(fmt::format("{} sent an unreadable reply", name));
        return std::unexpected(fmt::format("{} didn't answer", name));
      }
    }
    if (!line) {
      if (cancel && cancel->load()) {
        json note = {{"jsonrpc", "2.0"},
                     {"method", "notifications/cancelled"},
                     {"params", {{"reason", "cancelled"}, {"requestId", id}}}};
        (void)write_line(t.stdin_fd.get(), note);
        return std::unexpected(std::string(HTTP_CANCELLED));
      }
      if (clock_->steady_ms() >= deadline) return std::unexpected(fmt::format("{} didn't answer", name));
      continue;
    }
    auto parsed = parse_json(*line);
    if (!parsed || !parsed->is_object()) continue;  // banners and other noise
    const json& m = *parsed;
    if (has_id(m, id) && !m.contains("method")) return answer_result(m);
    if (json_member(m, "method").is_string() && m.contains("id")) {
      std::string method = m["method"].get<std::string>();
      json answer = {{"id", m["id"]}, {"jsonrpc", "2.0"}};
      if (method == "roots/list") {
        answer["result"] = {{"roots", json::array()}};
      } else if (method == "ping") {
        answer["result"] = json::object();
      } else {
        answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
      }
      (void)write_line(t.stdin_fd.get(), answer);
    }
    // Anything else (notifications, late answers to requests that gave up) is skipped.
  }
}

Result<std::shared_ptr<McpClient>> mcp_connect(const McpServerConfig& config, const fs::path& signin_dir,
                                               std::shared_ptr<Clock> clock) {
  std::shared_ptr<McpClient> client;
  if (config.url) {
    client = std::make_shared<McpClient>(
        config.name,
        McpHttp{.url = *config.url, .headers = config.headers, .token_path = mcp_token_path(signin_dir, config.name)},
        std::move(clock));
  } else if (config.command) {
    std::string program = expand_env_placeholders(*config.command);
    SpawnOptions opts{.argv = {program}, .pipe_stdin = true, .stdout_mode = ChildOutput::Pipe,
                      .stderr_mode = ChildOutput::Null};
    for (const std::string& a : config.args) opts.argv.push_back(expand_env_placeholders(a));
    for (const auto& [k, v] : config.env) opts.env.emplace_back(k, expand_env_placeholders(v));
    auto child = Process::spawn(opts);
    if (!child) return std::unexpected(fmt::format("Couldn't start {}: {}", program, child.error()));
    McpStdio t;
    t.stdin_fd = child->take_stdin();
    UniqueFd out = child->take_stdout();
    t.child = std::move(*child);
    if (!t.stdin_fd) return std::unexpected(std::string("no stdin"));
    if (!out) return std::unexpected(std::string("no stdout"));
    t.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!t.wake) return std::unexpected(errno_text(errno));
    t.lines = std::make_shared<McpLineQueue>();
    try {
      t.reader = std::thread(stdout_reader, std::move(out), t.wake.get(), t.lines);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("Couldn't start {}: {}", program, e.what()));
    }
    client = std::make_shared<McpClient>(config.name, std::move(t), std::move(clock));
  } else {
    return std::unexpected(std::string("No command or URL"));
  }
  // A failure below releases the client, which ends a started server.
  if (auto r = client->request("initialize", initialize_params(), MCP_INITIALIZE_TIMEOUT_SECS); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = client->notify_initialized(); !r) return std::unexpected(r.error());
  return client;
}

Result<void> McpClient::notify_initialized() {
  std::lock_guard lock(transport_lock_);
  if (auto* t = std::get_if<McpStdio>(&transport_)) return write_line(t->stdin_fd.get(), INITIALIZED);
  auto posted = http_post_once(std::get<McpHttp>(transport_), INITIALIZED, MCP_INITIALIZE_TIMEOUT_SECS, nullptr,
                               nullptr);
  if (!posted) return std::unexpected(posted.error());
  return {};
}

// ---- Streamable HTTP ----

Result<json> McpClient::request_http(McpHttp& t, uint64_t id, const json& message, int timeout_secs,
                                     const std::atomic<bool>* cancel) {
  auto messages = http_post(t, message, timeout_secs, cancel);
  if (!messages) return std::unexpected(messages.error());
  for (const json& m : *messages) {
    if (has_id(m, id)) return answer_result(m);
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

// One new access token from the sign-in file's refresh token; the file is
// rewritten with the answer. False on any failure.
bool refresh_sign_in(const fs::path& token_path, const std::string& resource) {
  auto stored = read_json_file(token_path);
  if (!stored) return false;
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
  if (json_member(*fresh, "refresh_token").is_null()) (*fresh)["refresh_token"] = refresh;
  return bool(write_file_atomic(token_path, dump_compact(*fresh), {.mode = 0600, .force_mode = true}));
}

// Messages of an event stream, up to the one answering `id_of` (the posted message's id).
std::vector<json> read_event_stream(HttpStream& stream, const json& posted_id) {
  std::vector<json> out;
  std::string pending;
  char buf[READ_BUFFER_BYTES];
  for (;;) {
    auto n = stream.read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) return out;  // the end, or a failure: what came so far
    pending.append(buf, *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() < 5 || !line.starts_with("data:")) continue;
      auto m = parse_json(trim(line.substr(5)));
      if (!m) continue;
      bool answers = json_member(*m, "id") == posted_id;
      out.push_back(std::move(*m));
      if (answers) return out;  // the server may keep the stream open
    }
    pending.erase(0, start);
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
    if (status == 404 && t.session_id && session_lost) {
      *session_lost = true;
      return std::vector<json>{};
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
