// The agent: one conversation with a model, its tools and history, and the
// turn loop that carries a user message through model calls and tool calls
// to the model's final answer, reporting progress as AgentEvents.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "model/provider.h"
#include "tools/tool.h"

namespace brinvel {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Records

// Which tool calls need the user's approval; the byte `mode` of AgentConfig.
enum class ApprovalMode : uint8_t {
  Ask = 0,       // every call that is not read-only ("plan" maps here too)
  AutoEdit = 1,  // only calls that run commands
  Auto = 2,      // nothing (any other value behaves like this)
};

struct AgentConfig {
  uint64_t max_model_calls = 60;
  uint64_t compact_at_tokens = 120000;
  uint8_t mode = 0;  // an ApprovalMode
  bool reflect = true;
};

AgentConfig default_agent_config();

// Whether a call of a tool of `kind` must be put to the approver under `mode`.
bool needs_approval(uint8_t mode, ToolKind kind);

// Progress of a turn. The variant index is the event's tag (0 to 8), which the
// desk's event channel reuses unchanged.
namespace event {
struct Text {
  std::string text;
};
struct Thinking {
  std::string text;
};
struct ToolStart {
  std::string id;
  std::string name;
};
struct ToolCall {
  json input;
  std::string id;
  std::string name;
};
struct ToolResult {
  bool is_error = false;
  std::string id;
  std::string name;
  std::string output;
};
struct Usage {
  json usage;
};
struct Notice {
  std::string text;
};
struct Stopped {
  std::string stop_reason;
};
struct Error {
  std::string text;
};
}  // namespace event

using AgentEvent = std::variant<event::Text, event::Thinking, event::ToolStart, event::ToolCall,
                                event::ToolResult, event::Usage, event::Notice, event::Stopped,
                                event::Error>;

inline size_t agent_event_tag(const AgentEvent& e) { return e.index(); }

// Receives each event by value, synchronously, on the turn's thread. It must
// not call back into the agent.
using EventSink = std::function<void(AgentEvent)>;

// Decides one tool call; true means the call is refused. Called on the turn's
// thread, which waits for the answer.
class ToolApprover {
 public:
  virtual ~ToolApprover() = default;
  virtual bool decide(const std::string& name, const json& input) = 0;
};

// Refuses everything (the subagent's approver; it runs in mode auto, so it is
// never asked).
class RefusingApprover : public ToolApprover {
 public:
  bool decide(const std::string&, const json&) override { return true; }
};

struct TurnSuccess {
  std::string text;         // the final answer text; may be empty
  uint64_t tool_calls = 0;  // calls requested in "tool_use" replies of the turn
};

// Failure texts: "cancelled", a provider's error text, or
// "stopped after {} model calls without finishing".
using TurnResult = Result<TurnSuccess>;

// Move-only: the tool state belongs to one agent and dies with it.
struct Agent {
  Agent() = default;
  Agent(Agent&&) = default;
  Agent& operator=(Agent&&) = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::vector<ToolDef> tools;   // in offer order
  std::vector<json> tool_json;  // tool_def_json of each tool, in step with `tools`
  std::string system_prompt;    // built once at creation
  fs::path home;
  fs::path folder;
  std::vector<json> messages;  // the history in the Messages shape
  std::optional<std::string> session_id;  // absent for subagents
  AgentConfig config;
  ProviderHandle model;
  std::shared_ptr<SharedToolState> tool_state;
  uint64_t last_input_tokens = 0;  // input size of the latest model reply
  bool is_subagent = false;
};

// ---------------------------------------------------------------------------
// Construction and history

Agent new_agent(ProviderHandle model, fs::path home, fs::path folder, AgentConfig config,
                std::optional<std::string> session_id, std::vector<ToolDef> tools, bool is_subagent);
// A fresh session with a new id and the built-in tools; writes nothing.
Agent create_main_agent(ProviderHandle model, fs::path home, fs::path folder, AgentConfig config);
// Rebuilds a saved session from its file; fails with the store's text.
Result<Agent> resume_agent(ProviderHandle model, fs::path home, fs::path folder, AgentConfig config,
                           const std::string& session_id);
void add_tools(Agent& agent, const std::vector<ToolDef>& tools);
// Appends to the session file (when the agent has one), then to the history;
// a failed save is reported to the sink and never stops anything.
void push_message(Agent& agent, json message, const EventSink& sink);
// The {"type": "tool_use"} blocks of a message's content, in order.
std::vector<json> tool_uses(const std::vector<json>& content);
// Answers tool calls that will not run, in one user message of error results
// carrying `text`, saved like any message and without events.
void answer_unrun(Agent& agent, const std::vector<json>& calls, std::string_view text, const EventSink& sink);

// ---------------------------------------------------------------------------
// Turn loop

inline constexpr std::string_view CAP_MESSAGE =
    "You've reached the maximum number of tool-calling iterations allowed. Provide a final "
    "response summarizing what you found and accomplished so far, without calling any more tools.";
inline constexpr std::string_view NUDGE_MESSAGE =
    "Your last reply was empty. Continue the task with your tools, or give your final answer.";
inline constexpr std::string_view MAX_TOKENS_ANSWER =
    "Your output hit max_tokens before this tool call finished; it was not run. Retry with smaller "
    "input (split large writes into several edits).";
inline constexpr std::string_view NOT_RUN_ANSWER = "Not run: the turn ended before this call was complete.";

inline constexpr std::string_view CANCELLED = "cancelled";

// One model call of a turn (the answer, a compaction summary, a reflection).
// A failure while `cancel` is set is the user's Stop, whatever the provider
// made of the aborted request: it comes back as "cancelled".
Result<ModelReply> call_model(const Agent& agent, const ModelRequest& request, const std::atomic<bool>& cancel,
                              const DeltaCallback& on_delta);
// Whether a turn's failure text means the user pressed Stop (no error to show).
inline bool stopped_by_user(const std::string& error, const std::atomic<bool>& cancel) {
  return error == CANCELLED && cancel.load();
}

// Carries one user message (a string or a list of content blocks) to the
// model's final answer. `cancel` is read at the top of every pass, before
// each tool call or read-only stretch and after each batch of tool results.
TurnResult run_turn(Agent& agent, const json& content, ToolApprover& approver,
                    const std::atomic<bool>& cancel, const EventSink& sink);

// ---------------------------------------------------------------------------
// Tool-call execution

inline constexpr std::string_view DENIED_TEXT =
    "The user denied this tool call. Ask what they want instead, or try another way.";
inline constexpr std::string_view CANCELLED_BEFORE_RUN = "Cancelled by the user before this ran.";
inline constexpr std::string_view TOOL_PANICKED = "tool panicked";

struct PreparedCall {
  std::string id;    // the call's "id" when a string, else empty
  std::string name;  // the call's "name" when a string, else empty
  json input;        // the call's "input"; null when absent
  // Refused: the error text decided during preparation; Run: the matched tool.
  std::variant<std::string, ToolDef> outcome;

