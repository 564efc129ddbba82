// The MCP client over Streamable HTTP: server-everything from the npm registry,
// and the test HTTP server for what no real peer does on demand (refreshes,
// lost sessions, broken and endless bodies, stalls).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "mcp/client.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::testing;

namespace {

// BRINVEL_NODE_MODULES comes from the build, so the path is settled at compile time and the npm
// package has to be there before the McpEverythingHttp tests run. They hand it to node as the
// script.
const std::string EVERYTHING = std::string(BRINVEL_NODE_MODULES) + "/@modelcontextprotocol/server-everything/dist/index.js";

// Copies the id out of the posted body, because JSON-RPC pairs an answer with its request by id
// alone. The result may be any JSON value: cases pass an object, a number or a string.
json answer_to(const CapturedRequest& r, json result) {
  json m = json::parse(r.body);
  return {{"id", m["id"]}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// A request of the server's own whose id happens to equal the posted one's:
// ids are chosen by each side, so this is no answer.
json ping_with_the_same_id(const CapturedRequest& r) {
  json m = json::parse(r.body);
  return {{"id", m["id"]}, {"jsonrpc", "2.0"}, {"method", "ping"}};
}

std::string method_of(const CapturedRequest& r) {
  // A body that isn't JSON gives an empty name. In the handlers that matches neither handshake
  // method, so the request falls through to the case's own reply.
  auto m = parse_json(r.body);
  return m ? json_str(*m, "method") : "";
}

// Sets no content type and so relies on FakeResponse's default; event-stream replies have to name
// theirs.
FakeResponse json_response(const json& body, HttpHeaders headers = {}) {
  return {.status = 200, .headers = std::move(headers), .body = dump_compact(body)};
}

// GoogleTest builds a new fixture for each TEST_F, so request counts start at zero and no token
// file carries over between tests. The usual order is serve() to install the replies, connect()
// for the handshake, then client->request(), whose message reaches the function given to serve().
class McpHttpTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeHttpServer server;
  std::string url() const { return server.url() + "/mcp"; }
  // Creates the folder on each call, since some tests write a token file before any client has
  // run. An existing folder is left as it is, including its mode.
  fs::path signin_dir() const {
    fs::create_directories(dir.path() / "mcp-auth");
    return dir.path() / "mcp-auth";
  }

  // A server that shakes hands and then answers tools/call with `call`.
  void serve(std::function<FakeResponse(const CapturedRequest&)> call) {
    // The handler keeps its own copy of `call`, but whatever `call` captured by reference must
    // outlive the requests. Calling serve() again replaces the handler, which is how the table
    // test changes replies between rounds.
    server.on("/mcp", [call](const CapturedRequest& r) {
      std::string method = method_of(r);
      // An empty object is all the client needs as an initialize result. The session id given here
      // is what later requests are expected to send back.
      if (method == "initialize") return json_response(answer_to(r, json::object()), {{"Mcp-Session-Id", "s1"}});
      // A notification carries no id and gets no JSON-RPC answer, so a bare 202 is its whole
      // reply.
      if (method == "notifications/initialized") return FakeResponse{.status = 202};
      return call(r);
    });
  }
  // Fills in only what the caller left out. The default name matters beyond this function: it
  // appears in error texts such as "fake returned HTTP 500" and selects the token file.
  std::shared_ptr<McpClient> connect(McpServerConfig c = {}) {
    if (c.name.empty()) c.name = "fake";
    if (!c.url) c.url = url();
    auto client = mcp_connect(c, signin_dir());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one. Callers get a null pointer instead and must check it themselves.
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
  }
  // Folds both outcomes into one string so that a table can compare them. A JSON string keeps its
  // quotes, "ok" becoming "\"ok\"", so a result can't be mistaken for the unquoted error text.
  static std::string text_of(const Result<json>& r) { return r ? dump_compact(*r) : "error: " + r.error(); }
};

}  // namespace

TEST_F(McpHttpTest, AnswerShapesAndErrors) {
  struct Case {
    const char* what;
    std::function<FakeResponse(const CapturedRequest&)> reply;
    std::string want;
  };
  // Each reply answers only the tools/call request; serve() has dealt with the handshake by then.
  // `want` is in the form text_of() gives.
  const Case cases[] = {
      {"plain JSON", [](auto& r) { return json_response(answer_to(r, {{"ok", 1}})); }, R"({"ok":1})"},
      {"a batch holding the answer",
       [](auto& r) { return json_response(json::array({{{"jsonrpc", "2.0"}, {"method", "n"}}, answer_to(r, 2)})); },
       "2"},
      {"event stream with a notification first",
       [](auto& r) {
         // Three things come before the answer and none may end the request: an event with an id
         // but no data, a progress notification, and data that isn't JSON. The last also has no
         // space after "data:", which the event-stream format allows.
         return FakeResponse{.content_type = "text/event-stream; charset=utf-8",
                             .chunks = {"event: message\nid: 1\n\n: comment\n",
                                        sse_data({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}}),
                                        "data:bad json\n\n", sse_data(answer_to(r, "done"))}};
       },
       R"("done")"},
      {"a batch with the server's own request first",
       [](auto& r) { return json_response(json::array({ping_with_the_same_id(r), answer_to(r, 3)})); }, "3"},
      {"event stream with the server's own request first",
       [](auto& r) {
         // Both events carry the same id, so a client that matched on the id alone would take the
         // ping for its answer. It has to see that the first message has a method and is therefore
         // a request.
         return FakeResponse{.content_type = "text/event-stream",
                             .chunks = {sse_data(ping_with_the_same_id(r)), sse_data(answer_to(r, "done"))}};
       },
       R"("done")"},
      {"202 with no body", [](auto&) { return FakeResponse{.status = 202}; }, "error: No reply from the server"},
      {"an error answer",
       [](auto& r) {
         json m = json::parse(r.body);
         // Carries both an error and a result. The error has to win, otherwise the call would
         // return 1.
         return json_response({{"id", m["id"]}, {"jsonrpc", "2.0"}, {"error", {{"code", -32601}, {"message", "Method not found"}}}, {"result", 1}});
       },
       "error: Method not found"},
      {"HTML called JSON", [](auto&) { return FakeResponse{.body = "<html>hi</html>"}; },
       "error: fake sent an unreadable reply"},
      {"500", [](auto&) { return FakeResponse{.status = 500, .body = "oops"}; }, "error: fake returned HTTP 500"},
      {"401 without a sign-in", [](auto&) { return FakeResponse{.status = 401}; }, "error: auth_required"},
  };
  // Each round connects a new client, so a reply that upset one connection can't affect the next
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.reply);
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(text_of(client->request("tools/call", json::object(), 10)), c.want);
  }
}

