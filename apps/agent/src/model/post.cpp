/*
 * Opens a model's streaming POST, with retries, and cuts the answer's event stream into data
 * payloads. post_json_with_retry hands over the stream once the status is 200; a BufferedReader
 * over it yields lines, and next_data_payload picks out the ones that carry data. Lines and
 * payloads are views into storage the reader reuses, so each is good only until the next read.
 */
#include "model/post.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace brinvel {

namespace {

constexpr int MAX_ATTEMPTS = 5;
constexpr uint64_t MAX_WAIT_SECS = 60;
constexpr uint64_t ERROR_BODY_LIMIT = 10 * 1024 * 1024;
constexpr int64_t WAIT_SLICE_MS = 50;

bool is_cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

// Sleeps through the clock; with a cancel flag, in slices so Stop cuts the
// wait short. False when cancelled.
bool wait_ms(Clock& clock, int64_t ms, const std::atomic<bool>* cancel) {
  if (!cancel) {
    clock.sleep_ms(ms);
    return true;
  }
  while (ms > 0) {
    // The flag is looked at before each slice: 120 ms is slept as 50, 50 and 20.
    if (cancel->load()) return false;
    int64_t step = std::min(ms, WAIT_SLICE_MS);
    clock.sleep_ms(step);
    ms -= step;
  }
  // Catches a cancel that came during the last slice.
  return !cancel->load();
}

}  // namespace

Result<void> ReplyBudget::past(Part part) {
  switch (part) {
    case Part::text:
      return fail(fmt::format("stream error: the reply's text passes {} MiB", MAX_TEXT_BYTES >> 20));
    case Part::calls:
      return fail(fmt::format("stream error: the reply holds more than {} tool calls", MAX_CALLS));
    case Part::arguments:
      return fail(fmt::format("stream error: the reply's tool-call arguments pass {} MiB", MAX_ARGUMENT_BYTES >> 20));
    case Part::names:
      return fail(fmt::format("stream error: the reply's tool names and ids pass {} MiB", MAX_NAME_BYTES >> 20));
    case Part::blocks:
      return fail(fmt::format("stream error: the reply holds more than {} content blocks", MAX_BLOCKS));
  }
  // Reached only by a value outside the cases above.
  return fail("stream error: the reply is too large");
}

HttpOptions provider_http_options() {
  HttpOptions o;
  o.connect_timeout_ms = 30'000;
  return o;
}

// Takes whole seconds only. The header's date form gives nothing, and the caller then keeps its
// own backoff.
std::optional<uint64_t> parse_retry_after(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so n * 10 + d cannot wrap; a number too large for 64 bits
    // counts as unreadable.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<HttpStream> post_json_with_retry(HttpClient& client, const std::string& url, const HttpHeaders& headers,
                                        const json& body, const PostOptions& options) {
  Clock& clock = *options.clock;
  const std::string cancelled(HTTP_CANCELLED);
  HttpHeaders all;
  all.reserve(headers.size() + 1);
  all.emplace_back("content-type", "application/json");
  all.insert(all.end(), headers.begin(), headers.end());
  HttpOptions call = client.defaults();
  call.cancel = options.cancel;
  call.stall_timeout_ms = options.stall_timeout_ms;

  // Doubles after each failed attempt: 2, 4, 8 and 16 seconds between the five attempts. The
  // 60-second cap therefore only matters for a wait the server asks for.
  uint64_t backoff = 2;
  for (int attempt = 1; attempt <= MAX_ATTEMPTS; attempt++) {
    if (is_cancelled(options.cancel)) return fail(cancelled);
    auto response = client.open(HttpRequest{.method = "POST", .url = url, .headers = all, .body = dump_pretty(body)}, call);
    if (!response) {
      // Cancellation is told apart first, so a stopped request is neither retried nor reported as
      // a network error.
      if (response.error() == HTTP_CANCELLED) return fail(cancelled);
      // A server that took the request and went silent is not asked again
      // (five stalls would keep the user waiting for most of half an hour).
      if (is_http_stall(response.error())) return fail("stream: " + response.error());
      if (attempt == MAX_ATTEMPTS) return fail("network: " + response.error());
      fmt::print(stderr, "[brinvel-agent] retrying after: {}\n", response.error());
      if (!wait_ms(clock, static_cast<int64_t>(std::min(backoff, MAX_WAIT_SECS)) * 1000, options.cancel))
        return fail(cancelled);
      backoff *= 2;
      continue;
    }
    long status = response->status();
    // On the last attempt a 429 or 5xx falls through and is reported below like any other error
    // status.
    if ((status == 429 || status >= 500) && attempt < MAX_ATTEMPTS) {
      uint64_t wait = backoff;
      // The server's figure replaces the backoff in both directions: 0 retries at once, and 3600
      // is cut to 60.
      if (auto h = response->header("retry-after"))
        if (auto secs = parse_retry_after(*h)) wait = *secs;
      auto should_retry = response->header("x-should-retry");
      if (!(should_retry && *should_retry == "false")) {
        { HttpStream dropped = std::move(*response); }  // close it before waiting
        if (!wait_ms(clock, static_cast<int64_t>(std::min(wait, MAX_WAIT_SECS)) * 1000, options.cancel))
          return fail(cancelled);
        backoff *= 2;
        continue;
      }
    }
    if (status == 200) return std::move(*response);
    auto text = response->read_all(ERROR_BODY_LIMIT);
    if (!text && text.error() == HTTP_CANCELLED) return fail(cancelled);
    // A body that could not be read or is not valid UTF-8 is left out, and the error then shows
    // the status alone.
    std::string shown = text && is_valid_utf8(*text) ? std::move(*text) : std::string();
    return fail(fmt::format("API {}: {}", status, shown));
  }
  return fail("network: no attempt made");  // not reached
}

