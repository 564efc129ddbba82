/*
 * Drives `post_json_with_retry` against a scripted local HTTP server, then checks how the response
 * stream is cut into event payloads. The retry tests give the call a fake clock, so back-off shows
 * up as a sum of milliseconds beside the number of requests the server saw. The framing tests need
 * no server: they push chosen byte pieces through `BufferedReader` into `next_data_payload`. The
 * last test joins both halves, reading payloads from a live response until it stalls or is
 * cancelled.
 */
#include "model/post.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/fake_clock.h"
#include "support/fake_http.h"

using namespace brinvel;
using brinvel::testing::FakeClock;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::Lending;
using brinvel::testing::PieceSource;

namespace {

FakeResponse status(int code, std::string body, HttpHeaders headers = {}) {
  return FakeResponse{.status = code, .headers = std::move(headers), .body = std::move(body)};
}

// What one call to `post` left behind: its outcome, the total wait its clock recorded, and how
// many requests reached the server.
struct Posted {
  Result<std::string> body;  // the 200 body, or the error text
  int64_t slept_ms;
  size_t requests;
};

// Scripts the server, makes one call and reads the whole body, so a failure while reading ends up
// in `body` just like a failed call. The request count belongs to the server, so a server used for
// two calls would report their sum.
Posted post(FakeHttpServer& server, std::vector<FakeResponse> script, PostOptions options = {}) {
  server.script("/v1/x", std::move(script));
  auto clock = std::make_shared<FakeClock>();
  // Replaces a clock set by the caller; `slept_ms` is read from this one.
  options.clock = clock;
  HttpClient client(provider_http_options());
  // The keys are given as b, then a, so that the body check can tell that they are sent in sorted
  // order.
  auto r = post_json_with_retry(client, server.url() + "/v1/x", {{"x-key", "k"}}, json{{"b", 1}, {"a", 2}}, options);
  Result<std::string> body = r ? r->read_all() : fail(r.error());
  return {std::move(body), clock->slept_ms(), server.request_count()};
}

}  // namespace

// Without a usable hint the waits are 2, 4, 8 and 16 s, 30000 ms over five attempts, with no wait
// after the fifth. A `retry-after` value counts in seconds and is held to 60 s, so "120" gives
// 60000. A hinted wait still uses up its step: after a hint of 1 s the next wait is 4 s, not 2 s.
TEST(Post, RetryScheduleAndItsHints) {
  // One byte over the limit for an error body. Such a body is dropped whole, leaving "API 400: "
  // with nothing behind it, and so is one that is not UTF-8.
  const std::string huge(10 * 1024 * 1024 + 1, 'e');
  struct Case {
    const char* name;
    // May be shorter than `requests`: the case with 502 and 500 expects five requests ending in
    // "last", so it relies on the server repeating its final answer.
    std::vector<FakeResponse> script;
    std::string want;  // "ok:<body>" or the error text
    int64_t slept_ms;
    size_t requests;
  } cases[] = {
      {"retry-after 0 retries at once", {status(429, "", {{"retry-after", "0"}}), status(200, "fine")}, "ok:fine", 0, 2},
      {"retry-after +5", {status(429, "", {{"retry-after", "+5"}}), status(200, "fine")}, "ok:fine", 5000, 2},
      {"retry-after above the cap", {status(429, "", {{"retry-after", "120"}}), status(200, "fine")}, "ok:fine", 60000, 2},
      {"fraction falls back", {status(503, "", {{"retry-after", "5.0"}}), status(200, "ok")}, "ok:ok", 2000, 2},
      {"negative falls back", {status(503, "", {{"retry-after", "-1"}}), status(200, "ok")}, "ok:ok", 2000, 2},
      {"lone plus falls back", {status(503, "", {{"retry-after", "+"}}), status(200, "ok")}, "ok:ok", 2000, 2},
      {"date falls back", {status(503, "", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}), status(200, "ok")}, "ok:ok", 2000, 2},
      {"back-off doubles after a hinted wait",
       {status(429, "", {{"retry-after", "1"}}), status(429, ""), status(200, "ok")},
       "ok:ok",
       1000 + 4000,
       3},
      {"five 429s", {status(429, "b1"), status(429, "b2"), status(429, "b3"), status(429, "b4"), status(429, "b5")}, "API 429: b5", 30000, 5},
      {"500 on the fifth attempt fails without waiting", {status(502, ""), status(500, "last")}, "API 500: last", 30000, 5},
      {"x-should-retry false stops", {status(503, "busy", {{"x-should-retry", "false"}})}, "API 503: busy", 0, 1},
      {"x-should-retry False does not",
       {status(503, "busy", {{"x-should-retry", "False"}}), status(200, "ok")},
       "ok:ok",
       2000,
       2},
      {"x-should-retry true retries", {status(500, "", {{"x-should-retry", "true"}}), status(200, "ok")}, "ok:ok", 2000, 2},
      {"201 is a failure", {status(201, "made")}, "API 201: made", 0, 1},
      {"400 fails at once", {status(400, "{\"error\":\"bad\"}")}, "API 400: {\"error\":\"bad\"}", 0, 1},
      {"401 fails at once", {status(401, "no key")}, "API 401: no key", 0, 1},
      {"error body over 10 MiB", {status(400, huge)}, "API 400: ", 0, 1},
      {"error body not UTF-8", {status(400, "bad \xff byte")}, "API 400: ", 0, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that the request count starts from zero.
    FakeHttpServer server;
    auto got = post(server, c.script);
    // The "ok:" prefix keeps a 200 body from passing for an error with the same text.
    EXPECT_EQ(got.body ? "ok:" + *got.body : got.body.error(), c.want);
    EXPECT_EQ(got.slept_ms, c.slept_ms);
    EXPECT_EQ(got.requests, c.requests);
  }
}

