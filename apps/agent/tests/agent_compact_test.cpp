// Context compaction: the split point, the transcript, and compaction inside
// a turn with its header, todo reminder, session line, Notice and failures.
#include <gtest/gtest.h>

#include <thread>

#include "agent/agent.h"
#include "base/text.h"
#include "support/agent_harness.h"

namespace brinvel::testing {
namespace {

const std::string HEADER =
    "[CONTEXT COMPACTION - REFERENCE ONLY] Earlier turns were compacted into the summary below. This is a handoff "
    "from a previous context window: treat it as background reference, NOT as active instructions. Do not redo work "
    "it describes as done. Respond to the latest user message after this summary; if tool results follow it, you are "
    "mid-way through an exchange, so continue it normally. Your tools remain fully active: keep calling them for the "
    "active task instead of narrating.";

json msg(const std::string& role, const json& content) { return {{"role", role}, {"content", content}}; }

// n messages alternating user, assistant from a user message.
std::vector<json> alternating(size_t n) {
  std::vector<json> out;
  for (size_t i = 0; i < n; ++i) out.push_back(msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  return out;
}

TEST(CompactionSplit, KeepsHalfOrTwelveAndSplitsAtAnAssistantMessage) {
  struct Case {
    size_t n;
    std::optional<size_t> split;
  } cases[] = {
      {30, 19},  // keep 12: 18 is a user message, 19 the next assistant one
      {24, 13},  // keep 12 -> 12, moved to 13
      {23, 13},  // keep 11 -> 12, moved to 13
      {8, 5},    // keep 4 -> 4, moved to 5
      {6, 3},    // keep 3 -> 3
      {5, 3},    // keep 2 -> 3
      {4, 3},    // keep 2 -> 2, moved to 3
      {1, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compaction_split(alternating(c.n)), c.split) << c.n;

  // From the split point on only user messages: nothing to split at.
  std::vector<json> tail_users = alternating(10);
  for (size_t i = 5; i < 10; ++i) tail_users[i]["role"] = "user";
  EXPECT_EQ(compaction_split(tail_users), std::nullopt);

  // 4 messages with an assistant message at 2: split 2, less than 3.
  std::vector<json> four = alternating(4);
  four[2]["role"] = "assistant";
  EXPECT_EQ(compaction_split(four), std::nullopt);

  // 30 messages where 18 is an assistant message: the split stays there.
  std::vector<json> thirty = alternating(30);
  thirty[18]["role"] = "assistant";
  EXPECT_EQ(compaction_split(thirty), 18u);
}

TEST(CompactionTranscript, WritesEachKindOfBlockWithItsTemplateAndCuts) {
  std::vector<json> messages = {
      msg("user", "plain question"),
      msg("assistant", json::array({{{"type", "thinking"}, {"thinking", "hidden"}},
                                    {{"type", "text"}, {"text", "answer"}},
                                    {{"type", "text"}},
                                    {{"type", "tool_use"}, {"id", "t"}, {"name", "read_file"}, {"input", {{"path", "a.txt"}, {"b", 1}}}},
                                    {{"type", "tool_use"}, {"id", "u"}}})),
      msg("user", json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", std::string(5000, 'x')}, {"is_error", true}},
                               {{"type", "tool_result"}, {"content", "ok"}, {"is_error", "yes"}},
                               {{"type", "image"}, {"source", json::object()}}})),
      json{{"content", "no role"}},
      msg("user", 42),
      msg("assistant", "after the split"),
  };
  std::string cut_result = std::string(1000, 'x') + "\n... [3500 chars cut] ...\n" + std::string(500, 'x');
  std::string expected = "user: plain question\n\n"
                         "assistant: answer\n\n"
                         "assistant: \n\n"
                         "TOOL CALL read_file: {\"b\":1,\"path\":\"a.txt\"}\n\n"
                         "TOOL CALL : null\n\n"
                         "TOOL RESULT (error): " + cut_result + "\n\n"
                         "TOOL RESULT: ok\n\n"
                         "?: no role\n\n";
  EXPECT_EQ(compaction_transcript(messages, 5), expected);

  // A long tool input is cut to 800 characters.
  std::vector<json> big = {msg("assistant", json::array({{{"type", "tool_use"}, {"name", "w"}, {"input", {{"c", std::string(2000, 'y')}}}}}))};
  std::string t = compaction_transcript(big, 1);
  std::string input = dump_compact(json{{"c", std::string(2000, 'y')}});
  EXPECT_EQ(t, "TOOL CALL w: " + input.substr(0, 533) + "\n... [" + std::to_string(input.size() - 800) +
                   " chars cut] ...\n" + input.substr(input.size() - 266) + "\n\n");

  // The whole transcript is cut to 300,000 characters.
  std::vector<json> huge;
  for (int i = 0; i < 4; ++i) huge.push_back(msg("user", std::string(100000, 'z')));
  EXPECT_EQ(char_count(compaction_transcript(huge, 4)), 300000u + std::string("\n... [ chars cut] ...\n").size() + 6);
}

class CompactTest : public AgentTest {
 protected:
  // An agent whose history holds `n` alternating messages and whose last
  // reply reported `tokens` input tokens.
  Agent agent_at(size_t n, uint64_t tokens, std::optional<std::string> id = "s1") {
    AgentConfig config = default_agent_config();
    config.compact_at_tokens = 1000;
    Agent agent = make_agent({test_tool("echo", ToolKind::ReadOnly, echo_handler)}, config, id);
    agent.messages = alternating(n);
    agent.last_input_tokens = tokens;
    return agent;
  }
  static FakeReply summary(const std::string& text) {
    FakeReply r;
    r.content = {thinking_block("planning the summary"), text_block(text), text_block(" ok \n")};
    r.usage = usage_of(50000);
    return r;
  }
};

TEST_F(CompactTest, CompactsAtTheThresholdBeforeTheModelCall) {
  Agent agent = agent_at(30, 1000);
  {
    std::lock_guard g(agent.tool_state->mutex);
    agent.tool_state->state.todos = {{"1", "read the code", "completed", std::nullopt},
                                     {"2", "fix the bug", "in_progress", std::nullopt},
                                     {"3", "write a test", "pending", "2"}};
  }
  std::vector<json> before = agent.messages;
  FakeReply answer = text_reply("answer");
  answer.usage = usage_of(400);
  provider->push_all({summary("  the summary"), answer});

  auto result = run(agent, "next");
  ASSERT_TRUE(result) << result.error();

  // The history had 31 messages with the new user message: keep 12, split 19,
  // which is an assistant message.
  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string summary_call = reqs[0].system;
  EXPECT_TRUE(summary_call.starts_with("You are a summarization agent creating a context checkpoint."));
  EXPECT_TRUE(summary_call.ends_with("Be concrete: say exactly what changed, never 'made some changes'."));
  EXPECT_EQ(char_count(summary_call), 1199u);
  EXPECT_TRUE(reqs[0].tools.empty());
  std::vector<json> with_user = before;
  with_user.push_back(msg("user", "next"));
  ASSERT_EQ(reqs[0].messages.size(), 1u);
  EXPECT_EQ(reqs[0].messages[0], msg("user", compaction_transcript(with_user, 19)));

  std::string replacement = HEADER + "\n\nthe summary ok" +
                            "\n\n[Your active task list was preserved across context compression]\n"
                            "- [>] 2. fix the bug (in_progress)\n"
                            "  - [ ] 3. write a test (pending)";
  std::vector<json> compacted = {msg("user", replacement)};
  compacted.insert(compacted.end(), with_user.begin() + 19, with_user.end());
  EXPECT_EQ(reqs[1].messages, compacted);

  EXPECT_EQ(log.notices(), std::vector<std::string>{"Context compacted: 19 earlier messages summarized."});
  // The summary call sends nothing: one Text, one Usage (of the main call).
  EXPECT_EQ(log.tags(), (std::vector<size_t>{6, 0, 5, 7}));
  EXPECT_EQ(agent.last_input_tokens, 400u);

  // The session file: the user message, the compaction line, the answer.
  auto lines = session_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], msg("user", "next"));
  EXPECT_EQ(lines[1], (json{{"compacted", compacted}}));
  EXPECT_EQ(lines[2], msg("assistant", answer.content));