TEST_F(McpHttpTest, HeadersSessionAndConfiguredValues) {
  // Set before connecting, so that the %NAME% in the header value has something to resolve to. The
  // last argument overwrites a value already in the environment.
  setenv("BRINVEL_MCP_T_KEY", "secret", 1);
  serve([](auto& r) { return json_response(answer_to(r, 1)); });
  auto client = connect({.headers = {{"X-Api-Key", "%BRINVEL_MCP_T_KEY%"}}});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->request("tools/list", json::object(), 10));
  auto reqs = server.requests();
  // The three are initialize, notifications/initialized and tools/list, in that order; the indexes
  // below depend on it.
  ASSERT_EQ(reqs.size(), 3u);
  // The first request can't name a session, because the server hands out the id only in its reply.
  EXPECT_FALSE(reqs[0].header("mcp-session-id"));
  // The common headers are required on all three requests, the handshake included. No token file
  // exists here, so there must be no Authorization header either.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.header("mcp-protocol-version"), "2025-06-18");
    EXPECT_EQ(r.header("x-api-key"), "secret");
    EXPECT_FALSE(r.header("authorization"));
  }
  EXPECT_EQ(reqs[1].header("mcp-session-id"), "s1");
  // Compares the body byte for byte: compact, with the keys in sorted order. The id is 2 because
  // the handshake has already used one, while the notification takes none.
  EXPECT_EQ(reqs[2].body, R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  // Letting go of a remote server ends no session there.
  client.reset();
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(McpHttpTest, ConfiguredAuthorizationWinsOverTheSignIn) {
  // This stored token would otherwise be sent, since a file that names no resource is still
  // accepted. The test therefore shows a choice between two usable values.
  ASSERT_TRUE(write_file_atomic(mcp_token_path(signin_dir(), "fake"), R"({"access_token":"stored"})"));
  serve([](auto& r) { return json_response(answer_to(r, 1)); });
  auto client = connect({.headers = {{"authorization", "Bearer mine"}}});
  ASSERT_TRUE(client);
  for (const auto& r : server.requests()) {
    // Counted by hand because header() yields a single value, so a second authorization header
    // with the stored token could go unseen.
    int count = 0;
    for (const auto& [k, v] : r.headers) count += k == "authorization";
    EXPECT_EQ(count, 1);
    EXPECT_EQ(r.header("authorization"), "Bearer mine");
  }
}

// The rule behind the table: https may carry a token to any host, plain http only to a loopback
// host, and other schemes not at all.
TEST(McpTokens, OnlyOverHttpsOrToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {{"https://a.test/mcp", true},      {"http://127.0.0.1:9/mcp", true},
                        {"http://localhost/mcp", true},    {"http://[::1]:8/x", true},
                        {"http://a.test/mcp", false},      {"http://127.evil.test/mcp", false},
                        {"http://127.0.0.1@evil.test/", false}, {"ftp://127.0.0.1/", false},
                        // User info after a port or an address: curl would connect to evil.test.
                        {"http://localhost:1@evil.test/mcp", false}, {"http://127.0.0.1:8@evil.test/", false},
                        {"http://[::1]@evil.test/mcp", false},       {"http://[::1]:8@evil.test/", false},
                        {"http://localhost\\@evil.test/", false},   {"http://127.0.0.1\\evil.test/", false},
                        {"http://[::1]evil.test/", false},           {"http://[::1/", false},
                        // An '@' past the authority is only part of the path or query.
                        {"http://127.0.0.1:9/mcp?u=a@b", true},     {"HTTP://LOCALHOST:8/x@y", true}};
  for (const Case& c : cases) EXPECT_EQ(mcp_token_allowed(c.url), c.allowed) << c.url;
}

TEST_F(McpHttpTest, UnauthorizedRefreshesOnceWithTheResource) {
  fs::path token = mcp_token_path(signin_dir(), "fake");
  // The file has no "resource", as older ones did, and an "extra" key to show what becomes of keys
  // the client doesn't use.
  ASSERT_TRUE(write_file_atomic(token, dump_compact(json{{"access_token", "old"}, {"client_id", "c1"},
                                                         {"extra", 1}, {"refresh_token", "r0"},
                                                         {"token_endpoint", server.url() + "/token"}})));
  // A null refresh token counts as none sent, so the old one, r0, has to be kept.
  server.on("/token", [](auto&) { return json_response({{"access_token", "new"}, {"refresh_token", nullptr}}); });
  // The folder made earlier and open to others is made private by the refresh.
  ASSERT_EQ(::chmod(signin_dir().c_str(), 0755), 0);
  // Counts only the calls after the handshake, because serve() answers the handshake messages
  // without reaching this lambda.
  int calls = 0;
  serve([&](auto& r) {
    ++calls;
    // Call 1 arrives with "Bearer old" and gets 401; the client refreshes and call 2 arrives with
    // "Bearer new" and succeeds. Call 3, from the second request below, has the right token but is
    // past the limit, so it is refused again.
    if (r.header("authorization") != "Bearer new" || calls > 2) return FakeResponse{.status = 401};
    return json_response(answer_to(r, "ok"));
  });
  // The handshake itself is answered without checking the token.
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(text_of(client->request("tools/call", json::object(), 10)), R"("ok")");
  std::vector<CapturedRequest> token_requests;
  for (const auto& r : server.requests()) {
    if (r.path == "/token") token_requests.push_back(r);
  }
  ASSERT_EQ(token_requests.size(), 1u);
  // With an empty key form_encode() gives "=" followed by the encoded value, and substr(1) drops
  // that "=". What is left is the server's URL as it should appear after "resource=".
  EXPECT_EQ(token_requests[0].body, "grant_type=refresh_token&refresh_token=r0&client_id=c1&resource=" +
                                        form_encode({{"", url()}}).substr(1));
  auto stored = read_json_file(token);
  ASSERT_TRUE(stored);
  // A file from before sign-ins named their server is used, and names it once refreshed.
  EXPECT_EQ(*stored, (json{{"access_token", "new"}, {"client_id", "c1"}, {"refresh_token", "r0"},
                           {"resource", url()}, {"token_endpoint", server.url() + "/token"}}));
  struct stat st {};
  ASSERT_EQ(stat(token.c_str(), &st), 0);
  // The mask leaves only the permission bits; st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(signin_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Refused again after the refresh: no second token request.
  EXPECT_EQ(text_of(client->request("tools/call", json::object(), 10)), "error: auth_required");
}

// "Notion" and "notion" share a sign-in file; only the server it was issued for
// gets its token, and only that server's 401 spends its refresh token.
TEST_F(McpHttpTest, ASignInGoesOnlyToTheServerItWasIssuedFor) {
  // Stands for a second server whose configured name differs from the first only in case. The
  // fixture's own `server` is the one the token was issued for.
  FakeHttpServer other;
  fs::path token = mcp_token_path(signin_dir(), "Notion");
  // Proves the premise: names are folded to one case when the file path is made, so the file alone
  // can't tell the two servers apart.
  ASSERT_EQ(token, mcp_token_path(signin_dir(), "notion"));
  ASSERT_TRUE(write_file_atomic(token, dump_compact(json{{"access_token", "notion-secret"}, {"client_id", "c1"},
                                                         {"refresh_token", "r0"}, {"resource", url()},
                                                         {"token_endpoint", server.url() + "/token"}})));
  // Works if asked, so a refresh wrongly sent on behalf of the other server would show up in the
  // count below.
  server.on("/token", [](auto&) { return json_response({{"access_token", "new"}}); });
  serve([](auto& r) { return json_response(answer_to(r, "mine")); });
  // serve() installs replies only on the fixture's server, so the handshake is spelled out again
  // here, this time without a session id.
  other.on("/mcp", [&](const CapturedRequest& r) {
    std::string method = method_of(r);
    if (method == "initialize") return json_response(answer_to(r, json::object()));
    if (method == "notifications/initialized") return FakeResponse{.status = 202};
    return FakeResponse{.status = 401};
  });

  auto theirs = connect({.name = "notion", .url = other.url() + "/mcp"});
  ASSERT_TRUE(theirs);
  EXPECT_EQ(text_of(theirs->request("tools/call", json::object(), 10)), "error: auth_required");
  for (const auto& r : other.requests()) EXPECT_FALSE(r.header("authorization")) << r.body;
  // Two handshake messages and one call: without a usable sign-in, the 401 is reported at once and
  // the call isn't repeated.
  EXPECT_EQ(other.request_count(), 3u);
  EXPECT_EQ(server.request_count(), 0u);  // no refresh with Notion's refresh token

  auto mine = connect({.name = "Notion"});
  ASSERT_TRUE(mine);
  EXPECT_EQ(text_of(mine->request("tools/call", json::object(), 10)), R"("mine")");
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Bearer notion-secret");
  // The other server's 401 must leave the shared file as it was, neither refreshed nor removed.
  EXPECT_EQ(json_str(read_json_file(token).value(), "access_token"), "notion-secret");
}

// A server that restarted forgets our session: a new handshake, then the
// request again, once. 404 says so; a 400 only when its error names the
// session (other 400s are the request's own fault).
TEST_F(McpHttpTest, LostSessionIsOpenedAnew) {
  struct Case {
    const char* what;
    FakeResponse forgotten;
    std::string expected;
    int sessions;
  } cases[] = {
      {"404", FakeResponse{.status = 404}, R"("again")", 2},
      {"400 naming the session",
       FakeResponse{.status = 400, .body = R"({"error":{"message":"Bad Request: No valid session ID provided"}})"},
       R"("again")", 2},
      {"400 naming the session in plain text", FakeResponse{.status = 400, .body = "Unknown session"}, R"("again")", 2},
      {"400 about something else",
       FakeResponse{.status = 400, .body = R"({"error":{"message":"Bad Request: invalid params"}})"},
       "error: fake returned HTTP 400", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sessions = 0;
    // Numbers the sessions s1, s2 and so on, so the count tells how many handshakes took place. It
    // captures this round's locals by reference, which is why each round installs its own handler.
    server.on("/mcp", [&](const CapturedRequest& r) {
      std::string method = method_of(r);
      if (method == "initialize") {
        return json_response(answer_to(r, json::object()), {{"Mcp-Session-Id", fmt::format("s{}", ++sessions)}});
      }
      if (method == "notifications/initialized") return FakeResponse{.status = 202};
      // The first call comes with s1 while `sessions` is 1, so it is refused. After a new
      // handshake `sessions` is 2 and the retry must carry s2; sending s1 again would be refused
      // once more.
      if (r.header("mcp-session-id") != fmt::format("s{}", sessions) || sessions < 2) return c.forgotten;
      return json_response(answer_to(r, "again"));
    });
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(text_of(client->request("tools/call", json::object(), 10)), c.expected);
    EXPECT_EQ(sessions, c.sessions);
  }
}

TEST_F(McpHttpTest, EndlessStreamsStallsAndHugeBodies) {
  // Just over the client's limit for one body.
  std::string huge(MCP_MAX_BODY_BYTES + 1000, ' ');
  serve([&](const CapturedRequest& r) {
    json m = json::parse(r.body);
    std::string tool = json_str(m["params"], "name");
    // The stream sends its one event and then stays open. The answer has to be returned when its
    // event arrives, not when the stream ends.
    if (tool == "open") return FakeResponse{.content_type = "text/event-stream", .chunks = {sse_data(answer_to(r, "seen"))}, .stall_at = 1};
    if (tool == "stall") return FakeResponse{.stall_before_head = true};
    return FakeResponse{.body = huge};
  });
  auto client = connect();
  ASSERT_TRUE(client);
  auto call = [&](const char* tool, int secs) {
    return text_of(client->request("tools/call", {{"name", tool}}, secs));
  };
  // The long limit makes the point: waiting for the end of the stream would hold the test for ten
  // minutes.
  EXPECT_EQ(call("open", 600), R"("seen")");
  std::string stalled = call("stall", 1);
  // Only the start is compared, since the rest is the transport's own wording.
  EXPECT_TRUE(stalled.starts_with("error: Couldn't reach fake: ")) << stalled;
  std::string big = call("huge", 60);
  EXPECT_TRUE(big.starts_with("error: ")) << big.substr(0, 200);
  // Declared before the thread that sets it, so the thread is joined before the flag goes away.
  std::atomic<bool> cancel{false};
  std::jthread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  // With a limit of 600 seconds and a flag set after 200 ms, only the flag can end this request so
  // soon.
  EXPECT_EQ(text_of(client->request("tools/call", {{"name", "stall"}}, 600, &cancel)), "error: cancelled");
  // Lets go of the connections still held by the stalled replies. The same client then has to work
  // again after a timeout, an oversized body and a cancelled request.
  server.release();
  EXPECT_EQ(call("open", 10), R"("seen")");
}

TEST(McpEverythingHttp, RemoteToolsAlwaysAsk) {
  uint16_t port = free_port();
  // The port goes in through the environment. The output is discarded because nobody here reads
  // it, and a full pipe could block the child.
  auto peer = Process::spawn({.argv = {"node", EVERYTHING, "streamableHttp"},
                              .env = {{"PORT", std::to_string(port)}},
                              .stdout_mode = ChildOutput::Null,
                              .stderr_mode = ChildOutput::Null});
  ASSERT_TRUE(peer) << peer.error();
  TempDir dir;
  McpServerConfig config{.name = "everything", .url = fmt::format("http://127.0.0.1:{}/mcp", port)};
  // Starts out as an error so that the loop below, which runs while there is no client, makes its
  // first try.
  Result<std::shared_ptr<McpClient>> client = std::unexpected(std::string("not tried"));
  // Node needs time before it listens. Up to 200 tries with 50 ms between them give about ten
  // seconds, plus whatever the tries themselves take.
  for (int i = 0; i < 200 && !client; ++i) {
    client = mcp_connect(config, dir.path());
    if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(client) << client.error();
  auto tools = mcp_list_tools("everything", *client);
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_GT(tools->size(), 5u);
  for (const ToolDef& t : *tools) EXPECT_EQ(t.kind, ToolKind::Edit) << t.name;
  auto echo = mcp_call_tool(McpToolTarget{"echo", *client}, {{"message", "over http"}});
  EXPECT_EQ(echo, ToolOutput::ok("Echo: over http"));
  // Progress notifications inside the stream come before the answer.
  auto longer = mcp_call_tool(McpToolTarget{"trigger-long-running-operation", *client}, {{"duration", 1}, {"steps", 3}});
  EXPECT_FALSE(longer.is_error) << longer.text;
  EXPECT_NE(longer.text.find("completed"), std::string::npos) << longer.text;
}

// server-everything stopped and started again on the same port: the old
// session is gone (it answers 400 naming the session), and the next call
// opens a new one by itself.
TEST(McpEverythingHttp, ARestartedServerIsJoinedAgain) {
  uint16_t port = free_port();
  // Started twice on the same port, so the URL the client holds stays valid across the restart.
  auto start = [&] {
    return Process::spawn({.argv = {"node", EVERYTHING, "streamableHttp"},
                           .env = {{"PORT", std::to_string(port)}},
                           .stdout_mode = ChildOutput::Null,
                           .stderr_mode = ChildOutput::Null});
  };
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
  // Until the server answers at all (any status), for at most ten seconds.
  auto wait_listening = [&] {
    // Short limits, so a try that hangs while the server is coming up can't use up the whole wait.
    HttpClient http(HttpOptions{.connect_timeout_ms = 1'000, .timeout_ms = 2'000});
    for (int i = 0; i < 200; ++i) {
      if (http.send({.method = "GET", .url = url})) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  auto peer = start();
  ASSERT_TRUE(peer) << peer.error();
  ASSERT_TRUE(wait_listening());
  TempDir dir;
  auto client = mcp_connect({.name = "everything", .url = url}, dir.path());
  ASSERT_TRUE(client) << client.error();
  // Puts the error flag into the text, so a failed call can't pass for an echo.
  auto echo = [&](const char* text) {
    ToolOutput out = mcp_call_tool(McpToolTarget{"echo", *client}, {{"message", text}});
    return (out.is_error ? "error: " : "") + out.text;
  };
  EXPECT_EQ(echo("before"), "Echo: before");

  peer->kill_tree();
  // The old process has to be gone before the new one can bind the port. value_or() turns a failed
  // wait into nullopt, the same as no exit within ten seconds, so only a real exit passes.
  ASSERT_TRUE(peer->wait_exit(10'000).value_or(std::nullopt));
  peer = start();
  ASSERT_TRUE(peer) << peer.error();
  ASSERT_TRUE(wait_listening());
  // This call still holds the old session; the refusal, the new handshake and the retry all happen
  // inside it.
  EXPECT_EQ(echo("after"), "Echo: after");
  // A further call shows that the new session was kept and not just used once.
  EXPECT_EQ(echo("again"), "Echo: again");
  peer->kill_tree();
}
