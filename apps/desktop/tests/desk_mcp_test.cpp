// The desk's MCP servers: statuses, connect and sign-in tasks, and the tools
// that reach agents, against the test suite's scripted MCP peer.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <mutex>

#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "desk/mcp/servers.h"
#include "mcp/client.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::testing;

namespace {

const std::string PEER = std::string(BRINVEL_TEST_DATA) + "/mcp/peer.js";

McpServerConfig peer(const std::string& name, const std::string& mode = "") {
  return {.name = name, .command = "node", .args = {PEER}, .env = {{"MODE", mode}}};
}

class DeskMcpTest : public TempHomeTest {
 protected:
  // Waits until the server's status leaves Connecting (tasks run on threads of their own).
  McpStatus settled(const std::string& name) {
    for (int i = 0; i < 1000 && mcp_status(name).kind == McpStatus::Kind::Connecting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return mcp_status(name);
  }
  // Waits, within a bound of its own, until every connect and sign-in task has
  // ended, so what a late task would publish has been published by then.
  static bool tasks_ended() {
    for (int i = 0; i < 3000 && mcp_tasks_running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return mcp_tasks_running() == 0;
  }
  void TearDown() override {
    for (const McpServerEntry& e : load_mcp_config(home())) remove_mcp_server(e.config.name);
    TempHomeTest::TearDown();
  }
};

}  // namespace

TEST_F(DeskMcpTest, ConnectsPublishesToolsAndTurnsOff) {
  uint64_t before = TOOLS_GENERATION.load();
  add_mcp_server(peer("Peer"));
  EXPECT_EQ(settled("Peer"), (McpStatus{.kind = McpStatus::Kind::Connected, .tools = 1}));
  EXPECT_EQ(mcp_status_text(mcp_status("Peer"), peer("Peer")), "Connected · 1 tools");
  EXPECT_GT(TOOLS_GENERATION.load(), before);
  auto tools = mcp_tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "mcp__peer__echo");
  EXPECT_EQ(mcp_call_tool(*tools[0].mcp, {{"message", "x"}}), ToolOutput::ok("echo:x"));

  // Tools of another server whose name sanitises the same get numbered.
  add_mcp_server(peer("peer"));
  EXPECT_EQ(settled("peer").kind, McpStatus::Kind::Connected);
  tools = mcp_tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "mcp__peer__echo");
  EXPECT_EQ(tools[1].name, "mcp__peer__echo_2");

  uint64_t connected = TOOLS_GENERATION.load();
  set_mcp_server_enabled("Peer", false);
  EXPECT_EQ(mcp_status("Peer").kind, McpStatus::Kind::Off);
  EXPECT_EQ(TOOLS_GENERATION.load(), connected + 1);
  EXPECT_EQ(mcp_tools().size(), 1u);
  EXPECT_FALSE(load_mcp_config(home())[0].enabled);
  set_mcp_server_enabled("nobody", true);  // unknown: nothing at all
  EXPECT_EQ(mcp_status("nobody").kind, McpStatus::Kind::Off);
}

// A server turned off while it connects must not come back connected.
TEST_F(DeskMcpTest, LateResultsOfAServerTurnedOffAreDropped) {
  uint64_t before = TOOLS_GENERATION.load();
  add_mcp_server(peer("slow", "slow-init"));
  EXPECT_EQ(mcp_status("slow").kind, McpStatus::Kind::Connecting);
  set_mcp_server_enabled("slow", false);
  ASSERT_TRUE(tasks_ended());
  EXPECT_EQ(mcp_status("slow").kind, McpStatus::Kind::Off);
  EXPECT_TRUE(mcp_tools().empty());
  EXPECT_EQ(TOOLS_GENERATION.load(), before);
}