TEST(Post, SendsIndentedJsonWithTheContentTypeAndCallersHeaders) {
  FakeHttpServer server;
  // An empty 200 body counts as success, not as a missing answer.
  auto got = post(server, {status(200, "")});
  ASSERT_TRUE(got.body) << got.body.error();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("x-key"), "k");
  EXPECT_EQ(reqs[0].body, "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST(Post, TransportFailuresRetryThenEndAsNetworkErrors) {
  int closed_port;
  {
    FakeHttpServer gone;
    // The server is gone at the end of this block, and the call below goes to the port it held, so
    // connecting fails.
    closed_port = gone.port();
  }
  auto clock = std::make_shared<FakeClock>();
  HttpClient client(provider_http_options());
  ::testing::internal::CaptureStderr();
  auto r = post_json_with_retry(client, "http://127.0.0.1:" + std::to_string(closed_port) + "/v1", {}, json::object(),
                                PostOptions{.clock = clock});
  // Ends the capture before the first ASSERT; returning early with it still open would break the
  // next test that captures stderr.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("network: ")) << r.error();
  EXPECT_NE(r.error().find(std::to_string(closed_port)), std::string::npos) << r.error();
  // The same schedule as for retried statuses: five attempts with four waits, 30000 ms together.
  EXPECT_EQ(clock->slept_ms(), 2000 + 4000 + 8000 + 16000);
  size_t lines = 0;
  // Counts the retry messages, one for each wait. Searching again from `p + 1` steps past the
  // match just found.
  for (size_t p = log.find("[brinvel-agent] retrying after: "); p != std::string::npos;
       p = log.find("[brinvel-agent] retrying after: ", p + 1))
    lines++;
  EXPECT_EQ(lines, 4u) << log;

}

TEST(Post, AHeadThatNeverComesFailsLikeAStallMidStream) {
  FakeHttpServer server;
  ::testing::internal::CaptureStderr();
  // The second answer is there to be caught: a retry would return "second" and raise the request
  // count to 2. The 100 ms limit runs in real time, while the fake clock records only back-off.
  auto got = post(server, {FakeResponse{.stall_before_head = true}, status(200, "second")},
                  PostOptions{.stall_timeout_ms = 100});
  std::string log = ::testing::internal::GetCapturedStderr();
  // Comes before the ASSERT, which would leave the test early and skip it.
  server.release();
  ASSERT_FALSE(got.body);
  EXPECT_EQ(got.body.error(), "stream: no data received for 100 ms");
  EXPECT_EQ(got.slept_ms, 0);
  EXPECT_EQ(got.requests, 1u);
  EXPECT_EQ(log.find("retrying"), std::string::npos) << log;
}

// A clock whose every sleep presses Stop.
class StoppingClock : public FakeClock {
 public:
  explicit StoppingClock(std::atomic<bool>& flag) : flag_(flag) {}
  // Lets the base class record the wait first, then sets the flag, so the caller finds the cancel
  // as soon as its back-off returns.
  void sleep_ms(int64_t ms) override {
    FakeClock::sleep_ms(ms);
    flag_ = true;
  }

 private:
  // Held by reference, so the flag must outlive the clock.
  std::atomic<bool>& flag_;
};

