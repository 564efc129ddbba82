// OAuth sign-in of remote MCP servers: against the MCP SDK's own example
// authorization server, and against the test HTTP server for the cases no
// real server shows on demand.
#include "mcp/sign_in.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "base/files.h"
#include "base/http.h"
#include "base/loopback.h"
#include "base/process.h"
#include "mcp/client.h"
#include "support/fake_clock.h"
#include "support/fake_http.h"
#include "support/loopback_client.h"
#include "support/ports.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::testing;

namespace {

// Run with --oauth, which makes the example start an authorization server on a second port beside
// the MCP one.
const std::string SDK_EXAMPLE =
    std::string(BRINVEL_NODE_MODULES) + "/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js";

// What the browser would do with the sign-in page: follow its redirects.
void browse(const std::string& url) {
  // The redirects have to be followed, because the last one leads to the client's loopback
  // listener and delivers the code. The response itself doesn't matter.
  HttpClient http(HttpOptions{.timeout_ms = 30'000, .follow_redirects = true});
  (void)http.get(url);
}

// A browser-like request to the loopback listener: it keeps its side open.
std::string raw_request(uint16_t port, const std::string& request) { return raw_exchange(port, request, false); }

// Without a '?' find() gives npos, and npos + 1 wraps to 0, so the whole string is searched. A
// missing key comes back as an empty string.
std::string param(const std::string& url, const std::string& key) {
  return query_param(url.substr(url.find('?') + 1), key).value_or("");
}

// The listener is a temporary, closed as soon as the result is known, so the check doesn't keep
// the port.
bool port_is_free(uint16_t port) { return bool(LoopbackListener::open(port)); }

uint16_t port_of(const std::string& uri) { return static_cast<uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1))); }

}  // namespace

