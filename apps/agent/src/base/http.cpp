#include "base/http.h"

#include "base/clock.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace brinvel {

namespace {

constexpr int64_t POLL_SLICE_MS = 50;  // how often a waiting call looks at its cancel flag
constexpr size_t POOL_LIMIT = 8;       // idle connections kept per client

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view STALL_PREFIX = "no data received for ";

std::string stall_text(int64_t ms) {
  if (ms % 1000 == 0) return fmt::format("{}{} seconds", STALL_PREFIX, ms / 1000);
  return fmt::format("{}{} ms", STALL_PREFIX, ms);
}

std::string too_long_text(uint64_t limit) { return fmt::format("response body is larger than {} bytes", limit); }

}  // namespace

bool is_http_stall(std::string_view error) { return error.starts_with(STALL_PREFIX); }

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string form_encode_value(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string form_encode(const HttpHeaders& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) out += '&';
    out += form_encode_value(fields[i].first);
    out += '=';
    out += form_encode_value(fields[i].second);
  }
  return out;
}

// The sockets libcurl holds open for one multi handle's connections, so the
// no-byte limit can read their TCP counters. A connection keeps the callbacks
// it was opened with, so this lives as long as the multi handle.
struct Sockets {
  std::vector<curl_socket_t> open;

  static int on_open(void* self, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Sockets*>(self)->open.push_back(fd);
    return CURL_SOCKOPT_OK;
  }
  static int on_close(void* self, curl_socket_t fd) {
    auto& open = static_cast<Sockets*>(self)->open;
    open.erase(std::remove(open.begin(), open.end(), fd), open.end());
    return ::close(fd);
  }
};

// A multi handle with its one easy handle: the multi keeps the connection
// cache, so the pair is what gets pooled.
struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Sockets* sockets = nullptr;
};

void destroy_conn(Conn c) {
  if (c.easy) curl_easy_cleanup(c.easy);
  if (c.multi) curl_multi_cleanup(c.multi);  // closes the cached connections through `sockets`
  delete c.sockets;
}

struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<Conn> idle;

  ~Pool() {
    for (Conn c : idle) destroy_conn(c);
  }
  Conn take() {
    {
      std::lock_guard g(mutex);
      if (!idle.empty()) {
        Conn c = idle.back();
        idle.pop_back();
        curl_easy_reset(c.easy);
        return c;
      }
    }
    global_init();
    return Conn{curl_multi_init(), curl_easy_init(), new Sockets};
  }
  void give_back(Conn c) {
    std::lock_guard g(mutex);
    if (idle.size() < POOL_LIMIT) {
      idle.push_back(c);
      return;
    }
    destroy_conn(c);
  }
};

struct HttpStream::Impl {
  std::shared_ptr<HttpClient::Pool> pool;
  Conn conn;
  bool attached = false;  // easy handle added to the multi
  HttpOptions options;
  std::string request_body;
  curl_slist* request_headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Response state filled by the callbacks.
  long status = 0;
  std::string status_reason;
  HttpHeaders headers;
  std::string url;
  bool head_done = false;
  std::string pending;  // body bytes received but not yet read
  size_t pending_pos = 0;
  uint64_t body_bytes = 0;
  bool over_limit = false;
  // When a byte last moved either way, for the no-byte limit.
  int64_t last_byte_ms = 0;
  uint64_t moved_bytes = 0;  // the sum of the counters moved() last read

  // End of the transfer.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> error;  // sticky once set