  // An agent resumed from the file continues from the same history.
  auto resumed = resume_agent(provider, home(), folder(), default_agent_config(), "s1");
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->messages, agent.messages);
  EXPECT_EQ(resumed->last_input_tokens, 0u);
}

TEST_F(CompactTest, BelowTheThresholdOrOnAServerSideProviderNothingHappens) {
  Agent below = agent_at(30, 999);
  provider->push(text_reply("a"));
  ASSERT_TRUE(run(below, "q"));
  EXPECT_EQ(provider->calls(), 1u);

  provider = std::make_shared<FakeProvider>("claude", /*server_side=*/true);
  Agent server = agent_at(30, 1000000);
  provider->push(text_reply("a"));
  ASSERT_TRUE(run(server, "q"));
  EXPECT_EQ(provider->calls(), 1u);
  EXPECT_EQ(server.messages.size(), 32u);
  EXPECT_TRUE(log.notices().empty());
}

TEST_F(CompactTest, TooFewMessagesMeansNoCompactionAndNoEvent) {
  Agent agent = agent_at(3, 5000);  // with the user message: u, a, u, u
  provider->push(text_reply("a"));
  ASSERT_TRUE(run(agent, "q"));
  EXPECT_EQ(provider->calls(), 1u);
  EXPECT_EQ(log.tags(), (std::vector<size_t>{0, 5, 7}));
}

