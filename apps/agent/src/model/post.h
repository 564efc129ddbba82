// What every model call shares: the provider's HTTP client settings, the JSON
// POST with retries and back-off, and the server-sent-event framing the
// stream readers pull their payloads through.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"

namespace brinvel {

// A model stream that sends no byte for this long has failed.
constexpr int64_t MODEL_STALL_MS = 300'000;

// A provider's own client: 30 s to connect, error statuses as responses, no
// other time limit.
HttpOptions provider_http_options();

// Per-call seams of a model call: the clock the retry waits go through, the
// turn's cancel flag, and the no-byte limit.
struct PostOptions {
  std::shared_ptr<Clock> clock = system_clock();
  const std::atomic<bool>* cancel = nullptr;
  int64_t stall_timeout_ms = MODEL_STALL_MS;
};

// POSTs `body` (indented JSON) with "content-type: application/json" and then
// `headers`. Up to five attempts: 429 and 5xx statuses and transport failures
// (not a stall of the no-byte limit, which fails as "stream: {}") are retried with a doubling back-off from 2 s (capped at 60 s per wait) that
// honours "retry-after" and "x-should-retry: false". A 200 gives the body
// stream; anything else "API {status}: {body}" or "network: {description}".
Result<HttpStream> post_json_with_retry(HttpClient& client, const std::string& url, const HttpHeaders& headers,
                                        const json& body, const PostOptions& options = {});

// "retry-after" as whole seconds: an optional '+' then digits that fit in 64
// bits; anything else (dates, fractions, signs) gives nullopt.
std::optional<uint64_t> parse_retry_after(std::string_view value);

// Lines pulled from a byte source: read in place from a source that lends
// its bytes, else through a fixed-size buffer.
class BufferedReader {
 public:
  static constexpr size_t DEFAULT_CAPACITY = 8192;
  // Readable bytes past the end of every line handed out, so a vectorised
  // parser can read a payload in place instead of copying it first.
  static constexpr size_t PADDING = ByteSource::LEND_PADDING;
  // Far above any real event; a stream without line breaks past it is a
  // faulty service, and would otherwise be held whole.
  static constexpr size_t MAX_LINE_BYTES = size_t{64} << 20;
  // `capacity` sizes the buffer for a source that does not lend its bytes.
  explicit BufferedReader(ByteSource& source, size_t capacity = DEFAULT_CAPACITY);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;
  // The bytes up to and including the next "\n", or up to the end of the
  // stream; nullopt when nothing is left; a failure for a line longer than
  // MAX_LINE_BYTES. The view lives until the next call and is followed by at
  // least PADDING readable bytes.
  Result<std::optional<std::string_view>> read_line();
  // The bytes already taken from the source and not yet handed out, followed
  // by at least PADDING readable bytes: a reader that recognises whole lines
  // there can take them without the search for each line's end. `skip(n)`
  // hands the first n of them out as read.
  std::string_view unread() const { return {data_ + pos_, end_ - pos_}; }
  void skip(size_t n) { pos_ += std::min(n, end_ - pos_); }

 private:
  ByteSource& source_;
  size_t capacity_;
  std::vector<char> buf_;
  const char* data_;  // buf_ or the bytes the source lent
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string line_;
};

// Whether next_data_payload checks that a "data:" line is UTF-8. A reader that
// hands every payload to a validating JSON parser checks it there, once, and
// must itself fail an invalid payload with "stream: {}"; other lines are
// always checked.
enum class PayloadUtf8 { check, left_to_caller };

// The next "data:" payload of an event stream, trimmed; nullopt at the end.
// Other lines (event names, ids, comments, blank lines) are skipped; each
// "data:" line is one event. Read failures and lines that are not UTF-8 give
// "stream: {}"; a cancelled read gives "cancelled".
Result<std::optional<std::string_view>> next_data_payload(BufferedReader& reader, PayloadUtf8 utf8 = PayloadUtf8::check);

// The "stream: {}" failure of a line that is not UTF-8.
extern const char* const STREAM_NOT_UTF8;

// JSON parse of an event payload; the error is "bad event: {parser message}".
Result<json> parse_event(std::string_view payload);

// What a stream reader keeps of one reply, counted against limits far above
// any real reply: a service past one is faulty or hostile, and a reader that
// kept everything would grow without end. Each count fails the call with its
// own "stream error: ..." text once its limit is passed.
class ReplyBudget {
 public:
  static constexpr size_t MAX_TEXT_BYTES = size_t{64} << 20;
  static constexpr size_t MAX_CALLS = 1024;
  static constexpr size_t MAX_ARGUMENT_BYTES = size_t{64} << 20;
  static constexpr size_t MAX_NAME_BYTES = size_t{1} << 20;  // tool names and call ids together
  static constexpr size_t MAX_BLOCKS = 4096;

  enum class Part { text, calls, arguments, names, blocks };
  // The failure of a reply past the limit of `part`.
  [[gnu::cold]] static Result<void> past(Part part);

  // Each adds what the reader is about to keep.
  Result<void> add_text(size_t bytes) { return (text_ += bytes) > MAX_TEXT_BYTES ? past(Part::text) : Result<void>{}; }
  Result<void> add_arguments(size_t bytes) {
    return (arguments_ += bytes) > MAX_ARGUMENT_BYTES ? past(Part::arguments) : Result<void>{};
  }
  Result<void> add_name(size_t bytes) { return (names_ += bytes) > MAX_NAME_BYTES ? past(Part::names) : Result<void>{}; }
  // One more call (or block) kept, of `count` so far.
  static Result<void> check_calls(size_t count) { return count > MAX_CALLS ? past(Part::calls) : Result<void>{}; }
  static Result<void> check_blocks(size_t count) { return count > MAX_BLOCKS ? past(Part::blocks) : Result<void>{}; }

 private:
  size_t text_ = 0, arguments_ = 0, names_ = 0;
};

}  // namespace brinvel
