// The hidden reflection turn after real work, and read-only subagents for
// the delegate tool.
#include <array>

#include "agent/agent.h"
#include "tools/registry.h"
#include "base/text.h"

namespace brinvel {

// Worded as if the user were speaking, because it is sent as the next user message of the same
// conversation.
const std::string_view REFLECTION_PROMPT =
    "[Reflection] That task took real work. Before we move on: if you worked out a procedure, hit a pitfall, "
    "or learned my preferences for this kind of work, save or improve a skill with skill_manage; if you "
    "learned a durable fact that applies to every session, save it with the memory tool. If there is nothing "
    "worth keeping, say so in one line.";

namespace {

// The comparison is strict, so 7 calls do not trigger a reflection and 8 do.
constexpr uint64_t REFLECT_AFTER_TOOL_CALLS = 7;
// Compared with the registry's names exactly; a name without a match there simply leaves the
// subagent without that tool.
constexpr std::array<std::string_view, 5> SUBAGENT_TOOLS = {"read_file", "glob", "grep", "skill_view",
                                                             "session_search"};

}  // namespace

// Lets usage, notices and errors through and drops the rest, so the reflection's text and tool
// calls stay hidden while its cost and problems still show.
EventSink reflection_event_filter(EventSink sink) {
  return [sink = std::move(sink)](AgentEvent e) {
    if (std::holds_alternative<event::Usage>(e) || std::holds_alternative<event::Notice>(e) ||
        std::holds_alternative<event::Error>(e))
      sink(std::move(e));
  };
}

// Runs the user's turn, then perhaps a second one on the same agent, which can look back on the
// task in its history. The first result is returned either way.
TurnResult run_with_reflection(Agent& agent, const json& content, ToolApprover& approver,
                               const std::atomic<bool>& cancel, const EventSink& sink) {
  TurnResult first = run_turn(agent, content, approver, cancel, sink);
  if (!first) return first;
  if (first->tool_calls > REFLECT_AFTER_TOOL_CALLS && agent.config.reflect && !agent.is_subagent &&
      !cancel.load()) {
    // The user's answer stands whatever happens here; a failure is only
    // reported, once (the turn has already sent provider and cap errors).
    EventSink filtered = reflection_event_filter(sink);
    std::optional<std::string> reported;
    // Remembers the last error the turn sent itself, so the check below does not repeat the same
    // text.
    EventSink noting = [&](AgentEvent e) {
      if (auto* err = std::get_if<event::Error>(&e)) reported = err->text;
      filtered(std::move(e));
    };
    TurnResult reflection = run_turn(agent, json(REFLECTION_PROMPT), approver, cancel, noting);
    if (!reflection && reported != reflection.error() && !stopped_by_user(reflection.error(), cancel))
      sink(event::Error{reflection.error()});
  }
  return first;
}

// Runs the task in a fresh agent that has no part of the parent's history. Its events are dropped
// and only the final text goes back. The parent's cancel flag is passed on, so Stop reaches the
// child too.
ToolOutput run_subagent(const Agent& parent, const std::atomic<bool>& cancel, const std::string& task) {
  std::vector<ToolDef> tools;
  for (auto& t : build_tool_registry()) {
    for (auto name : SUBAGENT_TOOLS) {
      if (t.name == name) {
        tools.push_back(std::move(t));
        break;
      }
    }
  }
  AgentConfig config{30, parent.config.compact_at_tokens, 2, false};
  Agent child = new_agent(parent.model, parent.home, parent.folder, config, std::nullopt, std::move(tools), true);
  RefusingApprover approver;
  EventSink drop = [](AgentEvent) {};
  TurnResult r = run_with_reflection(child, json(task), approver, cancel, drop);
  // A failed run becomes an error result for this one call, and the parent's turn carries on.
  if (!r) return ToolOutput::error(r.error());
  if (trim(r->text).empty()) return ToolOutput::ok(std::string(SUBAGENT_EMPTY_ANSWER));
  return ToolOutput::ok(std::move(r->text));
}

}  // namespace brinvel
