#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "account.h"
#include "support/fake_clock.h"
#include "support/fake_http.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::FakeClock;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::TempHomeTest;
namespace fs = std::filesystem;

namespace {

class AccountTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ::setenv("BRINVEL_URL", server.url().c_str(), 1);
    reset_account_token_for_tests();
  }
  void TearDown() override {
    ::unsetenv("BRINVEL_URL");
    reset_account_token_for_tests();
    TempHomeTest::TearDown();
  }
  void write_account_file(const std::string& text) { std::ofstream(home() / "account.json") << text; }

  FakeHttpServer server;
};

LinkSignIn wait_until_not_waiting(const LinkSignInHandle& h) {
  for (int i = 0; i < 2000; ++i) {
    LinkSignIn s = h->get();
    if (s.state != LinkSignIn::State::Waiting) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return h->get();
}

}  // namespace

TEST_F(AccountTest, BaseUrlFromEnvironment) {
  ::setenv("BRINVEL_URL", "http://example.test///", 1);
  EXPECT_EQ(account_base_url(), "http://example.test");
  ::setenv("BRINVEL_URL", "   ", 1);
  EXPECT_TRUE(account_base_url().starts_with("https://"));
  EXPECT_FALSE(account_base_url().ends_with("/"));
}

TEST_F(AccountTest, TokenFileRules) {
  const char* bad[] = {R"({"token":"bv"})", R"({"token":42})", "[]", "", R"({"token":"xx_abc"})"};
  for (const char* text : bad) {
    write_account_file(text);
    reset_account_token_for_tests();
    EXPECT_EQ(account_token(), std::nullopt) << text;
  }
  write_account_file(R"({"other":1,"token":"bv_abc"})");
  reset_account_token_for_tests();
  EXPECT_EQ(account_token(), "bv_abc");
  // Read once per run: a change on disk is not seen.
  write_account_file(R"({"token":"bv_changed"})");
  EXPECT_EQ(account_token(), "bv_abc");
  // A token written in this run is used as it is, prefix or not.
  ASSERT_TRUE(write_account("plain-token"));
  EXPECT_EQ(account_token(), "plain-token");
  std::ifstream in(account_file_path());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), R"({"token":"plain-token"})");
  struct stat st{};
  ASSERT_EQ(stat(account_file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountTest, ProfileAndErrorTexts) {
  EXPECT_EQ(fetch_profile().error(), "signed_out");
  EXPECT_EQ(account_post("/api/desktop/connect/start", json::object()).error(), "signed_out");
  EXPECT_EQ(server.request_count(), 0u);

  ASSERT_TRUE(write_account("bv_tok"));
  server.script("/api/desktop/me", {{.body = R"({"user":{"name":"Ann"}})"},
                                    {.status = 401, .body = "{}"},
                                    {.status = 503, .body = "down"},
                                    {.status = 200, .body = ""},
                                    // A faulty or hostile service's reply nested far past any real one.
                                    {.status = 200, .body = std::string(200'000, '[') + std::string(200'000, ']')}});
  auto me = fetch_profile();
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["user"]["name"], "Ann");
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer bv_tok");
  EXPECT_EQ(fetch_profile().error(), "signed_out");
  EXPECT_EQ(fetch_profile().error(), "The Brinvel server returned HTTP 503.");
  auto empty = fetch_profile();
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error(), "signed_out");
  EXPECT_FALSE(empty.error().starts_with("Couldn't reach"));
  EXPECT_FALSE(fetch_profile()) << "refused, not a crash";

  server.script("/api/desktop/connect/start", {{.body = R"({"ok":true})"}});
  auto posted = account_post("/api/desktop/connect/start", json{{"provider", "github"}});
  ASSERT_TRUE(posted);
  auto last = server.requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.body, R"({"provider":"github"})");
  EXPECT_EQ(last.header("content-type"), "application/json");
}