  ~Impl() {
    if (attached) curl_multi_remove_handle(conn.multi, conn.easy);
    if (request_headers) curl_slist_free_all(request_headers);
    // Only a transfer that ended cleanly leaves its connection fit for reuse.
    if (done && result == CURLE_OK && !error && pool)
      pool->give_back(conn);
    else
      destroy_conn(conn);
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t len = size * n;
    self->last_byte_ms = steady_now_ms();
    self->body_bytes += len;
    if (self->options.max_body_bytes && self->body_bytes > self->options.max_body_bytes) {
      self->over_limit = true;
      return 0;  // aborts the transfer
    }
    if (self->pending_pos == self->pending.size()) {
      self->pending.clear();
      self->pending_pos = 0;
    }
    // Room for the padding a lent view promises, reserved before the append
    // so that it never moves the bytes twice.
    self->pending.reserve(self->pending.size() + len + ByteSource::LEND_PADDING);
    self->pending.append(data, len);
    return len;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t len = size * n;
    self->last_byte_ms = steady_now_ms();
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an interim 1xx): start over.
      self->headers.clear();
      std::string_view rest = line;
      size_t sp = rest.find(' ');
      rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
      sp = rest.find(' ');
      self->status_reason = std::string(sp == std::string_view::npos ? std::string_view{} : trim_ows(rest.substr(sp + 1)));
      return len;
    }
    std::string_view t = trim_ows(line);
    if (t.empty()) {
      long code = 0;
      curl_easy_getinfo(self->conn.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return len;
      if (self->options.follow_redirects && code >= 300 && code < 400) {
        char* next = nullptr;
        curl_easy_getinfo(self->conn.easy, CURLINFO_REDIRECT_URL, &next);
        if (next && *next) return len;  // libcurl follows it
      }
      self->status = code;
      char* eff = nullptr;
      curl_easy_getinfo(self->conn.easy, CURLINFO_EFFECTIVE_URL, &eff);
      if (eff) self->url = eff;
      self->head_done = true;
      return len;
    }
    size_t colon = t.find(':');
    if (colon != std::string_view::npos) {
      std::string name(trim_ows(t.substr(0, colon)));
      for (char& c : name) c = ascii_lower(c);
      self->headers.emplace_back(std::move(name), std::string(trim_ows(t.substr(colon + 1))));
    }
    return len;
  }

  std::string curl_text(CURLcode code) const {
    if (errbuf[0]) return errbuf;
    return curl_easy_strerror(code);
  }

  // Runs the transfer until `ready()` holds, the transfer ends, or the call
  // is cancelled or stalls; the last two set `error`.
  template <class Ready>
  void pump(Ready ready) {
    while (!error) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(conn.multi, &running);
      if (mc != CURLM_OK) {
        error = curl_multi_strerror(mc);
        return;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(conn.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done) {
        finish();
        return;
      }
      if (ready()) return;
      if (options.cancel && options.cancel->load()) {
        error = std::string(HTTP_CANCELLED);
        return;
      }
      int64_t wait = POLL_SLICE_MS;
      if (options.stall_timeout_ms > 0) {
        int64_t now = steady_now_ms();
        int64_t idle = now - last_byte_ms;
        // Nothing received for a while: a request body still going out (a
        // large upload on a slow link) is progress too.
        if (idle >= POLL_SLICE_MS && moved()) {
          last_byte_ms = now;
          idle = 0;
        }
        if (idle >= options.stall_timeout_ms) {
          error = stall_text(options.stall_timeout_ms);
          return;
        }
        wait = std::min(wait, options.stall_timeout_ms - idle);
      }
      curl_multi_poll(conn.multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait, 1)), nullptr);
    }
  }

  // Whether bytes moved on the connection since the last look: the request
  // bytes libcurl has sent, and those its sockets' peers acknowledged (which
  // go on rising while the kernel's buffers drain after libcurl has written
  // everything) or the kernel received.
  bool moved() {
    uint64_t sum = 0;
    curl_off_t sent = 0;
    if (curl_easy_getinfo(conn.easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent > 0) sum += uint64_t(sent);
    for (curl_socket_t fd : conn.sockets->open) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
          len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        sum += info.tcpi_bytes_acked + info.tcpi_bytes_received;
    }
    if (sum == moved_bytes) return false;
    moved_bytes = sum;
    return true;
  }

  // The transfer has ended: turn libcurl's verdict into ours.
  void finish() {
    if (over_limit) {
      error = too_long_text(options.max_body_bytes);
    } else if (result != CURLE_OK) {
      error = curl_text(result);
    } else {
      char* eff = nullptr;
      curl_easy_getinfo(conn.easy, CURLINFO_EFFECTIVE_URL, &eff);
      if (eff) url = eff;
      if (!head_done) {
        curl_easy_getinfo(conn.easy, CURLINFO_RESPONSE_CODE, &status);
        head_done = true;
      }
    }
  }

  size_t available() const { return pending.size() - pending_pos; }

  // Whether body bytes are waiting, after pumping for them when none are.
  bool wait_for_bytes() {
    // Checked here too, so a steadily flowing body still stops at once.
    if (!error && options.cancel && options.cancel->load()) error = std::string(HTTP_CANCELLED);
    if (available() == 0 && !done && !error) pump([&] { return available() > 0; });
    return available() > 0;
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

long HttpStream::status() const { return impl_->status; }
const HttpHeaders& HttpStream::headers() const { return impl_->headers; }
const std::string& HttpStream::url() const { return impl_->url; }

Result<std::string_view> HttpStream::lend() {
  Impl& s = *impl_;
  if (s.wait_for_bytes()) {
    // The bytes stay where they are until the next call: the write callback
    // reuses the buffer only once everything in it was taken.
    std::string_view out(s.pending.data() + s.pending_pos, s.available());
    s.pending_pos = s.pending.size();
    return out;
  }
  if (s.error) return fail(*s.error);
  return std::string_view{};
}

Result<size_t> HttpStream::read(std::span<char> buf) {
  Impl& s = *impl_;
  if (s.wait_for_bytes()) {
    size_t n = std::min(buf.size(), s.available());
    std::memcpy(buf.data(), s.pending.data() + s.pending_pos, n);
    s.pending_pos += n;
    return n;
  }
  if (s.error) return fail(*s.error);
  return 0;
}

Result<std::string> HttpStream::read_all(uint64_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (limit && out.size() + *n > limit) return fail(too_long_text(limit));
    out.append(buf, *n);
  }
}

