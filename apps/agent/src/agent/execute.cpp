// Tool-call execution: each call of a "tool_use" reply is reported, checked
// and (when the mode requires it) put to the approver; the calls then run in
// reply order, each stretch of consecutive read-only calls at the same time
// on threads of their own, and every call ends with exactly one result.
#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "mcp/tools.h"
#include "tools/registry.h"
#include "tools/validate.h"

namespace brinvel {

std::vector<PreparedCall> prepare_tool_calls(Agent& agent, const std::vector<json>& calls,
                                             ToolApprover& approver, const EventSink& sink) {
  std::vector<PreparedCall> out;
  out.reserve(calls.size());
  for (const auto& call : calls) {
    PreparedCall p;
    p.id = json_str(call, "id");
    p.name = json_str(call, "name");
    if (call.is_object() && call.contains("input")) p.input = call["input"];
    sink(event::ToolCall{p.input, p.id, p.name});

    if (p.input.is_object() && p.input.contains("__invalid_json")) {
      p.outcome = dump_compact(json{{"INVALID_JSON", p.input["__invalid_json"]}});
      out.push_back(std::move(p));
      continue;
    }
    const ToolDef* tool = nullptr;
    for (const auto& t : agent.tools) {
      if (t.name == p.name) {
        tool = &t;
        break;
      }
    }
    if (!tool) {
      p.outcome = fmt::format("unknown tool '{}'", p.name);
    } else if (auto invalid = validate_tool_input(*tool, p.input)) {
      p.outcome = *invalid;
    } else if (needs_approval(agent.config.mode, tool->kind) && approver.decide(p.name, p.input)) {
      p.outcome = std::string(DENIED_TEXT);
    } else {
      p.outcome = *tool;
    }
    out.push_back(std::move(p));
  }
  return out;
}

ToolOutput run_one_tool(const ToolDef& tool, const json& input, const ToolContext& ctx) {
  if (tool.mcp) return mcp_call_tool(*tool.mcp, input, ctx.cancel);
  if (!tool.handler) return ToolOutput::error(std::string(TOOL_PANICKED));
  if (auto refusal = path_input_refusal(input)) return ToolOutput::error(std::move(*refusal));
  return tool.handler(input, ctx);
}

namespace {

// A handler that throws (or a definition without one) must not take the turn
// down: its call answers "tool panicked" like any other failed call.
ToolOutput run_guarded(const ToolDef& tool, const json& input, const ToolContext& ctx) {
  try {
    return run_one_tool(tool, input, ctx);
  } catch (...) {
    return ToolOutput::error(std::string(TOOL_PANICKED));
  }
}

bool is_read_only_run(const PreparedCall& c) {
  return !c.refused() && std::get<ToolDef>(c.outcome).kind == ToolKind::ReadOnly;
}

}  // namespace

ToolContext make_tool_context(const Agent& agent, const std::atomic<bool>& cancel) {
  ToolContext ctx;
  ctx.folder = agent.folder;
  ctx.home = agent.home;
  ctx.state = agent.tool_state;
  ctx.cancel = &cancel;
  if (!agent.is_subagent) {
    // The context lives only while the calls of one reply run, inside the
    // turn that owns both the agent and the flag.
    const Agent* parent = &agent;
    const std::atomic<bool>* flag = &cancel;
    ctx.delegate_hook = [parent, flag](const std::string& task) { return run_subagent(*parent, *flag, task); };
  }
  return ctx;
}

std::vector<ToolOutput> execute_tool_calls(const std::vector<PreparedCall>& calls, const ToolContext& ctx,
                                           const std::atomic<bool>& cancel) {
  std::vector<ToolOutput> outputs(calls.size());
  size_t i = 0;
  while (i < calls.size()) {
    const PreparedCall& call = calls[i];
    if (is_read_only_run(call)) {
      size_t j = i;
      while (j < calls.size() && is_read_only_run(calls[j])) ++j;
      if (cancel.load()) {
        for (size_t k = i; k < j; ++k) outputs[k] = ToolOutput::error(std::string(CANCELLED_BEFORE_RUN));
      } else {
        std::vector<std::thread> threads;
        threads.reserve(j - i);
        for (size_t k = i; k < j; ++k) {
          const ToolDef& tool = std::get<ToolDef>(calls[k].outcome);
          const json& input = calls[k].input;
          ToolOutput& slot = outputs[k];
          try {
            threads.emplace_back([&tool, &input, &ctx, &slot] { slot = run_guarded(tool, input, ctx); });
          } catch (...) {
            // No thread to be had: the call still runs, on this thread.
            slot = run_guarded(tool, input, ctx);
          }
        }
        for (auto& t : threads) t.join();
      }
      i = j;
      continue;
    }
    if (cancel.load()) {
      outputs[i] = ToolOutput::error(std::string(CANCELLED_BEFORE_RUN));
    } else if (call.refused()) {
      outputs[i] = ToolOutput::error(std::get<std::string>(call.outcome));
    } else {
      outputs[i] = run_guarded(std::get<ToolDef>(call.outcome), call.input, ctx);
    }
    ++i;
  }
  return outputs;
}

std::vector<json> emit_tool_results(const std::vector<PreparedCall>& calls,
                                    const std::vector<ToolOutput>& outputs, const EventSink& sink) {
  std::vector<json> blocks;
  blocks.reserve(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    const auto& o = outputs[i];
    sink(event::ToolResult{o.is_error, c.id, c.name, o.text});
    blocks.push_back(
        json{{"type", "tool_result"}, {"tool_use_id", c.id}, {"content", o.text}, {"is_error", o.is_error}});
  }
  return blocks;
}

}  // namespace brinvel
