// A temporary home whose account service and OpenRouter are the test server
// on 127.0.0.1 (or two of them, to tell which one was asked), with no
// provider key and no cached account token from the environment.
#pragma once
#include <string>

#include "support/fake_http.h"
#include "support/temp_home.h"

namespace brinvel::testing {

class ServicesTest : public TempHomeTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The account service; `openrouter` points at it too unless a test sets it apart.
  FakeHttpServer server;
  // Where OpenRouter requests go; empty: the account service's server.
  std::string openrouter_url;
};

}  // namespace brinvel::testing
