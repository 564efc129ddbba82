// The reflection turn after real work, and subagents run by the delegate hook.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/agent.h"
#include "base/text.h"
#include "agent/prompt.h"
#include "support/agent_harness.h"
#include "tools/registry.h"

namespace brinvel::testing {
namespace {

// The prompt is matched in full against what the model receives, and its length is checked
// separately as 341 characters, so a change of wording has to be made in both places.
const std::string REFLECTION =
    "[Reflection] That task took real work. Before we move on: if you worked out a procedure, hit a pitfall, or "
    "learned my preferences for this kind of work, save or improve a skill with skill_manage; if you learned a "
    "durable fact that applies to every session, save it with the memory tool. If there is nothing worth keeping, "
    "say so in one line.";

json user(const json& content) { return {{"role", "user"}, {"content", content}}; }

// The prefix keeps ids apart when one turn has several replies with calls: echo_calls(5) gives t0
// to t4 and echo_calls(3, "u") gives u0 to u2.
std::vector<json> echo_calls(int n, const std::string& prefix = "t") {
  std::vector<json> calls;
  for (int i = 0; i < n; ++i) calls.push_back(tool_use_block(prefix + std::to_string(i), "echo", {{"text", "x"}}));
  return calls;
}

class ReflectTest : public AgentTest {
 protected:
  Agent echo_agent(AgentConfig config = default_agent_config()) {
    // Overrides whatever mode the caller's config has, so no test here is held up by approval.
    config.mode = 2;
    return make_agent({test_tool("echo", ToolKind::ReadOnly, echo_handler)}, config);
  }
  TurnResult run_reflecting(Agent& agent, const json& content) {
    return run_with_reflection(agent, content, approver, cancel, log.sink());
  }
};

// Neither reply has more than seven calls by itself; the count runs over the whole turn, 5 + 3 =
// 8.
TEST_F(ReflectTest, AfterMoreThanSevenToolCallsAHiddenTurnFollows) {
  FakeReply reflection_answer = text_reply("Nothing worth keeping.");
  // No other reply here is given this usage, so a Usage event with it must come from the
  // reflection.
  reflection_answer.usage = usage_of(77);
  provider->push_all({tool_reply(echo_calls(5)), tool_reply(echo_calls(3, "u")), text_reply("all done"),
                      reflection_answer});
  Agent agent = echo_agent();
  auto result = run_reflecting(agent, "work");
  ASSERT_TRUE(result) << result.error();
  // The caller gets the result of the real turn. The reflection's answer does not replace it.
  EXPECT_EQ(result->text, "all done");
  EXPECT_EQ(result->tool_calls, 8u);

  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].messages.back(), user(REFLECTION));
  EXPECT_EQ(char_count(REFLECTION), 341u);
  // The reflection prompt and its answer enter the history and the file.
  EXPECT_EQ(agent.messages.size(), 8u);
  EXPECT_EQ(session_lines().size(), 8u);
  // The history is "work", calls, results, calls, results and "all done" at 0 to 5, then the
  // reflection prompt at 6 and its answer at 7.
  EXPECT_EQ(agent.messages[6], user(REFLECTION));

  // The sink sees the first turn whole, then only the reflection's Usage.
  auto tags = log.tags();
  ASSERT_GE(tags.size(), 2u);
  // The first turn ends with its Stopped (7). After that only a Usage (5) arrives, since the
  // reflection's Text and Stopped are held back.
  EXPECT_EQ(tags[tags.size() - 2], 7u);
  EXPECT_EQ(tags.back(), 5u);
  EXPECT_EQ(log.all<event::Usage>().back().usage, usage_of(77));
  EXPECT_EQ(log.all<event::Stopped>().size(), 1u);
}

// The first case makes exactly seven calls, the highest number that brings no reflection. The
// other three make eight, so only the setting, the subagent flag or the stop can be what prevents
// it.
TEST_F(ReflectTest, NoReflectionAtSevenCallsWhenOffForSubagentsOrAfterStop) {
  enum What { Seven, Off, Subagent, Stopped };
  for (What what : {Seven, Off, Subagent, Stopped}) {
    provider = std::make_shared<FakeProvider>();
    cancel = false;
    AgentConfig config = default_agent_config();
    config.reflect = what != Off;
    Agent agent = echo_agent(config);
    agent.is_subagent = what == Subagent;
    FakeReply last = text_reply("done");
    std::thread stopper;
    if (what == Stopped) {
      // Stop lands while the final reply streams; the turn still succeeds.
      last.started = std::make_shared<Signal>();
      last.release = std::make_shared<Signal>();
      // The order is fixed by the two signals: the reply starts, the flag is set, and only then
      // may the reply finish. The lambda holds shared pointers to the same signals as the queued
      // copy of the reply, which is why they are created before push_all.
      stopper = std::thread([&, started = last.started, release = last.release] {
        started->wait();
        cancel = true;
        release->fire();
      });
    }
    // The third reply is there for a reflection to take. Two provider calls at the end show that
    // nobody asked for it.
    provider->push_all({tool_reply(echo_calls(what == Seven ? 7 : 8)), last, text_reply("reflection")});
    auto result = run_reflecting(agent, "work");
    // Joined before the first ASSERT, which may leave the test early: destroying a thread that is
    // still joinable ends the program. Only the Stopped case has a thread to join.
    if (stopper.joinable()) stopper.join();
    ASSERT_TRUE(result) << what;
    EXPECT_EQ(result->text, "done") << what;
    EXPECT_EQ(provider->calls(), 2u) << what;
  }
}