  bool refused() const { return outcome.index() == 0; }
};

// Reports, checks and (when the mode requires it) puts each call to the
// approver, one call completely before the next.
std::vector<PreparedCall> prepare_tool_calls(Agent& agent, const std::vector<json>& calls,
                                             ToolApprover& approver, const EventSink& sink);
// Runs one call: through the MCP client for a tool with a target, else its handler.
ToolOutput run_one_tool(const ToolDef& tool, const json& input, const ToolContext& ctx);
// The context handed to every handler of one reply; the delegate hook runs a
// subagent on `cancel` and is absent inside a subagent.
ToolContext make_tool_context(const Agent& agent, const std::atomic<bool>& cancel);
// Runs the prepared calls in order; each stretch of consecutive read-only
// calls runs on one thread per call. Outputs come back in call order.
std::vector<ToolOutput> execute_tool_calls(const std::vector<PreparedCall>& calls, const ToolContext& ctx,
                                           const std::atomic<bool>& cancel);
// Sends one ToolResult per call and returns the tool_result blocks.
std::vector<json> emit_tool_results(const std::vector<PreparedCall>& calls,
                                    const std::vector<ToolOutput>& outputs, const EventSink& sink);

// ---------------------------------------------------------------------------
// Context compaction

extern const std::string_view SUMMARISER_INSTRUCTIONS;
extern const std::string_view COMPACTION_HEADER;

// Where the history splits: messages before it are summarised. None when
// there are too few messages or no assistant message to split at.
std::optional<size_t> compaction_split(const std::vector<json>& messages);
// The text handed to the summariser for the messages before `split`.
std::string compaction_transcript(const std::vector<json>& messages, size_t split);
// Replaces the older history with a summary written by the model; on any
// failure reports an Error and leaves everything as it was.
void compact_history(Agent& agent, const std::atomic<bool>& cancel, const EventSink& sink);

// ---------------------------------------------------------------------------
// Reflection turn and subagents

extern const std::string_view REFLECTION_PROMPT;
inline constexpr std::string_view SUBAGENT_EMPTY_ANSWER = "(the subagent returned no text)";

// run_turn, then (after more than 7 tool calls) the hidden reflection turn.
TurnResult run_with_reflection(Agent& agent, const json& content, ToolApprover& approver,
                               const std::atomic<bool>& cancel, const EventSink& sink);
// Forwards Usage, Notice and Error to `sink`; drops every other event.
EventSink reflection_event_filter(EventSink sink);
// Runs a read-only child agent on `task` and gives back its final answer.
ToolOutput run_subagent(const Agent& parent, const std::atomic<bool>& cancel, const std::string& task);

}  // namespace brinvel
