/*
 * Runs chatgpt_sign_in end to end on loopback: a fake browser thread plays the redirect to the
 * callback port while the fixture's fake HTTP server plays the token service. A flow test scripts
 * the token reply if it needs one, hands the browser's opener to chatgpt_sign_in, checks the
 * returned record or error, and then reads the browser's answers, which joins the thread. The
 * settings are shared by the whole process, so the fixture tests take the port and client id from
 * them. The tests ahead of the SignIn ones check URL building, query parsing and the page markup
 * without a connection.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "model/chatgpt/sign_in.h"
#include "chatgpt_test_support.h"
#include "support/loopback_client.h"
#include "support/fake_clock.h"

namespace brinvel {
namespace {

using testing::ChatGptTest;
using testing::FakeResponse;

using testing::connect_loopback;
using testing::raw_exchange;

// The target goes into the request line unescaped, so a caller must percent-encode a value that
// could hold reserved characters. The blank line at the end completes the request, which has no
// body.
std::string get(const std::string& target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nUser-Agent: test\r\n\r\n", target);
}

// Builds the whole expected response, so the tests compare status, headers and body byte for byte.
// Content-Length counts the page after escaping, which is why the page is made first.
std::string page_answer(const std::string& text) {
  std::string page = sign_in_page(text);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

const std::string NOT_FOUND = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// Plays the browser: remembers the authorize URL, then sends the requests
// that `script` makes from it (the state and code it should use), in order.
class FakeBrowser {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& state)>;
  // half_close goes straight to raw_exchange; passing false gives a browser that waits for the
  // server to close the connection first.
  explicit FakeBrowser(Script script, bool half_close = true) : script_(std::move(script)), half_close_(half_close) {}
  // A test that leaves early through an ASSERT may still have the thread running. Destroying a
  // joinable std::thread ends the process, and the thread also uses this object's members.
  ~FakeBrowser() {
    if (thread_.joinable()) thread_.join();
  }
  // The returned function holds a pointer to this object, so the browser must outlive the sign-in.
  // It starts the requests on a thread and returns at once, because the sign-in that calls it has
  // to go on and answer them. Use it once per browser: assigning to thread_ while it is still
  // joinable would terminate the process.
  PageOpener opener() {
    return [this](const std::string& url) {
      url_ = url;
      // query_param returns the decoded value, so a script that puts the state back into a URL has
      // to encode it again if it may hold reserved characters. A URL without a state would make
      // this dereference invalid.
      std::string state = *query_param(url.substr(url.find('?') + 1), "state");
      // The script runs here, on the caller's thread, so whatever it captured by reference is not
      // touched from the browser thread.
      auto requests = script_(state);
      uint16_t port = chatgpt_settings().callback_port;
      thread_ = std::thread([this, requests, port] {
        // Requests go out one connection at a time, and the next one waits for the previous
        // answer. That keeps answers_ in the same order as the script's list, so the tests can
        // check them by index.
        for (const auto& r : requests) {
          std::string answer = raw_exchange(port, r, half_close_);
          std::lock_guard g(mutex_);
          answers_.push_back(answer);
        }
      });
    };
  }
  // Joins first, so the list is complete, and returns a copy. If the page was never opened there
  // is no thread and the list is empty.
  std::vector<std::string> answers() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard g(mutex_);
    return answers_;
  }
  const std::string& url() const { return url_; }

 private:
  Script script_;
  bool half_close_;
  std::string url_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> answers_;
};

class SignIn : public ChatGptTest {
 protected:
  uint16_t port() const { return chatgpt_settings().callback_port; }
  // The values here reappear in the expected record of the full flow test. The back-to-back test
  // calls this once for two sign-ins, so it relies on the reply being served again.
  void answer_tokens() {
    server.script("/oauth/token",
                  {FakeResponse{.body = dump_compact(token_reply("acct-9", 1900000000, "refresh-1", "me@example.com"))}});
  }
};

TEST(AuthorizeUrl, NinePairsInOrderWithRfc3986Values) {
  // This test has no fixture to restore the settings, so it does so itself. The check in between
  // is an EXPECT, not an ASSERT, so that a mismatch still reaches the restoring call.
  auto saved = chatgpt_settings();
  set_chatgpt_settings({.auth_base = "https://auth.example", .client_id = "app_X", .callback_port = 1455});
  // Spaces in the scope must come out as %20 and not as a plus, and the colon and slashes of the
  // redirect as %3A and %2F. The hyphen and underscore in CH-_ are unreserved and pass unchanged.
  EXPECT_EQ(chatgpt_authorize_url("CH-_", "ST"),
            "https://auth.example/oauth/authorize?response_type=code&client_id=app_X"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback"
            "&scope=openid%20profile%20email%20offline_access&code_challenge=CH-_&code_challenge_method=S256"
            "&id_token_add_organizations=true&codex_cli_simplified_flow=true&state=ST");
  set_chatgpt_settings(saved);
}

// Keys are compared as written and values are decoded, so st%61te does not match state. A plus
// becomes a space while %2B becomes a plus; %zz and the cut-off %4 stay as they are, and the lone
// byte from %ff turns into U+FFFD. A key without an equals sign has no value, whereas state= has
// an empty one, and the first equals sign is the one that splits, so a==b gives =b.
TEST(CallbackQuery, DecodesTheFirstMatchingKey) {
  struct Case {
    std::string query, key;
    std::optional<std::string> value;
  } cases[] = {
      {"code=abc&state=xyz", "state", "xyz"},
      {"state=a%2Bb+c&state=second", "state", "a+b c"},
      {"state=%E2%9C%93%zz%4", "state", "\xe2\x9c\x93%zz%4"},
      {"state=%ff", "state", "\xef\xbf\xbd"},
      {"state", "state", std::nullopt},
      {"st%61te=x", "state", std::nullopt},
      {"a=1&state=", "state", ""},
      {"a==b", "a", "=b"},
      {"", "state", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.key), c.value) << c.query;
}

// In the page's text a tag can start only at an opening bracket, so that is the one character
// replaced: a<b>& becomes a&lt;b>&.
TEST(SignInPage, EscapesOnlyTheOpeningBracket) {
  EXPECT_EQ(sign_in_page("a<b>&"),
            "<!doctype html><meta charset=utf-8><title>Brinvel</title><body style=\"margin:0;min-height:100vh;"
            "display:grid;place-items:center;background:#1c1c1c;color:#eee;font:16px system-ui\"><p>a&lt;b>&</p>");
}

TEST_F(SignIn, FullFlowWithStraysWrongStateAndSavedRecord) {
  answer_tokens();
  // Six connections arrive in turn and only the last may end the sign-in. The first has another
  // path, the second has the right path but no question mark, and the third sends nothing; these
  // get a 404. The fourth carries a wrong state and the fifth an empty query, so both count as
  // callbacks that fail the state check, and the listener must keep waiting after them.
  FakeBrowser browser([](const std::string& state) {
    return std::vector<std::string>{
        get("/favicon.ico"),
        get("/auth/callback"),
        "",  // connects and sends nothing
        get("/auth/callback?code=stolen&state=guess"),
        get("/auth/callback?"),
        get("/auth/callback?code=the-code&state=" + percent_encode(state)),
    };
  });
  auto r = chatgpt_sign_in(auth_path(), browser.opener());
  ASSERT_TRUE(r) << r.error();

  auto answers = browser.answers();
  // Must stop the test on a mismatch, since the lines below index up to answers[5].
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0], NOT_FOUND);
  EXPECT_EQ(answers[1], NOT_FOUND);
  EXPECT_EQ(answers[2], NOT_FOUND);
  EXPECT_EQ(answers[3], page_answer("Sign-in check failed. Try again."));
  EXPECT_EQ(answers[4], page_answer("Sign-in check failed. Try again."));
  EXPECT_EQ(answers[5], page_answer("Signed in with ChatGPT. You can close this tab and go back to Brinvel."));

  // The PKCE values and the exchange.
  std::string query = browser.url().substr(browser.url().find('?') + 1);
  // A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits per base64url character that takes 43
  // characters without padding. The state has the same length.
  std::string challenge = *query_param(query, "code_challenge");
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(query_param(query, "state")->size(), 43u);
  EXPECT_TRUE(browser.url().starts_with(server.url() + "/oauth/authorize?response_type=code&client_id=" +
                                        testing::TEST_CLIENT_ID));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);  // the stolen code was never exchanged
  std::string body = reqs[0].body;
  std::string redirect = percent_encode(fmt::format("http://localhost:{}/auth/callback", port()));
  std::string prefix = "grant_type=authorization_code&code=the-code&redirect_uri=" + redirect +
                       "&client_id=" + testing::TEST_CLIENT_ID + "&code_verifier=";
  ASSERT_TRUE(body.starts_with(prefix)) << body;
  std::string verifier = body.substr(prefix.size());
  // 86 characters are what 64 bytes take in base64url without padding: 512 bits at 6 per
  // character, rounded up.
  EXPECT_EQ(verifier.size(), 86u);
  // Python recomputes the challenge from the verifier, so the check does not lean on the program's
  // own SHA-256 and base64url code. The hash covers the verifier's text, not the bytes it was
  // encoded from. The verifier goes into the shell command unquoted, which works as long as it
  // keeps to the base64url alphabet.
  auto py = testing::run_command(
      "python3 -c \"import hashlib,base64,sys;print(base64.urlsafe_b64encode(hashlib.sha256(sys.argv[1].encode())"
      ".digest()).rstrip(b'=').decode(),end='')\" " +
      verifier);
  ASSERT_EQ(py.status, 0) << py.output;
  EXPECT_EQ(py.output, challenge);

  // The account and the expiry come from the claims inside the access token, and the email from
  // the id token. The reply also says expires_in 3600, but the expiry expected here is the token's
  // own exp, 1900000000. The access token is taken from the result, so this comparison does not
  // test it.
  Auth expected{r->access_token, "refresh-1", "acct-9", "me@example.com", 1900000000, std::nullopt};
  EXPECT_EQ(*r, expected);
  // The record on disk must match the returned one in full, so a later start of the program finds
  // the same sign-in.
  EXPECT_EQ(load_auth(auth_path()), expected);
}

// The attempts follow each other on one port: the connections each one
// closed linger in TIME_WAIT, which must not block the next listener.
TEST_F(SignIn, CallbackOutcomesThatEndTheSignIn) {
  // These callbacks have the right state and still end the sign-in with an error. In the first the
  // error wins although a code is present, and access_denied gets its own wording. In the second
  // %3C is decoded, so the returned message holds a plain bracket. The third has neither an error
  // nor a code.
  struct Case {
    std::string query_after_state;  // appended to "state=<state>"
    std::string error;
  } cases[] = {
      {"&error=access_denied&code=x", "ChatGPT access was not granted."},
      {"&error=server%3Cbusy", "ChatGPT sign-in failed: server<busy"},
      {"", "No sign-in code came back."},
  };
  for (const auto& c : cases) {
    FakeBrowser browser([&](const std::string& state) {
      return std::vector<std::string>{get("/auth/callback?state=" + state + c.query_after_state)};
    });
    auto r = chatgpt_sign_in(auth_path(), browser.opener());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    auto answers = browser.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], page_answer(c.error));
    // page_answer calls sign_in_page itself, so a missing escape would show up on both sides of
    // the comparison above and go unnoticed. This literal catches it.
    if (c.error.contains('<')) {
      EXPECT_NE(answers[0].find("<p>ChatGPT sign-in failed: server&lt;busy</p>"), std::string::npos);
    }
  }
  // Counted after the loop, so it covers the three attempts together: none of them may reach the
  // token service.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(auth_path()));
}

TEST_F(SignIn, FailedExchangeIsShownAndReturned) {
  // The message is built from error_description, not from the invalid_grant code. Its brackets
  // stay as they are in the returned error and are escaped only on the page.
  server.script("/oauth/token", {FakeResponse{.status = 400, .body = R"({"error":"invalid_grant","error_description":"Code <expired>"})"}});
  FakeBrowser browser([](const std::string& state) {
    return std::vector<std::string>{get("/auth/callback?code=c&state=" + state)};
  });
  auto r = chatgpt_sign_in(auth_path(), browser.opener());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OpenAI sign-in failed: Code <expired>");
  // The browser sees the exchange's error, so its request must stay unanswered until the exchange
  // is over. Answering on arrival of the code would tell the user the sign-in had worked.
  EXPECT_EQ(browser.answers().at(0), page_answer("OpenAI sign-in failed: Code <expired>"));
  EXPECT_FALSE(fs::exists(auth_path()));
}

TEST_F(SignIn, UnsavedRecordIsNotReportedAsSignedIn) {
  answer_tokens();
  testing::TempDir dir;
  dir.write("file", "x");
  // The parent of this path is a regular file, so saving fails with "Not a directory" whatever the
  // user's rights, even for root. The token exchange itself succeeds, which leaves the save as the
  // one step that can fail.
  fs::path path = dir.path() / "file" / "chatgpt.json";
  FakeBrowser browser([](const std::string& state) {
    return std::vector<std::string>{get("/auth/callback?code=c&state=" + state)};
  });
  auto r = chatgpt_sign_in(path, browser.opener());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
  EXPECT_EQ(browser.answers().at(0), page_answer("Not a directory"));
}

TEST_F(SignIn, TimesOutAfterTenMinutesWithoutTouchingTheFile) {
  testing::FakeClock clock;
  int64_t start = clock.steady_ms();
  bool opened = false;
  // Nobody connects: the opener just sets a flag. The wait is measured on the fake clock passed
  // in, so the ten minutes do not pass in real time.
  auto r = chatgpt_sign_in(auth_path(), [&](const std::string&) { opened = true; }, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ChatGPT sign-in timed out. Try again.");
  EXPECT_TRUE(opened);
  EXPECT_GE(clock.steady_ms() - start, SIGN_IN_TIME_LIMIT_MS);
  // Leaves 200 ms for the wait to run past the limit before it is noticed.
  EXPECT_LE(clock.steady_ms() - start, SIGN_IN_TIME_LIMIT_MS + 200);
  EXPECT_FALSE(fs::exists(auth_path()));
}

// A browser closes after the server: the server's side of each callback
// connection lingers in TIME_WAIT on the listener's port.
TEST_F(SignIn, BackToBackSignInsWithABrowserThatWaitsForTheServerToClose) {
  answer_tokens();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The browser lives inside the loop, so its thread is joined before the next attempt listens
    // on the same port. The second attempt is the one that can fail to bind; it also saves over
    // the record the first one left.
    FakeBrowser browser(
        [](const std::string& state) {
          return std::vector<std::string>{get("/favicon.ico"), get("/auth/callback?code=c&state=" + percent_encode(state))};
        },
        /*half_close=*/false);
    auto r = chatgpt_sign_in(auth_path(), browser.opener());
    ASSERT_TRUE(r) << "attempt " << attempt << ": " << r.error();
    auto answers = browser.answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], NOT_FOUND);
  }
}

