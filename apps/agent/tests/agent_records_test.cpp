// Agent records and construction: config defaults, the approval table, event
// tags, creating and resuming agents, adding tools and pushing messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "agent/agent.h"
#include "base/files.h"
#include "support/agent_harness.h"
#include "tools/registry.h"

namespace brinvel::testing {
namespace {

// Pins the defaults that other tests build on. Mode 0 is the one that asks for both edits and
// execution, so an agent with an untouched config asks the most.
TEST(AgentRecords, DefaultConfig) {
  AgentConfig c = default_agent_config();
  EXPECT_EQ(c.max_model_calls, 60u);
  EXPECT_EQ(c.compact_at_tokens, 120000u);
  EXPECT_EQ(c.mode, 0);
  EXPECT_TRUE(c.reflect);
}

// Read-only tools are never asked about. Modes 3 and 255, the largest uint8_t, behave like mode 2,
// so an unknown high value asks for nothing.
TEST(AgentRecords, ApprovalTable) {
  struct Case {
    uint8_t mode;
    bool read_only, edit, execute;
  } cases[] = {{0, false, true, true}, {1, false, false, true}, {2, false, false, false}, {3, false, false, false},
               {255, false, false, false}};
  for (const auto& c : cases) {
    // The cast makes a failure print the mode as a number; a uint8_t would be written as a
    // character.
    EXPECT_EQ(needs_approval(c.mode, ToolKind::ReadOnly), c.read_only) << int(c.mode);
    EXPECT_EQ(needs_approval(c.mode, ToolKind::Edit), c.edit) << int(c.mode);
    EXPECT_EQ(needs_approval(c.mode, ToolKind::Execute), c.execute) << int(c.mode);
  }
}

// Each event's place in this list is its expected tag. Other tests compare bare numbers, such as 5
// for Usage and 7 for Stopped, so moving an event type breaks them too.
TEST(AgentRecords, EventTagsAreTheInterfaceOrder) {
  std::vector<AgentEvent> events = {event::Text{}, event::Thinking{}, event::ToolStart{}, event::ToolCall{},
                                    event::ToolResult{}, event::Usage{}, event::Notice{}, event::Stopped{},
                                    event::Error{}};
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(agent_event_tag(events[i]), i);
}

class RecordsTest : public AgentTest {};

TEST_F(RecordsTest, NewAgentBuildsPromptAndToolJson) {
  provider = std::make_shared<FakeProvider>("model-x");
  std::vector<ToolDef> tools = {test_tool("a", ToolKind::ReadOnly, echo_handler), test_tool("b", ToolKind::Edit, echo_handler)};
  // No session id is given, so this agent has no file to save to.
  Agent agent = make_agent(tools, default_agent_config(), std::nullopt);
  EXPECT_EQ(agent.tools.size(), 2u);
  ASSERT_EQ(agent.tool_json.size(), 2u);
  // tool_json runs parallel to tools: entry i describes tool i.
  EXPECT_EQ(agent.tool_json[1], tool_def_json(tools[1]));
  EXPECT_FALSE(agent.system_prompt.empty());
  EXPECT_TRUE(agent.messages.empty());
  EXPECT_EQ(agent.last_input_tokens, 0u);
  EXPECT_FALSE(agent.is_subagent);
  EXPECT_EQ(agent.home, home());
  EXPECT_EQ(agent.folder, folder());
  ASSERT_TRUE(agent.tool_state);
  EXPECT_TRUE(agent.tool_state->state.todos.empty());
  // Building an agent must not cost a model call.
  EXPECT_EQ(provider->calls(), 0u);
}

TEST_F(RecordsTest, CreateMainAgentHasANewIdAndTheBuiltInTools) {
  Agent agent = create_main_agent(provider, home(), folder(), default_agent_config());
  ASSERT_TRUE(agent.session_id);
  // The id is a run of digits, a dash and exactly four lowercase hex digits, the same shape as the
  // "77-0a0b" used for resuming.
  EXPECT_TRUE(std::regex_match(*agent.session_id, std::regex("[0-9]+-[0-9a-f]{4}"))) << *agent.session_id;
  EXPECT_TRUE(agent.messages.empty());
  auto registry = build_tool_registry();
  ASSERT_EQ(agent.tools.size(), registry.size());
  // Compared position by position, so the built-in tools must also keep the registry's order.
  for (size_t i = 0; i < registry.size(); ++i) {
    EXPECT_EQ(agent.tools[i].name, registry[i].name);
    EXPECT_EQ(agent.tool_json[i], tool_def_json(registry[i]));
  }
  EXPECT_FALSE(agent.is_subagent);
}

TEST_F(RecordsTest, ResumeRebuildsTheHistoryOrReportsTheStoresError) {
  // This id is well formed but has no file, while "a b" further down is turned down for its form.
  // The two cases give different errors.
  auto missing = resume_agent(provider, home(), folder(), default_agent_config(), "123-abcd");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no session '123-abcd'");
  auto bad = resume_agent(provider, home(), folder(), default_agent_config(), "a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad session id 'a b'");

  json a = {{"role", "user"}, {"content", "old"}};
  json s = {{"role", "user"}, {"content", "summary"}};
  json t = {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "kept"}}})}};
  json c = {{"role", "user"}, {"content", "new"}};
  // The file holds the old message, a blank line, a compaction record with s and t, and one later
  // message. Reading it has to skip the blank line and let the record replace what came before it,
  // which leaves s, t and c.
  std::ofstream(home() / "sessions" / "77-0a0b.jsonl")
      << dump_compact(a) << "\n\n" << dump_compact(json{{"compacted", {s, t}}}) << "\n" << dump_compact(c) << "\n";
  AgentConfig config = default_agent_config();
  // With a limit of 1, almost any known token count would trigger compaction. The resumed agent
  // starts with a count of 0, so its first call must go out without a summary call before it.
  config.compact_at_tokens = 1;
  auto resumed = resume_agent(provider, home(), folder(), config, "77-0a0b");
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->messages, (std::vector<json>{s, t, c}));
  EXPECT_EQ(resumed->session_id, "77-0a0b");
  EXPECT_EQ(resumed->last_input_tokens, 0u);
  EXPECT_EQ(resumed->tools.size(), build_tool_registry().size());

  // The first call of a resumed session does not compact, and new messages
  // go to the same file.
  provider->push(text_reply("hello again"));
  ASSERT_TRUE(run(*resumed, "more"));
  EXPECT_EQ(provider->calls(), 1u);
  auto again = resume_agent(provider, home(), folder(), config, "77-0a0b");
  ASSERT_TRUE(again);
  // Three messages from the file, plus "more" and its answer, make five.
  EXPECT_EQ(again->messages.size(), 5u);
  EXPECT_EQ(again->messages, resumed->messages);
}

