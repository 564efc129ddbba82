/*
 * Checks remote_request(), the call that sends JSON to the account service, and the address rule
 * it applies first. Tests script a path on the fake service, send a request with the stored token
 * and compare the result with what the service recorded. Failures come back as error texts, some
 * before anything is sent. BRINVEL_URL selects the service address, so it has to be set before the
 * call.
 */
#include <gtest/gtest.h>

#include "account.h"
#include "desk/remote/request.h"
#include "support/fake_account_service.h"
#include "support/ports.h"

using namespace brinvel;
using namespace brinvel::testing;

namespace {

class RemoteRequestTest : public RemoteTest {};

struct FailureCase {
  const char* name;
  bool signed_in;
  FakeResponse answer;
  std::string base_url;  // empty: the fake
  // Empty accepts any non-empty text, for transport errors whose wording is not fixed here.
  std::string error_starts;
  bool reaches_service;
};

}  // namespace

TEST_F(RemoteRequestTest, FailuresCarryTheirTexts) {
  // 33 MiB of spaces, 34,603,008 bytes. Spaces are valid JSON padding, so the bracketed body
  // parses and its size alone can make it fail.
  const std::string big(33u << 20, ' ');
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
  const FailureCase cases[] = {
      {"no token", false, {.body = "{}"}, "", "signed_out", false},
      {"401", true, {.status = 401, .body = "{}"}, "", "signed_out", true},
      {"500", true, {.status = 500, .body = "{}"}, "", "HTTP 500", true},
      {"404 with a JSON body", true, {.status = 404, .body = R"({"error":"x"})"}, "", "HTTP 404", true},
      {"empty 200", true, {.body = ""}, "", "[json.exception.parse_error", true},
      {"HTML 200", true, {.content_type = "text/html", .body = "<html>hi</html>"}, "", "[json.exception.parse_error", true},
      {"body over the cap", true, {.body = "[" + big + "]"}, "", "Reply too large", true},
      {"plain http elsewhere", true, {.body = "{}"}, "http://example.com", "Insecure account address", false},
      {"user part before the host", true, {.body = "{}"}, "http://127.0.0.1@example.com", "Insecure account address", false},
      {"transport failure", true, {.body = "{}"}, closed, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in)
      sign_in("bv_test");
    else
      sign_out_here();
    service->http().script("/x", {c.answer});
    ::setenv("BRINVEL_URL", (c.base_url.empty() ? service->http().url() : c.base_url).c_str(), 1);
    // The count runs on through the cases; the difference shows whether this one reached the
    // service.
    size_t before = service->count("/x");
    auto r = remote_request(account_token(), "POST", "/x", std::nullopt, 60'000);
    ASSERT_FALSE(r);
    if (c.error_starts.empty()) EXPECT_FALSE(r.error().empty());
    else EXPECT_TRUE(r.error().starts_with(c.error_starts)) << r.error();
    EXPECT_EQ(service->count("/x") - before, c.reaches_service ? 1u : 0u);
  }
}

TEST_F(RemoteRequestTest, MethodsHeadersAndBodies) {
  struct Case {
    const char* method;
    std::optional<json> body;
    std::string sent_method;
    std::string sent_body;
    bool content_type;
  };
  // Without a body, GET sends nothing and the other methods send an empty object. PATCH goes out
  // as POST. Object keys are sent sorted at both levels: b, a with z, y becomes a with y, z, then
  // b.
  const Case cases[] = {
      {"GET", std::nullopt, "GET", "", false},
      {"POST", std::nullopt, "POST", "{}", true},
      {"POST", json{{"b", 1}, {"a", {{"z", nullptr}, {"y", "é"}}}}, "POST", R"({"a":{"y":"é","z":null},"b":1})", true},
      {"PUT", json{{"text", "x"}, {"file", "memory"}, {"base", 0}}, "PUT", R"({"base":0,"file":"memory","text":"x"})",
       true},
      {"PATCH", std::nullopt, "POST", "{}", true},
  };
  // This one scripted answer serves all five calls.
  service->http().script("/x", {{.body = R"({"ok":[1,2]})"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = remote_request(account_token(), c.method, "/x", c.body, 5000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::parse(R"({"ok":[1,2]})"));
    auto sent = service->requests("/x").back();
    EXPECT_EQ(sent.method, c.sent_method);
    EXPECT_EQ(sent.body, c.sent_body);
    EXPECT_EQ(sent.header("authorization"), "Bearer bv_test");
    // header() gives an optional, so a GET must lack the header altogether, not carry an empty
    // one.
    EXPECT_EQ(sent.header("content-type").has_value(), c.content_type);
    if (c.content_type) {
      EXPECT_EQ(sent.header("content-type"), "application/json");
    }
  }
}

TEST_F(RemoteRequestTest, RedirectsAreNotFollowedAndAHungServiceIsCut) {
  // The redirect points back at the fake's own /x, where following it would show up as a count of
  // 1.
  service->http().script("/moved", {{.status = 302, .headers = {{"Location", service->http().url() + "/x"}}, .body = ""}});
  service->http().script("/x", {{.body = "{}"}});
  auto r = remote_request(account_token(), "POST", "/moved", std::nullopt, 5000);
  EXPECT_FALSE(r);
  EXPECT_EQ(service->count("/x"), 0u);

  service->http().script("/hung", {{.body = "{}", .stall_before_head = true}});
  auto t0 = std::chrono::steady_clock::now();
  // The service accepts the request but holds back its reply, so the 300 ms limit has to end the
  // call. The 4 s bound leaves room for a slow machine.
  auto hung = remote_request(account_token(), "POST", "/hung", std::nullopt, 300);
  EXPECT_FALSE(hung);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST(RemoteAddress, OnlyHttpsOrLoopbackHttp) {
  // Scheme and host ignore case. Plain http needs the whole host to be loopback: 127.0.0.1.nip.io
  // merely starts like it, and [::1]x has text after the bracket where a port or path belongs. A
  // user part is refused even before a loopback host.
  const std::pair<const char*, bool> cases[] = {
      {"https://account.brinvel.app", true}, {"HTTPS://x.example", true},     {"http://127.0.0.1:8080", true},
      {"http://localhost", true},            {"http://[::1]:9/", true},        {"http://LOCALHOST:1", true},
      {"http://10.0.0.1", false},            {"http://127.0.0.1.nip.io", false}, {"http://localhost.example", false},
      {"http://user@127.0.0.1", false},      {"ftp://127.0.0.1", false},       {"http://[::1]x", false},
      {"http://127.0.0.1\\@evil", false},    {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_secure_account_url(url), ok) << url;
}
