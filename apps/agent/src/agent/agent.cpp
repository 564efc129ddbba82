// Agent records and construction: building an agent for a folder or from its
// session file, extending its tools, and adding messages to its history.
#include "agent/agent.h"

#include <fmt/format.h>

#include "agent/prompt.h"
#include "store.h"
#include "tools/registry.h"

namespace brinvel {

AgentConfig default_agent_config() { return AgentConfig{60, 120000, 0, true}; }

bool needs_approval(uint8_t mode, ToolKind kind) {
  switch (mode) {
    case 0: return kind != ToolKind::ReadOnly;
    case 1: return kind == ToolKind::Execute;
    default: return false;
  }
}

Agent new_agent(ProviderHandle model, fs::path home, fs::path folder, AgentConfig config,
                std::optional<std::string> session_id, std::vector<ToolDef> tools, bool is_subagent) {
  Agent a;
  std::string model_name = model->model_name();
  a.system_prompt = build_system_prompt(home, folder, model_name);
  a.tool_json.reserve(tools.size());
  for (const auto& t : tools) a.tool_json.push_back(tool_def_json(t));
  a.tools = std::move(tools);
  a.home = std::move(home);
  a.folder = std::move(folder);
  a.session_id = std::move(session_id);
  a.config = config;
  a.model = std::move(model);
  a.tool_state = std::make_shared<SharedToolState>();
  a.last_input_tokens = 0;
  a.is_subagent = is_subagent;
  return a;
}

Agent create_main_agent(ProviderHandle model, fs::path home, fs::path folder, AgentConfig config) {
  std::string id = new_session_id(home);
  return new_agent(std::move(model), std::move(home), std::move(folder), config, std::move(id), build_tool_registry(),
                   false);
}

Result<Agent> resume_agent(ProviderHandle model, fs::path home, fs::path folder, AgentConfig config,
                           const std::string& session_id) {
  auto loaded = load_session(home, session_id);
  if (!loaded) return fail(loaded.error());
  Agent a = new_agent(std::move(model), std::move(home), std::move(folder), config, session_id,
                      build_tool_registry(), false);
  a.messages = std::move(*loaded);
  // A session closed while its tool calls ran ends with calls that have no
  // results, and the services refuse such a history: they are answered as not
  // run, in the file too.
  const json* content = a.messages.empty() ? nullptr : json_find(a.messages.back(), "content");
  if (content && content->is_array() && json_str(a.messages.back(), "role") == "assistant") {
    std::vector<json> uses = tool_uses(content->get_ref<const json::array_t&>());
    if (!uses.empty()) {
      // Unsaved, the answers would be missing from the file under the next
      // messages, where no later resume can add them.
      std::optional<std::string> error;
      answer_unrun(a, uses, NOT_RUN_ANSWER, [&](AgentEvent e) {
        if (auto* err = std::get_if<event::Error>(&e)) error = err->text;
      });
      if (error) return fail(*error);
    }
  }
  return a;
}

std::vector<json> tool_uses(const std::vector<json>& content) {
  std::vector<json> uses;
  for (const auto& b : content)
    if (json_str(b, "type") == "tool_use") uses.push_back(b);
  return uses;
}

void add_tools(Agent& agent, const std::vector<ToolDef>& tools) {
  for (const auto& t : tools) {
    agent.tools.push_back(t);
    agent.tool_json.push_back(tool_def_json(t));
  }
}

void answer_unrun(Agent& agent, const std::vector<json>& calls, std::string_view text, const EventSink& sink) {
  json blocks = json::array();
  for (const auto& c : calls) {
    json id = c.is_object() && c.contains("id") ? c["id"] : json(nullptr);
    blocks.push_back(json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}, {"is_error", true}});
  }
  push_message(agent, json{{"role", "user"}, {"content", std::move(blocks)}}, sink);
}

void push_message(Agent& agent, json message, const EventSink& sink) {
  if (agent.session_id) {
    auto saved = append_session(agent.home, *agent.session_id, message);
    if (!saved) sink(event::Error{fmt::format("could not save session: {}", saved.error())});
  }
  agent.messages.push_back(std::move(message));
}

}  // namespace brinvel
