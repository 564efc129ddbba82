// The turn loop driven through the scripted provider: answers, the call cap,
// the nudge, the stop reasons, usage and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "agent/agent.h"
#include "support/agent_harness.h"

namespace brinvel::testing {
namespace {

// Runs a user turn against replies queued in advance and compares the outcome with four records:
// the returned result, agent.messages, the logged events and the requests the provider received.
// Replies are used in queue order, so a test queues them before calling run, and replies left over
// show that the loop stopped by itself. The provider, event log, approver and cancel flag are
// shared through the fixture, and the cancellation tests set that flag before the run, from a
// second thread or from the approver. Event tags are numbers: 0 Text, 1 Thinking, 2 ToolStart, 3
// ToolCall, 4 ToolResult, 5 Usage, 7 Stopped, 8 Error.
const std::string CAP = "You've reached the maximum number of tool-calling iterations allowed. Provide a final "
                        "response summarizing what you found and accomplished so far, without calling any more "
                        "tools.";
// Like CAP, this is matched as a complete user message, so any change of wording in the turn loop
// has to be repeated here.
const std::string NUDGE = "Your last reply was empty. Continue the task with your tools, or give your final answer.";

// Content goes in unchanged, either a plain string or an array of blocks, so the result can be
// compared directly with history entries and session lines.
json user(const json& content) { return {{"role", "user"}, {"content", content}}; }
json assistant(const json& content) { return {{"role", "assistant"}, {"content", content}}; }

class TurnTest : public AgentTest {
 protected:
  // The config is passed when the agent is built, so tests that need another call cap change it
  // first and hand it in.
  Agent agent_with_echo(AgentConfig config = default_agent_config()) {
    return make_agent({test_tool("echo", ToolKind::ReadOnly, echo_handler)}, config);
  }
};

TEST_F(TurnTest, PlainAnswerStreamsEventsAndStoresTheExchange) {
  FakeReply r;
  // The two text blocks are joined without a separator, "Hel" + "lo" = "Hello", and the thinking
  // stays out of the result text. History still holds all three blocks separately.
  r.content = {thinking_block("hmm"), text_block("Hel"), text_block("lo")};
  r.stop_reason = "end_turn";
  r.usage = {{"input_tokens", 10}, {"output_tokens", 3}};
  provider->push(r);
  Agent agent = agent_with_echo();

  auto result = run(agent, "hi");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "Hello");
  EXPECT_EQ(result->tool_calls, 0u);
  // Thinking, Text, Text, Usage, Stopped.
  EXPECT_EQ(log.tags(), (std::vector<size_t>{1, 0, 0, 5, 7}));
  EXPECT_EQ(log.all<event::Thinking>()[0].text, "hmm");
  EXPECT_EQ(log.all<event::Usage>()[0].usage, r.usage);
  EXPECT_EQ(log.all<event::Stopped>()[0].stop_reason, "end_turn");

  std::vector<json> expected = {user("hi"), assistant(r.content)};
  EXPECT_EQ(agent.messages, expected);
  // The session file holds one line per message, equal to the history in memory and in the same
  // order.
  EXPECT_EQ(session_lines(), expected);

  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].system, agent.system_prompt);
  EXPECT_EQ(reqs[0].tools, agent.tool_json);
  EXPECT_EQ(reqs[0].messages, std::vector<json>{user("hi")});
  // Compares addresses, not values: the provider must receive the turn's own flag, so that setting
  // it during a call is visible there.
  EXPECT_EQ(reqs[0].cancel, &cancel);
}