HttpClient::HttpClient(HttpOptions defaults) : defaults_(std::move(defaults)), pool_(std::make_shared<Pool>()) {
  global_init();
}

HttpClient::~HttpClient() = default;

Result<HttpStream> HttpClient::open(const HttpRequest& request, const HttpOptions& options) {
  auto s = std::make_unique<HttpStream::Impl>();
  s->pool = pool_;
  s->options = options;
  s->conn = pool_->take();
  if (!s->conn.multi || !s->conn.easy || !s->conn.sockets) return fail("could not set up an HTTP connection");
  CURL* e = s->conn.easy;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Behind an HTTPS proxy the tunnel's "200 Connection established" is no
  // answer of the server; only the server's own head counts.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.connect_timeout_ms > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout_ms));
  if (options.timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(options.timeout_ms));
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpStream::Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpStream::Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Sockets::on_open);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, s->conn.sockets);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Sockets::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, s->conn.sockets);

  const std::string& m = request.method;
  bool has_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (has_body) {
    s->request_body = request.body;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(s->request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->request_body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // No "Expect: 100-continue" round trip before large bodies.
  s->request_headers = curl_slist_append(s->request_headers, "Expect:");
  for (const auto& [name, value] : request.headers) {
    // libcurl drops a header written "name:"; "name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    s->request_headers = curl_slist_append(s->request_headers, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->request_headers);

  if (curl_multi_add_handle(s->conn.multi, e) != CURLM_OK) return fail("could not start the HTTP request");
  s->attached = true;
  s->last_byte_ms = steady_now_ms();
  s->url = request.url;

  s->pump([&] { return s->head_done; });
  // A failure after the head is the body reader's to report.
  if (s->error && !s->head_done) return fail(*s->error);
  if (options.fail_on_error_status && s->status >= 400) {
    std::string reason = s->status_reason.empty() ? "" : " " + s->status_reason;
    return fail(fmt::format("HTTP {}{} from {}", s->status, reason, s->url));
  }
  return HttpStream(std::move(s));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const HttpOptions& options) {
  auto stream = open(request, options);
  if (!stream) return fail(stream.error());
  auto body = stream->read_all();
  if (!body) return fail(body.error());
  return HttpResponse{.status = stream->status(), .headers = stream->headers(), .body = std::move(*body), .url = stream->url()};
}

Result<HttpResponse> HttpClient::get(std::string url, HttpHeaders headers) {
  return send(HttpRequest{.method = "GET", .url = std::move(url), .headers = std::move(headers), .body = {}});
}

Result<HttpResponse> HttpClient::post_form(std::string url, const HttpHeaders& fields, HttpHeaders headers) {
  if (!find_header(headers, "content-type")) headers.emplace_back("content-type", "application/x-www-form-urlencoded");
  return send(HttpRequest{.method = "POST", .url = std::move(url), .headers = std::move(headers), .body = form_encode(fields)});
}

}  // namespace brinvel