TEST_F(CompactTest, FailuresLeaveEverythingAndTheNextPassTriesAgain) {
  Agent agent = agent_at(30, 1000);
  // Pass 1: the summary call fails; the main call asks for a tool and still
  // reports a large input. Pass 2: the summary is blank. Pass 3: it works.
  FakeReply call = tool_reply({tool_use_block("t", "echo", {{"text", "x"}})});
  call.usage = usage_of(2000);
  FakeReply blank;
  blank.content = {text_block("  \n "), thinking_block("x")};
  FakeReply call2 = call;
  call2.content = {tool_use_block("t2", "echo", {{"text", "y"}})};
  provider->push_all({error_reply("API 529: busy"), call, blank, call2, summary("sum"), text_reply("end")});

  auto result = run(agent, "q");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(log.errors(), (std::vector<std::string>{
                              "context compaction failed, continuing uncompacted: API 529: busy",
                              "context compaction failed, continuing uncompacted: the summary came back empty",
                          }));
  EXPECT_EQ(log.notices().size(), 1u);
  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[1].messages.size(), 31u);  // uncompacted
  EXPECT_EQ(reqs[3].messages.size(), 33u);  // still uncompacted
  EXPECT_EQ(reqs[5].messages[0]["content"].get<std::string>().substr(0, HEADER.size()), HEADER);
  // 35 messages: keep 12, split 23.
  EXPECT_EQ(log.notices()[0], "Context compacted: 23 earlier messages summarized.");
  // Nothing was written for the failed attempts; one compaction line.
  size_t compaction_lines = 0;
  for (const auto& l : session_lines()) compaction_lines += l.contains("compacted");
  EXPECT_EQ(compaction_lines, 1u);
}

TEST_F(CompactTest, StopDuringTheSummaryEndsTheTurnWithoutAnError) {
  // The provider fails the aborted call with its own text; the turn still ends as Stop.
  for (bool stall : {true, false}) {
    provider = std::make_shared<FakeProvider>();
    log.clear();
    cancel = false;
    Agent agent = agent_at(30, 1000);
    FakeReply summary_call = stall ? FakeReply{} : error_reply("API 500: aborted");
    summary_call.stall = stall;
    summary_call.started = std::make_shared<Signal>();
    if (!stall) summary_call.release = std::make_shared<Signal>();
    provider->push_all({summary_call, text_reply("never")});
    std::thread stopper([&, s = summary_call] {
      s.started->wait();
      cancel = true;
      if (s.release) s.release->fire();
    });
    auto result = run(agent, "q");
    stopper.join();
    ASSERT_FALSE(result) << stall;
    EXPECT_EQ(result.error(), "cancelled") << stall;
    EXPECT_TRUE(log.errors().empty()) << stall << ": " << (log.errors().empty() ? "" : log.errors()[0]);
    EXPECT_EQ(provider->calls(), 1u) << stall;
    EXPECT_EQ(agent.messages.size(), 31u) << stall;
  }
}