TEST_F(AccountTest, UnreachableAndUntrustedServers) {
  ::setenv("BRINVEL_URL", "http://127.0.0.1:1", 1);
  auto refused = account_request(account_base_url() + "/api/desktop/link/start", std::nullopt, json::object());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Couldn't reach Brinvel: ")) << refused.error();

  FakeHttpServer tls(FakeHttpServer::Tls{});
  tls.script("/api/desktop/link/start", {{.body = "{}"}});
  auto untrusted = account_request(tls.url() + "/api/desktop/link/start", std::nullopt, json::object());
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("Couldn't reach Brinvel: ")) << untrusted.error();
  EXPECT_EQ(tls.request_count(), 0u);
}

TEST_F(AccountTest, BearerTokenIsNotForwardedToAnotherHost) {
  FakeHttpServer other;
  other.script("/api/desktop/me", {{.body = R"({"user":{}})"}});
  std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/api/desktop/me";
  server.script("/api/desktop/me", {{.status = 302, .headers = {{"Location", elsewhere}}, .body = ""}});
  ASSERT_TRUE(write_account("bv_secret"));
  auto me = fetch_profile();
  ASSERT_TRUE(me) << me.error();
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_EQ(other.requests()[0].header("authorization"), std::nullopt);
}

TEST_F(AccountTest, SignOutTellsServiceAndForgets) {
  write_account_file(R"({"token":"bv_abc"})");
  server.script("/api/desktop/logout", {{.status = 500, .body = ""}});
  sign_out();
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer bv_abc");
  EXPECT_EQ(server.requests()[0].body, "{}");
  EXPECT_FALSE(fs::exists(account_file_path()));
  write_account_file(R"({"token":"bv_abc"})");  // restored by hand
  EXPECT_EQ(account_token(), std::nullopt);
}

// The logout request goes on a task thread: a service that never answers does
// not hold the caller, and the token is gone before the request ends.
TEST_F(AccountTest, SignOutDoesNotWaitForAStalledService) {
  write_account_file(R"({"token":"bv_abc"})");
  server.script("/api/desktop/logout", {{.status = 200, .body = "{}", .stall_before_head = true}});
  auto done = std::async(std::launch::async, [] { sign_out(); });
  const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "sign_out waited for the logout answer";
  EXPECT_TRUE(server.wait_for_requests(1));
  EXPECT_FALSE(fs::exists(account_file_path()));
  EXPECT_EQ(account_token(), std::nullopt);
  server.release();
  done.wait();
}

TEST_F(AccountTest, LinkSignInApproved) {
  server.script("/api/desktop/link/start",
                {{.body = json{{"code", "ABCD"}, {"secret", "s3"}, {"url", server.url() + "/link?c=ABCD"}}.dump()}});
  server.script("/api/desktop/link/poll",
                {{.body = R"({"status":"pending"})"}, {.body = "{}"}, {.body = R"({"status":"approved","token":"bv_new"})"}});
  auto clock = std::make_shared<FakeClock>();
  auto state = std::make_shared<Shared<LinkSignIn>>();
  auto url = start_link_sign_in(state, clock);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, server.url() + "/link?c=ABCD");
  EXPECT_EQ(wait_until_not_waiting(state), LinkSignIn{.state = LinkSignIn::State::SignedIn});
  EXPECT_EQ(account_token(), "bv_new");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].body, R"({"code":"ABCD","secret":"s3"})");
  EXPECT_EQ(reqs[1].header("authorization"), std::nullopt);
  EXPECT_GE(clock->slept_ms(), 6000);
}

TEST_F(AccountTest, LinkSignInRefusesBadLinks) {
  struct Case {
    json reply;
  };
  std::string base = server.url();
  const json cases[] = {
      {{"code", "A"}, {"secret", ""}, {"url", base + "/x"}},
      {{"code", ""}, {"secret", "s"}, {"url", base + "/x"}},
      {{"code", "A"}, {"secret", "s"}, {"url", "https://evil.example/x"}},
      {{"code", "A"}, {"secret", "s"}, {"url", base + "0.evil.example/x"}},
      {{"code", 5}, {"secret", "s"}, {"url", base}},
  };
  auto state = std::make_shared<Shared<LinkSignIn>>();
  for (const auto& reply : cases) {
    server.script("/api/desktop/link/start", {{.body = reply.dump()}});
    auto r = start_link_sign_in(state, std::make_shared<FakeClock>());
    ASSERT_FALSE(r) << reply;
    EXPECT_EQ(r.error(), "The Brinvel server returned an invalid sign-in link.");
    EXPECT_EQ(state->get(), LinkSignIn{});
  }
  server.script("/api/desktop/link/start", {{.status = 401, .body = "{}"}});
  EXPECT_EQ(start_link_sign_in(state, std::make_shared<FakeClock>()).error(), "signed_out");
}

