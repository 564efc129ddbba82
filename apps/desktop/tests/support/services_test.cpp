/*
 * Points the account service and OpenRouter at the test server, then restores the defaults; the
 * cached token is dropped at both ends so that none passes from one test to the next.
 */
#include "support/services_test.h"

#include <cstdlib>

#include "account.h"
#include "config.h"
#include "desk/system/models.h"

namespace brinvel::testing {

void ServicesTest::SetUp() {
  TempHomeTest::SetUp();
  ::setenv("BRINVEL_URL", server.url().c_str(), 1);
  for (const auto& p : API_PROVIDERS) ::unsetenv(std::string(p.env_var).c_str());
  service_origins().openrouter_site = openrouter_url.empty() ? server.url() : openrouter_url;
  reset_account_token_for_tests();
}

void ServicesTest::TearDown() {
  service_origins() = ServiceOrigins{};
  ::unsetenv("BRINVEL_URL");
  reset_account_token_for_tests();
  TempHomeTest::TearDown();
}

}  // namespace brinvel::testing