TEST_F(RecordsTest, ASessionTornByACrashResumesAndKeepsEveryCompleteMessage) {
  json a = {{"role", "user"}, {"content", "before the crash"}};
  json b = {{"role", "assistant"}, {"content", "answered"}};
  // The first tail stops in the middle of a JSON string. The second stops inside a character: 0xC3
  // opens a two-byte UTF-8 sequence whose second byte is absent, so the tail is not even valid
  // text.
  for (std::string torn : {std::string("{\"content\":\"half a li"), std::string("{\"content\":\"Gr\xc3")}) {
    SCOPED_TRACE(torn);
    provider = std::make_shared<FakeProvider>();
    // Truncating gives each round a fresh file. The torn text has no newline after it, so a plain
    // append would join the next message to it.
    std::ofstream(home() / "sessions" / "9-0001.jsonl", std::ios::trunc) << dump_compact(a) << "\n" << dump_compact(b) << "\n" << torn;
    auto resumed = resume_agent(provider, home(), folder(), default_agent_config(), "9-0001");
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->messages, (std::vector<json>{a, b}));
    provider->push(text_reply("after the crash"));
    ASSERT_TRUE(run(*resumed, "next"));
    auto again = resume_agent(provider, home(), folder(), default_agent_config(), "9-0001");
    ASSERT_TRUE(again) << again.error();
    // The messages are a, b, "next" and its answer. Reading the file again proves that "next" was
    // saved as a line of its own and not lost in the torn one.
    ASSERT_EQ(again->messages.size(), 4u);
    EXPECT_EQ(again->messages, resumed->messages);
    EXPECT_EQ(again->messages[2], (json{{"role", "user"}, {"content", "next"}}));
  }
}

