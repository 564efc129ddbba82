// The turn loop: one user message through streamed model calls and tool
// calls to the model's final answer, within the model-call cap.
#include <fmt/format.h>

#include "agent/agent.h"
#include "store.h"
#include "base/text.h"

namespace brinvel {

namespace {

// Tells whether a reply says anything to the user: blocks without a string "text" member are
// passed over, and text that trims to nothing counts as none. run_turn uses this to spot an empty
// answer.
bool has_text(const std::vector<json>& content) {
  for (const auto& b : content) {
    if (b.is_object() && b.contains("text") && b["text"].is_string() &&
        !trim(b["text"].get_ref<const std::string&>()).empty())
      return true;
  }
  return false;
}

// Joins the text pieces of the last message, and only if the assistant wrote it. When the final
// reply had no content nothing was pushed for it, so the last message is still the user's and the
// result is "".
std::string final_text(const Agent& agent) {
  if (agent.messages.empty()) return "";
  const json& last = agent.messages.back();
  if (json_str(last, "role") != "assistant") return "";
  std::string out;
  for (const auto& t : message_text(last)) out += t;
  return out;
}

}  // namespace

Result<ModelReply> call_model(const Agent& agent, const ModelRequest& request, const std::atomic<bool>& cancel,
                              const DeltaCallback& on_delta) {
  // Cancellation replaces the error only when the stream failed. A reply that arrived whole is
  // returned even if cancel was set meanwhile, so the caller can still record it.
  auto reply = agent.model->stream(request, on_delta);
  if (!reply && cancel.load()) return fail(std::string(CANCELLED));
  return reply;
}

TurnResult run_turn(Agent& agent, const json& content, ToolApprover& approver, const std::atomic<bool>& cancel,
                    const EventSink& sink) {
  push_message(agent, json{{"role", "user"}, {"content", content}}, sink);
  uint64_t calls = 0;
  bool nudged = false;
  uint64_t tool_calls = 0;

  for (;;) {
    if (cancel.load()) return fail(std::string(CANCELLED));
    // At the cap the model gets one last call, with CAP_MESSAGE added to the history. With a cap
    // of 3, calls 1 to 3 run as usual, the message goes in before call 4, and the next pass stops
    // with "stopped after 4 model calls".
    if (calls == agent.config.max_model_calls)
      push_message(agent, json{{"role", "user"}, {"content", CAP_MESSAGE}}, sink);
    if (calls > agent.config.max_model_calls) {
      std::string t = fmt::format("stopped after {} model calls without finishing", calls);
      sink(event::Error{t});
      return fail(t);
    }
    ++calls;

    // The size compared here is the one the latest reply reported, so compaction must come before
    // the request is built from agent.messages.
    if (!agent.model->compacts_server_side() && agent.last_input_tokens >= agent.config.compact_at_tokens) {
      compact_history(agent, cancel, sink);
      if (cancel.load()) return fail(std::string(CANCELLED));
    }

    ModelRequest request;
    request.system = agent.system_prompt;
    request.tools = agent.tool_json;
    request.messages = agent.messages;
    request.cancel = &cancel;
    auto reply = call_model(agent, request, cancel, [&sink](const StreamEvent& d) {
      if (auto* t = std::get_if<StreamText>(&d)) sink(event::Text{std::string(t->text)});
      else if (auto* th = std::get_if<StreamThinking>(&d)) sink(event::Thinking{std::string(th->text)});
      else if (auto* ts = std::get_if<StreamToolStart>(&d)) sink(event::ToolStart{ts->id, ts->name});
    });
    if (!reply) {
      // A request aborted by Stop ends the turn as Stop does, without an error.
      if (stopped_by_user(reply.error(), cancel)) return fail(reply.error());
      sink(event::Error{reply.error()});
      return fail(reply.error());
    }

    // Cached input is counted apart from input_tokens, so the prompt's full size is the sum: 200 +
    // 9000 read + 800 created gives 10000. A missing count adds 0.
    agent.last_input_tokens = json_whole(json_member(reply->usage, "input_tokens")).value_or(0) +
                              json_whole(json_member(reply->usage, "cache_read_input_tokens")).value_or(0) +
                              json_whole(json_member(reply->usage, "cache_creation_input_tokens")).value_or(0);
    sink(event::Usage{reply->usage});

    std::vector<json> uses = tool_uses(reply->content);
    bool text = has_text(reply->content);
    if (!reply->content.empty()) push_message(agent, json{{"role", "assistant"}, {"content", reply->content}}, sink);

    const std::string& stop = reply->stop_reason;
    // The paused reply is already in the history, so the next request carries on from it. It still
    // uses up one call of the cap.
    if (stop == "pause_turn") continue;
    if (stop == "tool_use" && !uses.empty()) {
      tool_calls += uses.size();
      auto prepared = prepare_tool_calls(agent, uses, approver, sink);
      ToolContext ctx = make_tool_context(agent, cancel);
      auto outputs = execute_tool_calls(prepared, ctx, cancel);
      auto blocks = emit_tool_results(prepared, outputs, sink);
      push_message(agent, json{{"role", "user"}, {"content", std::move(blocks)}}, sink);
      // Checked only after the results are pushed, so the history keeps an answer to the tool uses
      // even when the turn is cancelled.
      if (cancel.load()) return fail(std::string(CANCELLED));
      continue;
    }
    if (stop != "tool_use") {
      // An empty ending is nudged once per turn; a second one falls through and ends the turn with
      // whatever text there is.
      if ((stop == "end_turn" || stop == "stop_sequence") && uses.empty() && !text && !nudged) {
        nudged = true;
        push_message(agent, json{{"role", "user"}, {"content", NUDGE_MESSAGE}}, sink);
        continue;
      }
      // A reply cut off at the token limit may hold incomplete tool uses, so none is run; they are
      // answered as such and the model gets another call.
      if (stop == "max_tokens" && !uses.empty()) {
        answer_unrun(agent, uses, MAX_TOKENS_ANSWER, sink);
        continue;
      }
      if (stop != "max_tokens" && !uses.empty()) answer_unrun(agent, uses, NOT_RUN_ANSWER, sink);
    }

    sink(event::Stopped{stop});
    return TurnSuccess{final_text(agent), tool_calls};
  }
}

}  // namespace brinvel
