/*
 * Drives the desk's ChatGPT sign-in from start to finish over the loopback interface: a scripted
 * HTTP server takes the place of the authorisation host, and a detached thread plays the browser's
 * redirect. The fixture swaps the process-wide ChatGPT settings before a test and puts them back
 * afterwards. A test starts a sign-in with a page opener, the opener takes the state out of the
 * address it receives and calls the callback port with it, and the test polls the shared sign-in
 * value until it leaves InProgress.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/http.h"
#include "model/chatgpt/auth.h"
#include "desk/system/chatgpt.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::free_port;
using brinvel::testing::TempHomeTest;

namespace {

// Requires a '&' or '?' before the key, so looking for "state" does not match inside "xstate". The
// value comes back without percent-decoding, and a missing key gives an empty string.
std::string query_value(const std::string& url, const std::string& key) {
  size_t at = url.find("&" + key + "=");
  if (at == std::string::npos) at = url.find("?" + key + "=");
  if (at == std::string::npos) return "";
  // The 2 covers the separator and the '='. In "?state=ab" the match is at 0 and the key has 5
  // characters, so the value starts at 7. Without a following '&' the length below is huge and
  // substr stops at the end.
  size_t start = at + key.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

// Polls for at least 2000 x 5 ms = 10 s. On a timeout the InProgress value is returned, so the
// caller's comparison fails instead of the test hanging.
ChatgptSignIn wait_done(const ChatgptSignInHandle& h) {
  for (int i = 0; i < 2000; ++i) {
    ChatgptSignIn s = h->get();
    if (s.state != ChatgptSignIn::State::InProgress) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return h->get();
}

class ChatgptDeskTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    saved_ = chatgpt_settings();
    ChatGptSettings s = saved_;
    s.auth_base = server.url();
    s.callback_port = free_port();
    s.client_id = "app_Test0123456789abcdefABCD";  // builds carry none unless configured
    set_chatgpt_settings(s);
  }
  void TearDown() override {
    set_chatgpt_settings(saved_);
    TempHomeTest::TearDown();
  }
  // Plays the browser: answers the callback with `query` plus the right state.
  PageOpenerFn browser(std::string query) {
    return [query](const std::string& url) {
      // The state is read before the thread starts, because the thread may outlive the string
      // behind `url`.
      std::string state = query_value(url, "state");
      std::thread([query, state] {
        HttpClient client;
        std::string target = "http://127.0.0.1:" + std::to_string(chatgpt_settings().callback_port) +
                             "/auth/callback?" + query + "&state=" + state;
        // The callback listener may not be accepting yet, so the request is repeated until one
        // succeeds.
        for (int i = 0; i < 100; ++i) {
          if (client.get(target)) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }).detach();
    };
  }
  FakeHttpServer server;
  ChatGptSettings saved_;
};

}  // namespace

TEST_F(ChatgptDeskTest, AccountLabel) {
  EXPECT_EQ(chatgpt_account_label(), std::nullopt);
  Auth a{.access_token = "a", .refresh_token = "r", .account_id = "acc", .email = "", .expires_at = 1};
  ASSERT_TRUE(save_auth(chatgpt_auth_path(), a));
  EXPECT_EQ(chatgpt_account_label(), "ChatGPT account");
  a.email = "me@example.com";
  ASSERT_TRUE(save_auth(chatgpt_auth_path(), a));
  EXPECT_EQ(chatgpt_account_label(), "me@example.com");
}

TEST_F(ChatgptDeskTest, FailedThenSuccessfulSignIn) {
  auto state = std::make_shared<Shared<ChatgptSignIn>>();
  start_chatgpt_sign_in(state, browser("error=access_denied"));
  ChatgptSignIn failed = wait_done(state);
  EXPECT_EQ(failed.state, ChatgptSignIn::State::Failed);
  EXPECT_FALSE(failed.message.empty());

  server.script("/oauth/token", {{.body = R"({"access_token":"at","refresh_token":"rt","expires_in":3600})"}});
  start_chatgpt_sign_in(state, browser("code=c0de"));
  EXPECT_EQ(state->get(), ChatgptSignIn{.state = ChatgptSignIn::State::InProgress});  // the old message is gone
  EXPECT_EQ(wait_done(state), ChatgptSignIn{.state = ChatgptSignIn::State::Done});
  EXPECT_TRUE(fs::exists(chatgpt_auth_path()));
}

TEST_F(ChatgptDeskTest, SecondStartWhileInProgressChangesNothing) {
  auto state = std::make_shared<Shared<ChatgptSignIn>>();
  std::atomic<int> opened{0};
  PageOpenerFn play = browser("error=access_denied");
  PageOpenerFn slow = [&opened, play](const std::string& url) {
    ++opened;
    // Holds the first sign-in in progress while the second start is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    play(url);
  };
  start_chatgpt_sign_in(state, slow);
  start_chatgpt_sign_in(state, slow);
  wait_done(state);
  EXPECT_EQ(opened.load(), 1);
}