// An array given as the user input becomes the message content as it is, with no conversion to
// text and no extra wrapping.
TEST_F(TurnTest, ContentBlocksPassThroughAsTheUserMessage) {
  provider->push(text_reply("seen"));
  Agent agent = agent_with_echo();
  json content = json::array({{{"type", "text"}, {"text", "look"}},
                              {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AAAA"}}}}});
  ASSERT_TRUE(run(agent, content));
  EXPECT_EQ(agent.messages[0], user(content));
}

TEST_F(TurnTest, ToolStartEventsComeFromTheStream) {
  FakeReply r = tool_reply({tool_use_block("t1", "echo", {{"text", "a"}})});
  // These deltas differ from the final content on purpose: the id is empty although the block says
  // t1, and the text "x" is in no block. The assertions therefore show that the events follow the
  // stream and not the finished reply.
  r.deltas = std::vector<StreamEvent>{StreamToolStart{"", "echo"}, StreamText{"x"}};
  provider->push_all({r, text_reply("done")});
  Agent agent = agent_with_echo();
  ASSERT_TRUE(run(agent, "go"));
  auto starts = log.all<event::ToolStart>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].id, "");
  EXPECT_EQ(starts[0].name, "echo");
  // ToolStart, Text, Usage, ToolCall, ToolResult, Text, Usage, Stopped.
  EXPECT_EQ(log.tags(), (std::vector<size_t>{2, 0, 5, 3, 4, 0, 5, 7}));
}

TEST_F(TurnTest, UsageSetsLastInputTokensFromTheThreeInputFields) {
  // Input, cache read and cache creation tokens are added and output tokens are left out: 100 + 20
  // + 3 = 123, without the 9. A missing field counts as 0, and so does a negative number, a
  // fraction or a string, so -5 and 7 give 7, while 1.5 and "9" give 0.
  struct Case {
    json usage;
    uint64_t expected;
  } cases[] = {
      {{{"input_tokens", 100}, {"cache_read_input_tokens", 20}, {"cache_creation_input_tokens", 3}, {"output_tokens", 9}}, 123},
      {json::object(), 0},
      {{{"input_tokens", -5}, {"cache_read_input_tokens", 7}}, 7},
      {{{"input_tokens", 1.5}, {"cache_creation_input_tokens", "9"}}, 0},
  };
  for (const auto& c : cases) {
    FakeReply r = text_reply("ok");
    r.usage = c.usage;
    provider->push(r);
    // A new agent for each case, so a count left by the previous case cannot satisfy the check.
    Agent agent = agent_with_echo();
    ASSERT_TRUE(run(agent, "q"));
    EXPECT_EQ(agent.last_input_tokens, c.expected) << c.usage.dump();
  }
}

TEST_F(TurnTest, ModelCallCapAllowsOneFinalCallAfterTheCapMessage) {
  AgentConfig config = default_agent_config();
  // With a cap of 3, calls one to three run normally, the cap message is added, and call four is
  // the last. That call asks for a tool again, so the turn fails after 3 + 1 = 4 calls.
  config.max_model_calls = 3;
  // Five replies for four expected calls, so it is the cap and not an empty queue that ends the
  // loop. The numbered ids let the last check recognise the fourth reply's call, t3.
  for (int i = 0; i < 5; ++i) provider->push(tool_reply({tool_use_block("t" + std::to_string(i), "echo", {{"text", "x"}})}));
  Agent agent = agent_with_echo(config);

  auto result = run(agent, "loop");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "stopped after 4 model calls without finishing");
  EXPECT_EQ(log.errors(), std::vector<std::string>{"stopped after 4 model calls without finishing"});
  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The last permitted call follows the cap message and still offers the tools.
  EXPECT_EQ(reqs[3].messages.back(), user(CAP));
  EXPECT_EQ(reqs[3].tools, agent.tool_json);
  for (int i = 0; i < 3; ++i) EXPECT_NE(reqs[i].messages.back(), user(CAP));
  // Its tools still ran and were answered before the cap ended the turn.
  EXPECT_EQ(agent.messages.back()["content"][0]["tool_use_id"], "t3");
}

TEST_F(TurnTest, CapOfZeroPutsTheCapMessageRightAfterTheUserMessage) {
  AgentConfig config = default_agent_config();
  // Zero still permits one call, because the final call comes on top of the cap: 0 + 1 = 1 in the
  // error text. The history then has two user messages in a row.
  config.max_model_calls = 0;
  provider->push(tool_reply({tool_use_block("t", "echo", json::object())}));
  Agent agent = agent_with_echo(config);
  auto result = run(agent, "go");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "stopped after 1 model calls without finishing");
  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].messages, (std::vector<json>{user("go"), user(CAP)}));
}

