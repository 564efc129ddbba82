#include <gtest/gtest.h>

#include "account.h"
#include "config.h"
#include "desk/system/models.h"
#include "desk/system/usage.h"
#include "support/fake_http.h"
#include "support/services_test.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::TempHomeTest;

namespace {

class UsageTest : public brinvel::testing::ServicesTest {
 protected:
  UsageCard refresh() {
    auto slot = std::make_shared<Shared<std::optional<UsageCard>>>();
    refresh_usage_task(slot);
    return *slot->get();
  }
};

}  // namespace

TEST(FormatUsd, NumbersAndOthers) {
  EXPECT_EQ(format_usd(3.1), "$3.10");
  EXPECT_EQ(format_usd(-0.5), "$-0.50");
  EXPECT_EQ(format_usd(12), "$12.00");
  EXPECT_EQ(format_usd("3"), "—");
  EXPECT_EQ(format_usd(nullptr), "—");
}

TEST_F(UsageTest, AccountCards) {
  ASSERT_TRUE(write_account("bv_t"));
  struct Case {
    std::string profile;
    UsageCard expect;
  };
  std::string base = server.url();
  const Case cases[] = {
      {R"({"user":{"name":"Ann","email":"a@x"},"plan":{"name":"Pro"},
           "usage":{"daily":{"percent":37.4},"weekly":{"percent":80},"extra":62.6},"manageUrl":"https://m"})",
       {.title = "Your Pro plan",
        .rows = {{"Daily limit", "63% left"}, {"Weekly limit", "20% left"}, {"Credits", "63 credits"}},
        .manage_url = "https://m", .user_name = "Ann", .email = "a@x", .used = 0.8f}},
      {R"({"usage":{"daily":{"percent":130},"weekly":{"percent":"x"}}})",
       {.title = "Your Brinvel plan",
        .rows = {{"Daily limit", "0% left"}, {"Weekly limit", "100% left"}, {"Credits", "0 credits"}},
        .manage_url = base + "/app", .used = 1.3f}},
  };
  for (const auto& c : cases) {
    server.script("/api/desktop/me", {{.body = c.profile}});
    EXPECT_EQ(refresh(), c.expect) << c.profile;
  }
  server.script("/api/desktop/me", {{.status = 503, .body = ""}});
  EXPECT_EQ(refresh(), (UsageCard{.title = "Brinvel account",
                                  .rows = {{"Couldn't load usage", "The Brinvel server returned HTTP 503."}},
                                  .manage_url = base + "/app"}));
  server.script("/api/desktop/me", {{.status = 401, .body = ""}});
  EXPECT_EQ(refresh(), (UsageCard{.title = "Signed out", .manage_url = base + "/app", .signed_out = true}));
}

TEST_F(UsageTest, AccountWinsOverOpenRouterKey) {
  ASSERT_TRUE(write_account("bv_t"));
  ::setenv("OPENROUTER_API_KEY", "sk-or-12345678", 1);
  server.script("/api/desktop/me", {{.body = "{}"}});
  EXPECT_EQ(refresh().title, "Your Brinvel plan");
  for (const auto& r : server.requests()) EXPECT_FALSE(r.path.starts_with("/api/v1/"));
}

TEST_F(UsageTest, OpenRouterCards) {
  ::setenv("OPENROUTER_API_KEY", "sk-or-12345678", 1);
  server.script("/api/v1/key", {{.body = R"({"data":{"label":"main","usage":2.5,"limit":10,"limit_remaining":7.5,
      "usage_daily":0.5,"usage_weekly":"x","usage_monthly":2.5}})"}});
  server.script("/api/v1/credits", {{.body = R"({"data":{"total_credits":20,"total_usage":4.25}})"}});
  std::string base = server.url();
  EXPECT_EQ(refresh(), (UsageCard{.title = "OpenRouter · main",
                                  .rows = {{"Today", "$0.50"}, {"This week", "—"}, {"This month", "$2.50"},
                                           {"Key limit left", "$7.50"}, {"Credits", "$15.75"}},
                                  .manage_url = base + "/settings/credits", .used = 0.25f}));
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer sk-or-12345678");

  // No limit, credits unreachable: no fraction and no credits row.
  server.script("/api/v1/key", {{.body = R"({"data":{"limit":null}})"}});
  server.script("/api/v1/credits", {{.status = 500, .body = ""}});
  UsageCard bare = refresh();
  EXPECT_EQ(bare.title, "OpenRouter · key");
  EXPECT_EQ(bare.rows.size(), 3u);
  EXPECT_FALSE(bare.used);

  server.script("/api/v1/key", {{.status = 401, .body = "no"}});
  UsageCard failed = refresh();
  EXPECT_EQ(failed.title, "OpenRouter key");
  ASSERT_EQ(failed.rows.size(), 1u);
  EXPECT_EQ(failed.rows[0].first, "Couldn't load usage");
  EXPECT_FALSE(failed.rows[0].second.empty());
}

TEST_F(UsageTest, FixedCardsWithoutNetwork) {
  EXPECT_EQ(refresh().title, "No API key");
  EXPECT_EQ(refresh().rows, (std::vector<std::pair<std::string, std::string>>{{"Set OPENROUTER_API_KEY", "or ANTHROPIC_API_KEY"}}));
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-12345678", 1);
  UsageCard a = refresh();
  EXPECT_EQ(a.title, "Anthropic API key");
  EXPECT_TRUE(a.manage_url.ends_with("/settings/usage"));
  EXPECT_EQ(server.request_count(), 0u);
}
