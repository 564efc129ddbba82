/*
 * Runs a local HTTP or HTTPS server on its own thread, with answers that tests set by path, and
 * supplies body sources and text splitters for stream tests. Each request is recorded first, then
 * answered by a handler from on(), else by the path's script, else with 404. One mutex guards the
 * records, the answers and the two flags that end a stall: release() lets stalled answers go on,
 * while the destructor makes them give up.
 */
#include "support/fake_http.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>

namespace brinvel::testing {

namespace {

// A throw-away EC key and a certificate for 127.0.0.1 signed by itself.
std::unique_ptr<httplib::Server> make_tls_server() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // OpenSSL matches an IP address against this extension, not against the common name.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert, key, EVP_sha256());
  auto server = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);  // the server's SSL context holds its own references
  EVP_PKEY_free(key);
  return server;
}

CapturedRequest capture(const httplib::Request& req) {
  CapturedRequest c{.method = req.method, .path = req.path, .target = req.target, .headers = {}, .body = req.body, .remote_port = req.remote_port};
  for (const auto& [k, v] : req.headers) {
    std::string name = k;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.headers.emplace_back(std::move(name), v);
  }
  return c;
}

}  // namespace

FakeHttpServer::FakeHttpServer() { start(std::make_unique<httplib::Server>()); }

FakeHttpServer::FakeHttpServer(Tls) {
  tls_ = true;
  start(make_tls_server());
}

void FakeHttpServer::start(std::unique_ptr<httplib::Server> server) {
  server_ = std::move(server);
  // Idle kept-alive connections must not hold up shutdown for long.
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    CapturedRequest captured = capture(req);
    FakeResponse answer;
    bool found = false;
    std::function<FakeResponse(const CapturedRequest&)> handler;
    {
      std::lock_guard g(mutex_);
      // Recorded before any answer or stall, so wait_for_requests also sees requests that are
      // still held or end in a 404.
      requests_.push_back(captured);
      if (auto h = handlers_.find(req.path); h != handlers_.end()) {
        handler = h->second;
        found = true;
      } else if (auto s = scripts_.find(req.path); s != scripts_.end() && !s->second.empty()) {
        answer = s->second.front();
        // The last answer stays and repeats: a script of A, B answers A, B, B and so on.
        if (s->second.size() > 1) s->second.erase(s->second.begin());
        found = true;
      }
    }
    // Called without the lock, so a handler may itself use script() or requests() without
    // deadlock.
    if (handler) answer = handler(captured);
    if (!found) {
      res.status = 404;
      res.set_content("no script for " + req.path, "text/plain");
      return;
    }
    if (answer.stall_before_head && !wait_released()) return;
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (answer.chunks.empty() && answer.stall_at < 0 && !answer.cut) {
      res.set_content(answer.body, answer.content_type);
      return;
    }
    // The provider runs after this handler has returned, so it shares ownership of the answer.
    auto pieces = std::make_shared<FakeResponse>(std::move(answer));
    res.set_chunked_content_provider(pieces->content_type, [this, pieces](size_t, httplib::DataSink& sink) {
      // Goes one step past the last piece: with two chunks, stall_at 2 sends both and then holds
      // back the end of the body.
      for (size_t i = 0; i <= pieces->chunks.size(); i++) {
        if (pieces->stall_at == static_cast<int>(i) && !wait_released()) return false;
        if (i == pieces->chunks.size()) break;
        const std::string& c = pieces->chunks[i];
        if (!c.empty() && !sink.write(c.data(), c.size())) return false;
      }
      // Ending without done() leaves out the final chunk, so the client sees a body that was
      // broken off.
      if (pieces->cut) return false;
      sink.done();
      return true;
    });
  };
  server_->Get(".*", handle);
  server_->Delete(".*", handle);
  server_->Options(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard g(mutex_);
    // Stalled handlers must be woken before the join, which would otherwise wait for them forever.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

void FakeHttpServer::script(const std::string& path, std::vector<FakeResponse> responses) {
  std::lock_guard g(mutex_);
  scripts_[path] = std::move(responses);
}

void FakeHttpServer::on(const std::string& path, std::function<FakeResponse(const CapturedRequest&)> handler) {
  std::lock_guard g(mutex_);
  handlers_[path] = std::move(handler);
}

std::vector<CapturedRequest> FakeHttpServer::requests() const {
  std::lock_guard g(mutex_);
  return requests_;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard g(mutex_);
  return requests_.size();
}

bool FakeHttpServer::wait_for_requests(size_t n) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (request_count() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The flag is never lowered again, so later stalls pass straight through.
void FakeHttpServer::release() {
  {
    std::lock_guard g(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

bool FakeHttpServer::wait_released() {
  std::unique_lock g(mutex_);
  cv_.wait(g, [&] { return released_ || stopping_; });
  return !stopping_;
}

PieceSource::PieceSource(std::vector<std::string> pieces, std::string error, Lending lending)
    : pieces_(std::move(pieces)), error_(std::move(error)), lending_(lending) {
  if (lending_ == Lending::yes)
    for (std::string& p : pieces_) p.reserve(p.size() + LEND_PADDING);
}

// Steps over finished and empty pieces, so an empty view means that everything has been consumed.
std::string_view PieceSource::rest() {
  while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size()) {
    piece_++;
    offset_ = 0;
  }
  if (piece_ == pieces_.size()) return {};
  return std::string_view(pieces_[piece_]).substr(offset_);
}

// Takes from one piece at a time: "abc", "d" read with a 2-byte buffer give "ab", "c", "d", then
// the error if one is set, else 0.
Result<size_t> PieceSource::read(std::span<char> buf) {
  std::string_view r = rest();
  if (r.empty()) {
    if (!error_.empty()) return fail(error_);
    return 0;
  }
  size_t n = std::min(buf.size(), r.size());
  std::memcpy(buf.data(), r.data(), n);
  offset_ += n;
  return n;
}

// Hands out the rest of the current piece uncopied; the view points into this source and must not
// outlive it.
Result<std::string_view> PieceSource::lend() {
  std::string_view r = rest();
  if (r.empty() && !error_.empty()) return fail(error_);
  offset_ += r.size();
  return r;
}

std::string sse_data(const json& payload) { return "data: " + dump_compact(payload) + "\n\n"; }

// Offsets 2 and 4 cut "abcdef" into "ab", "cd", "ef". Offsets past the end are clamped, ones that
// go backwards are skipped, and a repeated one gives an empty piece.
std::vector<std::string> split_at(std::string_view text, const std::vector<size_t>& offsets) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t off : offsets) {
    off = std::min(off, text.size());
    if (off < start) continue;
    out.emplace_back(text.substr(start, off - start));
    start = off;
  }
  out.emplace_back(text.substr(start));
  return out;
}

// The last piece may be shorter, and empty text gives no pieces. n must be above zero or the loop
// never advances.
std::vector<std::string> split_every(std::string_view text, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); i += n) out.emplace_back(text.substr(i, n));
  return out;
}

}  // namespace brinvel::testing
