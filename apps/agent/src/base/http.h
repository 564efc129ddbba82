// The one HTTP client of the program, over libcurl. Every call states its own
// options; error statuses come back as ordinary responses unless asked
// otherwise; only http and https are spoken (redirects included) and TLS
// certificates are always checked. Bodies can be read whole (with a cap) or
// pulled piece by piece from an `HttpStream`, which honours a cancel flag and
// a no-byte stall limit (bytes moving either way) while it waits.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brinvel {

// The error text of a call stopped through its cancel flag.
inline constexpr std::string_view HTTP_CANCELLED = "cancelled";
// Whether an error text is the no-byte stall limit's ("no data received for ...").
bool is_http_stall(std::string_view error);

// Ordered (name, value) pairs: request headers, response headers (names in
// lower case), form fields.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  int64_t connect_timeout_ms = 30'000;
  // Limit on the whole exchange, body included; 0: none.
  int64_t timeout_ms = 0;
  // Longest time without a byte moving either way (the request going out, the
  // head or body coming in); 0: none.
  int64_t stall_timeout_ms = 0;
  bool follow_redirects = false;
  long max_redirects = 10;
  // A final status of 400 or more fails the call ("HTTP 404 Not Found from ...").
  bool fail_on_error_status = false;
  // Largest response body; a longer one fails the read. 0: no limit.
  uint64_t max_body_bytes = 0;
  std::string user_agent;  // empty: no user-agent header
  // Polled at least every 50 ms while waiting; when set the call fails with "cancelled".
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent for POST, PUT and PATCH (and any method when not empty)
};

// Case-insensitive look-up of the first header of that name.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response, names in lower case
  std::string body;
  std::string url;  // after redirects
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// Anything bytes can be pulled from: read() fills the front of `buf` and
// returns how many bytes it wrote, 0 at the end of the stream.
class ByteSource {
 public:
  // Readable bytes that follow every lent view, so a vectorised reader can
  // load past the last byte it wants.
  static constexpr size_t LEND_PADDING = 64;
  virtual ~ByteSource() = default;
  virtual Result<size_t> read(std::span<char> buf) = 0;
  // A source that holds its bytes already can lend them in place of copying
  // them out: lend() gives the next bytes (empty at the end of the stream),
  // valid until the next call and followed by LEND_PADDING readable bytes.
  virtual bool lends() const { return false; }
  virtual Result<std::string_view> lend() { return fail("this source does not lend its bytes"); }
};

// A response whose head has arrived and whose body is pulled by the reader.
// Dropping it early closes the connection; a body read to its end returns the
// connection to its client's pool.
class HttpStream : public ByteSource {
 public:
  struct Impl;
  explicit HttpStream(std::unique_ptr<Impl> impl);
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream() override;

  long status() const;
  const HttpHeaders& headers() const;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers(), name); }
  const std::string& url() const;

  Result<size_t> read(std::span<char> buf) override;
  bool lends() const override { return true; }
  Result<std::string_view> lend() override;
  // The rest of the body; fails when it is longer than `limit` bytes (0: the
  // call's own cap only).
  Result<std::string> read_all(uint64_t limit = 0);

 private:
  std::unique_ptr<Impl> impl_;
};

// Keeps idle connections for reuse; safe to use from several threads at once,
// each call on its own connection handle.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions defaults = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpOptions& defaults() const { return defaults_; }

  // Sends the request and waits for the final response head.
  Result<HttpStream> open(const HttpRequest& request, const HttpOptions& options);
  Result<HttpStream> open(const HttpRequest& request) { return open(request, defaults_); }
  // Sends the request and reads the whole body.
  Result<HttpResponse> send(const HttpRequest& request, const HttpOptions& options);
  Result<HttpResponse> send(const HttpRequest& request) { return send(request, defaults_); }

  Result<HttpResponse> get(std::string url, HttpHeaders headers = {});
  // POST with an application/x-www-form-urlencoded body of `fields`.
  Result<HttpResponse> post_form(std::string url, const HttpHeaders& fields, HttpHeaders headers = {});

  struct Pool;

 private:
  HttpOptions defaults_;
  std::shared_ptr<Pool> pool_;
};

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space
// becomes '+', every other byte %XX.
std::string form_encode(const HttpHeaders& fields);
// One value encoded the same way (a search query appended to its prefix).
std::string form_encode_value(std::string_view text);

}  // namespace brinvel