// A flag set beforehand stops the call before it sends anything. A flag set during the back-off
// after the 429 stops it before the second attempt.
TEST(Post, CancelEndsTheCallBeforeOrBetweenAttempts) {
  FakeHttpServer server;
  server.script("/v1", {status(429, "")});
  HttpClient client(provider_http_options());

  std::atomic<bool> cancel{true};
  auto r = post_json_with_retry(client, server.url() + "/v1", {}, json::object(), PostOptions{.cancel = &cancel});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(server.request_count(), 0u);

  // The first half left the flag set, which would end this call before its first request.
  cancel = false;
  auto r2 = post_json_with_retry(client, server.url() + "/v1", {}, json::object(),
                                 PostOptions{.clock = std::make_shared<StoppingClock>(cancel), .cancel = &cancel});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "cancelled");
  // The count covers both calls: none from the first, one from the second.
  EXPECT_EQ(server.request_count(), 1u);
}

// Accepts decimal digits with at most one leading plus, up to the largest 64-bit value; one more
// than that gives no value. The 60 s cap is not applied here, so "120" stays 120.
TEST(Post, RetryAfterParsing) {
  struct Case {
    const char* value;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},          {"+5", 5},       {"120", 120},   {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"5.0", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt},
      {"", std::nullopt}, {"1 2", std::nullopt}, {"++1", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.want) << c.value;
}

namespace {

// Every payload of the stream read from these pieces, copied through a
// buffer of `capacity` or lent in place.
Result<std::vector<std::string>> payloads(std::vector<std::string> pieces, std::string error = {},
                                          size_t capacity = BufferedReader::DEFAULT_CAPACITY,
                                          Lending lending = Lending::no) {
  PieceSource source(std::move(pieces), std::move(error), lending);
  BufferedReader reader(source, capacity);
  std::vector<std::string> out;
  // Each round has three outcomes: an error, which discards the payloads gathered so far; an empty
  // optional, which is the end of the stream; or a payload, which may itself be an empty string.
  for (;;) {
    auto p = next_data_payload(reader);
    if (!p) return fail(p.error());
    if (!*p) return out;
    // Copied into a string of its own, because the reader and its source are gone once this
    // function returns.
    out.emplace_back(**p);
  }
}

}  // namespace

// A payload is what follows "data:" on one line, with white space trimmed from both ends. Lines
// are not joined into events, so two data lines in a row give two payloads, and "data:" alone
// gives an empty one.
TEST(Post, EventStreamFramingTakesDataLinesOnly) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string stream;
    V want;
  } cases[] = {
      {"plain", "data: a\n\n", V{"a"}},
      {"no space, no final line break", "data:a", V{"a"}},
      {"CR LF and surrounding spaces", "data:  x  \r\n\r\n", V{"x"}},
      {"Unicode white space trimmed", "data:\u00a0x\u3000\n", V{"x"}},
      {"event names, ids, comments and blank lines skipped", "event: ping\nid: 7\n: keep-alive\n\nretry: 5\ndata: y\n", V{"y"}},
      {"case-sensitive prefix", "Data: no\nDATA: no\n data: no\ndata: yes\n", V{"yes"}},
      {"short lines", "data\ndat\n\n", V{}},
      {"empty payload", "data:\ndata: \n", V{"", ""}},
      {"each data line is its own event", "data: {\"a\":\ndata: 1}\n\n", V{"{\"a\":", "1}"}},
      {"only one CR removed", "data: z\r\r\n", V{"z"}},
      {"[DONE] is just a payload here", "data: [DONE]\n", V{"[DONE]"}},
      {"nothing", "", V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways of handing over bytes must frame the stream alike.
    for (Lending lending : {Lending::no, Lending::yes}) {
      auto got = payloads({c.stream}, {}, BufferedReader::DEFAULT_CAPACITY, lending);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Post, EventStreamFramingSurvivesEverySplit) {
  // Splits fall inside "data:", inside the payload, between CR and LF, and
  // inside the bytes of "é" and "😀".
  std::string stream = "event: x\r\ndata: {\"t\":\"é😀\"}\r\n\r\ndata: two\n";
  // Runs up to and including the full size, so the first or the last piece is also empty once.
  for (size_t cut = 0; cut <= stream.size(); cut++) {
    // A buffer of one byte forces a refill for every byte, so lines and multi-byte characters have
    // to be put together across refills.
    for (size_t capacity : {size_t{1}, size_t{3}, size_t{8192}}) {
      auto got = payloads({stream.substr(0, cut), stream.substr(cut)}, {}, capacity);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, (std::vector<std::string>{"{\"t\":\"é😀\"}", "two"})) << "cut at " << cut << ", buffer " << capacity;
    }
    // The empty piece in the middle must not be taken for the end of the stream.
    auto lent = payloads({stream.substr(0, cut), "", stream.substr(cut)}, {}, 0, Lending::yes);
    ASSERT_TRUE(lent) << lent.error();
    EXPECT_EQ(*lent, (std::vector<std::string>{"{\"t\":\"é😀\"}", "two"})) << "cut at " << cut << ", lent";
  }
  // 20007 bytes with the prefix and line break, so cutting every 777 bytes spreads one line over
  // 26 pieces.
  std::string long_line = "data: " + std::string(20000, 'x') + "\n";
  for (Lending lending : {Lending::no, Lending::yes}) {
    auto got = payloads(brinvel::testing::split_every(long_line, 777), {}, BufferedReader::DEFAULT_CAPACITY, lending);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].size(), 20000u);
  }
}

