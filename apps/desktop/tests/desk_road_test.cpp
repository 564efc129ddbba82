// The road of one message through a session's worker: first send, stream,
// approvals, Stop, rebuilds between turns, deletion during a turn, and the
// send to a session whose transcript was never shown. Driven by the scripted
// provider through the provider seam, plus one run through the real
// included-AI provider against a local server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account.h"
#include "desk/mcp/servers.h"
#include "desk/mod/run.h"
#include "desk/mod/session.h"
#include "desk/mod/worker.h"
#include "store.h"
#include "support/fake_http.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

namespace brinvel {
namespace {

using namespace brinvel::testing;

// Row 0 is the included AI (its errors are worded for the account service);
// row 11 an OpenAI-key row.
constexpr uint64_t INCLUDED_ROW = 0;
constexpr uint64_t OPENAI_ROW = 11;

struct Built {
  uint64_t index;
  std::string effort;
};

class DeskRoadTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    provider = std::make_shared<FakeProvider>();
    set_provider_factory_for_tests([this](uint64_t index, std::string_view effort) -> Result<ProviderHandle> {
      std::lock_guard g(built_mutex);
      built.push_back({index, std::string(effort)});
      return provider;
    });
    MAX_MODEL_CALLS = 60;
    REFLECT = true;
  }

  void TearDown() override {
    // Every worker must be gone before the home folder is.
    for (auto& s : sessions) retire(s);
    for (auto& life : lives) EXPECT_TRUE(life->wait_ended(10000));
    set_provider_factory_for_tests({});
    set_worker_spawner_for_tests({});
    TempHomeTest::TearDown();
  }

  DeskSession& new_session() {
    sessions.push_back(std::make_unique<DeskSession>());
    DeskSession& s = *sessions.back();
    s.folder = folder.path();
    s.title = "test";
    return s;
  }

  void send(DeskSession& s, std::string text, uint8_t mode = 0, uint64_t model = OPENAI_ROW,
            std::string effort = "medium") {
    send_message(s, std::move(text), {}, model, std::move(effort), mode, 1.0);
    if (s.worker && s.worker->life && std::find(lives.begin(), lives.end(), s.worker->life) == lives.end())
      lives.push_back(s.worker->life);
  }

  void retire(std::unique_ptr<DeskSession>& s) {
    if (s) retire_session(*s);
  }