TEST_F(AccountTest, LinkSignInOutcomes) {
  struct Case {
    std::vector<FakeResponse> polls;
    LinkSignIn expect;
  };
  const Case cases[] = {
      {{{.body = R"({"status":"approved"})"}}, {.state = LinkSignIn::State::Failed, .message = "No token returned."}},
      {{{.body = R"({"status":"approved","token":7})"}}, {.state = LinkSignIn::State::Failed, .message = "No token returned."}},
      {{{.body = R"({"status":"expired"})"}},
       {.state = LinkSignIn::State::Failed, .message = "Sign-in expired. Try again."}},
      // Never approved: the poll gives up after 600 s, errors included.
      {{{.status = 500, .body = ""}, {.body = R"({"status":"waiting"})"}},
       {.state = LinkSignIn::State::Failed, .message = "Sign-in expired. Try again."}},
  };
  for (const auto& c : cases) {
    server.script("/api/desktop/link/start",
                  {{.body = json{{"code", "C1"}, {"secret", "s"}, {"url", server.url()}}.dump()}});
    server.script("/api/desktop/link/poll", c.polls);
    auto clock = std::make_shared<FakeClock>();
    auto state = std::make_shared<Shared<LinkSignIn>>();
    ASSERT_TRUE(start_link_sign_in(state, clock));
    EXPECT_EQ(wait_until_not_waiting(state), c.expect);
    EXPECT_LE(clock->slept_ms(), 602'000);
  }
}

// The poll keeps to the service that gave the code, even when the address
// in the environment changes while it waits.
TEST_F(AccountTest, ThePollAsksTheServiceThatGaveTheCode) {
  // Holds the poll thread in its first wait until the test lets it go.
  struct GatedClock : FakeClock {
    std::shared_future<void> gate;
    void sleep_ms(int64_t ms) override {
      gate.wait();
      FakeClock::sleep_ms(ms);
    }
  };
  FakeHttpServer other;
  other.script("/api/desktop/link/poll", {{.body = R"({"status":"approved","token":"bv_other"})"}});
  server.script("/api/desktop/link/start",
                {{.body = json{{"code", "C1"}, {"secret", "s"}, {"url", server.url() + "/x"}}.dump()}});
  server.script("/api/desktop/link/poll", {{.body = R"({"status":"approved","token":"bv_first"})"}});
  std::promise<void> open;
  auto clock = std::make_shared<GatedClock>();
  clock->gate = open.get_future().share();
  auto state = std::make_shared<Shared<LinkSignIn>>();
  ASSERT_TRUE(start_link_sign_in(state, clock));
  ::setenv("BRINVEL_URL", other.url().c_str(), 1);
  open.set_value();
  EXPECT_EQ(wait_until_not_waiting(state).state, LinkSignIn::State::SignedIn);
  EXPECT_EQ(account_token(), "bv_first");
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(AccountTest, RestartEndsTheOldPollWithoutTouchingState) {
  auto state = std::make_shared<Shared<LinkSignIn>>();
  state->set({.state = LinkSignIn::State::Waiting, .code = "NEW"});
  server.script("/api/desktop/link/poll", {{.body = R"({"status":"approved","token":"bv_x"})"}});
  poll_link_sign_in(server.url(), "OLD", "s", state, std::make_shared<FakeClock>());
  EXPECT_EQ(state->get(), (LinkSignIn{.state = LinkSignIn::State::Waiting, .code = "NEW"}));
  EXPECT_EQ(server.request_count(), 0u);
}
