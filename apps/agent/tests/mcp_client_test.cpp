// The MCP client against real servers: the test suite's own small peer
// (tests/data/mcp/peer.js) and the npm registry's server-everything.
#include "mcp/client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "mcp/lines.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::testing;

namespace {

const std::string PEER = std::string(BRINVEL_TEST_DATA) + "/mcp/peer.js";
const std::string EVERYTHING = std::string(BRINVEL_NODE_MODULES) + "/@modelcontextprotocol/server-everything/dist/index.js";

// gtest builds a fresh fixture for each test, so each one starts with its own directory and its
// own log. The log is how a test sees what reached the server, as the client side alone can't show
// it. Clients are locals of the test body, so they go before the directory does.
class McpStdioTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string log() const { return (dir.path() / "peer.log").string(); }
  // A log that can't be read counts as empty, so the waiting loops can start polling before the
  // peer has written its first line.
  std::string logged() const { return read_file_bytes(log()).value_or(""); }

  // The mode is fixed when the process starts, while the tool name picks the behaviour of a single
  // call. The empty mode is the ordinary peer.
  McpServerConfig peer(const std::string& mode = "") const {
    return {.name = "peer", .command = "node", .args = {PEER}, .env = {{"MODE", mode}, {"LOG", log()}}};
  }
  // A function that returns a value can't use ASSERT, so a failure is recorded here and null comes
  // back. Callers must check the client before using it. Tests that expect connecting to fail call
  // mcp_connect directly, or this check would fail them.
  std::shared_ptr<McpClient> connect(const McpServerConfig& c, std::shared_ptr<Clock> clock = system_clock()) {
    auto client = mcp_connect(c, dir.path() / "mcp-auth", std::move(clock));
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
  }
  // The limit is in seconds. The default of 600 belongs together with the jump of 601'000 ms in
  // pass_the_limit_once_called: change one and the other must follow.
  static Result<json> call(McpClient& c, const std::string& tool, const std::atomic<bool>* cancel = nullptr,
                           int timeout = 600) {
    return c.request("tools/call", {{"name", tool}, {"arguments", {{"message", "hi"}}}}, timeout, cancel);
  }
  // Folds success and failure into one string, so a table of cases can hold either outcome in a
  // single column.
  static std::string text_of(const Result<json>& r) { return r ? mcp_result_text(*r) : "error: " + r.error(); }
  // Lets the first call after the handshake start waiting (the peer has
  // logged three lines), then moves time past its limit.
  std::jthread pass_the_limit_once_called(FakeClock& clock) const;
};