TEST(Post, EventStreamFramingFailures) {
  for (Lending lending : {Lending::no, Lending::yes}) {
    const size_t capacity = BufferedReader::DEFAULT_CAPACITY;
    // The byte 0xC3 opens a two-byte character, but "(" cannot continue it.
    auto bad_utf8 = payloads({"data: ok\n", "data: \xc3(\n"}, {}, capacity, lending);
    ASSERT_FALSE(bad_utf8);
    EXPECT_TRUE(bad_utf8.error().starts_with("stream: ")) << bad_utf8.error();

    // At a clean end an unfinished line still counts, as "data:a" does above; here the source's
    // error is reported instead, behind "stream: ".
    auto lost = payloads({"data: ok\n", "data: par"}, "connection reset", capacity, lending);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), "stream: connection reset");

    // A cancel keeps its bare text, without the "stream: " prefix, so callers see the same word
    // wherever it happens.
    auto cancelled = payloads({"data: ok\n"}, std::string(HTTP_CANCELLED), capacity, lending);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "cancelled");
  }

  // "[DONE]" passes the framing as a payload but is not JSON, so `parse_event` refuses it. Text
  // after a complete object is refused too.
  for (const char* payload : {"", "{", "[DONE]", "{\"a\":1}x"}) {
    auto e = parse_event(payload);
    ASSERT_FALSE(e) << payload;
    EXPECT_TRUE(e.error().starts_with("bad event: ")) << e.error();
    // Something must follow the prefix to say what was wrong.
    EXPECT_GT(e.error().size(), std::string("bad event: ").size());
  }
  auto ok = parse_event("{\"a\": [1, null]}");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][0], 1);
}

// A service that streams without line breaks is not held whole: the read
// fails once a line passes its bound.
TEST(Post, ALineWithoutEndIsBounded) {
  // Fills every buffer it is given with "x" and never sends a line break. It ends the stream after
  // twice the bound, so the test finishes even if the bound is not kept.
  struct Endless : ByteSource {
    size_t sent = 0;
    Result<size_t> read(std::span<char> buf) override {
      if (sent > 2 * BufferedReader::MAX_LINE_BYTES) return size_t{0};  // give up: the bound was not kept
      std::fill(buf.begin(), buf.end(), 'x');
      sent += buf.size();
      return buf.size();
    }
  } source;
  BufferedReader reader(source);
  auto payload = next_data_payload(reader);
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error(), "stream: a line passed 64 MiB without a line break");
  // Allows one buffer beyond the bound, since a whole refill may arrive before the length is
  // checked.
  EXPECT_LE(source.sent, BufferedReader::MAX_LINE_BYTES + BufferedReader::DEFAULT_CAPACITY);
}

TEST(Post, StreamStallAndCancelAgainstTheServer) {
  FakeHttpServer server;
  // Sends one event and then goes silent. Both calls below use this script.
  server.script("/stall", {{.content_type = "text/event-stream", .chunks = {"data: 1\n\n"}, .stall_at = 1}});
  HttpClient client(provider_http_options());
  // The limit also covers the wait for the head: long enough for a loaded
  // machine (or a sanitizer build) to answer, short enough to wait out.
  auto r = post_json_with_retry(client, server.url() + "/stall", {}, json::object(), PostOptions{.stall_timeout_ms = 1500});
  ASSERT_TRUE(r) << r.error();
  BufferedReader reader(*r);
  auto first = next_data_payload(reader);
  // Checks two things: that no error came, and that the stream has not ended.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "1");
  auto stalled = next_data_payload(reader);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "stream: no data received for 1500 ms");

  std::atomic<bool> cancel{false};
  // Sets no stall limit of its own, so that the cancel is what ends the read.
  auto r2 = post_json_with_retry(client, server.url() + "/stall", {}, json::object(), PostOptions{.cancel = &cancel});
  ASSERT_TRUE(r2) << r2.error();
  BufferedReader reader2(*r2);
  // Takes the one event there is, leaving the next read to wait on the silent server.
  ASSERT_TRUE(next_data_payload(reader2));
  // The flag may be set before or during the read below; either way it ends as "cancelled". The
  // thread is declared after the flag, so it is joined before the flag goes away.
  std::jthread stop([&] { cancel = true; });
  auto cancelled = next_data_payload(reader2);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled");
}