// The reflection's Error passes the event filter and reaches the sink exactly once, while the call
// itself still succeeds with the first turn's answer.
TEST_F(ReflectTest, AFailedReflectionIsReportedOnceAndTheAnswerStands) {
  provider->push_all({tool_reply(echo_calls(8)), text_reply("answer"), error_reply("API 500: down")});
  Agent agent = echo_agent();
  auto result = run_reflecting(agent, "work");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "answer");
  EXPECT_EQ(log.errors(), std::vector<std::string>{"API 500: down"});
}

TEST_F(ReflectTest, AReflectionStoppedByTheUserEndsWithoutAnError) {
  FakeReply stalled;
  stalled.stall = true;
  stalled.started = std::make_shared<Signal>();
  provider->push_all({tool_reply(echo_calls(8)), text_reply("answer"), stalled});
  Agent agent = echo_agent();
  std::thread stopper([&] {
    // Waits until the third reply, the reflection's, has begun. Setting the flag earlier would
    // cancel the real turn instead.
    stalled.started->wait();
    cancel = true;
  });
  auto result = run_reflecting(agent, "work");
  stopper.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "answer");
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(ReflectTest, ACompactionNoticeDuringReflectionReachesTheSink) {
  AgentConfig config = default_agent_config();
  config.compact_at_tokens = 500;
  FakeReply answer = text_reply("answer");
  // 600 is above the limit of 500, so the next model call, the reflection's, is preceded by a
  // compaction. The third queued reply becomes the summary and the fourth the reflection's answer.
  answer.usage = usage_of(600);
  provider->push_all({tool_reply(echo_calls(8)), answer, text_reply("summary"), text_reply("noted")});
  Agent agent = echo_agent(config);
  auto result = run_reflecting(agent, "work");
  ASSERT_TRUE(result);
  EXPECT_EQ(log.notices(), std::vector<std::string>{"Context compacted: 3 earlier messages summarized."});
  EXPECT_EQ(log.tags().back(), 5u);  // the reflection's Usage; its Text and Stopped are dropped
  // The last Text is still the real answer; the reflection's "noted" is not passed on.
  EXPECT_EQ(log.all<event::Text>().back().text, "answer");
}

// One event of each type goes in, tags 0 to 8, and only 5, 6 and 8 come out, in their original
// order. Notice and Error matter because the user would otherwise not learn of a compaction or a
// failure during the hidden turn.
TEST(ReflectionFilter, ForwardsUsageNoticeAndErrorOnly) {
  EventLog log;
  EventSink filtered = reflection_event_filter(log.sink());
  for (AgentEvent e : std::vector<AgentEvent>{event::Text{}, event::Thinking{}, event::ToolStart{}, event::ToolCall{},
                                              event::ToolResult{}, event::Usage{}, event::Notice{"n"}, event::Stopped{},
                                              event::Error{"e"}})
    filtered(e);
  EXPECT_EQ(log.tags(), (std::vector<size_t>{5, 6, 8}));
}

class SubagentTest : public AgentTest {
 protected:
  Agent parent() {
    AgentConfig config = default_agent_config();
    config.compact_at_tokens = 4321;
    config.mode = 0;
    // The delegate tool is read-only, so even in mode 0 it needs no approval, and several delegate
    // calls in one reply form a stretch that runs in parallel.
    return make_agent({test_tool("delegate", ToolKind::ReadOnly, delegate_handler, {"task"})}, config);
  }
  // Tells a child's request from a parent's by the number of tools offered, five for a child. If
  // the child's tool set changes size, this has to change along with the list of names in the next
  // test.
  static bool is_child(const ModelRequest& r) { return r.tools.size() == 5; }
};

