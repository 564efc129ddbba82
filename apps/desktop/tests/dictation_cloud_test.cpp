/*
 * Runs cloud transcription against two local fake HTTP servers, one per route, and compares what
 * they receive and what the caller gets back with exact expected bytes and texts. The fixture
 * points both service addresses at those servers, and a test picks the route by storing an account
 * token or an API key before it calls transcribe_cloud. Request counts then show which server was
 * asked, or that nothing was sent. The remaining tests script error statuses, stalls and odd
 * replies, and check the text or error each one turns into.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "account.h"
#include "base/encoding.h"
#include "config.h"
#include "desk/dictation/cloud.h"
#include "desk/system/models.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::CapturedRequest;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::TempHomeTest;

namespace {

constexpr uint8_t OPENROUTER = 7;
const std::string ACCOUNT_PATH(CLOUD_TRANSCRIBE_PATH);
const std::string OPENROUTER_PATH(OPENROUTER_TRANSCRIBE_PATH);
// These heads and tails are matched byte for byte around the Base64 audio, so a change of key
// order or spacing in the request bodies fails the tests even when the JSON means the same.
constexpr std::string_view ACCOUNT_HEAD = R"({"audio":")";
constexpr std::string_view ACCOUNT_TAIL = R"(","format":"wav","language":"en"})";
constexpr std::string_view OPENROUTER_HEAD = R"({"input_audio":{"data":")";
constexpr std::string_view OPENROUTER_TAIL =
    R"(","format":"wav"},"language":"en","model":"nvidia/parakeet-tdt-0.6b-v3"})";

// The account service and OpenRouter, each a server of its own so a test can
// tell which one was asked.
class CloudTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ::setenv("BRINVEL_URL", account.url().c_str(), 1);
    // A provider key in the developer's own environment could otherwise decide the route. TearDown
    // does not put these variables back.
    for (const auto& p : API_PROVIDERS) ::unsetenv(std::string(p.env_var).c_str());
    service_origins().openrouter_site = openrouter.url();
    reset_account_token_for_tests();
    // Both servers answer with success by default, so a request sent to the wrong one still
    // returns "hello" and shows up only in the request counts.
    account.script(ACCOUNT_PATH, {{.body = R"({"text":"hello"})"}});
    openrouter.script(OPENROUTER_PATH, {{.body = R"({"text":"hello"})"}});
  }
  void TearDown() override {
    // Ends replies that are still stalled, before the fixture and its servers go away.
    account.release();
    openrouter.release();
    // The origins are shared by the whole process, so the defaults go back for tests that run
    // later.
    service_origins() = ServiceOrigins{};
    ::unsetenv("BRINVEL_URL");
    reset_account_token_for_tests();
    TempHomeTest::TearDown();
  }
  void sign_in() {
    ASSERT_TRUE(write_account("bv_token"));
    // The reset has to follow the write: it makes the next lookup read the account just written
    // instead of a token remembered from earlier.
    reset_account_token_for_tests();
  }
  void store_key() { ASSERT_TRUE(set_api_key(OPENROUTER, "sk-or-key")); }

  FakeHttpServer account;
  FakeHttpServer openrouter;
};

// The values depend on the index alone, so two calls with the same n give the same samples, and
// they vary so that shifted or swapped samples show in a comparison.
std::vector<float> tone(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; i++) s[i] = 0.25f * std::sin(float(i) * 0.05f);
  return s;
}

std::string decode_base64(std::string text) {
  // The decoder takes the URL alphabet without padding, so standard Base64 is translated first:
  // "+" to "-", "/" to "_", and trailing "=" removed.
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  auto bytes = base64url_decode(text);
  EXPECT_TRUE(bytes);
  // A failed decode is recorded above and comes back as an empty string, so the caller goes on to
  // its own comparison instead of reading a missing value.
  return bytes.value_or("");
}

// The Base64 text between a body's fixed head and tail, or a failure.
std::string posted_wav(const std::string& body, std::string_view head, std::string_view tail) {
  EXPECT_TRUE(body.starts_with(head)) << body.substr(0, 80);
  EXPECT_TRUE(body.ends_with(tail)) << body.substr(body.size() - std::min<size_t>(body.size(), 120));
  // EXPECT records a failure but does not return, so the test is repeated here. Without it, the
  // subtraction below would wrap around for a body shorter than head and tail.
  if (!body.starts_with(head) || !body.ends_with(tail)) return {};
  std::string b64 = body.substr(head.size(), body.size() - head.size() - tail.size());
  // Checked before decoding because decode_base64 would also accept the URL characters "-" and
  // "_", which must not appear in the posted text.
  EXPECT_EQ(b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  return decode_base64(b64);
}

// Little-endian read, starting from the highest byte: 24 7D 00 00 gives 0x7D24, which is 32036.
// The cast to uint8_t keeps bytes above 0x7F from being sign-extended.
uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | uint8_t(b[at + i]);
  return v;
}
int16_t i16_at(const std::string& b, size_t at) { return int16_t(uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8))); }

// The 44 header bytes for n samples, field by field as the format lays them out.
std::string wav_header(uint32_t n) {
  std::string h;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) h += char((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&](uint16_t v) {
    h += char(v & 0xff);
    h += char(v >> 8);
  };
  h += "RIFF";
  // The RIFF size counts everything after its own first 8 bytes: 44 + 2n - 8 = 36 + 2n.
  u32(36 + 2 * n);
  h += "WAVE";
  h += "fmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  // Bytes per second: 16000 mono samples of 2 bytes each.
  u32(32000);
  u16(2);
  u16(16);
  h += "data";
  u32(2 * n);
  return h;
}

}  // namespace

TEST_F(CloudTest, AccountRouteRequestAndWav) {
  sign_in();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Samples and the 16-bit values they must become; the rest of the second is 0.25.
  const std::pair<float, int16_t> probes[] = {{1.5f, 32767}, {-1.5f, -32767}, {1.0f, 32767}, {-1.0f, -32767},
                                              {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0},      {nan, 0},
                                              {-nan, 0},     {inf, 0},        {-inf, 0},     {0.25f, 8191}};
  // The expected values agree with clamping to -1..1, scaling by 32767 and dropping the fraction:
  // 0.25 gives 8191.75 and so 8191, and -0.5 gives -16383.5 and so -16383. Infinities become 0 and
  // are not clamped to full scale.
  std::vector<float> samples(16'000, 0.25f);
  for (size_t i = 0; i < std::size(probes); i++) samples[i] = probes[i].first;

  auto text = transcribe_cloud(samples);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello");
  ASSERT_EQ(account.request_count(), 1u);
  EXPECT_EQ(openrouter.request_count(), 0u);

  const CapturedRequest r = account.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/desktop/v1/transcribe");
  EXPECT_EQ(r.header("authorization"), "Bearer bv_token");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  // The title header goes out on the OpenRouter route and must be absent here.
  EXPECT_EQ(r.header("x-title"), std::nullopt);

  std::string wav = posted_wav(r.body, ACCOUNT_HEAD, ACCOUNT_TAIL);
  // 44 header bytes plus 2 for each of 16,000 samples. A wrong size stops the test here, because
  // the loop below indexes the string without checking.
  ASSERT_EQ(wav.size(), 32'044u);
  // The header is compared with one built by hand, so wav_file is tied to the format here, and the
  // other tests can then use it as their reference.
  EXPECT_EQ(wav.substr(0, 44), wav_header(16'000));
  EXPECT_EQ(u32_at(wav, 4), 32'036u);
  EXPECT_EQ(u32_at(wav, 40), 32'000u);
  for (size_t i = 0; i < samples.size(); i++) {
    int16_t want = i < std::size(probes) ? probes[i].second : int16_t(8191);
    ASSERT_EQ(i16_at(wav, 44 + 2 * i), want) << "sample " << i;
  }
  // The whole file as built here is the file that was posted.
  EXPECT_EQ(wav, wav_file(samples));
}

// The body is made piece by piece; whatever the length, it must be the
// Base64 text of the one WAV file.
TEST(CloudBody, EqualsTheWholeFileEncoded) {
  // (49152 - 44) / 2 = 24554 samples, and 44 + 2 * 24554 = 49152 bytes. That is a multiple of 3,
  // so the piece encodes to 65536 characters without padding; padding in the middle of the body
  // would break the Base64.
  const size_t piece_samples = (3 * 16384 - 44) / 2;  // header and samples fill the first piece exactly
  // The three smallest lengths cover each kind of ending: 44 bytes end in "=", 46 in "==" and 48
  // in no padding. The others fall just before, on and after the piece boundary, or span several
  // pieces.
  for (size_t n : {size_t(0), size_t(1), size_t(2), piece_samples - 1, piece_samples, piece_samples + 1,
                   piece_samples + 6144, size_t(16'000), size_t(100'003)}) {
    SCOPED_TRACE(n);
    auto samples = tone(n);
    const std::string audio = base64_encode(wav_file(samples));
    EXPECT_EQ(account_transcribe_body(samples), std::string(ACCOUNT_HEAD) + audio + std::string(ACCOUNT_TAIL));
    EXPECT_EQ(openrouter_transcribe_body(samples),
              std::string(OPENROUTER_HEAD) + audio + std::string(OPENROUTER_TAIL));
  }
}

// With a key stored and no sign-in, the recording must go to OpenRouter and leave the account
// server untouched.
TEST_F(CloudTest, OpenRouterRouteRequest) {
  store_key();
  auto samples = tone(4'000);
  auto text = transcribe_cloud(samples);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello");
  EXPECT_EQ(account.request_count(), 0u);
  ASSERT_EQ(openrouter.request_count(), 1u);
  const CapturedRequest r = openrouter.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/audio/transcriptions");
  EXPECT_EQ(r.header("authorization"), "Bearer sk-or-key");
  EXPECT_EQ(r.header("x-title"), "Brinvel");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(posted_wav(r.body, OPENROUTER_HEAD, OPENROUTER_TAIL), wav_file(samples));
  // The body is the JSON a parser reads back, keys in ascending order.
  auto parsed = json::parse(r.body);
  EXPECT_EQ(parsed["model"], "nvidia/parakeet-tdt-0.6b-v3");
  // The JSON library sorts keys and dumps without spaces, so equality also holds the
  // hand-assembled body to that compact form.
  EXPECT_EQ(parsed.dump(), r.body);
}

// With both credentials stored, the account is asked, and the header shows that it gets its own
// token and not the OpenRouter key.
TEST_F(CloudTest, SignInWinsOverKey) {
  sign_in();
  store_key();
  ASSERT_TRUE(transcribe_cloud(tone(2'000)));
  EXPECT_EQ(account.request_count(), 1u);
  EXPECT_EQ(openrouter.request_count(), 0u);
  EXPECT_EQ(account.requests()[0].header("authorization"), "Bearer bv_token");
}

TEST_F(CloudTest, RefusedBeforeSending) {
  struct Case {
    std::string name;
    bool signed_in;
    size_t samples;
    std::string error;  // empty: accepted and sent
  };
  // The signed-out case has to come first, because a sign-in lasts for the rest of the loop.
  const Case cases[] = {
      {"no sign-in and no key", false, 16'000, "Cloud dictation needs your Brinvel sign-in or an OpenRouter key"},
      {"one sample over two minutes", true, MAX_CLOUD_SAMPLES + 1, "Cloud dictation takes up to 2 minutes at a time"},
      {"ten minutes", true, 10 * 60 * 16'000, "Cloud dictation takes up to 2 minutes at a time"},
      {"exactly two minutes", true, MAX_CLOUD_SAMPLES, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in) sign_in();
    // The server's count keeps growing across cases, so each case compares against its own
    // starting point.
    size_t before = account.request_count();
    auto text = transcribe_cloud(tone(c.samples));
    if (c.error.empty()) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(account.request_count(), before + 1);
      // Base64 turns every started group of 3 bytes into 4 characters, hence the + 2 before
      // dividing. Two minutes are 1,920,000 samples, or 3,840,044 bytes, which become 5,120,060
      // characters plus the 43 of head and tail.
      EXPECT_EQ(account.requests().back().body.size(),
                ACCOUNT_HEAD.size() + ACCOUNT_TAIL.size() + (44 + 2 * c.samples + 2) / 3 * 4);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), c.error);
      EXPECT_EQ(account.request_count(), before);
    }
  }
  EXPECT_EQ(openrouter.request_count(), 0u);
}

TEST_F(CloudTest, ErrorStatusesOnBothRoutes) {
  const std::pair<int, std::string> statuses[] = {
      {401, "Sign in to Brinvel again to dictate"},
      {402, "Your usage allowance is used up for now"},
      {429, "Your usage allowance is used up for now"},
      {500, "Transcription failed (HTTP 500)"},
      {404, "Transcription failed (HTTP 404)"},
  };
  // The account pass comes first and ends by spoiling the token. A working sign-in wins over a
  // key, so otherwise the second pass would still go to the account server.
  for (bool via_account : {true, false}) {
    SCOPED_TRACE(via_account ? "account" : "OpenRouter");
    if (via_account) {
      sign_in();
    } else {
      store_key();
    }
    FakeHttpServer& server = via_account ? account : openrouter;
    const std::string& path = via_account ? ACCOUNT_PATH : OPENROUTER_PATH;
    for (const auto& [status, error] : statuses) {
      // The body holds a valid transcript on purpose: code that ignored the status would return
      // "not this" and fail the assertion.
      server.script(path, {{.status = status, .body = R"({"text":"not this"})"}});
      auto text = transcribe_cloud(tone(1'000));
      ASSERT_FALSE(text) << status;
      EXPECT_EQ(text.error(), error);
    }
    if (via_account) {
      ASSERT_TRUE(write_account("x"));  // no longer a valid token
      reset_account_token_for_tests();
    }
  }
}

// Points the account address at a port with no listener, replacing the one from SetUp. The final
// size check demands some detail after the fixed prefix without tying the test to its wording.
TEST_F(CloudTest, ClosedPort) {
  ::setenv("BRINVEL_URL", fmt::format("http://127.0.0.1:{}", brinvel::testing::free_port()).c_str(), 1);
  sign_in();
  auto text = transcribe_cloud(tone(1'000));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("Couldn't reach the transcription service: ")) << text.error();
  EXPECT_GT(text.error().size(), std::string_view("Couldn't reach the transcription service: ").size());
}

// A service that takes the upload and then says nothing must not keep the
// task waiting: both limits end it with the client's text.
TEST_F(CloudTest, StalledServiceEndedByLimits) {
  // The cases below use their own short limits, so the defaults of one and five minutes are
  // checked here.
  EXPECT_EQ(CloudLimits{}.stall_ms, 60'000);
  EXPECT_EQ(CloudLimits{}.total_ms, 300'000);
  sign_in();
  struct Case {
    std::string name;
    FakeResponse response;
    CloudLimits limits;
    std::string error;
  };
  // The other limit is 0 in each case, so the one named has to end the call. Once the reply has
  // begun, as in the last case, the error no longer starts with "Couldn't reach".
  const Case cases[] = {
      {"no head, no-byte limit", {.body = "{}", .stall_before_head = true}, {.stall_ms = 300, .total_ms = 0},
       "Couldn't reach the transcription service: no data received for 300 ms"},
      {"no head, whole-exchange limit", {.body = "{}", .stall_before_head = true}, {.stall_ms = 0, .total_ms = 300},
       "Couldn't reach the transcription service: "},
      {"body stops half way", {.chunks = {R"({"text":)"}, .stall_at = 1}, {.stall_ms = 300, .total_ms = 0},
       "no data received for 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account.script(ACCOUNT_PATH, {c.response});
    // Should a limit not work, the stall ends after a while and the call
    // succeeds, failing the test instead of hanging it.
    std::jthread watchdog([this](std::stop_token stop) {
      // Waits up to 100 * 50 ms = 5 s, far beyond the 300 ms limits, in short steps so that a stop
      // request is noticed quickly and the join at the end of the case takes little time.
      for (int i = 0; i < 100 && !stop.stop_requested(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!stop.stop_requested()) account.release();
    });
    auto text = transcribe_cloud(tone(1'000), c.limits);
    // Comes before the assertions so that a call which ended in time does not leave the watchdog
    // to release the server.
    watchdog.request_stop();
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with(c.error)) << text.error();
  }
}

// Valid JSON without a string under "text" counts as an empty transcript, not an error. Bodies
// that don't parse, exceed the cap or break off are errors.
TEST_F(CloudTest, Replies) {
  sign_in();
  struct Case {
    std::string name;
    FakeResponse response;
    Result<std::string> expect;  // an error text here is a prefix
  };
  // 11 MiB against a cap of 10 MiB. The reply around it is well-formed JSON, so its size is the
  // sole reason to refuse it.
  const std::string big_text(11 * 1024 * 1024, 'a');
  const Case cases[] = {
      {"text with spaces and a line break", {.body = "{\"text\":\"  hello world \\n \"}"}, "hello world"},
      {"text a number", {.body = R"({"text":42})"}, ""},
      {"text an object", {.body = R"({"text":{}})"}, ""},
      {"text missing", {.body = R"({"transcript":"hello"})"}, ""},
      {"null", {.body = "null"}, ""},
      {"HTML as JSON", {.content_type = "application/json", .body = "<html><body>Bad gateway</body></html>"},
       std::unexpected("[json.exception.parse_error.101]")},
      {"empty body", {.body = ""}, std::unexpected("[json.exception.parse_error.101]")},
      {"over the 10 MiB cap", {.body = R"({"text":")" + big_text + R"("})"},
       std::unexpected("response body is larger than 10485760 bytes")},
      {"endless body over the cap",
       {.chunks = std::vector<std::string>(12, std::string(1024 * 1024, ' ')), .cut = true},
       std::unexpected("response body is larger than 10485760 bytes")},
      {"cut off mid-body", {.chunks = {R"({"text":"hel)"}, .cut = true}, std::unexpected("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account.script(ACCOUNT_PATH, {c.response});
    auto text = transcribe_cloud(tone(1'000));
    // The cut to 200 characters keeps an 11 MiB transcript out of the failure message.
    ASSERT_EQ(text.has_value(), c.expect.has_value()) << (text ? *text : text.error()).substr(0, 200);
    if (text) {
      EXPECT_EQ(*text, *c.expect);
    } else {
      EXPECT_TRUE(text.error().starts_with(c.expect.error())) << text.error();
      // The cut-off case expects an empty prefix, which matches any error, so this line is what
      // demands a message there.
      EXPECT_FALSE(text.error().empty());
      // The server did answer in these cases, so the error must not claim it was out of reach.
      EXPECT_FALSE(text.error().starts_with("Couldn't reach")) << text.error();
    }
  }
}