// A final newline adds no empty line, but an unfinished last line counts: "a\nb\n" and "a\nb" both
// give two.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The clock is captured by reference and must outlive the returned thread. Callers declare the
// clock first, so the thread is joined before the clock goes, even when an assertion leaves the
// test early.
std::jthread McpStdioTest::pass_the_limit_once_called(FakeClock& clock) const {
  return std::jthread([this, &clock] {
    while (lines_of(logged()).size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 601 s is one second past the default limit of 600 s. If the jump came before the call had
    // taken its starting time, it would not count against the limit, hence the wait for the third
    // log line: initialize, initialized, then the call.
    clock.advance_ms(601'000);
  });
}

}  // namespace

TEST_F(McpStdioTest, HandshakeBytesAsTheServerReceivesThem) {
  auto client = connect(peer());
  ASSERT_TRUE(client);
  // Waiting for the tool list also guarantees that the peer has read the first three messages, so
  // the log can be examined without polling.
  auto tools = mcp_list_tools(client->name, client);
  ASSERT_TRUE(tools) << tools.error();
  auto lines = lines_of(logged());
  ASSERT_GE(lines.size(), 3u);
  // Compared as text and not as parsed JSON, so a change in key order or spacing fails here too.
  // The keys are in alphabetical order.
  EXPECT_EQ(lines[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"Brinvel","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The notification carries no id and uses none up, so the first request after the handshake has
  // id 2. The check for the cancelled request's id below relies on the same count.
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  ASSERT_EQ(tools->size(), 1u);
  // The server calls its tool "echo"; the client puts the server's name in front, which keeps
  // tools of the same name on two servers apart.
  EXPECT_EQ((*tools)[0].name, "mcp__peer__echo");
}

// While the client waits for its own answer, the peer sends three requests and returns the
// client's replies as the tool's text. The ids must come back with their type intact: the string
// "r1" stays a string and 7 stays a number. A method the client doesn't know gets error -32601 and
// not silence, which would leave the server waiting.
TEST_F(McpStdioTest, ServerRequestsWhileWaiting) {
  auto client = connect(peer());
  ASSERT_TRUE(client);
  auto r = call(*client, "ask");
  ASSERT_TRUE(r) << r.error();
  json answers = json::parse(mcp_result_text(*r));
  EXPECT_EQ(answers[0], json::parse(R"({"id":"r1","jsonrpc":"2.0","result":{"roots":[]}})"));
  EXPECT_EQ(answers[1], json::parse(R"({"id":7,"jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(answers[2],
            json::parse(R"({"error":{"code":-32601,"message":"Method not found"},"id":"u1","jsonrpc":"2.0"})"));
}

// Each case: how the server misbehaves, what the call gives, and whether the
// same client still answers afterwards.
TEST_F(McpStdioTest, MisbehavingServers) {
  struct Case {
    const char* mode;
    const char* tool;
    std::string want;
    // False means the connection is finished: later calls must fail promptly and not wait out
    // their limit.
    bool usable_after;
  };
  // The first two rows put other output around the answer, which the client has to pass over. In
  // the last three the process dies, sends bytes that aren't UTF-8, or sends a line that is too
  // long, and none of these can be recovered from.
  const Case cases[] = {
      {"banner", "echo", "echo:hi", true},
      {"", "noise", "after noise", true},
      {"", "die", "error: peer didn't answer", false},
      {"", "not-utf8", "error: peer didn't answer", false},
      {"", "long-line", "error: peer sent an unreadable reply", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.tool);
    auto client = connect(peer(c.mode));
    ASSERT_TRUE(client);
    EXPECT_EQ(text_of(call(*client, c.tool)), c.want);
    std::string next = text_of(call(*client, "echo"));
    if (c.usable_after) {
      EXPECT_EQ(next, "echo:hi");
    } else {
      // Both wordings are accepted, because the test fixes only that the second call fails, not
      // how the client came to notice the end.
      EXPECT_TRUE(next == "error: peer stopped" || next == "error: peer didn't answer") << next;
    }
  }
}

// The peer answers the first call after the client has given up on it. The echo that follows must
// skip that reply by its id, or it would return the wrong text. Its own 600 s are counted on the
// already advanced clock.
TEST_F(McpStdioTest, LateAnswerIsSkippedAndTimeLimitComesFromTheClock) {
  auto clock = std::make_shared<FakeClock>();
  auto client = connect(peer(), clock);
  ASSERT_TRUE(client);
  std::jthread advance = pass_the_limit_once_called(*clock);
  EXPECT_EQ(text_of(call(*client, "late")), "error: peer didn't answer");
  advance.join();
  EXPECT_EQ(text_of(call(*client, "echo")), "echo:hi");
}

TEST_F(McpStdioTest, StopEndsAHungCallAndTellsTheServer) {
  auto client = connect(peer());
  ASSERT_TRUE(client);
  // Declared before the thread that sets it: locals are destroyed in reverse order, so the thread
  // is joined while the flag still exists.
  std::atomic<bool> cancel{false};
  std::jthread stop([&] {
    while (lines_of(logged()).size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel = true;
  });
  EXPECT_EQ(text_of(call(*client, "hang", &cancel)), "error: cancelled");
  stop.join();
  // Besides showing that the connection survived, this answer proves that the peer has got past
  // the earlier lines, so the cancel notification must be in the log by the time it is read below.
  EXPECT_EQ(text_of(call(*client, "echo")), "echo:hi");
  auto lines = lines_of(logged());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"cancelled","requestId":2}})"),
            lines.end())
      << logged();
}

// A server that talks all the time but never answers: the limit and Stop
// still end the call.
TEST_F(McpStdioTest, AChattyServerCannotHoldTheCall) {
  // No real time passes towards the limit here, so the client has to look at the clock between the
  // messages that keep arriving, not just when the pipe falls silent.
  auto clock = std::make_shared<FakeClock>();
  auto client = connect(peer(), clock);
  ASSERT_TRUE(client);
  std::jthread advance = pass_the_limit_once_called(*clock);
  EXPECT_EQ(text_of(call(*client, "chatty")), "error: peer didn't answer");
  advance.join();

  // This client runs on the system clock with the default limit of 600 s, which leaves the flag as
  // the way out of the call.
  auto second = connect(peer());
  ASSERT_TRUE(second);
  std::atomic<bool> cancel{false};
  std::jthread stop([&] {
    // Both servers use the same log file, so its line count can't tell when this call has started.
    // A fixed delay takes its place.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  EXPECT_EQ(text_of(call(*second, "chatty", &cancel)), "error: cancelled");
}

// A server that answers the handshake and then never reads its input again:
// the request ("big") or the answers to its pings fill the pipe.
constexpr std::string_view STUCK_SERVER = R"(import json, os, sys, time
open(sys.argv[1], "w").write(str(os.getpid()))
req = json.loads(sys.stdin.readline())
print(json.dumps({"jsonrpc": "2.0", "id": req["id"], "result": {}}), flush=True)
if sys.argv[2] == "pings":
    sys.stdin.readline()
    sys.stdin.readline()
    for i in range(20000):
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": "p%d" % i, "method": "ping"}) + "\n")
    sys.stdout.flush()
if sys.argv[2] == "pause":
    time.sleep(2)
    bad = 0
    for line in sys.stdin:
        try:
            m = json.loads(line)
        except ValueError:
            bad += 1
            continue
        if "id" in m:
            print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {"bad": bad}}), flush=True)
time.sleep(3600)
)";