TEST_F(SubagentTest, DelegateRunsAReadOnlyChildAndReturnsItsAnswer) {
  // Parent and child draw from the same queue in turn: the parent's delegate call, the child's
  // answer, then the parent's final answer. That makes request 1 the child's.
  provider->push_all({tool_reply({tool_use_block("d", "delegate", {{"task", "find the config"}})}),
                      text_reply("It is in etc/app.toml."), text_reply("Found it.")});
  Agent agent = parent();
  auto result = run_with_reflection(agent, "where is the config?", approver, cancel, log.sink());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "Found it.");

  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), 3u);
  const ModelRequest& child = reqs[1];
  std::vector<std::string> names;
  for (const auto& t : child.tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "glob", "grep", "skill_view", "session_search"}));
  // Built by walking the registry, so the child's tools must match in definition and also in the
  // registry's order.
  std::vector<json> expected_tools;
  for (const auto& t : build_tool_registry())
    if (std::find(names.begin(), names.end(), t.name) != names.end()) expected_tools.push_back(tool_def_json(t));
  EXPECT_EQ(child.tools, expected_tools);
  // The child starts with the task alone and sees nothing of the parent's conversation.
  EXPECT_EQ(child.messages, std::vector<json>{user("find the config")});
  EXPECT_EQ(child.system, build_system_prompt(home(), folder(), provider->model_name()));
  // The same address, not an equal value: the child watches the parent's own flag, so one stop
  // reaches both.
  EXPECT_EQ(child.cancel, &cancel);

  // The parent sees only the delegate call and its result.
  auto results = log.all<event::ToolResult>();
  // Had the child's events been passed on, its answer would show up as a second Text here.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].output, "It is in etc/app.toml.");
  EXPECT_FALSE(results[0].is_error);
  auto texts = log.all<event::Text>();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "Found it.");
  // Only the parent's session file exists.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(home() / "sessions")) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<fs::path>{"s1.jsonl"});
  // The parent is in mode 0, yet neither the delegate call nor the child brought up a question.
  EXPECT_TRUE(approver.asked.empty());
}

TEST_F(SubagentTest, ChildRunsInAutoModeWithThirtyCallsAndNeverReflects) {
  Agent agent = parent();
  // One reply more than the child can use, so a child that ignored its limit would show up as more
  // than 31 calls instead of an empty queue.
  for (int i = 0; i < 32; ++i)
    provider->push(tool_reply({tool_use_block("r" + std::to_string(i), "read_file", {{"path", "nothing.txt"}})}));
  auto out = run_subagent(agent, cancel, "read forever");
  EXPECT_EQ(out, ToolOutput::error("stopped after 31 model calls without finishing"));
  // Thirty ordinary calls, then one last call that carries the request to finish. The model
  // answers that one with yet another tool call, so the run ends as an error.
  EXPECT_EQ(provider->calls(), 31u);
  // The cap message came before the 31st call; nothing of the child touched the parent.
  EXPECT_EQ(provider->requests()[30].messages.back()["content"],
            "You've reached the maximum number of tool-calling iterations allowed. Provide a final response "
            "summarizing what you found and accomplished so far, without calling any more tools.");
  EXPECT_TRUE(agent.messages.empty());
  EXPECT_TRUE(fs::is_empty(home() / "sessions"));
}

TEST_F(SubagentTest, AnswersOfTheChild) {
  struct Case {
    std::vector<FakeReply> replies;
    ToolOutput expected;
  } cases[] = {
      // A blank answer is nudged once; the second blank one ends the turn.
      {{text_reply(" \n\t"), text_reply(" ")}, ToolOutput::ok("(the subagent returned no text)")},
      {{text_reply("only white space", "max_tokens")}, ToolOutput::ok("only white space")},
      {{text_reply("  spaced answer \n")}, ToolOutput::ok("  spaced answer \n")},
      {{error_reply("network: refused")}, ToolOutput::error("network: refused")},
  };
  Agent agent = parent();
  for (auto& c : cases) {
    // All the cases share one queue, so each must use up exactly its own replies; one left over
    // would be taken by the next case.
    provider->push_all(c.replies);
    EXPECT_EQ(run_subagent(agent, cancel, "task"), c.expected);
  }
  // A child's tool calls beyond seven bring no reflection turn.
  provider->push_all({tool_reply({tool_use_block("1", "read_file", {{"path", "a"}}), tool_use_block("2", "read_file", {{"path", "b"}}),
                                  tool_use_block("3", "read_file", {{"path", "c"}}), tool_use_block("4", "read_file", {{"path", "d"}}),
                                  tool_use_block("5", "read_file", {{"path", "e"}}), tool_use_block("6", "read_file", {{"path", "f"}}),
                                  tool_use_block("7", "read_file", {{"path", "g"}}), tool_use_block("8", "read_file", {{"path", "h"}})}),
                      text_reply("read them")});
  // Eight calls would bring a reflection in a main agent. Only two replies are queued, so a third
  // request would find nothing to take.
  EXPECT_EQ(run_subagent(agent, cancel, "read eight"), ToolOutput::ok("read them"));
  EXPECT_EQ(provider->remaining(), 0u);
}

