/*
 * Pins down how a ChatGPT sign-in is stored, read back and renewed. The first tests call the text,
 * token and reply parsers directly; the later ones go through a scripted local server. In the
 * renewal tests three things are shared: the record at auth_path(), the fake clock that decides
 * whether it has expired, and the server's request count, which adds up over a test. Those tests
 * store a record and script a reply before calling usable_auth, then check the returned record,
 * the file and the number of requests sent.
 */
#include <sys/stat.h>

#include <barrier>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "model/chatgpt/auth.h"
#include "chatgpt_test_support.h"
#include "support/fake_clock.h"
#include "support/process_table.h"

namespace brinvel {
namespace {

using testing::ChatGptTest;
using testing::FakeClock;
using testing::FakeResponse;
using testing::make_jwt;

// Positional, so the order matters: access token, refresh token, account id, email, expiry in Unix
// seconds, model. The tests below compare whole records against it.
const Auth SAMPLE{"acc", "ref", "acct-1", "a@b.c", 1700000000, std::nullopt};

// ---- the record and its file ----

TEST(AuthRecord, WrittenCompactInFieldOrderWithNullModel) {
  // Compared as exact text, so a reordered key, an added space or a dropped null model fails here
  // even though the JSON would mean the same.
  EXPECT_EQ(auth_json(SAMPLE),
            R"({"access_token":"acc","refresh_token":"ref","account_id":"acct-1","email":"a@b.c",)"
            R"("expires_at":1700000000,"model":null})");
  Auth with_model = SAMPLE;
  with_model.model = "gpt-6-luna";
  EXPECT_TRUE(auth_json(with_model).ends_with(R"(,"model":"gpt-6-luna"})"));
  EXPECT_EQ(parse_auth(auth_json(with_model)), with_model);
}

// Each row is a text and whether it must load. Key order, unknown members, outer whitespace and a
// missing model are tolerated, and a bare array works if it has all six values. A missing or
// repeated field, a wrong type, a negative or fractional expiry, trailing text or a cut-off object
// rejects the whole record.
TEST(AuthRecord, ReadingRules) {
  // Has no braces and no expiry, so each row can add its own ending. The row with
  // "extra":{"email":1} shows that a nested key of the same name does not count as a duplicate.
  const std::string base = R"("access_token":"acc","refresh_token":"ref","account_id":"acct-1","email":"a@b.c")";
  struct Case {
    std::string text;
    bool loads;
    std::optional<std::string> model = std::nullopt;
  } cases[] = {
      {"{" + base + R"(,"expires_at":1700000000,"model":null})", true},
      {"{" + base + R"(,"expires_at":1700000000})", true},
      {"{" + base + R"(,"expires_at":1700000000,"model":"m","extra":{"email":1}})", true, "m"},
      {R"({"expires_at":1700000000,"email":"a@b.c","account_id":"acct-1","refresh_token":"ref","access_token":"acc"})",
       true},
      {" {" + base + R"(,"expires_at":1700000000} )" + "\n", true},
      {R"(["acc","ref","acct-1","a@b.c",1700000000,"m"])", true, "m"},
      {R"(["acc","ref","acct-1","a@b.c",1700000000,null])", true},
      // unreadable
      {R"(["acc","ref","acct-1","a@b.c",1700000000])", false},
      {R"({"access_token":"acc","refresh_token":"ref","account_id":"acct-1","expires_at":1})", false},
      {"{" + base + R"(,"expires_at":-1})", false},
      {"{" + base + R"(,"expires_at":5.0})", false},
      {"{" + base + R"(,"expires_at":"5"})", false},
      {"{" + base + R"(,"expires_at":1,"model":7})", false},
      {"{" + base + R"(,"expires_at":1,"email":"x@y.z"})", false},
      {"{" + base + R"(,"expires_at":1} x)", false},
      {"{" + base + R"(,"expires_at":1)", false},
      {R"({"access_token":1,"refresh_token":"ref","account_id":"acct-1","email":"a@b.c","expires_at":1})", false},
      {"", false},
      // nested past any real record
      {"{" + base + R"(,"expires_at":1,"extra":)" + std::string(300, '[') + std::string(300, ']') + "}", false},
      {"{" + base + R"(,"expires_at":1,"extra":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}", false},
  };
  for (const auto& c : cases) {
    auto a = parse_auth(c.text);
    EXPECT_EQ(a.has_value(), c.loads) << c.text;
    // The fields are checked only when loading was both expected and achieved; a mismatch has
    // already been reported by the line above.
    if (a && c.loads) {
      EXPECT_EQ(a->access_token, "acc");
      EXPECT_EQ(a->email, "a@b.c");
      EXPECT_EQ(a->model, c.model) << c.text;
    }
  }
}

class AuthFile : public testing::TempHomeTest {};

// Neither "deep" nor "er" exists beforehand, so the save has to create both levels.
TEST_F(AuthFile, SaveCreatesFoldersWithPrivateModeAndLoadReadsItBack) {
  fs::path path = home() / "deep" / "er" / "chatgpt.json";
  ASSERT_TRUE(save_auth(path, SAMPLE));
  EXPECT_EQ(load_auth(path), SAMPLE);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving the permissions:
  // read and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file with wider rights is narrowed on the next save.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(save_auth(path, SAMPLE));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuthFile, MissingOrUnreadableFilesLoadAsNothing) {
  EXPECT_FALSE(load_auth(home() / "chatgpt.json"));
  std::string bad = auth_json(SAMPLE);
  // Swaps one letter inside the email for a byte that never occurs in UTF-8. The JSON structure
  // stays intact, so the encoding alone makes the load fail.
  bad.replace(bad.find("a@b.c"), 1, "\xff");
  ASSERT_TRUE(write_file_atomic(home() / "chatgpt.json", bad));
  EXPECT_FALSE(load_auth(home() / "chatgpt.json"));
}

TEST_F(AuthFile, SaveFailureReportsTheSystemText) {
  // A regular file stands where the save needs a folder. Its path then runs through a non-folder,
  // which the system reports as "Not a directory".
  ASSERT_TRUE(write_file_atomic(home() / "blocker", "x"));
  auto r = save_auth(home() / "blocker" / "chatgpt.json", SAMPLE);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
}

// ---- tokens ----

TEST(JwtClaims, ReadsThePayloadOrGivesNull) {
  json claims = {{"exp", 42}, {"email", "é@x"}};
  EXPECT_EQ(jwt_claims(make_jwt(claims)), claims);
  // JWT parts normally carry no base64 padding; this one does and must still decode. The first and
  // last parts are single letters, so the result depends on the middle part alone.
  std::string padded = "h." + base64url_encode(dump_compact(claims)) + "==.s";
  EXPECT_EQ(jwt_claims(padded), claims);
  EXPECT_EQ(jwt_claims("no-dots"), nullptr);
  EXPECT_EQ(jwt_claims("h.!!!.s"), nullptr);
  EXPECT_EQ(jwt_claims("h." + base64url_encode("not json") + ".s"), nullptr);
  EXPECT_EQ(jwt_claims(""), nullptr);
}

// The order of preference for the message is error_description, then error, then the missing
// access token. A token of the wrong type, such as the number 12, counts as missing, and so does a
// reply that is not an object.
TEST(TokenResponse, FailuresNameTheProblem) {
  struct Case {
    json reply;
    std::string error;
  } cases[] = {
      {{{"error", "invalid_grant"}, {"error_description", "Code expired"}}, "OpenAI sign-in failed: Code expired"},
      {{{"error", "invalid_grant"}}, "OpenAI sign-in failed: invalid_grant"},
      {json::object(), "OpenAI sign-in failed: no access token"},
      {{{"access_token", 12}}, "OpenAI sign-in failed: no access token"},
      {json::array(), "OpenAI sign-in failed: no access token"},
  };
  for (const auto& c : cases) {
    auto r = parse_token_response(c.reply, nullptr);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Shows which source wins for each field: the token claims, then the reply, then the previous
// record, then a default. The model never comes from the reply; it is carried over from the
// previous record.
TEST(TokenResponse, FieldsFromClaimsReplyAndPreviousRecord) {
  FakeClock clock;  // 1,700,000,000 s
  const std::string ns(CHATGPT_AUTH_CLAIM);
  Auth previous{"old", "old-refresh", "old-acct", "old@x", 5, "gpt-6-luna"};

  // Everything from a full sign-in reply.
  json full = {{"access_token", make_jwt({{"exp", 1800000000}, {ns, {{"chatgpt_account_id", "from-access"}}}})},
               {"id_token", make_jwt({{"email", "me@x"}, {ns, {{"chatgpt_account_id", "from-id"}}}})},
               {"refresh_token", "r2"},
               {"expires_in", 10}};
  auto a = parse_token_response(full, &previous, clock);
  ASSERT_TRUE(a);
  // Both tokens name an account and the id token's wins. The expiry is the access token's "exp";
  // expires_in would have given 1700000010.
  EXPECT_EQ(*a, (Auth{full["access_token"].get<std::string>(), "r2", "from-id", "me@x", 1800000000, "gpt-6-luna"}));

  // A bare refresh reply keeps what the previous record had.
  json bare = {{"access_token", "opaque"}, {"expires_in", 100}};
  a = parse_token_response(bare, &previous, clock);
  ASSERT_TRUE(a);
  // "opaque" is not a JWT, so there are no claims to read and the expiry becomes the clock plus
  // expires_in: 1700000000 + 100.
  EXPECT_EQ(*a, (Auth{"opaque", "old-refresh", "old-acct", "old@x", 1700000100, "gpt-6-luna"}));

  // Without a previous record: empty fields, no model, an hour by default.
  json account_in_access = {{"access_token", make_jwt({{ns, {{"chatgpt_account_id", "from-access"}}}})},
                            {"expires_in", -5}};
  a = parse_token_response(account_in_access, nullptr, clock);
  ASSERT_TRUE(a);
  // A negative expires_in is ignored rather than subtracted, so the default hour applies:
  // 1700000000 + 3600. The account id falls back to the access token's claim because there is no
  // id token.
  EXPECT_EQ(*a, (Auth{account_in_access["access_token"].get<std::string>(), "", "from-access", "", 1700003600, std::nullopt}));

  // A numeric but fractional "exp" is not an expiry.
  json fractional = {{"access_token", make_jwt({{"exp", 1.5}})}};
  EXPECT_EQ(parse_token_response(fractional, nullptr, clock)->expires_at, 1700003600u);
}

class TokenEndpoint : public ChatGptTest {};

// An HTTP 400 with a JSON body still counts as a successful call. The body is handed back as it
// is, and parse_token_response is what turns it into a sign-in error.
TEST_F(TokenEndpoint, PostsTheFormAndReadsJsonWhateverTheStatus) {
  server.script("/oauth/token", {FakeResponse{.status = 400, .body = R"({"error":"invalid_grant"})"}});
  auto r = token_request({{"grant_type", "refresh_token"}, {"scope", "openid profile email"}, {"x", "a&b=c/é"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json({{"error", "invalid_grant"}}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // Fields go out in the order given. A space becomes a plus sign, reserved characters become
  // percent codes, and é becomes two codes because it is two bytes in UTF-8.
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&scope=openid+profile+email&x=a%26b%3Dc%2F%C3%A9");
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(TokenEndpoint, UnreachableAndUnreadableReplies) {
  server.script("/oauth/token", {FakeResponse{.status = 502, .content_type = "text/html", .body = "<html>"}});
  auto r = token_request({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find("parse error") != std::string::npos) << r.error();

  auto s = chatgpt_settings();
  // Points the sign-in address at a local port with no listener, so the connection itself fails
  // and no reply arrives to be parsed.
  s.auth_base = "http://127.0.0.1:" + std::to_string(testing::free_port());
  set_chatgpt_settings(s);
  r = token_request({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Couldn't reach OpenAI: ")) << r.error();
}

// ---- renewing the stored record ----

class Refresh : public ChatGptTest {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();  // 1,700,000,000 s
  uint64_t now() { return static_cast<uint64_t>(clock->now_secs()); }

  // The optional arguments put the refresh token before the access token, the reverse of their
  // order in Auth. A failed ASSERT here leaves only this helper, not the test that called it.
  void store(uint64_t expires_at, std::string refresh = "r1", std::string access = "a1") {
    ASSERT_TRUE(save_auth(auth_path(), Auth{access, refresh, "acct", "me@x", expires_at, "gpt-6-luna"}));
  }
  // The reply names account "acct2" while store() writes "acct", so a test can tell a renewed
  // record from the stored one.
  void answer_refresh(uint64_t exp) {
    server.script("/oauth/token", {FakeResponse{.body = dump_compact(token_reply("acct2", exp, "", ""))}});
  }
};

TEST_F(Refresh, RenewsWithinTheMarginOnly) {
  // The margin is 120 seconds: with 121 left the stored token is used without a request, with
  // exactly 120 left it is renewed.
  store(now() + 121);
  auto a = usable_auth(auth_path(), clock);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->access_token, "a1");
  EXPECT_EQ(server.request_count(), 0u);

  store(now() + 120);
  answer_refresh(now() + 3600);
  a = usable_auth(auth_path(), clock);
  ASSERT_TRUE(a) << a.error();
  EXPECT_NE(a->access_token, "a1");
  EXPECT_EQ(a->refresh_token, "r1");  // kept: the reply had none
  EXPECT_EQ(a->account_id, "acct2");
  EXPECT_EQ(a->model, "gpt-6-luna");
  // The record handed to the caller and the one on disk must be the same, since the next call
  // starts from the file.
  EXPECT_EQ(load_auth(auth_path()), *a);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/oauth/token");
  EXPECT_EQ(reqs[0].body,
            "grant_type=refresh_token&refresh_token=r1&client_id=" + testing::TEST_CLIENT_ID +
                "&scope=openid+profile+email");
}

// Three ways to fail: no record at all, a record without a refresh token, which fails before any
// request, and a refusal by the service. The last two give the same message, so the service's own
// text "used" does not reach the caller.
TEST_F(Refresh, FailuresOfTheRenewal) {
  EXPECT_EQ(usable_auth(auth_path(), clock).error(), "Sign in with ChatGPT again.");

  store(now(), "");
  EXPECT_EQ(usable_auth(auth_path(), clock).error(), "Your ChatGPT sign-in expired. Sign in again.");
  EXPECT_EQ(server.request_count(), 0u);

  store(now());
  server.script("/oauth/token",
                {FakeResponse{.status = 401, .body = R"({"error":"invalid_grant","error_description":"used"})"}});
  EXPECT_EQ(usable_auth(auth_path(), clock).error(), "Your ChatGPT sign-in expired. Sign in again.");
  EXPECT_EQ(load_auth(auth_path())->access_token, "a1");  // left as it was
}

// The last argument is the access token the service just turned down. If it equals the stored one,
// a renewal is forced even with an hour left on it; if it differs, the stored token is newer and
// is returned without a request.
TEST_F(Refresh, RefusedTokenIsRenewedUnlessAlreadyReplaced) {
  store(now() + 3600);
  answer_refresh(now() + 7200);
  std::string refused = "a1";
  auto a = usable_auth(auth_path(), clock, &refused);
  ASSERT_TRUE(a);
  EXPECT_NE(a->access_token, "a1");
  EXPECT_EQ(server.request_count(), 1u);

  // Someone else renewed it after our request was refused: theirs is used.
  refused = "a-older";
  auto b = usable_auth(auth_path(), clock, &refused);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->access_token, a->access_token);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Refresh, ConcurrentRenewalsSendOneRequest) {
  store(now() - 10);
  answer_refresh(now() + 3600);
  constexpr int N = 8;
  // Holds all eight threads until the last one arrives, so their calls overlap as closely as
  // possible. A thread that comes late must still find the renewed record instead of sending a
  // second request.
  std::barrier start(N);
  std::vector<Result<Auth>> results(N, fail(""));
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot, and the slots are read after the joins, so no lock is needed.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = usable_auth(auth_path(), clock);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.request_count(), 1u);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->access_token, results[0]->access_token);
  }
}

// Callers waiting on a renewal wait on the one under way, each with its own
// Stop; the renewal outlives them and saves what the service answers.
TEST_F(Refresh, CallersThatStopLeaveTheRenewalToFinish) {
  store(now() - 10);
  FakeResponse held{.body = dump_compact(token_reply("acct2", now() + 3600, "r2", ""))};
  held.stall_before_head = true;
  server.script("/oauth/token", {held});
  std::atomic<bool> stop_first{false}, stop_second{false};
  auto first = std::async(std::launch::async, [&] { return usable_auth(auth_path(), clock, nullptr, &stop_first); });
  // Waits until the first caller's request has reached the server, so that the second caller
  // arrives while that renewal is under way.
  ASSERT_TRUE(server.wait_for_requests(1));
  auto second = std::async(std::launch::async, [&] { return usable_auth(auth_path(), clock, nullptr, &stop_second); });
  stop_first = true;
  stop_second = true;
  // The token service holds its answer until released; both stops come first.
  bool ended_first = first.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                     second.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before the checks, so a failed expectation cannot leave the held reply blocking the
  // get() calls below.
  server.release();
  EXPECT_TRUE(ended_first) << "a Stop waited for the token service";
  EXPECT_EQ(first.get().error(), "cancelled");
  EXPECT_EQ(second.get().error(), "cancelled");

  // Neither stopped caller took the renewed token, yet this call gets it, by joining the renewal
  // or reading its result. The count of one below proves that no second request was made.
  auto a = usable_auth(auth_path(), clock);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->refresh_token, "r2");
  // Polled, so the test does not depend on the file being written by the time the call returns.
  EXPECT_TRUE(testing::wait_until([&] { return load_auth(auth_path()) == *a; }));
  EXPECT_EQ(server.request_count(), 1u);

  // A Stop pressed before a renewal is needed sends nothing.
  store(now() - 10, "r2", "a-old");
  std::atomic<bool> stopped{true};
  EXPECT_EQ(usable_auth(auth_path(), clock, nullptr, &stopped).error(), "cancelled");
  EXPECT_EQ(server.request_count(), 1u);
}

// A build without a client id says so before any request, instead of
// spending the refresh token on a request the service refuses.
TEST_F(Refresh, WithoutAClientIdNothingIsSent) {
  ChatGptSettings s = chatgpt_settings();
  s.client_id = "";
  set_chatgpt_settings(s);
  // With a good reply ready, a request sent by mistake would succeed and be counted, so the errors
  // below can only come from the check made before sending.
  answer_refresh(now() + 3600);
  store(now() + 3600);
  EXPECT_TRUE(usable_auth(auth_path(), clock));  // a fresh token needs no renewal
  store(now() - 10);
  EXPECT_EQ(usable_auth(auth_path(), clock).error(), NO_CLIENT_ID);
  std::string refused = "a1";
  store(now() + 3600);
  // The stored token has an hour left, but being refused it needs a renewal, which stops at the
  // same check.
  EXPECT_EQ(usable_auth(auth_path(), clock, &refused).error(), NO_CLIENT_ID);
  EXPECT_EQ(token_request({{"grant_type", "refresh_token"}, {"refresh_token", "r1"}, {"client_id", ""}}).error(),
            NO_CLIENT_ID);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(load_auth(auth_path())->refresh_token, "r1");
}

// Only the model changes in the stored record. With no record there is nothing to attach it to,
// and the call must not create a file without tokens.
TEST_F(Refresh, RememberModelKeepsTheTokens) {
  store(now() + 3600);
  remember_model(auth_path(), "gpt-5.6");
  auto a = load_auth(auth_path());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->model, "gpt-5.6");
  EXPECT_EQ(a->access_token, "a1");
  fs::remove(auth_path());
  remember_model(auth_path(), "gpt-5.6");  // no record: nothing written
  EXPECT_FALSE(fs::exists(auth_path()));
}

}  // namespace
}  // namespace brinvel