TEST_F(DeskMcpTest, FailuresAndSignIn) {
  FakeHttpServer server;
  server.on("/mcp", [](const CapturedRequest&) { return FakeResponse{.status = 401}; });
  McpServerConfig remote{.name = "remote", .url = server.url() + "/mcp"};
  add_mcp_server(remote);
  EXPECT_EQ(settled("remote").kind, McpStatus::Kind::NeedsSignIn);
  EXPECT_EQ(mcp_status_text(mcp_status("remote"), remote), "Sign in to connect");

  add_mcp_server({.name = "missing", .command = "/no/such/server"});
  McpStatus missing = settled("missing");
  EXPECT_EQ(missing.kind, McpStatus::Kind::Failed);
  EXPECT_TRUE(missing.message.starts_with("Couldn't start /no/such/server")) << missing.message;

  // The sign-in fails (no metadata anywhere) and says why.
  std::string opened;
  set_mcp_page_opener([&](const std::string& url) { opened = url; });
  start_mcp_sign_in("remote");
  EXPECT_EQ(settled("remote"), (McpStatus{.kind = McpStatus::Kind::Failed, .message = "The server doesn't publish how to sign in"}));
  EXPECT_TRUE(opened.empty());
  set_mcp_page_opener(nullptr);

  // Removing a server deletes its sign-in file, but not while another server
  // whose name differs only in case still uses the same file.
  ASSERT_TRUE(create_dirs(mcp_auth_dir(), 0700));
  ASSERT_TRUE(write_file_atomic(mcp_token_path(mcp_auth_dir(), "remote"), R"({"access_token":"t"})"));
  add_mcp_server({.name = "Remote", .url = remote.url});
  remove_mcp_server("remote");
  EXPECT_TRUE(std::filesystem::exists(mcp_token_path(mcp_auth_dir(), "Remote")));
  EXPECT_EQ(mcp_status("remote").kind, McpStatus::Kind::Off);
  remove_mcp_server("Remote");
  EXPECT_FALSE(std::filesystem::exists(mcp_token_path(mcp_auth_dir(), "remote")));
}

// Every connect ends in a status for the name it served, never
// "Connecting..." for ever: two entries sharing a name (the first off), and a
// switch whose save fails.
TEST_F(DeskMcpTest, EveryConnectEndsInAStatus) {
  ASSERT_TRUE(save_mcp_config(home(), {{peer("twin"), false}, {peer("twin"), true}}));
  connect_enabled_mcp_servers();
  EXPECT_EQ(settled("twin"), (McpStatus{.kind = McpStatus::Kind::Connected, .tools = 1}));
  remove_mcp_server("twin");

  // Writing mcp.json fails (a file-size limit holds for root too): the
  // switch says so and nothing starts.
  ASSERT_TRUE(save_mcp_config(home(), {{peer("sw"), false}}));
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tiny = old;
  tiny.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Result<void> set = set_mcp_server_enabled("sw", true);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("Couldn't save sw: ")) << set.error();
  EXPECT_EQ(settled("sw").kind, McpStatus::Kind::Off);
  EXPECT_FALSE(load_mcp_config(home())[0].enabled);
  // Both entries of a name turn together, and the save is what shows.
  ASSERT_TRUE(save_mcp_config(home(), {{peer("sw"), false}, {peer("sw"), false}}));
  ASSERT_TRUE(set_mcp_server_enabled("sw", true));
  EXPECT_EQ(settled("sw").kind, McpStatus::Kind::Connected);
  for (const McpServerEntry& e : load_mcp_config(home())) EXPECT_TRUE(e.enabled);
}

TEST(DeskMcpStatus, Texts) {
  McpServerConfig local{.name = "l", .command = "npx", .args = {"-y", "pkg"}};
  McpServerConfig remote{.name = "r", .url = "https://x.test/mcp"};
  EXPECT_EQ(mcp_status_text({}, local), "npx -y pkg");
  EXPECT_EQ(mcp_status_text({}, remote), "https://x.test/mcp");
  EXPECT_EQ(mcp_status_text({}, McpServerConfig{.name = "n"}), " ");
  EXPECT_EQ(mcp_status_text({.kind = McpStatus::Kind::Connecting}, local), "Connecting...");
  EXPECT_EQ(mcp_status_text({.kind = McpStatus::Kind::Failed, .message = "boom"}, local), "boom");
}

// The MCP SDK's example server with its own authorization server, on ports
// of this machine, and a server entry for it that asks for a sign-in.
class DeskMcpSdkTest : public DeskMcpTest {
 protected:
  std::optional<Process> sdk;
  McpServerConfig demo;