  // Pumps until `done` holds; false after 10 s.
  template <class Pred>
  bool pump_until(DeskSession& s, Pred done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pump_agent_events(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  bool run_to_done(DeskSession& s) {
    return pump_until(s, [&] { return !s.busy; });
  }

  static std::vector<const entry::Approval*> approvals(const DeskSession& s) {
    std::vector<const entry::Approval*> out;
    for (const auto& e : s.transcript)
      if (auto* a = std::get_if<entry::Approval>(&e)) out.push_back(a);
    return out;
  }

  static bool has_pending_approval(const DeskSession& s) {
    for (auto* a : approvals(s))
      if (a->answer == 2) return true;
    return false;
  }

  static std::vector<std::string> errors(const DeskSession& s) {
    std::vector<std::string> out;
    for (const auto& e : s.transcript)
      if (auto* er = std::get_if<entry::Error>(&e)) out.push_back(er->text);
    return out;
  }

  static std::string assistant_text(const DeskSession& s) {
    std::string out;
    for (const auto& e : s.transcript)
      if (auto* a = std::get_if<entry::Assistant>(&e)) out += a->text;
    return out;
  }

  std::vector<Built> builds() {
    std::lock_guard g(built_mutex);
    return built;
  }

  // The tool_result texts the model was sent, in order.
  std::vector<std::string> tool_results_sent() const {
    std::vector<std::string> out;
    auto reqs = provider->requests();
    if (reqs.empty()) return out;
    for (const json& m : reqs.back().messages)
      if (m["content"].is_array())
        for (const json& b : m["content"])
          if (json_str(b, "type") == "tool_result") out.push_back(json_str(b, "content"));
    return out;
  }

  std::shared_ptr<FakeProvider> provider;
  TempDir folder;
  std::vector<std::unique_ptr<DeskSession>> sessions;
  std::vector<std::shared_ptr<WorkerLife>> lives;
  std::mutex built_mutex;
  std::vector<Built> built;
};

json write_call(const std::string& id, const std::string& path, const std::string& content) {
  return tool_use_block(id, "write_file", {{"path", path}, {"content", content}});
}

TEST_F(DeskRoadTest, ApprovedToolRunsAndTheTurnEndsWithItsUsage) {
  FakeReply call = tool_reply({write_call("c1", "note.txt", "hello")});
  call.usage = {{"input_tokens", 10}, {"cache_read_input_tokens", 5000}};
  provider->push(call);
  FakeReply answer = text_reply("written");
  answer.usage = {{"prompt_tokens", 1200}};
  provider->push(answer);

  DeskSession& s = new_session();
  send(s, "write a note");
  EXPECT_TRUE(s.busy);
  ASSERT_TRUE(s.id);
  ASSERT_TRUE(pump_until(s, [&] { return has_pending_approval(s); }));
  EXPECT_EQ(s.context_tokens, 5010u);
  EXPECT_FALSE(folder.read("note.txt") == "hello");
  answer_approval(s, true);
  ASSERT_TRUE(run_to_done(s));

  EXPECT_EQ(folder.read("note.txt"), "hello");
  EXPECT_EQ(approvals(s).at(0)->answer, 1);
  EXPECT_EQ(assistant_text(s), "written");
  EXPECT_TRUE(errors(s).empty());
  EXPECT_EQ(s.context_tokens, 1200u);
  ASSERT_TRUE(std::holds_alternative<entry::User>(s.transcript.front()));
  EXPECT_EQ(std::get<entry::User>(s.transcript.front()).text, "write a note");
  auto stored = load_session(home(), *s.id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->size(), 4u);  // user, tool call, tool result, answer
}

TEST_F(DeskRoadTest, DeniedToolIsNotRunAndTheModelHearsWhy) {
  provider->push(tool_reply({write_call("c1", "note.txt", "hello")}));
  provider->push(text_reply("ok, not writing"));
  DeskSession& s = new_session();
  send(s, "write a note");
  ASSERT_TRUE(pump_until(s, [&] { return has_pending_approval(s); }));
  answer_approval(s, false);
  ASSERT_TRUE(run_to_done(s));
  EXPECT_FALSE(fs::exists(folder.path() / "note.txt"));
  EXPECT_EQ(approvals(s).at(0)->answer, 0);
  EXPECT_EQ(tool_results_sent(), std::vector<std::string>{std::string(DENIED_TEXT)});
}

// Stop in each place a turn can be: the session ends not busy with one
// "cancelled" error, every waiting card denied, and no further model call.
TEST_F(DeskRoadTest, StopEndsTheTurnWhereverItIs) {
  enum class Where { Streaming, ShellRunning, ApprovalWaiting };
  for (Where where : {Where::Streaming, Where::ShellRunning, Where::ApprovalWaiting}) {
    SCOPED_TRACE(static_cast<int>(where));
    provider = std::make_shared<FakeProvider>();
    uint8_t mode = 0;
    if (where == Where::Streaming) {
      FakeReply stall;
      stall.stall = true;
      provider->push(stall);
    } else if (where == Where::ShellRunning) {
      mode = 2;
      provider->push(tool_reply({tool_use_block("c1", "shell", {{"command", "sleep 1; echo slept"}})}));
    } else {
      provider->push(tool_reply({write_call("c1", "a.txt", "a")}));
    }
    provider->push(text_reply("should never be asked"));

    DeskSession& s = new_session();
    send(s, "go", mode);
    if (where == Where::Streaming) {
      ASSERT_TRUE(pump_until(s, [&] { return provider->calls() == 1; }));
    } else if (where == Where::ShellRunning) {
      ASSERT_TRUE(pump_until(s, [&] {
        for (const auto& e : s.transcript)
          if (std::holds_alternative<entry::Tool>(e)) return true;
        return false;
      }));
    } else {
      ASSERT_TRUE(pump_until(s, [&] { return has_pending_approval(s); }));
    }
    stop_run(s);
    EXPECT_TRUE(s.busy);  // until the worker's Done
    EXPECT_FALSE(has_pending_approval(s));
    ASSERT_TRUE(run_to_done(s));
    EXPECT_EQ(errors(s), std::vector<std::string>{"cancelled"});
    EXPECT_EQ(provider->calls(), 1u);
    EXPECT_FALSE(fs::exists(folder.path() / "a.txt"));
  }
}

// A Stop belongs to the turns sent before it: a later send must not revive a
// stopped turn that has not noticed the Stop yet.
TEST_F(DeskRoadTest, LaterSendDoesNotReviveAStoppedTurn) {
  auto release = std::make_shared<Signal>();
  auto started = std::make_shared<Signal>();
  FakeReply first = tool_reply({write_call("c1", "stopped.txt", "x")});
  first.started = started;
  first.release = release;
  provider->push(first);
  provider->push(text_reply("second answer"));

  DeskSession& s = new_session();
  send(s, "first", 2);
  ASSERT_TRUE(started->wait());
  stop_run(s);
  send(s, "second", 2);
  release->fire();
  ASSERT_TRUE(pump_until(s, [&] { return assistant_text(s) == "second answer" && !s.busy; }));
  EXPECT_FALSE(fs::exists(folder.path() / "stopped.txt"));
  EXPECT_EQ(errors(s), std::vector<std::string>{"cancelled"});
}

// Between turns the worker rebuilds its agent only for a new model, a new
// effort (byte for byte) or a changed MCP tool set, resuming from the file.
TEST_F(DeskRoadTest, WorkerRebuildsOnlyWhenModelEffortOrToolsChanged) {
  struct Case {
    const char* name;
    uint64_t model;
    std::string effort;
    uint8_t mode;
    bool raise_tools;
    bool rebuilds;
  };
  const Case cases[] = {
      {"same", OPENAI_ROW, "medium", 0, false, false},
      {"mode only", OPENAI_ROW, "medium", 2, false, false},
      {"model", 12, "medium", 0, false, true},
      {"effort", OPENAI_ROW, "max", 0, false, true},
      {"effort case", OPENAI_ROW, "Medium", 0, false, true},
      {"tools generation", OPENAI_ROW, "medium", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider = std::make_shared<FakeProvider>();
    provider->push(text_reply("one"));
    provider->push(text_reply("two"));
    {
      std::lock_guard g(built_mutex);
      built.clear();
    }
    DeskSession& s = new_session();
    send(s, "first");
    ASSERT_TRUE(run_to_done(s));
    if (c.raise_tools) ++TOOLS_GENERATION;
    send_message(s, "second", {}, c.model, c.effort, c.mode, 2.0);
    ASSERT_TRUE(run_to_done(s));
    auto b = builds();
    ASSERT_EQ(b.size(), c.rebuilds ? 2u : 1u);
    if (c.rebuilds) {
      EXPECT_EQ(b[1].index, c.model);
      EXPECT_EQ(b[1].effort, c.effort);
      // The rebuilt agent resumed the stored conversation.
      auto reqs = provider->requests();
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].messages.size(), 3u);
    }
    EXPECT_EQ(assistant_text(s), "onetwo");
  }
}

TEST_F(DeskRoadTest, FailedRebuildAnswersDoneAndKeepsTheOldAgent) {
  provider->push(text_reply("one"));
  provider->push(text_reply("two"));
  DeskSession& s = new_session();
  send(s, "first");
  ASSERT_TRUE(run_to_done(s));
  auto working = provider;
  set_provider_factory_for_tests([&](uint64_t index, std::string_view) -> Result<ProviderHandle> {
    if (index == 12) return fail("Add your Google (Gemini) API key in Settings > Models.");
    return working;
  });
  send(s, "second", 0, 12);
  ASSERT_TRUE(run_to_done(s));
  EXPECT_EQ(errors(s), std::vector<std::string>{"Add your Google (Gemini) API key in Settings > Models."});
  send(s, "third");
  ASSERT_TRUE(run_to_done(s));
  EXPECT_EQ(assistant_text(s), "onetwo");
}

TEST_F(DeskRoadTest, TurnTakesTheStepLimitOfTheMomentItStarts) {
  for (int i = 0; i < 3; ++i) provider->push(tool_reply({tool_use_block("c" + std::to_string(i), "glob", {{"pattern", "*"}})}));
  provider->push(text_reply("summary"));
  MAX_MODEL_CALLS = 2;
  REFLECT = false;
  DeskSession& s = new_session();
  send(s, "look around", 2);
  ASSERT_TRUE(run_to_done(s));
  // Two tool passes, then the capped call that must answer without tools;
  // the limit's error shows once although the turn reports it twice.
  EXPECT_EQ(provider->calls(), 3u);
  EXPECT_EQ(errors(s), std::vector<std::string>{"stopped after 3 model calls without finishing"});
}

// Deleting a session stops its agent: no further model call, no tool run,
// and the session file goes only once the worker thread has ended.
TEST_F(DeskRoadTest, RetiredSessionStopsItsWorkerBeforeItsFileGoes) {
  enum class Where { ModelCall, ApprovalWaiting };
  for (Where where : {Where::ModelCall, Where::ApprovalWaiting}) {
    SCOPED_TRACE(static_cast<int>(where));
    provider = std::make_shared<FakeProvider>();
    auto release = std::make_shared<Signal>();
    auto started = std::make_shared<Signal>();
    FakeReply call = tool_reply({write_call("c1", "after.txt", "x")});
    if (where == Where::ModelCall) {
      call.started = started;
      call.release = release;
    }
    provider->push(call);
    provider->push(text_reply("should never be asked"));

    DeskSession& s = new_session();
    send(s, "go", where == Where::ModelCall ? 2 : 0);
    ASSERT_TRUE(s.id);
    auto life = s.worker->life;
    auto file = *session_file_path(home(), *s.id);
    if (where == Where::ModelCall)
      ASSERT_TRUE(started->wait());
    else
      ASSERT_TRUE(pump_until(s, [&] { return has_pending_approval(s); }));

    retire_session(s);
    EXPECT_FALSE(s.worker);
    if (where == Where::ModelCall) {
      // The turn is still inside its model call: the file must stay.
      EXPECT_FALSE(life->ended());
      EXPECT_TRUE(fs::exists(file));
      release->fire();
    }
    ASSERT_TRUE(life->wait_ended(10000));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(provider->calls(), 1u);
    EXPECT_FALSE(fs::exists(folder.path() / "after.txt"));
  }
}

// A session read from desk.json and sent to before it was ever shown keeps
// its stored history first, then the new turn, pending card included.
TEST_F(DeskRoadTest, SendToAnUnshownSessionKeepsStoredHistoryAndNewEntries) {
  const std::string id = "1700000000-abcd";
  home_dir();  // makes the sessions folder
  ASSERT_TRUE(append_session(home(), id, {{"role", "user"}, {"content", "earlier question"}}));
  ASSERT_TRUE(append_session(home(), id,
                             {{"role", "assistant"}, {"content", json::array({text_block("earlier answer")})}}));
  auto read = read_session_entry({{"id", id}, {"cwd", folder.path().string()}, {"title", "old"}});
  ASSERT_TRUE(read);
  sessions.push_back(std::make_unique<DeskSession>(std::move(*read)));
  DeskSession& s = *sessions.back();
  EXPECT_FALSE(s.transcript_loaded);

  provider->push(tool_reply({write_call("c1", "n.txt", "x")}));
  provider->push(text_reply("new answer"));
  send(s, "new question");
  ASSERT_TRUE(pump_until(s, [&] { return has_pending_approval(s); }));
  ensure_transcript_loaded(s);  // the view shows it now
  ASSERT_GE(s.transcript.size(), 4u);
  EXPECT_EQ(std::get<entry::User>(s.transcript[0]).text, "earlier question");
  EXPECT_EQ(std::get<entry::Assistant>(s.transcript[1]).text, "earlier answer");
  EXPECT_EQ(std::get<entry::User>(s.transcript[2]).text, "new question");
  EXPECT_TRUE(has_pending_approval(s));
  answer_approval(s, true);
  ASSERT_TRUE(run_to_done(s));
  EXPECT_EQ(folder.read("n.txt"), "x");
  // The resumed agent sent the stored history with the new message.
  EXPECT_EQ(provider->requests().at(0).messages.size(), 3u);
}

// First-send failures leave the session idle, without a worker or an id,
// with the user's message and the error below it.
TEST_F(DeskRoadTest, FirstSendFailureShowsTheErrorAndStartsNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> id;
    std::string error;
  };
  const Case cases[] = {
      {"provider", [] { set_provider_factory_for_tests([](uint64_t, std::string_view) -> Result<ProviderHandle> {
                         return fail("Add your xAI (Grok) API key in Settings > Models.");
                       }); },
       std::nullopt, "Add your xAI (Grok) API key in Settings > Models."},
      {"resume", [] {}, "1700000000-dead", "no session '1700000000-dead'"},
      {"thread", [] { set_worker_spawner_for_tests([](std::function<void()>) { return false; }); }, std::nullopt,
       "Couldn't start the agent: the system refused a new thread."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = provider;
    set_provider_factory_for_tests([fake](uint64_t, std::string_view) -> Result<ProviderHandle> { return fake; });
    set_worker_spawner_for_tests({});
    c.arrange();
    DeskSession& s = new_session();
    s.id = c.id;
    send(s, "hello");
    EXPECT_FALSE(s.busy);
    EXPECT_FALSE(s.worker);
    EXPECT_EQ(s.id, c.id);
    ASSERT_GE(s.transcript.size(), 2u);
    EXPECT_EQ(std::get<entry::User>(s.transcript[s.transcript.size() - 2]).text, "hello");
    EXPECT_EQ(std::get<entry::Error>(s.transcript.back()).text, c.error);
  }
}

// A worker that throws answers Done with the failure and lets go; the
// session is idle and the next send starts a fresh worker.
TEST_F(DeskRoadTest, WorkerThatThrowsLeavesTheSessionUsable) {
  provider->set_responder([](const ModelRequest&) -> FakeReply { throw std::runtime_error("boom"); });
  DeskSession& s = new_session();
  send(s, "hello");
  ASSERT_TRUE(pump_until(s, [&] { return !s.busy && !s.worker; }));
  EXPECT_EQ(errors(s), std::vector<std::string>{"The agent failed: boom"});
  provider->set_responder({});
  provider->push(text_reply("fine now"));
  send(s, "again");
  ASSERT_TRUE(run_to_done(s));
  EXPECT_EQ(assistant_text(s), "fine now");
}

// The included AI through the real provider: the account token and base URL,
// a chat-completions stream cut at awkward places, usage counted.
TEST_F(DeskRoadTest, IncludedAiRunsThroughTheAccountService) {
  set_provider_factory_for_tests({});
  FakeHttpServer server;
  ::setenv("BRINVEL_URL", server.url().c_str(), 1);
  reset_account_token_for_tests();
  ASSERT_TRUE(write_account("bv_test_token"));
  std::string stream = sse_data({{"choices", json::array({{{"index", 0}, {"delta", {{"content", "Héllo, "}}}}})}}) +
                       sse_data({{"choices", json::array({{{"index", 0}, {"delta", {{"content", "wörld"}}}}})}}) +
                       sse_data({{"choices", json::array({{{"index", 0}, {"delta", json::object()},
                                                           {"finish_reason", "stop"}}})}}) +
                       sse_data({{"choices", json::array()}, {"usage", {{"prompt_tokens", 321}}}}) +
                       "data: [DONE]\n\n";
  FakeResponse response;
  response.content_type = "text/event-stream";
  response.chunks = split_every(stream, 7);
  server.script("/api/desktop/v1/chat/completions", {response});

  // The second message raises the effort to "max": the worker rebuilds its
  // provider, which asks the service for "high".
  DeskSession& s = new_session();
  send(s, "hi", 0, INCLUDED_ROW, "low");
  ASSERT_TRUE(run_to_done(s));
  send(s, "again", 0, INCLUDED_ROW, "max");
  ASSERT_TRUE(run_to_done(s));
  ::unsetenv("BRINVEL_URL");
  reset_account_token_for_tests();

  EXPECT_TRUE(errors(s).empty()) << errors(s).front();
  EXPECT_EQ(assistant_text(s), "Héllo, wörldHéllo, wörld");
  EXPECT_EQ(s.context_tokens, 321u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer bv_test_token");
  auto first = parse_json(reqs[0].body);
  auto second = parse_json(reqs[1].body);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["model"], "z-ai/glm-5.3-flash");
  EXPECT_EQ((*first)["reasoning"]["effort"], "low");
  EXPECT_EQ((*first)["usage"]["include"], true);
  EXPECT_EQ((*second)["reasoning"]["effort"], "high");
  // System prompt, then the resumed turn and the new message.
  EXPECT_EQ((*second)["messages"].size(), 4u);
}

}  // namespace
}  // namespace brinvel