// Covers a write that blocks, in two ways and with both ways out. In "big" the request itself
// doesn't fit in the pipe. In "pings" the request is read, but the client's replies to 20000 pings
// are not; at about 40 bytes each they come to some 800 KB.
TEST_F(McpStdioTest, AServerThatStopsReadingCannotHoldTheCall) {
  fs::path script = dir.path() / "stuck.py", pid_file = dir.path() / "stuck.pid";
  ASSERT_TRUE(write_file_atomic(script, STUCK_SERVER));
  struct Case {
    const char* mode;
    bool stop;
    const char* want;
  };
  const Case cases[] = {{"big", false, "error: stuck didn't answer"},
                        {"big", true, "error: cancelled"},
                        {"pings", false, "error: stuck didn't answer"},
                        {"pings", true, "error: cancelled"}};
  using Steady = std::chrono::steady_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode, c.stop ? "stopped" : "timed out"));
    // The server writes this file before it answers the handshake, so after connecting it holds
    // the current server's pid. Removing the old one keeps a pid from the previous round out of
    // the kill below.
    fs::remove(pid_file);
    auto client = connect({.name = "stuck", .command = "python3", .args = {script.string(), pid_file.string(), c.mode}});
    ASSERT_TRUE(client);
    // 1 << 20 is 1 MiB, far more than the 64 KiB a Linux pipe holds by default. The string_view
    // makes this a comparison of text; two plain char pointers would be compared by address.
    std::string arg(c.mode == std::string_view("big") ? 1 << 20 : 10, 'x');
    std::atomic<bool> cancel{false};
    Steady::time_point from = Steady::now();
    // The call runs on a second thread so that the test can stop waiting for it. Run directly, a
    // blocked write would hang the whole suite.
    auto result = std::async(std::launch::async, [&] {
      // With 600 s the limit can't end the stop cases within the 10 s wait, so the flag must do
      // it. The other cases never set the flag and end by the 2 s limit.
      return text_of(client->request("tools/call", {{"name", "t"}, {"arguments", {{"x", arg}}}}, c.stop ? 600 : 2,
                                     &cancel));
    });
    if (c.stop) {
      // Gives the call time to fill the pipe, so that the flag meets a write that is already
      // blocked and not one yet to start.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancel = true;
      // Restarts the measurement: in the stop cases the time from setting the flag to the return
      // counts, without the 500 ms before it.
      from = Steady::now();
    }
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Still blocked: end the server so that the write fails and the test can go on.
      ::kill(std::stoi(read_file_bytes(pid_file).value_or("0")), SIGKILL);
      ADD_FAILURE() << "the call was still blocked after 10 s";
      result.wait();
      continue;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - from).count();
    EXPECT_EQ(result.get(), c.want);
    if (c.stop) {
      EXPECT_LT(took, 1000);
    } else {
      // The client counts whole milliseconds from a moment it rounds down.
      EXPECT_GE(took, 1990);
      EXPECT_LT(took, 5000);
    }
  }
}