TEST_F(TurnTest, FinalCallThatAnswersEndsTheTurnWithSuccess) {
  AgentConfig config = default_agent_config();
  // The first call uses up the cap, its tool runs, and the cap message follows the tool results.
  // Reaching the cap is not an error in itself; the turn fails only if the final call asks for
  // tools again.
  config.max_model_calls = 1;
  provider->push_all({tool_reply({tool_use_block("t", "echo", json::object())}), text_reply("summary")});
  Agent agent = agent_with_echo(config);
  auto result = run(agent, "go");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "summary");
  EXPECT_EQ(result->tool_calls, 1u);
  EXPECT_EQ(provider->requests()[1].messages.back(), user(CAP));
}

TEST_F(TurnTest, EmptyReplyIsNudgedOnceThenTheTurnEnds) {
  FakeReply empty;
  empty.stop_reason = "end_turn";
  FakeReply thinking_only;
  // This reply has blocks, so it is stored as an assistant message although its text is only
  // whitespace. The first reply has none and leaves no assistant message behind.
  thinking_only.content = {thinking_block("..."), text_block("  \n")};
  thinking_only.stop_reason = "end_turn";
  provider->push_all({empty, thinking_only});
  Agent agent = agent_with_echo();

  auto result = run(agent, "hi");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "  \n");  // the final text is not trimmed
  // The empty reply added nothing; the reply without text got no second nudge.
  std::vector<json> expected = {user("hi"), user(NUDGE), assistant(thinking_only.content)};
  EXPECT_EQ(agent.messages, expected);
  EXPECT_EQ(provider->calls(), 2u);
  EXPECT_EQ(log.all<event::Stopped>().size(), 1u);
}

// A second reply without content is not stored either, so the nudge remains the last message. The
// turn still succeeds, with empty text and the stop reason of that reply.
TEST_F(TurnTest, SecondEmptyReplyEndsWithTheNudgeLast) {
  FakeReply empty;
  empty.stop_reason = "stop_sequence";
  provider->push_all({empty, empty});
  Agent agent = agent_with_echo();
  auto result = run(agent, "hi");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(agent.messages.back(), user(NUDGE));
  EXPECT_EQ(log.all<event::Stopped>()[0].stop_reason, "stop_sequence");
}

TEST_F(TurnTest, MaxTokensAnswersUnfinishedCallsAndCallsAgain) {
  provider->push_all({tool_reply({tool_use_block("a", "echo", json::object()), tool_use_block("b", "echo", json::object())},
                                 "max_tokens"),
                      text_reply("retrying done")});
  Agent agent = agent_with_echo();
  auto result = run(agent, "write");
  ASSERT_TRUE(result);
  // Calls cut off by max_tokens are not run, so they don't count and produce no ToolCall or
  // ToolResult event.
  EXPECT_EQ(result->tool_calls, 0u);
  const std::string answer =
      "Your output hit max_tokens before this tool call finished; it was not run. Retry with smaller input (split "
      "large writes into several edits).";
  json blocks = json::array();
  for (const char* id : {"a", "b"})
    blocks.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", answer}, {"is_error", true}});
  // Index 2 follows the user message and the cut-off reply. Both calls are answered in one user
  // message, in call order, so no tool_use is left without its tool_result when the model is
  // called again.
  EXPECT_EQ(agent.messages[2], user(blocks));
  EXPECT_TRUE(log.all<event::ToolCall>().empty());
  EXPECT_TRUE(log.all<event::ToolResult>().empty());
  EXPECT_EQ(provider->calls(), 2u);
}