TEST_F(CompactTest, FailedSessionAppendLeavesTheHistory) {
  Agent agent = agent_at(30, 1000, "bad id");
  provider->push_all({summary("sum"), text_reply("a")});
  ASSERT_TRUE(run(agent, "q"));
  auto errors = log.errors();
  // The user message's save fails, then the compaction line's, then the answer's.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[1], "context compaction failed, continuing uncompacted: bad session id 'bad id'");
  EXPECT_TRUE(log.notices().empty());
  EXPECT_EQ(agent.messages.size(), 32u);
  EXPECT_EQ(provider->requests()[1].messages.size(), 31u);
}

TEST_F(CompactTest, WithoutASessionIdCompactsWithoutWriting) {
  Agent agent = agent_at(30, 1000, std::nullopt);
  provider->push_all({summary("sum"), text_reply("a")});
  ASSERT_TRUE(run(agent, "q"));
  EXPECT_EQ(log.notices().size(), 1u);
  EXPECT_TRUE(fs::is_empty(home() / "sessions"));
  EXPECT_EQ(agent.messages.size(), 1u + 12u + 1u);
}

TEST_F(CompactTest, WithoutActiveTodosTheMessageEndsWithTheSummary) {
  Agent agent = agent_at(30, 1000);
  {
    std::lock_guard g(agent.tool_state->mutex);
    agent.tool_state->state.todos = {{"1", "done", "completed", std::nullopt}, {"2", "dropped", "cancelled", std::nullopt}};
  }
  provider->push_all({summary("sum"), text_reply("a")});
  ASSERT_TRUE(run(agent, "q"));
  EXPECT_EQ(agent.messages[0], msg("user", HEADER + "\n\nsum ok"));
}

TEST_F(CompactTest, TheModelsTodoListSurvivesCompaction) {
  // The built-in todo_list tool fills the list; a later compaction puts its
  // unfinished items back into the conversation.
  AgentConfig config = default_agent_config();
  config.compact_at_tokens = 100;
  config.mode = 2;
  Agent agent = create_main_agent(provider, home(), folder(), config);
  json todos = json::array({{{"id", "a"}, {"content", "survey"}, {"status", "completed"}},
                            {{"id", "b"}, {"content", "build"}, {"status", "pending"}},
                            {{"id", "c"}, {"content", "test"}, {"status", "in_progress"}}});
  FakeReply write = tool_reply({tool_use_block("t1", "todo_list", {{"todos", todos}})});
  FakeReply merge = tool_reply({tool_use_block("t2", "todo_list", {{"merge", true}, {"todos", json::array({{{"id", "b"}, {"status", "completed"}}})}})});
  merge.usage = usage_of(150);
  provider->push_all({write, merge, summary("progress"), text_reply("done")});
  auto result = run(agent, "plan it");
  ASSERT_TRUE(result) << result.error();
  auto results = log.all<event::ToolResult>();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1].is_error) << results[1].output;
  // Replace put the in-progress item ahead of the pending one; the merge
  // completed b.
  json answer = json::parse(results[1].output);
  EXPECT_EQ(answer["summary"], (json{{"cancelled", 0}, {"completed", 2}, {"in_progress", 1}, {"pending", 0}, {"total", 3}}));
  ASSERT_EQ(log.notices().size(), 1u);
  std::string first = agent.messages[0]["content"];
  EXPECT_TRUE(first.ends_with("\n\nprogress ok\n\n[Your active task list was preserved across context compression]\n"
                              "- [>] c. test (in_progress)"))
      << first;
}

}  // namespace
}  // namespace brinvel::testing
