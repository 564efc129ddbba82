// Tool-call execution through whole turns: call order, approvals by mode,
// refusals, parallel read-only stretches and handlers that crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <thread>
#include <tuple>

#include "agent/agent.h"
#include "support/agent_harness.h"

// Allocations of this size fail on the thread that set it: the state block
// of a new std::thread, whose allocation is the one step of starting a thread
// that throws std::bad_alloc rather than std::system_error.
thread_local size_t failing_allocation_size = 0;

// Replaces the global allocator for the whole test program, because a replacement cannot be
// limited to one file. While a thread's failing size is nonzero, its requests of exactly that many
// bytes throw; other sizes and other threads go on to malloc. Zero, the initial value, turns the
// check off.
void* operator new(size_t n) {
  if (failing_allocation_size && n == failing_allocation_size) throw std::bad_alloc();
  // malloc(0) may return null, which would be taken for a lack of memory, so a request for 0 bytes
  // asks for 1 and gets a real pointer.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so it has to go back through free. The
// sized form is replaced too, since the compiler may call either one.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace brinvel::testing {
namespace {

// Compared in full with the content of the tool result, so a change to the agent's wording has to
// be made here as well.
const std::string DENIED = "The user denied this tool call. Ask what they want instead, or try another way.";

class ExecuteTest : public AgentTest {
 protected:
  // Mode 2 asks for no approval for any tool kind, so tests that leave the default never involve
  // the approver. Tests about approval pass mode 0 or a mode from their table.
  Agent agent_with(std::vector<ToolDef> tools, uint8_t mode = 2) {
    AgentConfig config = default_agent_config();
    config.mode = mode;
    return make_agent(std::move(tools), config);
  }
  // Runs one reply of tool calls followed by a plain answer; returns the
  // tool_result blocks sent back.
  json run_calls(Agent& agent, std::vector<json> calls) {
    // Both replies are queued before the turn starts. The first model call takes the tool calls,
    // and the second, made once the results are in the history, takes "done" and ends the turn.
    provider->push_all({tool_reply(std::move(calls)), text_reply("done")});
    auto result = run(agent, "go");
    EXPECT_TRUE(result) << result.error();
    auto reqs = provider->requests();
    // The last request is the one sent after the tools ran, and its last message carries the
    // results. With no request at all, size() - 1 wraps around and at() throws instead of reading
    // out of bounds.
    return reqs.at(reqs.size() - 1).messages.back()["content"];
  }
};

// The failing call sits in the middle on purpose: its error has to stay in second place and must
// not keep the third call from running.
TEST_F(ExecuteTest, ResultsComeBackInCallOrderAsOneUserMessage) {
  Agent agent = agent_with({test_tool("echo", ToolKind::ReadOnly, echo_handler),
                            test_tool("fail", ToolKind::Edit, fail_handler),
                            test_tool("run", ToolKind::Execute, echo_handler)});
  json results = run_calls(agent, {tool_use_block("1", "run", {{"text", "a"}}), tool_use_block("2", "fail", {{"text", "bad"}}),
                                   tool_use_block("3", "echo", {{"text", "c"}})});
  json expected = json::array({
      {{"type", "tool_result"}, {"tool_use_id", "1"}, {"content", "echo:a"}, {"is_error", false}},
      {{"type", "tool_result"}, {"tool_use_id", "2"}, {"content", "bad"}, {"is_error", true}},
      {{"type", "tool_result"}, {"tool_use_id", "3"}, {"content", "echo:c"}, {"is_error", false}},
  });
  EXPECT_EQ(results, expected);
  // The history is "go" at 0, the assistant's calls at 1, the results at 2 and the final answer at
  // 3.
  EXPECT_EQ(agent.messages[2], (json{{"role", "user"}, {"content", expected}}));

  // Every ToolCall during preparation, then every ToolResult in call order.
  auto calls = log.all<event::ToolCall>();
  auto res = log.all<event::ToolResult>();
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(calls[1].input, (json{{"text", "bad"}}));
  EXPECT_EQ(calls[1].name, "fail");
  EXPECT_EQ(res[1].id, "2");
  EXPECT_EQ(res[1].name, "fail");
  EXPECT_EQ(res[1].output, "bad");
  EXPECT_TRUE(res[1].is_error);
  // Tags are positions in the event list. The first reply gives three ToolStart (2) and a Usage
  // (5), then come three ToolCall (3) and three ToolResult (4). The second reply gives Text (0)
  // and Usage (5), and Stopped (7) closes the turn.
  EXPECT_EQ(log.tags(), (std::vector<size_t>{2, 2, 2, 5, 3, 3, 3, 4, 4, 4, 0, 5, 7}));
}

// Mode 0 asks for edits and execution, mode 1 for execution only, mode 2 for nothing. Mode 9
// stands for the values above 2, which act like 2.
TEST_F(ExecuteTest, ApprovalIsAskedExactlyForTheKindsTheModeRequires) {
  struct Case {
    uint8_t mode;
    ToolKind kind;
    bool asked;
  } cases[] = {
      {0, ToolKind::ReadOnly, false}, {0, ToolKind::Edit, true},      {0, ToolKind::Execute, true},
      {1, ToolKind::ReadOnly, false}, {1, ToolKind::Edit, false},     {1, ToolKind::Execute, true},
      {2, ToolKind::ReadOnly, false}, {2, ToolKind::Edit, false},     {2, ToolKind::Execute, false},
      {9, ToolKind::Execute, false},
  };
  for (const auto& c : cases) {
    Agent agent = agent_with({test_tool("t", c.kind, echo_handler)}, c.mode);
    // The approver and the log belong to the fixture and live through all the cases, so both are
    // emptied before each one. With the log attached, a question to the approver leaves an event
    // of its own there, tag 6.
    approver.asked.clear();
    approver.log = &log;
    log.clear();
    json results = run_calls(agent, {tool_use_block("1", "t", {{"text", "x"}})});
    std::string what = "mode " + std::to_string(c.mode) + " kind " + std::to_string(int(c.kind));
    EXPECT_EQ(approver.asked.size(), c.asked ? 1u : 0u) << what;
    // The call has to run in every case: the approver lets it through unless a test sets another
    // answer, so being asked changes only the events, not the result.
    EXPECT_EQ(results[0]["content"], "echo:x") << what;
    if (c.asked) {
      // The question follows the call's ToolCall event.
      auto tags = log.tags();
      // Finds the first ToolCall (3). The event right after it has to be the question (6), which
      // shows that the call is announced before the user is asked about it.
      auto at = std::find(tags.begin(), tags.end(), 3u);
      ASSERT_NE(at, tags.end());
      EXPECT_EQ(*(at + 1), 6u) << what;
    }
  }
}

TEST_F(ExecuteTest, DenialGoesBackToTheModelAndOtherCallsStillRun) {
  // Returning true denies the call, so this refuses "rm" and lets "ls" through.
  approver.answer = [](const std::string& name, const json&) { return name == "rm"; };
  Agent agent = agent_with({test_tool("rm", ToolKind::Execute, echo_handler), test_tool("ls", ToolKind::Execute, echo_handler)}, 0);
  json results = run_calls(agent, {tool_use_block("1", "rm", {{"text", "/"}}), tool_use_block("2", "ls", {{"text", "."}})});
  // Both names appear, in call order: the denial of the first call does not skip the question for
  // the second.
  EXPECT_EQ(approver.asked, (std::vector<std::string>{"rm", "ls"}));
  EXPECT_EQ(results[0]["content"], DENIED);
  EXPECT_EQ(results[0]["is_error"], true);
  EXPECT_EQ(results[1]["content"], "echo:.");
  EXPECT_EQ(results[1]["is_error"], false);
}

// In mode 0 an Edit call that passed its checks would be put to the approver. An empty list of
// questions therefore shows that unknown tools and bad inputs are turned down before approval.
TEST_F(ExecuteTest, RefusalsBeforeApproval) {
  approver.log = &log;
  Agent agent = agent_with({test_tool("needs", ToolKind::Edit, echo_handler, {"text", "id"})}, 0);
  json results = run_calls(agent, {
                                       tool_use_block("1", "nope", {{"text", "x"}}),
                                       tool_use_block("2", "needs", {{"__invalid_json", "{\"a\":"}}),
                                       tool_use_block("3", "needs", {{"id", "x"}}),
                                       tool_use_block("4", "needs", {{"id", "x"}, {"text", 5}}),
                                       tool_use_block("5", "needs", json::array()),
                                   });
  EXPECT_EQ(results[0]["content"], "unknown tool 'nope'");
  // The input's "__invalid_json" field holds the raw text {"a": that did not parse. The answer
  // hands it back as a JSON object under INVALID_JSON, so its inner quotes come out escaped.
  EXPECT_EQ(results[1]["content"], "{\"INVALID_JSON\":\"{\\\"a\\\":\"}");
  EXPECT_EQ(results[2]["content"], "missing required field 'text'");
  EXPECT_EQ(results[3]["content"], "field 'text' has the wrong type");
  EXPECT_EQ(results[4]["content"], "input must be a JSON object");
  for (const auto& r : results) EXPECT_EQ(r["is_error"], true);
  EXPECT_TRUE(approver.asked.empty());
  // Refused calls are announced as well: five calls, five ToolCall events.
  EXPECT_EQ(log.all<event::ToolCall>().size(), 5u);
}

// The id is a number, the name is null and the input is absent. Each of the two wrong types turns
// into an empty string and the input into null, so the call still gets a result instead of
// breaking the turn.
TEST_F(ExecuteTest, CallWithoutIdOrNameIsAnsweredWithEmptyOnes) {
  Agent agent = agent_with({test_tool("echo", ToolKind::ReadOnly, echo_handler)});
  json results = run_calls(agent, {{{"type", "tool_use"}, {"id", 7}, {"name", nullptr}}});
  EXPECT_EQ(results[0]["tool_use_id"], "");
  EXPECT_EQ(results[0]["content"], "unknown tool ''");
  auto call = log.all<event::ToolCall>().at(0);
  EXPECT_TRUE(call.input.is_null());
}

TEST_F(ExecuteTest, FirstToolOfANameRuns) {
  Agent agent = agent_with({test_tool("dup", ToolKind::ReadOnly, echo_handler)});
  // The second "dup" goes behind the first. If lookup took the later one, fail_handler would
  // answer with plain "x" as an error instead of "echo:x".
  add_tools(agent, {test_tool("dup", ToolKind::ReadOnly, fail_handler)});
  json results = run_calls(agent, {tool_use_block("1", "dup", {{"text", "x"}})});
  EXPECT_EQ(results[0]["content"], "echo:x");
}

TEST_F(ExecuteTest, ReadOnlyStretchesRunTogetherAndOtherCallsAlone) {
  Agent agent = agent_with({test_tool("gate", ToolKind::ReadOnly, gate_handler),
                            test_tool("solo", ToolKind::Execute, solo_handler),
                            test_tool("edit", ToolKind::Edit, solo_handler)});
  // The n given to each gate equals the number of calls that use it: 3 for "a", 2 for "b" and 1
  // for "c". Calls that share a gate can be there together only if they overlap in time.
  auto gate = [](const std::string& id, const std::string& g, int n) {
    return tool_use_block(id, "gate", {{"id", id}, {"gate", g}, {"n", n}});
  };
  // Three read-only calls, a shell call, two more, an edit, one more.
  json results = run_calls(agent, {gate("r1", "a", 3), gate("r2", "a", 3), gate("r3", "a", 3),
                                   tool_use_block("s", "solo", {{"id", "s"}}), gate("r4", "b", 2), gate("r5", "b", 2),
                                   tool_use_block("e", "edit", {{"id", "e"}}), gate("r6", "c", 1)});
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r["tool_use_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "r3", "s", "r4", "r5", "e", "r6"}));
  // These are the positions of the gate calls; 3 and 6 are the shell call and the edit.
  for (size_t i : {0, 1, 2, 4, 5, 7}) EXPECT_EQ(results[i]["content"], "met") << i;

  // Each stretch ends before the call after it starts, and the non-read-only
  // calls run with nothing else running.
  auto m = marks();
  // A mark that was never made gets the position m.size(), one past the last. That is why the two
  // solo checks at the end compare with the size: they fail if the mark is absent.
  auto pos = [&](const std::string& s) { return std::find(m.begin(), m.end(), s) - m.begin(); };
  for (const char* r : {"end:r1", "end:r2", "end:r3"}) EXPECT_LT(pos(r), pos("start:s"));
  for (const char* r : {"start:r4", "start:r5"}) EXPECT_GT(pos(r), pos("end:s"));
  for (const char* r : {"end:r4", "end:r5"}) EXPECT_LT(pos(r), pos("start:e"));
  EXPECT_GT(pos("start:r6"), pos("end:e"));
  EXPECT_LT(pos("solo:s:1"), static_cast<long>(m.size()));
  EXPECT_LT(pos("solo:e:1"), static_cast<long>(m.size()));
}

// The two gates have different names and an n of 1, so neither call waits for the other. The marks
// must still come strictly one call after the other, because the refused call between them ends
// the first stretch.
TEST_F(ExecuteTest, RefusedCallSplitsAStretch) {
  Agent agent = agent_with({test_tool("gate", ToolKind::ReadOnly, gate_handler)});
  json results = run_calls(agent, {tool_use_block("1", "gate", {{"id", "1"}, {"gate", "x"}, {"n", 1}}),
                                   tool_use_block("2", "missing", json::object()),
                                   tool_use_block("3", "gate", {{"id", "3"}, {"gate", "y"}, {"n", 1}})});
  auto m = marks();
  EXPECT_EQ(m, (std::vector<std::string>{"start:1", "end:1", "start:3", "end:3"}));
  EXPECT_EQ(results[1]["content"], "unknown tool 'missing'");
}

// Covers both ways of running a handler: "boom" sits inside a read-only stretch, "boom_edit" runs
// alone. An exception that left a std::thread's function would end the whole process, so it has to
// become a result before that, and the neighbouring calls keep theirs.
TEST_F(ExecuteTest, HandlerThatThrowsAnswersToolPanicked) {
  Agent agent = agent_with({test_tool("boom", ToolKind::ReadOnly, boom_handler),
                            test_tool("echo", ToolKind::ReadOnly, echo_handler),
                            test_tool("boom_edit", ToolKind::Edit, boom_handler)});
  json results = run_calls(agent, {tool_use_block("1", "echo", {{"text", "a"}}), tool_use_block("2", "boom", json::object()),
                                   tool_use_block("3", "echo", {{"text", "b"}}), tool_use_block("4", "boom_edit", json::object())});
  EXPECT_EQ(results[0]["content"], "echo:a");
  EXPECT_EQ(results[1]["content"], "tool panicked");
  EXPECT_EQ(results[1]["is_error"], true);
  EXPECT_EQ(results[2]["content"], "echo:b");
  EXPECT_EQ(results[3]["content"], "tool panicked");
}

// Calls the prepare and execute steps directly instead of running a turn, so that the failing size
// is in force only while the calls execute.
TEST_F(ExecuteTest, AThreadThatCannotStartForAnyReasonRunsItsCallInline) {
  Agent agent = agent_with({test_tool("echo", ToolKind::ReadOnly, echo_handler)});
  std::vector<json> calls = {tool_use_block("1", "echo", {{"text", "a"}}), tool_use_block("2", "echo", {{"text", "b"}})};
  auto prepared = prepare_tool_calls(agent, calls, approver, log.sink());
  ToolContext ctx = make_tool_context(agent, cancel);
  // A lambda of the same captures as the one the stretch starts its threads with.
  const ToolDef* tool = nullptr;
  const json* input = nullptr;
  ToolOutput* slot = nullptr;
  // The lambda is never called; only its size counts. Its captures must follow those of the lambda
  // in the stretch, or the size below stops matching the allocation that is meant to fail.
  auto same_shape = [&tool, &input, &ctx, &slot] { (void)tool, (void)input, (void)ctx, (void)slot; };
  // The block holds the lambda behind the state's virtual table pointer.
  failing_allocation_size = sizeof(void*) + sizeof(same_shape);
  std::vector<ToolOutput> outputs;
  try {
    outputs = execute_tool_calls(prepared, ctx, cancel);
  } catch (const std::bad_alloc&) {
    // ADD_FAILURE records the failure without leaving the test, so the reset below still happens.
    ADD_FAILURE() << "the failed thread start escaped";
  }
  // Switched off before the comparison, whose own strings and vectors could otherwise ask for the
  // same size and throw.
  failing_allocation_size = 0;
  EXPECT_EQ(outputs, (std::vector<ToolOutput>{ToolOutput::ok("echo:a"), ToolOutput::ok("echo:b")}));
}

TEST_F(ExecuteTest, CancelBeforeAStretchOrCallAnswersEveryCallWithoutRunning) {
  std::atomic<bool> flag{true};
  Agent agent = agent_with({test_tool("gate", ToolKind::ReadOnly, gate_handler), test_tool("solo", ToolKind::Edit, solo_handler)});
  std::vector<json> calls = {tool_use_block("1", "gate", {{"id", "1"}}), tool_use_block("2", "solo", {{"id", "2"}}),
                             tool_use_block("3", "nope", json::object())};
  auto prepared = prepare_tool_calls(agent, calls, approver, log.sink());
  auto outputs = execute_tool_calls(prepared, make_tool_context(agent, flag), flag);
  ASSERT_EQ(outputs.size(), 3u);
  // The unknown tool gets the cancel text too, not "unknown tool 'nope'": the flag takes
  // precedence over a refusal found during preparation.
  for (const auto& o : outputs) EXPECT_EQ(o, ToolOutput::error("Cancelled by the user before this ran."));
  EXPECT_TRUE(marks().empty());
}

TEST_F(ExecuteTest, HandlersGetTheAgentsContext) {
  Agent agent = agent_with({});
  std::atomic<bool> flag{false};
  ToolContext ctx = make_tool_context(agent, flag);
  EXPECT_EQ(ctx.folder, folder());
  EXPECT_EQ(ctx.home, home());
  // Compares pointers: handlers work on the agent's own state, not on a copy of it.
  EXPECT_EQ(ctx.state, agent.tool_state);
  EXPECT_TRUE(static_cast<bool>(ctx.delegate_hook));
  // A subagent's context has no delegate hook, so its handlers have nothing with which to start a
  // further subagent.
  agent.is_subagent = true;
  EXPECT_FALSE(static_cast<bool>(make_tool_context(agent, flag).delegate_hook));
}

}  // namespace
}  // namespace brinvel::testing