  void SetUp() override {
    DeskMcpTest::SetUp();
    uint16_t mcp_port = free_port(), auth_port = free_port();
    auto started = Process::spawn(
        {.argv = {"node", std::string(BRINVEL_NODE_MODULES) + "/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js", "--oauth"},
         .env = {{"MCP_PORT", std::to_string(mcp_port)}, {"MCP_AUTH_PORT", std::to_string(auth_port)}},
         .stdout_mode = ChildOutput::Null,
         .stderr_mode = ChildOutput::Null});
    ASSERT_TRUE(started) << started.error();
    sdk.emplace(std::move(*started));
    demo = {.name = "demo", .url = fmt::format("http://localhost:{}/mcp", mcp_port)};
    McpStatus status;
    for (int i = 0; i < 100; ++i) {
      add_mcp_server(demo);
      status = settled("demo");
      if (status.kind == McpStatus::Kind::NeedsSignIn) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(status.kind, McpStatus::Kind::NeedsSignIn) << status.message;
  }
  void TearDown() override {
    set_mcp_page_opener(nullptr);
    DeskMcpTest::TearDown();
  }
};

// The whole road: asks for a sign-in, signs in through the "browser", then
// connects with the stored token.
TEST_F(DeskMcpSdkTest, SignInThenConnects) {
  std::vector<std::jthread> browsers;
  std::mutex m;
  set_mcp_page_opener([&](const std::string& url) {
    std::lock_guard g(m);
    browsers.emplace_back([url] {
      HttpClient http(HttpOptions{.timeout_ms = 30'000, .follow_redirects = true});
      (void)http.get(url);
    });
  });
  start_mcp_sign_in("demo");
  EXPECT_EQ(mcp_status("demo").kind, McpStatus::Kind::Connecting);
  for (int i = 0; i < 1000 && mcp_status("demo").kind != McpStatus::Kind::Connected &&
                  mcp_status("demo").kind != McpStatus::Kind::Failed;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  set_mcp_page_opener(nullptr);
  McpStatus status = mcp_status("demo");
  ASSERT_EQ(status.kind, McpStatus::Kind::Connected) << status.message;
  EXPECT_GT(status.tools, 0u);
  bool has_greet = false;
  for (const ToolDef& t : mcp_tools()) has_greet = has_greet || t.name == "mcp__demo__greet";
  EXPECT_TRUE(has_greet);
  std::lock_guard g(m);
  browsers.clear();
}

// The server is removed while its sign-in page is open; the sign-in still
// ends, and the tokens it stored go with the server.
TEST_F(DeskMcpSdkTest, ASignInThatEndsAfterTheServerWentLeavesNoTokens) {
  std::jthread browser;
  std::promise<void> opened;
  set_mcp_page_opener([&](const std::string& url) {
    remove_mcp_server("demo");
    browser = std::jthread([url] {
      HttpClient http(HttpOptions{.timeout_ms = 30'000, .follow_redirects = true});
      (void)http.get(url);
    });
    opened.set_value();
  });
  start_mcp_sign_in("demo");
  ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  browser.join();
  // The page has been answered; the sign-in task stores the tokens and ends.
  ASSERT_TRUE(tasks_ended());
  EXPECT_FALSE(std::filesystem::exists(mcp_token_path(mcp_auth_dir(), "demo")));
  EXPECT_TRUE(load_mcp_config(home()).empty());
}

// A sign-in that ends for a server turned off (here in mcp.json, as another
// program or entry may leave it) shows Off instead of connecting for ever.
TEST_F(DeskMcpSdkTest, ASignInForAServerTurnedOffEndsOff) {
  std::jthread browser;
  set_mcp_page_opener([&](const std::string& url) {
    (void)save_mcp_config(home(), {{demo, false}});
    browser = std::jthread([url] {
      HttpClient http(HttpOptions{.timeout_ms = 30'000, .follow_redirects = true});
      (void)http.get(url);
    });
  });
  start_mcp_sign_in("demo");
  McpStatus status = settled("demo");
  for (int i = 0; i < 1000 && status.kind == McpStatus::Kind::Connecting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = mcp_status("demo");
  }
  set_mcp_page_opener(nullptr);
  EXPECT_EQ(status.kind, McpStatus::Kind::Off) << status.message;
  EXPECT_TRUE(mcp_tools().empty());
}