TEST_F(SubagentTest, ParallelDelegatesShareTheProvider) {
  auto a_started = std::make_shared<Signal>();
  auto b_started = std::make_shared<Signal>();
  // Atomic because the responder may be called from several threads at once while the children
  // run.
  std::atomic<int> parent_calls{0};
  // A responder replaces the queue here, since the two children's requests can arrive in either
  // order and a queue would give out replies by arrival.
  provider->set_responder([&](const ModelRequest& r) {
    if (is_child(r)) {
      // Each child waits for the other to have started: they overlap.
      std::string task = r.messages.at(0)["content"];
      auto mine = task == "A" ? a_started : b_started;
      auto other = task == "A" ? b_started : a_started;
      // Each child announces itself before it waits. Waiting first would leave both stuck until
      // their waits gave up.
      mine->fire();
      return text_reply(task + (other->wait() ? " met" : " alone"));
    }
    // The comparison sees the value before the increment, so only the parent's first request gets
    // the two delegate calls.
    if (parent_calls++ == 0)
      return tool_reply({tool_use_block("a", "delegate", {{"task", "A"}}), tool_use_block("b", "delegate", {{"task", "B"}})});
    return text_reply("both done");
  });
  Agent agent = parent();
  auto result = run_with_reflection(agent, "two things", approver, cancel, log.sink());
  ASSERT_TRUE(result) << result.error();
  auto results = log.all<event::ToolResult>();
  ASSERT_EQ(results.size(), 2u);
  // Results follow call order, A before B, whichever child finishes first.
  EXPECT_EQ(results[0].output, "A met");
  EXPECT_EQ(results[1].output, "B met");
}

TEST_F(SubagentTest, StopWhileAChildRunsCancelsItAndTheParentTurn) {
  FakeReply stalled;
  stalled.stall = true;
  stalled.started = std::make_shared<Signal>();
  provider->push_all({tool_reply({tool_use_block("d", "delegate", {{"task", "slow"}})}), stalled, text_reply("never")});
  Agent agent = parent();
  std::thread stopper([&] {
    // The stalled reply is the child's, as the parent took the first one. The flag is therefore
    // set while the parent is waiting inside its delegate tool.
    stalled.started->wait();
    cancel = true;
  });
  auto result = run_with_reflection(agent, "go", approver, cancel, log.sink());
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  // The turn fails, but the delegate call still gets its result in the history, so no call is left
  // without an answer.
  json last = agent.messages.back()["content"][0];
  EXPECT_EQ(last["content"], "cancelled");
  EXPECT_EQ(last["is_error"], true);
  // One call by the parent and one by the child: after the stop, the parent does not ask the model
  // again, and "never" stays unused.
  EXPECT_EQ(provider->calls(), 2u);
}

TEST_F(SubagentTest, TheBuiltInDelegateToolReachesARealChild) {
  // Through the built-in tools: the parent delegates, the child reads a file
  // of the session folder with the real read_file and reports it.
  fs::path note = folder() / "note.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // child reads the file.
  std::ofstream(note) << "the answer is 42\n";
  provider->set_responder([&](const ModelRequest& r) {
    if (is_child(r)) {
      // A request with a single message is the first of its agent. Later ones end with a tool
      // result, which the child repeats as its answer, so the file's text travels through
      // read_file, the child and the delegate tool to the parent.
      if (r.messages.size() == 1) return tool_reply({tool_use_block("r", "read_file", {{"path", "note.txt"}})});
      return text_reply(r.messages.back()["content"][0]["content"].get<std::string>());
    }
    if (r.messages.size() == 1) return tool_reply({tool_use_block("d", "delegate", {{"task", "read note.txt"}})});
    return text_reply("done");
  });
  Agent agent = create_main_agent(provider, home(), folder(), default_agent_config());
  auto result = run_with_reflection(agent, "what does the note say?", approver, cancel, log.sink());
  ASSERT_TRUE(result) << result.error();
  auto results = log.all<event::ToolResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].is_error) << results[0].output;
  // Searches for the text instead of comparing the whole output, so anything read_file puts around
  // the line does not matter.
  EXPECT_NE(results[0].output.find("the answer is 42"), std::string::npos) << results[0].output;
  EXPECT_TRUE(approver.asked.empty());
}

}  // namespace
}  // namespace brinvel::testing