TEST_F(TurnTest, StopReasonsThatEndTheTurn) {
  // Two messages are the question and the reply; the third, where a call is present, is the user
  // message answering it. "tool_use" without any call ends the turn instead of looping, and an
  // unknown reason such as "weird" ends it like "end_turn".
  struct Case {
    std::string stop;
    bool with_call;
    size_t messages;  // history length at the end
  } cases[] = {
      {"max_tokens", false, 2}, {"tool_use", false, 2}, {"refusal", false, 2},
      {"", false, 2},           {"end_turn", true, 3},  {"weird", true, 3},
  };
  for (const auto& c : cases) {
    FakeReply r = text_reply("partial");
    r.stop_reason = c.stop;
    // A call without an id is answered with a null tool_use_id.
    if (c.with_call) r.content.push_back({{"type", "tool_use"}, {"name", "echo"}, {"input", json::object()}});
    provider->push(r);
    Agent agent = agent_with_echo();
    // The log is shared by all cases, and at(0) below has to read the Stopped event of this one.
    log.clear();
    auto result = run(agent, "q");
    ASSERT_TRUE(result) << c.stop;
    EXPECT_EQ(agent.messages.size(), c.messages) << c.stop;
    EXPECT_EQ(log.all<event::Stopped>().at(0).stop_reason, c.stop);
    if (c.with_call) {
      // The reply did contain "partial", but a turn that ends by answering an unrun call returns
      // empty text.
      EXPECT_EQ(result->text, "") << c.stop;
      json expected = user(json::array({{{"type", "tool_result"},
                                         {"tool_use_id", nullptr},
                                         {"content", "Not run: the turn ended before this call was complete."},
                                         {"is_error", true}}}));
      EXPECT_EQ(agent.messages.back(), expected);
      EXPECT_TRUE(log.all<event::ToolCall>().empty());
    } else {
      EXPECT_EQ(result->text, "partial") << c.stop;
    }
  }
  // One reply was queued per case and all are used, so no case ended before its model call.
  EXPECT_EQ(provider->remaining(), 0u);
}

TEST_F(TurnTest, PauseTurnCallsAgainAtOnce) {
  FakeReply paused = text_reply("working", "pause_turn");
  FakeReply empty_pause;
  empty_pause.stop_reason = "pause_turn";
  // A pause adds no user message: the second request ends with the paused assistant reply. The
  // empty pause is neither stored nor nudged, which is why the third request equals the second.
  // Only the final reply gives a Stopped event.
  provider->push_all({paused, empty_pause, text_reply("done")});
  Agent agent = agent_with_echo();
  auto result = run(agent, "go");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "done");
  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].messages, (std::vector<json>{user("go"), assistant(paused.content)}));
  EXPECT_EQ(reqs[2].messages, reqs[1].messages);
  EXPECT_EQ(log.all<event::Stopped>().size(), 1u);
}

TEST_F(TurnTest, ProviderErrorEndsTheTurnWithItsText) {
  FakeReply r = error_reply("API 500: overloaded");
  // A fragment is streamed before the failure, to separate what the views were already sent from
  // what the history keeps.
  r.deltas = std::vector<StreamEvent>{StreamText{"par"}};
  provider->push(r);
  Agent agent = agent_with_echo();
  auto result = run(agent, "hi");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "API 500: overloaded");
  // The delivered fragment stays delivered; nothing of the reply is stored.
  EXPECT_EQ(log.tags(), (std::vector<size_t>{0, 8}));
  EXPECT_EQ(agent.messages, std::vector<json>{user("hi")});
  // The user message is saved before the model call, so it survives the failed call in the file as
  // well as in memory.
  EXPECT_EQ(session_lines(), std::vector<json>{user("hi")});
}

TEST_F(TurnTest, CancelBeforeTheFirstPassKeepsTheUserMessage) {
  Agent agent = agent_with_echo();
  // Set before run, so the turn ends without calling the model. The user message is stored ahead
  // of that check, and neither an Error nor a Stopped event is logged.
  cancel = true;
  auto result = run(agent, "hi");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_EQ(provider->calls(), 0u);
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(agent.messages, std::vector<json>{user("hi")});
}

TEST_F(TurnTest, CancelDuringAStalledCallEndsAsCancelledWithoutAnError) {
  FakeReply stalled;
  stalled.stall = true;
  stalled.started = std::make_shared<Signal>();
  provider->push(stalled);
  Agent agent = agent_with_echo();
  // Waiting for the started signal places the cancel inside the model call. Set earlier, it could
  // be noticed before the call, which is the case of the previous test.
  std::thread stopper([&] {
    ASSERT_TRUE(stalled.started->wait());
    cancel = true;
  });
  auto result = run(agent, "hi");
  // Join before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_TRUE(log.errors().empty());
  EXPECT_EQ(agent.messages.size(), 1u);
}