TEST(McpSignIn, AgainstTheSdkAuthorizationServer) {
  uint16_t mcp_port = free_port(), auth_port = free_port();
  auto server = Process::spawn({.argv = {"node", SDK_EXAMPLE, "--oauth"},
                                .env = {{"MCP_PORT", std::to_string(mcp_port)}, {"MCP_AUTH_PORT", std::to_string(auth_port)}},
                                .stdout_mode = ChildOutput::Null,
                                .stderr_mode = ChildOutput::Null});
  ASSERT_TRUE(server) << server.error();
  TempDir dir;
  fs::path signin = dir.path() / "mcp-auth";
  McpServerConfig config{.name = "Demo Server", .url = fmt::format("http://localhost:{}/mcp", mcp_port)};
  Result<std::shared_ptr<McpClient>> before = std::unexpected(std::string());
  for (int i = 0; i < 200; ++i) {
    before = mcp_connect(config, signin);
    // Other errors only mean that the server isn't up yet. Being told to sign in is the state this
    // test needs, so the loop ends on that alone.
    if (!before && before.error() == MCP_AUTH_REQUIRED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(before);
  ASSERT_EQ(before.error(), MCP_AUTH_REQUIRED);

  std::string opened;
  // Outlives the callback below and is joined at the end of the test.
  std::jthread browser;
  auto signed_in = mcp_sign_in(config, signin, [&](const std::string& url) {
    opened = url;
    // The page is fetched on another thread because mcp_sign_in() has to be free to wait for the
    // redirect that this fetch sets off. The URL is copied, as the thread runs on after the
    // callback returns.
    browser = std::jthread([url] { browse(url); });
  });
  ASSERT_TRUE(signed_in) << signed_in.error();
  // The parameters in their order, values encoded byte by byte.
  std::string query = opened.substr(opened.find('?') + 1);
  EXPECT_TRUE(query.starts_with("response_type=code&client_id=")) << opened;
  EXPECT_NE(query.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << opened;
  EXPECT_NE(query.find("%2Fcallback&code_challenge="), std::string::npos);
  EXPECT_NE(query.find("&code_challenge_method=S256&state="), std::string::npos);
  EXPECT_TRUE(query.ends_with(fmt::format("&resource=http%3A%2F%2Flocalhost%3A{}%2Fmcp&scope=mcp%3Atools", mcp_port))) << opened;
  EXPECT_EQ(param(opened, "state").size(), 22u);
  // S256 is a SHA-256 digest in base64url without padding: 32 bytes are 256 bits, and at 6 bits a
  // character that makes 43.
  EXPECT_EQ(param(opened, "code_challenge").size(), 43u);

  fs::path token = mcp_token_path(signin, "Demo Server");
  struct stat st {};
  ASSERT_EQ(stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat dst {};
  ASSERT_EQ(stat(signin.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  auto stored = read_json_file(token);
  ASSERT_TRUE(stored);
  EXPECT_TRUE((*stored)["access_token"].is_string());
  // The id the server gave at registration has to be kept, since a later refresh must name the
  // same client.
  EXPECT_EQ((*stored)["client_id"], param(opened, "client_id"));
  EXPECT_EQ((*stored)["token_endpoint"], fmt::format("http://localhost:{}/token", auth_port));
  EXPECT_EQ((*stored)["resource"], *config.url);
  // The file is exactly the compact form, with no added spaces or final newline.
  EXPECT_EQ(read_file_bytes(token).value(), dump_compact(*stored));

  // The same configuration and folder that were refused at the start now connect, so the stored
  // token is found and accepted.
  auto client = mcp_connect(config, signin);
  ASSERT_TRUE(client) << client.error();
  auto tools = mcp_list_tools(config.name, *client);
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_FALSE(tools->empty());
}

namespace {

// An MCP server and its authorization server on the test HTTP server.
class McpSignInFake : public ::testing::Test {
 public:
  FakeHttpServer server;
  TempDir dir;
  FakeClock clock;
  // Read anew for each metadata request, so a test can change a field after SetUp() and before it
  // signs in.
  json auth_meta;

  // Lays out the chain a sign-in follows: the 401 from /mcp names the resource metadata, that
  // names the authorization server, whose metadata gives the page, token and registration
  // endpoints. Tests alter one link and leave the others working.
  void SetUp() override {
    auth_meta = {{"issuer", server.url()},
                 {"authorization_endpoint", server.url() + "/authorize"},
                 {"token_endpoint", server.url() + "/token"},
                 {"registration_endpoint", server.url() + "/register"}};
    server.on("/mcp", [this](const CapturedRequest&) {
      return FakeResponse{.status = 401,
                          .headers = {{"WWW-Authenticate",
                                       fmt::format("Bearer resource_metadata=\"{}/.well-known/oauth-protected-resource/mcp\"", server.url())}}};
    });
    server.on("/.well-known/oauth-protected-resource/mcp", [this](const CapturedRequest&) {
      // The server is listed with a trailing slash while the issuer in auth_meta has none. The two
      // must still count as the same, or no test here could complete a sign-in.
      return FakeResponse{.body = dump_compact(json{{"resource", server.url() + "/mcp"}, {"authorization_servers", {server.url() + "/"}}})};
    });
    server.on("/.well-known/oauth-authorization-server", [this](const CapturedRequest&) {
      return FakeResponse{.body = dump_compact(auth_meta)};
    });
    server.on("/register", [](const CapturedRequest&) { return FakeResponse{.status = 201, .body = R"({"client_id":"c-1"})"}; });
    server.on("/token", [](const CapturedRequest&) {
      // The reply names a client id other than the registered one, to show which of the two gets
      // stored.
      return FakeResponse{.body = R"({"access_token":"tok","client_id":"theirs","token_type":"Bearer"})"};
    });
  }
  McpServerConfig config() const { return {.name = "fake", .url = server.url() + "/mcp"}; }

  // Runs a sign-in; `browser` gets the page's URL and plays the browser's part.
  // Real time unless the case is about the time limit: a browser on another
  // thread must not race a clock that runs ahead on its own.
  Result<void> sign_in(std::function<void(const std::string&)> browser, Clock* on = nullptr) {
    // Joined when this function returns, so whatever the browser wrote through its captures is
    // complete by the time the test reads it.
    std::jthread t;
    // Starting a thread lets this callback return at once; the browser's requests can only be
    // answered once mcp_sign_in() is waiting on its listener.
    auto r = mcp_sign_in(config(), dir.path() / "auth", [&](const std::string& url) {
      t = std::jthread([browser, url] { browser(url); });
    }, on ? *on : *system_clock());
    return r;
  }
  // Finds the listener through the page's redirect_uri, as a real browser would, and returns its
  // raw reply, status line included.
  std::string callback(const std::string& url, const std::string& query) {
    return raw_request(port_of(param(url, "redirect_uri")), fmt::format("GET /callback?{} HTTP/1.1\r\nHost: x\r\n\r\n", query));
  }
};

}  // namespace

TEST_F(McpSignInFake, CompletesAndStoresTheRegisteredClientId) {
  // The endpoint already has a query, so the parameters have to be joined with '&' and not with a
  // second '?'.
  auth_meta["authorization_endpoint"] = server.url() + "/authorize?tenant=a";
  // The 7 isn't a string and must be left out of the scope, which then reads "read%20write".
  auth_meta["scopes_supported"] = {"read", 7, "write"};
  // A folder that is already there, open to others, is made private.
  const fs::path folder = dir.path() / "auth";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto r = sign_in([&](const std::string& url) {
    EXPECT_TRUE(url.starts_with(server.url() + "/authorize?tenant=a&response_type=code&client_id=c-1&")) << url;
    EXPECT_TRUE(url.ends_with("&scope=read%20write")) << url;
    // The code is decoded from the callback and encoded again for the token request: "abc%2B1"
    // becomes "abc+1" and then "abc%2B1" once more.
    callback(url, "code=abc%2B1&state=" + param(url, "state"));
  });
  ASSERT_TRUE(r) << r.error();
  auto stored = read_json_file(dir.path() / "auth" / "fake.json");
  // The registered id c-1 wins over "theirs". The resource and token endpoint are added by the
  // client, while token_type comes through from the reply.
  EXPECT_EQ(*stored, (json{{"access_token", "tok"}, {"client_id", "c-1"}, {"resource", server.url() + "/mcp"},
                           {"token_endpoint", server.url() + "/token"}, {"token_type", "Bearer"}}));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& req : server.requests()) {
    if (req.path == "/register") {
      auto body = json::parse(req.body);
      EXPECT_EQ(body["client_name"], "Brinvel");
      EXPECT_EQ(body["grant_types"], json({"authorization_code", "refresh_token"}));
      EXPECT_EQ(body["response_types"], json({"code"}));
      // The client registers without a secret; the code_verifier in the token request below ties
      // the code to it instead.
      EXPECT_EQ(body["token_endpoint_auth_method"], "none");
      EXPECT_TRUE(body["redirect_uris"][0].get<std::string>().starts_with("http://127.0.0.1:"));
    }
    if (req.path == "/token") {
      EXPECT_TRUE(req.body.starts_with("grant_type=authorization_code&code=abc%2B1&redirect_uri=http%3A%2F%2F127.0.0.1%3A")) << req.body;
      EXPECT_NE(req.body.find("&client_id=c-1&code_verifier="), std::string::npos);
      EXPECT_TRUE(req.body.ends_with("&resource=" + form_encode({{"", server.url() + "/mcp"}}).substr(1)));
    }
  }
}

// Strangers on the listener: other paths, silence, a wrong state. None of
// them ends the sign-in; the right callback still does.
// A resource_metadata address on another origin is not followed: the
// well-known place of the server's own origin is asked instead.
TEST_F(McpSignInFake, ForeignMetadataAddressIsIgnored) {
  // Its metadata points to an address other than the working server, so following it would lead
  // the sign-in away; the request count below shows that it wasn't even asked.
  FakeHttpServer other;
  other.on("/meta", [](const CapturedRequest&) { return FakeResponse{.body = R"({"authorization_servers":["http://127.0.0.1:1"]})"}; });
  // Replaces only the 401. The well-known addresses from SetUp() still answer, and that is where
  // the sign-in has to turn.
  server.on("/mcp", [&](const CapturedRequest&) {
    return FakeResponse{.status = 401, .headers = {{"WWW-Authenticate", "Bearer resource_metadata=\"" + other.url() + "/meta\""}}};
  });
  auto r = sign_in([&](const std::string& url) { callback(url, "code=c&state=" + param(url, "state")); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(other.request_count(), 0u);
}

// Sends the listener three kinds of unwanted traffic before the real callback, all within one
// sign-in.
TEST_F(McpSignInFake, OnlyTheRightCallbackSettlesIt) {
  std::string answers[3];
  auto r = sign_in([&](const std::string& url) {
    uint16_t port = port_of(param(url, "redirect_uri"));
    answers[0] = raw_request(port, "GET /other HTTP/1.1\r\n\r\n");
    // Connects, sends nothing and stays open until both callbacks are done. A listener that waited
    // on one connection at a time would be stuck here.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)!::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Swaps the first five characters for "wrong", so the state keeps its length and differs only
    // in content.
    answers[1] = callback(url, "code=x&state=wrong" + param(url, "state").substr(5));
    // Differs from the call before in nothing but the state, so the state alone decides.
    answers[2] = callback(url, "code=x&state=" + param(url, "state"));
    ::close(silent);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(answers[0], "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(answers[1].ends_with("Sign-in failed. You can close this tab and try again.")) << answers[1];
  EXPECT_TRUE(answers[2].ends_with("Connected to Brinvel. You can close this tab.")) << answers[2];
}

TEST_F(McpSignInFake, Failures) {
  struct Case {
    const char* what;
    std::function<void(McpSignInFake&)> setup;
    std::function<void(McpSignInFake&, const std::string&)> browser;
    std::string want;
  };
  // Does nothing. It suits the cases that should fail before a page is opened, and the one in
  // which no callback ever comes.
  auto no_browser = [](McpSignInFake&, const std::string&) {};
  // Sends the right state with an error and no code, so the listener accepts the callback and the
  // sign-in ends with the server's error text.
  auto right_state = [](McpSignInFake& f, const std::string& url) { f.callback(url, "state=" + param(url, "state") + "&error=access_denied"); };
  const Case cases[] = {
      {"no registration", [](McpSignInFake& f) { f.auth_meta.erase("registration_endpoint"); }, no_browser,
       "This server needs an app registered by hand; add its token as a header instead"},
      {"a plain-http endpoint elsewhere", [](McpSignInFake& f) { f.auth_meta["token_endpoint"] = "http://tokens.example/token"; },
       no_browser, "Sign-in needs an https address: http://tokens.example/token"},
      {"a mismatched issuer", [](McpSignInFake& f) { f.auth_meta["issuer"] = "https://other.example"; }, no_browser,
       "The server doesn't publish how to sign in"},
      // A browser that answers at once: accepted metadata would end there, not hang.
      {"no issuer", [](McpSignInFake& f) { f.auth_meta.erase("issuer"); }, right_state,
       "The server doesn't publish how to sign in"},
      {"no sign-in page", [](McpSignInFake& f) { f.auth_meta["authorization_endpoint"] = "javascript:alert(1)"; }, no_browser,
       "No sign-in page"},
      {"metadata for another resource",
       [](McpSignInFake& f) {
         // Stays in place after this case, until SetUp() installs the usual handler again in the
         // next round.
         f.server.on("/.well-known/oauth-protected-resource/mcp", [](const CapturedRequest&) {
           return FakeResponse{.body = R"({"resource":"https://elsewhere.example/mcp"})"};
         });
       },
       no_browser, "The server doesn't publish how to sign in"},
      {"the browser's error", [](McpSignInFake&) {}, right_state, "access_denied"},
      {"no callback in ten minutes", [](McpSignInFake&) {}, no_browser, "Sign-in timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // GoogleTest runs SetUp() once per test, but each case changes auth_meta or a handler. Calling
    // it again puts both back before the next change.
    SetUp();
    c.setup(*this);
    bool opened = false;
    std::string port;
    // Only this case runs on the fake clock, so that ten minutes pass without a real wait.
    bool timing_out = c.want == "Sign-in timed out";
    auto r = sign_in([&](const std::string& url) {
      opened = true;
      port = param(url, "redirect_uri");
      c.browser(*this, url);
    }, timing_out ? &clock : nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    // A page address of the wrong kind has to be refused before it is handed to the browser.
    if (c.want == "No sign-in page") EXPECT_FALSE(opened);
    if (timing_out) {
      // The listener is gone: its port can be bound again.
      EXPECT_TRUE(port_is_free(port_of(port)));
    }
  }
  // None of the failures, including those that got as far as a callback, may leave a token file
  // behind.
  EXPECT_FALSE(fs::exists(dir.path() / "auth" / "fake.json"));
  auto bad = mcp_sign_in({.name = "b", .url = "no-scheme"}, dir.path(), [](const std::string&) {});
  EXPECT_EQ(bad.error(), "Bad server URL");
  // Set up with a command and no URL, so there is no remote server to sign in to.
  auto local = mcp_sign_in({.name = "l", .command = "x"}, dir.path(), [](const std::string&) {});
  EXPECT_EQ(local.error(), "Only remote servers sign in");
}

TEST(McpSignInText, QueryParamAndFormDecode) {
  // The first match wins, and its value is decoded: "x%2By" gives "x+y".
  EXPECT_EQ(query_param("a=1&state=x%2By&state=2", "state"), "x+y");
  // Keys are compared as written, so "st%61te" isn't read as "state". A name without '=' is no
  // match either.
  EXPECT_EQ(query_param("st%61te=1&b", "state"), std::nullopt);
  // A key with nothing after '=' is present but empty, which differs from the nullopt of a missing
  // key.
  EXPECT_EQ(query_param("novalue&k=", "k"), "");
  // '+' becomes a space and %41 an 'A', while a malformed or cut-off escape stays as it was.
  EXPECT_EQ(form_decode("a+b%41%zz%4"), "a bA%zz%4");
  // A lone 0xFF isn't valid UTF-8, so it is replaced by U+FFFD, written here as its three bytes.
  EXPECT_EQ(form_decode("%FF"), "\xEF\xBF\xBD");
}