// The program closed while a reply's tool calls ran (or waited for
// approval): the file ends with calls that have no results. Resuming answers
// them as not run, in the history and the file, so the next request pairs
// every call with its result; a session whose calls were answered is left
// as it is.
TEST_F(RecordsTest, CallsLeftWithoutResultsAreAnsweredOnResume) {
  json user = {{"role", "user"}, {"content", "list and read"}};
  json calls = {{"role", "assistant"},
                {"content", json::array({{{"type", "text"}, {"text", "Looking"}},
                                         {{"type", "tool_use"}, {"id", "a1"}, {"name", "glob"}, {"input", {{"pattern", "*"}}}},
                                         {{"type", "tool_use"}, {"id", "a2"}, {"name", "read_file"}, {"input", json::object()}}})}};
  // One user message answers both calls, in call order, each marked as an error.
  json answers = {{"role", "user"},
                  {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "a1"}, {"content", NOT_RUN_ANSWER}, {"is_error", true}},
                                           {{"type", "tool_result"}, {"tool_use_id", "a2"}, {"content", NOT_RUN_ANSWER}, {"is_error", true}}})}};
  std::ofstream(home() / "sessions" / "5-0005.jsonl") << dump_compact(user) << "\n" << dump_compact(calls) << "\n";
  // The answers can't be saved (the file may not grow): no resume, and the
  // file is as it was, so a later resume answers the calls again.
  std::string before = *read_file_bytes(home() / "sessions" / "5-0005.jsonl");
  // A size limit set with setrlimit applies to the whole process, so the failing resume runs in a
  // child and the test program keeps its own limits.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is the file's present size, so not one byte can be appended. SIGXFSZ has to be
    // ignored first: by default it kills the process, while an ignored one makes the write fail
    // with an error that the code can report.
    struct rlimit lim{static_cast<rlim_t>(before.size()), static_cast<rlim_t>(before.size())};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The child reports through its exit code, 0 for the expected save error and 1 otherwise. It
    // leaves with _exit, which skips the exit handlers and buffer flushing that belong to the
    // parent's test run.
    auto r = resume_agent(provider, home(), folder(), default_agent_config(), "5-0005");
    ::_exit(!r && r.error().starts_with("could not save session") ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code exists only if the child ended normally, so this is checked before the code is
  // read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a resume whose answers weren't saved went on";
  // Compared byte for byte: a failed save must not leave part of an answer behind.
  EXPECT_EQ(*read_file_bytes(home() / "sessions" / "5-0005.jsonl"), before);

  auto resumed = resume_agent(provider, home(), folder(), default_agent_config(), "5-0005");
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->messages, (std::vector<json>{user, calls, answers}));

  provider->push(text_reply("done"));
  ASSERT_TRUE(run(*resumed, "again"));
  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0].messages;
  // The request holds the user's message, the calls, the answers and "again". The answers have to
  // stand directly after the calls they belong to.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], answers);

  // The second resume finds the calls already answered in the file, so it must not add another set
  // of answers.
  auto again = resume_agent(provider, home(), folder(), default_agent_config(), "5-0005");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->messages, resumed->messages);
}

TEST_F(RecordsTest, AddToolsKeepsToolsAndJsonInStep) {
  Agent agent = make_agent({test_tool("a", ToolKind::ReadOnly, echo_handler)});
  // Adding an empty list changes neither vector.
  add_tools(agent, {});
  EXPECT_EQ(agent.tools.size(), 1u);
  EXPECT_EQ(agent.tool_json.size(), 1u);
  // The second tool repeats the name "a" with another kind. It is appended, not merged or swapped
  // in, so the agent ends up with three tools.
  add_tools(agent, {test_tool("b", ToolKind::Edit, echo_handler), test_tool("a", ToolKind::Execute, echo_handler)});
  ASSERT_EQ(agent.tools.size(), 3u);
  ASSERT_EQ(agent.tool_json.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(agent.tool_json[i], tool_def_json(agent.tools[i]));
  EXPECT_EQ(agent.tools[2].kind, ToolKind::Execute);
}

TEST_F(RecordsTest, PushMessageSavesThenAppends) {
  Agent agent = make_agent({}, default_agent_config(), "s1");
  // The accented letter checks that text outside ASCII comes back from the file unchanged.
  json m = {{"role", "user"}, {"content", "héllo"}};
  push_message(agent, m, log.sink());
  EXPECT_EQ(agent.messages, std::vector<json>{m});
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(session_lines(), std::vector<json>{m});

  // Without a session id nothing is written and nothing is sent.
  Agent sub = make_agent({}, default_agent_config(), std::nullopt);
  push_message(sub, m, log.sink());
  EXPECT_EQ(sub.messages.size(), 1u);
  EXPECT_TRUE(log.events().empty());
  // Still the one line written by the first agent.
  EXPECT_EQ(session_lines().size(), 1u);

  // A file that cannot be written: one Error per message, the history grows.
  fs::create_directories(home() / "sessions" / "blocked.jsonl");
  // A directory now stands where the session file would go, so the file cannot be opened for
  // writing.
  Agent blocked = make_agent({}, default_agent_config(), "blocked");
  push_message(blocked, m, log.sink());
  push_message(blocked, m, log.sink());
  // A failed save does not hold back the message: both are in the history, and each failure gives
  // an Error event of its own.
  EXPECT_EQ(blocked.messages.size(), 2u);
  auto errors = log.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("could not save session: ")) << errors[0];
}

}  // namespace
}  // namespace brinvel::testing
