// Shared by the ChatGPT tests: tokens shaped like the sign-in service's, and
// a fixture pointing the ChatGPT settings at a fake server in a fresh home.
#pragma once
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "model/chatgpt/auth.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace brinvel::testing {

// A JWT whose payload is `claims` (the signature is never checked).
inline std::string make_jwt(const json& claims) {
  return base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(dump_compact(claims)) + ".c2ln";
}

inline const std::string TEST_CLIENT_ID = "app_Test0123456789abcdefABCD";

class ChatGptTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    saved_ = chatgpt_settings();
    set_chatgpt_settings({.auth_base = server.url(),
                          .client_id = TEST_CLIENT_ID,
                          .backend_base = server.url(),
                          .callback_port = free_port()});
  }
  void TearDown() override {
    set_chatgpt_settings(saved_);
    TempHomeTest::TearDown();
  }
  fs::path auth_path() const { return home() / "chatgpt.json"; }

  // A token reply as the sign-in service sends it.
  static json token_reply(const std::string& access_claims_account, uint64_t exp, const std::string& refresh,
                          const std::string& email) {
    json reply = {{"access_token", make_jwt({{"exp", exp},
                                             {std::string(CHATGPT_AUTH_CLAIM),
                                              {{"chatgpt_account_id", access_claims_account}}}})},
                  {"expires_in", 3600}};
    if (!refresh.empty()) reply["refresh_token"] = refresh;
    if (!email.empty()) reply["id_token"] = make_jwt({{"email", email}});
    return reply;
  }

  FakeHttpServer server;

 private:
  ChatGptSettings saved_;
};

}  // namespace brinvel::testing