// The part of a request that didn't fit before the time limit goes out ahead of
// the next one, so the server still reads whole lines.
TEST_F(McpStdioTest, ARequestCutShortByTheLimitLeavesTheLinesWhole) {
  fs::path script = dir.path() / "stuck.py";
  ASSERT_TRUE(write_file_atomic(script, STUCK_SERVER));
  auto client = connect({.name = "slow", .command = "python3",
                         .args = {script.string(), (dir.path() / "pid").string(), "pause"}});
  ASSERT_TRUE(client);
  // The server sleeps for 2 s before it reads on, so with a limit of 1 s the client gives up with
  // part of this 1 MiB line already in the pipe.
  std::string arg(1 << 20, 'x');
  EXPECT_EQ(text_of(client->request("tools/call", {{"name", "t"}, {"arguments", {{"x", arg}}}}, 1)),
            "error: slow didn't answer");
  // 15 s leaves room for the rest of the pause and the remaining bytes. The server answers the
  // abandoned request too, and that reply is passed over by its id.
  auto next = client->request("tools/call", {{"name", "t"}}, 15);
  ASSERT_TRUE(next) << next.error();
  // Had the remainder been dropped, the half request and the next message would have run together
  // into one unreadable line: "bad" would be 1, or this call would get no answer at all.
  EXPECT_EQ(*next, json({{"bad", 0}}));
}

