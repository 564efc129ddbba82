// Helpers for driving an agent in tests: an event recorder, a scripted
// approver, test tools, and a rendezvous that proves handlers overlap.
#pragma once
#include <atomic>
#include <functional>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

namespace brinvel {
// Lets test failures show a ToolOutput's text.
void PrintTo(const ToolOutput& o, std::ostream* os);
}  // namespace brinvel

namespace brinvel::testing {

// Records every event a turn sends.
class EventLog {
 public:
  EventSink sink();
  std::vector<AgentEvent> events() const;
  std::vector<size_t> tags() const;
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events())
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
  std::vector<std::string> errors() const;
  std::vector<std::string> notices() const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<AgentEvent> events_;
};

// Answers from a function (default: allow) and records each question.
class ScriptedApprover : public ToolApprover {
 public:
  std::function<bool(const std::string& name, const json& input)> answer;
  std::vector<std::string> asked;  // tool names, in order
  // Set when a question is asked, as a Stop pressed while the card is open.
  std::atomic<bool>* cancel_on_ask = nullptr;
  // Optional: appended to when asked, to order questions among events.
  EventLog* log = nullptr;

  bool decide(const std::string& name, const json& input) override;
};

// A tool definition for tests with an object schema of string properties
// and the given required names.
ToolDef test_tool(const std::string& name, ToolKind kind, ToolHandler handler,
                  std::vector<std::string> required = {});

// A process-wide log of handler start/end marks, for checking what overlapped.
void mark(const std::string& what);
std::vector<std::string> marks();
void clear_marks();

// Handlers. "echo" answers "echo:" + the input's "text"; "fail" answers its
// "text" as an error; "boom" throws; "gate" waits until input "n" handlers
// have arrived at the gate named by input "gate" (answering "met", or
// "alone" after 10 s), marking "start:<id>" and "end:<id>" with input "id".
ToolOutput echo_handler(const json& input, const ToolContext& ctx);
ToolOutput fail_handler(const json& input, const ToolContext& ctx);
ToolOutput boom_handler(const json& input, const ToolContext& ctx);
ToolOutput gate_handler(const json& input, const ToolContext& ctx);
// Marks "start:<id>"/"end:<id>" and records how many gate or solo handlers
// were running at that moment ("solo:<id>:<running>").
ToolOutput solo_handler(const json& input, const ToolContext& ctx);
// Calls the context's delegate hook with input "task".
ToolOutput delegate_handler(const json& input, const ToolContext& ctx);

// A temporary home with a sessions folder, a session folder, a scripted
// provider, an event log, an approver and a cancel flag.
class AgentTest : public TempHomeTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  const fs::path& folder() const { return folder_->path(); }
  Agent make_agent(std::vector<ToolDef> tools, AgentConfig config = default_agent_config(),
                   std::optional<std::string> session_id = "s1");
  TurnResult run(Agent& agent, const json& content);
  // The session file's lines, parsed.
  std::vector<json> session_lines(const std::string& id = "s1") const;

  std::shared_ptr<FakeProvider> provider;
  EventLog log;
  ScriptedApprover approver;
  std::atomic<bool> cancel{false};

 private:
  std::unique_ptr<TempDir> folder_;
};

}  // namespace brinvel::testing