// A source that lends its own memory needs only the padding here; otherwise the padding sits
// behind the capacity. A capacity of 0 is raised to 1, since a read into no space would look like
// the end of the stream.
BufferedReader::BufferedReader(ByteSource& source, size_t capacity)
    : source_(source),
      capacity_(std::max<size_t>(capacity, 1)),
      buf_(source.lends() ? PADDING : capacity_ + PADDING),
      data_(buf_.data()) {}

Result<std::optional<std::string_view>> BufferedReader::read_line() {
  line_.clear();
  for (;;) {
    if (pos_ < end_) {
      const char* start = data_ + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      if (nl) {
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
        pos_ += n;
        // A line wholly inside the buffer is handed out without a copy.
        if (line_.empty()) return std::string_view(start, n);
        // The line began in an earlier fill, so its pieces are joined: "da" and then "ta: x\n"
        // become one line.
        line_.append(start, n);
        line_.reserve(line_.size() + PADDING);
        return std::string_view(line_);
      }
      if (line_.size() + (end_ - pos_) > MAX_LINE_BYTES)
        return fail(fmt::format("a line passed {} MiB without a line break", MAX_LINE_BYTES >> 20));
      // The tail must be copied out before the refill below replaces the bytes it points to.
      line_.append(start, end_ - pos_);
      pos_ = end_;
    }
    if (eof_) {
      // A last line without a line break is still handed out; the next call finds line_ cleared
      // and reports the end.
      if (line_.empty()) return std::nullopt;
      line_.reserve(line_.size() + PADDING);
      return std::string_view(line_);
    }
    pos_ = 0;
    end_ = 0;
    if (source_.lends()) {
      auto lent = source_.lend();
      if (!lent) return fail(lent.error());
      // The end of the stream lends no bytes; unread() stays on the padding.
      data_ = lent->empty() ? buf_.data() : lent->data();
      end_ = lent->size();
    } else {
      auto n = source_.read(std::span<char>(buf_.data(), capacity_));
      if (!n) return fail(n.error());
      data_ = buf_.data();
      end_ = *n;
    }
    // An empty read means the end. The loop runs once more to hand out whatever line_ still holds.
    if (end_ == 0) eof_ = true;
  }
}

namespace {

// simdjson's check runs at memory speed, but a call of it costs more than
// looking at the byte or two of the blank line after every event.
bool is_utf8_line(std::string_view l) {
  if (l.size() <= 16) {
    bool ascii = true;
    for (char c : l) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) return true;
  }
  return simdjson::validate_utf8(l);
}

}  // namespace

const char* const STREAM_NOT_UTF8 = "stream: stream did not contain valid UTF-8";

Result<std::optional<std::string_view>> next_data_payload(BufferedReader& reader, PayloadUtf8 utf8) {
  for (;;) {
    auto line = reader.read_line();
    if (!line) {
      // Passed on without the prefix, so callers can still compare it with HTTP_CANCELLED.
      if (line.error() == HTTP_CANCELLED) return fail(line.error());
      return fail("stream: " + line.error());
    }
    if (!*line) return std::nullopt;
    std::string_view l = **line;
    bool data = l.starts_with("data:");
    // A caller that checks UTF-8 itself sees only the data payloads, so the other lines are
    // checked here in either mode.
    if ((!data || utf8 == PayloadUtf8::check) && !is_utf8_line(l)) return fail(STREAM_NOT_UTF8);
    // The line feed goes first, so that a "\r\n" ending loses both characters.
    if (l.ends_with('\n')) l.remove_suffix(1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.size() < 5 || !data) continue;
    return trim(l.substr(5));
  }
}

Result<json> parse_event(std::string_view payload) {
  auto v = parse_json_text(payload);
  if (!v) return fail(fmt::format("bad event: {}", v.error()));
  return std::move(*v);
}

}  // namespace brinvel
