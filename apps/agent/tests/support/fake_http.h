// A scripted HTTP(S) server on 127.0.0.1 for tests: canned statuses, headers
// and bodies per path, bodies streamed in chosen pieces (server-sent events
// split anywhere), stalls held until released, and every request recorded.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace httplib {
class Server;
}

namespace brinvel::testing {

struct CapturedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, query included
  HttpHeaders headers;  // names in lower case
  std::string body;
  int remote_port = 0;  // the same port on two requests: one reused connection
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct FakeResponse {
  int status = 200;
  HttpHeaders headers;
  std::string content_type = "application/json";
  std::string body;  // sent whole, with a content length, when `chunks` is empty
  // Sent one piece at a time with chunked encoding.
  std::vector<std::string> chunks;
  // Before sending piece `stall_at` (chunks.size(): before ending the body)
  // the response waits until release(); -1: no stall.
  int stall_at = -1;
  // Waits until release() before sending anything, the status line included.
  bool stall_before_head = false;
  // After the pieces, drop the connection without ending the body.
  bool cut = false;
};

class FakeHttpServer {
 public:
  struct Tls {};
  FakeHttpServer();
  // HTTPS with a freshly made self-signed certificate that no client trusts.
  explicit FakeHttpServer(Tls);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https for a TLS server), without a trailing '/'.
  std::string url() const;

  // Answers for requests to `path` (any method), in turn; the last one
  // repeats. An unscripted path answers 404.
  void script(const std::string& path, std::vector<FakeResponse> responses);
  // A handler computing the answer; takes precedence over a script.
  void on(const std::string& path, std::function<FakeResponse(const CapturedRequest&)> handler);

  std::vector<CapturedRequest> requests() const;
  size_t request_count() const;
  // Polls until `n` requests have arrived (true) or 10 s have passed.
  bool wait_for_requests(size_t n) const;
  // Lets every stalled response go on, now and later.
  void release();

 private:
  void start(std::unique_ptr<httplib::Server> server);
  // Waits for release() or shutdown; false on shutdown.
  bool wait_released();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<CapturedRequest> requests_;
  std::map<std::string, std::vector<FakeResponse>> scripts_;
  std::map<std::string, std::function<FakeResponse(const CapturedRequest&)>> handlers_;
};

// A byte source over pieces held in memory: each read() returns at most the
// rest of the current piece, so readers see exactly the chosen splits. After
// the pieces it reports the end, or fails with `error` when that is not empty.
// A lending source hands each piece out in place, as an HTTP stream does.
enum class Lending { no, yes };
class PieceSource : public ByteSource {
 public:
  explicit PieceSource(std::vector<std::string> pieces, std::string error = {}, Lending lending = Lending::no);
  Result<size_t> read(std::span<char> buf) override;
  bool lends() const override { return lending_ == Lending::yes; }
  Result<std::string_view> lend() override;

 private:
  // The current piece's unread bytes; empty after the last piece.
  std::string_view rest();

  std::vector<std::string> pieces_;
  std::string error_;
  Lending lending_;
  size_t piece_ = 0;
  size_t offset_ = 0;
};

// One server-sent event: "data: <compact JSON>\n\n".
std::string sse_data(const json& payload);
// Cuts `text` at the given byte offsets (ascending) into pieces.
std::vector<std::string> split_at(std::string_view text, const std::vector<size_t>& offsets);
// Pieces of `n` bytes (the last may be shorter).
std::vector<std::string> split_every(std::string_view text, size_t n);

}  // namespace brinvel::testing