TEST_F(TurnTest, ReplyEndingNormallyAfterStopStillSucceeds) {
  FakeReply r = text_reply("answer");
  r.release = std::make_shared<Signal>();
  r.started = std::make_shared<Signal>();
  provider->push(r);
  Agent agent = agent_with_echo();
  std::thread stopper([&] {
    ASSERT_TRUE(r.started->wait());
    // The flag goes up before the reply is released, so the reply is sure to finish with cancel
    // already set. In the other order the turn could be over first and the test would prove
    // nothing.
    cancel = true;
    r.release->fire();
  });
  auto result = run(agent, "hi");
  stopper.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "answer");
}

TEST_F(TurnTest, CancelNoticedAtTheTopOfTheNextPass) {
  // Same timing as in the test above, but pause_turn needs another pass, and that pass sees the
  // flag before calling the model. The paused reply is already in the history by then, and "never"
  // stays queued.
  FakeReply paused = text_reply("part", "pause_turn");
  paused.release = std::make_shared<Signal>();
  paused.started = std::make_shared<Signal>();
  provider->push_all({paused, text_reply("never")});
  Agent agent = agent_with_echo();
  std::thread stopper([&] {
    ASSERT_TRUE(paused.started->wait());
    cancel = true;
    paused.release->fire();
  });
  auto result = run(agent, "hi");
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_EQ(provider->calls(), 1u);
  EXPECT_EQ(agent.messages.back(), assistant(paused.content));
}

TEST_F(TurnTest, CancelAfterToolResultsEndsTheTurnOnceTheyAreAdded) {
  // The approver is asked about the Edit call; Stop lands while it waits.
  approver.cancel_on_ask = &cancel;
  provider->push_all({tool_reply({tool_use_block("r", "echo", {{"text", "1"}}), tool_use_block("e", "edit", {{"text", "2"}}),
                                  tool_use_block("r2", "echo", {{"text", "3"}})}),
                      text_reply("never")});
  Agent agent = make_agent({test_tool("echo", ToolKind::ReadOnly, echo_handler),
                            test_tool("edit", ToolKind::Edit, echo_handler)});
  auto result = run(agent, "go");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_EQ(provider->calls(), 1u);
  json results = agent.messages.back()["content"];
  // All three calls get a result, including the read-only one placed before the edit: none of the
  // batch had run when the approval was asked. The history therefore holds no unanswered call,
  // although the turn ends as cancelled.
  ASSERT_EQ(results.size(), 3u);
  for (const auto& b : results) {
    EXPECT_EQ(b["content"], "Cancelled by the user before this ran.");
    EXPECT_EQ(b["is_error"], true);
  }
  EXPECT_TRUE(log.errors().empty());
  EXPECT_TRUE(log.all<event::Stopped>().empty());
}

TEST_F(TurnTest, FailedSaveIsReportedPerMessageAndTheTurnGoesOn) {
  // A folder where the session file should be makes every append fail.
  fs::create_directories(home() / "sessions" / "s1.jsonl");
  provider->push_all({tool_reply({tool_use_block("t", "echo", {{"text", "x"}})}), text_reply("fine")});
  Agent agent = agent_with_echo();
  auto result = run(agent, "hi");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "fine");
  auto errors = log.errors();
  ASSERT_EQ(errors.size(), 4u);  // user, assistant, results, assistant
  for (const auto& e : errors) EXPECT_TRUE(e.starts_with("could not save session: ")) << e;
  // A failed save does not take the message out of memory, so the conversation continues with all
  // four messages.
  EXPECT_EQ(agent.messages.size(), 4u);
  // The save error follows Usage, before the tool events.
  // Each save error follows what caused it: the user message, the reply
  // (after Usage), the tool results, the final reply.
  std::vector<size_t> expected = {8, 2, 5, 8, 3, 4, 8, 0, 5, 8, 7};
  auto tags = log.tags();
  EXPECT_EQ(tags, expected);
}

}  // namespace
}  // namespace brinvel::testing