TEST_F(SignIn, ALocalConnectionThatStaysSilentHoldsTheListenerFiveSecondsAtMost) {
  answer_tokens();
  FakeBrowser browser([](const std::string& state) {
    return std::vector<std::string>{get("/auth/callback?code=c&state=" + percent_encode(state))};
  });
  PageOpener open_browser = browser.opener();
  // Holds the silent connection from the opener until the cleanup after the sign-in; -1 means the
  // opener never ran or could not connect.
  int silent = -1;
  std::atomic<bool> finished{false};
  // Hangs up by itself after 30 s, so a listener without a read limit fails
  // the time check below instead of hanging the test.
  std::thread hang_up([&] {
    for (int i = 0; i < 3000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Shuts the connection down without closing it, so the descriptor number stays taken until the
    // test thread closes it after the join.
    if (silent >= 0) ::shutdown(silent, SHUT_RDWR);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = chatgpt_sign_in(auth_path(), [&](const std::string& url) {
    silent = connect_loopback(port());  // queued first, sends nothing, never closes
    open_browser(url);
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The order matters: the flag ends the helper's wait, the join makes sure it no longer uses the
  // socket, and then the socket is closed. The ASSERT comes after these steps, because returning
  // with the helper still joinable would terminate the process.
  finished = true;
  hang_up.join();
  if (silent >= 0) ::close(silent);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(silent, 0);
  // The lower bound shows that the listener really waited on the silent connection before it
  // served the browser. The upper bound lies well under the 30 s hang-up, so a listener freed only
  // by that would fail.
  EXPECT_GE(secs, 4.5);
  EXPECT_LT(secs, 15.0);
}

TEST_F(SignIn, WithoutAClientIdItSaysSoAndOpensNothing) {
  // Changes a copy and leaves the rest of the settings alone; the fixture's TearDown puts the
  // saved ones back.
  ChatGptSettings s = chatgpt_settings();
  s.client_id = "";
  set_chatgpt_settings(s);
  bool opened = false;
  auto r = chatgpt_sign_in(auth_path(), [&](const std::string&) { opened = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NO_CLIENT_ID);
  EXPECT_FALSE(opened);
  // Nor does a code go out with an empty client id.
  EXPECT_EQ(exchange_code("code", "verifier").error(), NO_CLIENT_ID);
  EXPECT_EQ(server.request_count(), 0u);
  // The build itself carries none unless one was configured.
  EXPECT_EQ(ChatGptSettings{}.client_id, BRINVEL_CHATGPT_CLIENT_ID);
}

TEST_F(SignIn, PortTakenFailsAtOnceWithoutOpeningThePage) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets this bind succeed over connections lingering in TIME_WAIT. On Linux it does
  // not let a second socket bind a port on which another one is listening, so the sign-in still
  // finds the port taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Binding alone would not be enough: on Linux two sockets that both set SO_REUSEADDR can share a
  // port while neither is listening.
  ASSERT_EQ(::listen(fd, 1), 0);
  bool opened = false;
  auto r = chatgpt_sign_in(auth_path(), [&](const std::string&) { opened = true; });
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            fmt::format("Port {} is in use (another ChatGPT sign-in may be open). Close it and try again.", port()));
  // The listener has to be bound before the page opens, otherwise the user could finish signing in
  // with nothing there to receive the callback.
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace brinvel