// The peer answers the call and then goes on writing while no call is waiting. The client must
// keep emptying the pipe, or the peer would never reach "FLOOD DONE", yet it mustn't keep all it
// reads.
TEST_F(McpStdioTest, OutputNobodyWaitsForIsBounded) {
  auto client = connect(peer());
  ASSERT_TRUE(client);
  EXPECT_EQ(text_of(call(*client, "flood")), "flooding");
  // 3000 rounds of 10 ms give the peer about 30 s before the test fails.
  for (int i = 0; i < 3000 && logged().find("FLOOD DONE") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(logged().find("FLOOD DONE"), std::string::npos);
  EXPECT_EQ(text_of(call(*client, "echo")), "echo:hi");
  // The peak is checked and not the present size, since the echo may have emptied the queue by
  // now. The margin of 1 << 17 bytes is 128 KiB above the cap.
  EXPECT_LE(client->queued_peak_bytes(), MCP_MAX_QUEUED_BYTES + (1 << 17));
}

TEST_F(McpStdioTest, ConnectFailures) {
  auto missing = mcp_connect({.name = "m", .command = "/no/such/server"}, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Couldn't start /no/such/server: ")) << missing.error();
  auto neither = mcp_connect({.name = "n"}, dir.path());
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error(), "No command or URL");

  auto clock = std::make_shared<FakeClock>();
  // The first log line is the initialize request, so the clock jumps while the handshake is
  // waiting for its reply. The 61 s cost no real time.
  std::jthread advance([&] {
    while (lines_of(logged()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock->advance_ms(61'000);
  });
  auto silent = mcp_connect(peer("no-init"), dir.path(), clock);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "peer didn't answer");

  // This peer leaves after a complete handshake, so connecting succeeds and the loss shows up in
  // the first call.
  auto gone = connect(peer("exit-after-init"));
  ASSERT_TRUE(gone);
  std::string next = text_of(call(*gone, "echo"));
  EXPECT_TRUE(next == "error: peer stopped" || next == "error: peer didn't answer") << next;
}

TEST_F(McpStdioTest, ReleasingTheLastToolEndsTheServerProcess) {
  // exec replaces the shell with node inside the same process, so the pid the shell wrote down is
  // the server's own. Without it the test would be watching the shell.
  auto client = connect({.name = "sh", .command = "sh",
                         .args = {"-c", "echo $$ > " + (dir.path() / "pid").string() + "; exec node " + PEER}});
  ASSERT_TRUE(client);
  auto tools = mcp_list_tools(client->name, client);
  ASSERT_TRUE(tools);
  pid_t pid = std::stoi(read_file_bytes(dir.path() / "pid").value());
  client.reset();
  // Signal 0 delivers nothing and just reports whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);  // the tools still hold it
  tools->clear();
  // A child that has ended but hasn't been waited for still counts as existing, so this also
  // requires the client to have collected it by the time clear() returns.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(McpStdioTest, EverythingServer) {
  // Must be set before connecting, because the placeholders are filled in from this process's
  // environment.
  setenv("BRINVEL_MCP_TEST_VALUE", "expanded-value", 1);
  auto client = connect({.name = "Everything",
                         .command = "node",
                         .args = {EVERYTHING, "stdio"},
                         .env = {{"MY_SETTING", "${BRINVEL_MCP_TEST_VALUE}/$BRINVEL_MCP_TEST_VALUEX"}}});
  ASSERT_TRUE(client);
  auto tools = mcp_list_tools(client->name, client);
  ASSERT_TRUE(tools) << tools.error();
  // The pointer leads into the tools vector and holds as long as that isn't changed. An absent
  // name gives null, so each name is asserted before it is dereferenced.
  auto find = [&](const std::string& name) -> const ToolDef* {
    for (const ToolDef& t : *tools) {
      if (t.name == name) return &t;
    }
    return nullptr;
  };
  ASSERT_TRUE(find("mcp__everything__echo"));
  EXPECT_EQ(find("mcp__everything__echo")->kind, ToolKind::ReadOnly);
  ASSERT_TRUE(find("mcp__everything__toggle-simulated-logging"));
  EXPECT_EQ(find("mcp__everything__toggle-simulated-logging")->kind, ToolKind::Edit);

  auto echo = mcp_call_tool(*find("mcp__everything__echo")->mcp, {{"message", "hello"}});
  EXPECT_EQ(echo, ToolOutput::ok("Echo: hello"));
  auto image = mcp_call_tool(*find("mcp__everything__get-tiny-image")->mcp, json::object());
  // Picture content has no text of its own, so the output carries a marker with its type in its
  // place.
  EXPECT_NE(image.text.find("[image image/png]"), std::string::npos) << image.text;
  auto env = mcp_call_tool(*find("mcp__everything__get-env")->mcp, json::object());
  EXPECT_NE(env.text.find("expanded-value/$BRINVEL_MCP_TEST_VALUEX"), std::string::npos);
}

// Both readers split what they read into lines: pieces cut anywhere give the
// same lines, and a long line read 8 KiB at a time has each byte searched
// once, not the whole unfinished line after every read.
TEST(McpLines, EachByteIsSearchedOnce) {
  // Three finished lines, one of them empty, and five bytes without a newline. The splitter cuts
  // at \n alone, so the \r stays on "two".
  const std::string text = "one\n\ntwo\r\nthree";
  // Cuts of 1 to 15 bytes: from single bytes to the whole text at once, with newlines falling at
  // the end, start and middle of pieces.
  for (size_t cut = 1; cut <= text.size(); ++cut) {
    LineSplitter s;
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size(); at += cut) {
      s.append(std::string_view(text).substr(at, cut));
      while (auto line = s.next()) lines.emplace_back(*line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two\r"})) << cut;
    EXPECT_EQ(s.unfinished(), 5u) << cut;
  }
  LineSplitter s;
  const std::string chunk(8192, 'a');
  const size_t chunks = 1000;
  for (size_t i = 0; i < chunks; ++i) {
    s.append(chunk);
    EXPECT_FALSE(s.next());
  }
  s.append("\nb");
  auto line = s.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), chunks * chunk.size());
  EXPECT_FALSE(s.next());
  EXPECT_EQ(s.unfinished(), 1u);
  // 1000 chunks of 8192 bytes plus "\nb" make 8,192,002. Searching the unfinished line again after
  // each chunk would come to about 4.1 billion.
  EXPECT_EQ(s.searched_bytes(), chunks * chunk.size() + 2);
}

TEST(McpPlaceholders, OneScanFromTheLeft) {
  setenv("BRINVEL_T_HOME", "/h", 1);
  setenv("BRINVEL_T_HOMEPATH", "/hp", 1);
  // The value itself looks like placeholders. It must come out unchanged, which shows that
  // inserted text isn't scanned again.
  setenv("BRINVEL_T_DOLLAR", "pa$BRINVEL_T_HOME%BRINVEL_T_HOME%", 1);
  struct Case {
    const char* in;
    const char* out;
  };
  // A bare $ takes the longest name it can, so HOMEPATH isn't read as HOME plus "PATH"; braces end
  // the name early. Names are case-sensitive, and unset names or stray signs stay as they were.
  const Case cases[] = {
      {"$BRINVEL_T_HOMEPATH/x", "/hp/x"},
      {"${BRINVEL_T_HOME}PATH/x", "/hPATH/x"},
      {"%BRINVEL_T_HOME%\\x", "/h\\x"},
      {"%brinvel_t_home%", "%brinvel_t_home%"},
      {"$BRINVEL_T_DOLLAR", "pa$BRINVEL_T_HOME%BRINVEL_T_HOME%"},
      {"$NO_SUCH_BRINVEL_VAR and ${NO_SUCH_BRINVEL_VAR}", "$NO_SUCH_BRINVEL_VAR and ${NO_SUCH_BRINVEL_VAR}"},
      {"100% of $ and ${ and %", "100% of $ and ${ and %"},
      {"$BRINVEL_T_HOME$BRINVEL_T_HOME", "/h/h"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_env_placeholders(c.in), c.out) << c.in;
}

TEST(McpNames, TokenPath) {
  // Letters become lower case, and the space and the dot each become an underscore, so the
  // server's name is usable as a file name.
  EXPECT_EQ(mcp_token_path("/a", "My Server.beta"), std::filesystem::path("/a/my_server_beta.json"));
}

namespace {

struct Interval {
  int64_t start = 0, end = 0;
};

// The peer's "start <id> <ms>" and "end <id> <ms>" lines, in the order written.
std::vector<Interval> intervals(const std::string& log, bool* interleaved) {
  std::vector<Interval> out;
  bool open = false;
  *interleaved = false;
  for (const std::string& line : lines_of(log)) {
    std::istringstream in(line);
    std::string word;
    uint64_t id;
    int64_t ms;
    // The log also holds the JSON messages. They don't have the form of a word and two numbers, so
    // they drop out here.
    if (!(in >> word >> id >> ms)) continue;
    // A start while another call is open means that two ran at once. The ends are then matched to
    // the latest start, so the intervals can be relied on when interleaved is false.
    if (word == "start") {
      *interleaved = *interleaved || open;
      open = true;
      out.push_back({ms, 0});
    } else if (word == "end") {
      open = false;
      out.back().end = ms;
    }
  }
  return out;
}

}  // namespace

TEST(McpConcurrency, CallsSerialisePerServerAndOverlapAcrossServers) {
  TempDir a_dir, b_dir;
  auto config = [](const TempDir& d, const char* name) {
    return McpServerConfig{.name = name, .command = "node", .args = {PEER},
                           .env = {{"LOG", (d.path() / "log").string()}}};
  };
  auto a = mcp_connect(config(a_dir, "a"), a_dir.path());
  auto b = mcp_connect(config(b_dir, "b"), b_dir.path());
  ASSERT_TRUE(a && b);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  // Odd threads use a and even ones b: four threads with three calls each give 12 calls per server
  // and 24 in all.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      McpClient& c = i % 2 ? **a : **b;
      for (int k = 0; k < 3; ++k) ok += bool(c.request("tools/call", {{"name", "slow"}}, 60));
    });
  }
  // Destroying a jthread joins it, so all calls are over before the count and the logs are read.
  threads.clear();
  EXPECT_EQ(ok, 24);
  bool a_interleaved, b_interleaved;
  auto ai = intervals(read_file_bytes(a_dir.path() / "log").value_or(""), &a_interleaved);
  auto bi = intervals(read_file_bytes(b_dir.path() / "log").value_or(""), &b_interleaved);
  ASSERT_EQ(ai.size(), 12u);
  ASSERT_EQ(bi.size(), 12u);
  EXPECT_FALSE(a_interleaved);
  EXPECT_FALSE(b_interleaved);
  bool overlap = false;
  for (const Interval& x : ai) {
    // Two intervals overlap when each starts before the other ends: 0-10 and 5-15 do, 0-10 and
    // 10-20 don't. One such pair is enough.
    for (const Interval& y : bi) overlap = overlap || (x.start < y.end && y.start < x.end);
  }
  EXPECT_TRUE(overlap);
}
