/*
 * Translates between the agent's message blocks and the Responses format, in both directions.
 * Going out, to_responses_input flattens each message into items, with tool calls and tool results
 * as items of their own. Coming back, read_responses_events folds the event stream into one
 * ModelReply while passing deltas to the callback. The two halves meet in the call ids and in the
 * "__invalid_json" wrapper, which the reader puts around unparsable arguments and call_arguments
 * takes off again.
 */
#include "model/chatgpt/responses.h"

#include <fmt/format.h>

#include "base/text.h"

namespace brinvel {

namespace {

std::string call_arguments(const json& block) {
  json input = json_member(block, "input");
  json raw = json_member(input, "__invalid_json");
  // Arguments that never parsed go back exactly as the model wrote them.
  if (raw.is_string()) return raw.get<std::string>();
  return dump_compact(input);
}

// A string passes through, an array gives its texts joined by newlines, and other values become
// compact JSON. An array without texts gives an empty string.
std::string result_output(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    // A flag rather than a test for empty output, so that an empty first text still gets its
    // newline: "" and "b" give "\nb".
    bool first = true;
    for (const auto& text : collect_block_texts(content)) {
      if (!first) out += '\n';
      first = false;
      out += text;
    }
    return out;
  }
  return dump_compact(content);
}

}  // namespace

std::vector<std::string> collect_block_texts(const json& blocks) {
  std::vector<std::string> out;
  if (!blocks.is_array()) return out;
  for (const auto& b : blocks) {
    json text = json_member(b, "text");
    // Goes by the "text" member alone and not by the block's type.
    if (text.is_string()) out.push_back(text.get<std::string>());
  }
  return out;
}

// The order of items within one message is fixed: tool results, then the message with its text and
// images, then tool calls. A text block followed by a tool_use thus becomes a message item and a
// function_call item.
std::vector<json> to_responses_input(const std::vector<json>& messages) {
  std::vector<json> items;
  for (const auto& msg : messages) {
    json role = json_member(msg, "role");
    // Text from the user is typed as input; text of other roles is sent back as output.
    const char* text_type = role.is_string() && role.get<std::string>() == "user" ? "input_text" : "output_text";
    json content = json_member(msg, "content");
    if (content.is_string()) {
      items.push_back({{"role", role}, {"content", json::array({{{"type", text_type}, {"text", content}}})}});
      continue;
    }
    if (!content.is_array()) continue;
    json parts = json::array();
    std::vector<json> calls;
    for (const auto& block : content) {
      json type = json_member(block, "type");
      if (!type.is_string()) continue;
      const auto& t = type.get_ref<const std::string&>();
      if (t == "text") {
        parts.push_back({{"type", text_type}, {"text", json_member(block, "text")}});
      } else if (t == "image") {
        json source = json_member(block, "source");
        parts.push_back({{"type", "input_image"},
                         {"image_url", fmt::format("data:{};base64,{}", json_str(source, "media_type", "image/png"),
                                                   json_str(source, "data", ""))}});
      } else if (t == "tool_use") {
        // Held back until the message's text has been added. The call_id must equal the
        // tool_use_id of the later result, as it is what ties the two items together.
        calls.push_back({{"type", "function_call"},
                         {"call_id", json_member(block, "id")},
                         {"name", json_member(block, "name")},
                         {"arguments", call_arguments(block)}});
      } else if (t == "tool_result") {
        // Added at once, so a result comes before the text of its message even when the text block
        // stood first.
        items.push_back({{"type", "function_call_output"},
                         {"call_id", json_member(block, "tool_use_id")},
                         {"output", result_output(json_member(block, "content"))}});
      }
    }
    // A message made only of calls or results gets no item with empty content.
    if (!parts.empty()) items.push_back({{"role", role}, {"content", std::move(parts)}});
    for (auto& c : calls) items.push_back(std::move(c));
  }
  return items;
}

json responses_tool_def(const json& tool) {
  return {{"type", "function"},
          {"name", json_member(tool, "name")},
          {"description", json_member(tool, "description")},
          {"parameters", json_member(tool, "input_schema")},
          {"strict", false}};
}

namespace {

struct ResponsesCall {
  std::string call_id, name, arguments;
};

// The member at a path of keys; null when any step is missing.
const json& at_path(const json& v, std::initializer_list<std::string_view> keys) {
  // Static because the function returns a reference. Other results point into `v`, which must
  // outlive them.
  static const json NONE = nullptr;
  const json* cur = &v;
  for (auto k : keys) {
    // Stops at a string, array or null on the way, so an event of unexpected shape reads as null
    // and does not throw.
    if (!cur->is_object()) return NONE;
    auto it = cur->find(k);
    if (it == cur->end()) return NONE;
    cur = &*it;
  }
  return *cur;
}

// A missing member and one of another type both give an empty string.
std::string string_at(const json& v, std::initializer_list<std::string_view> keys) {
  const json& m = at_path(v, keys);
  return m.is_string() ? m.get<std::string>() : std::string();
}

// Usage in the Messages naming: cached input counted apart from the rest.
json usage_of(const json& response) {
  const json& usage = at_path(response, {"usage"});
  uint64_t cached = json_uint(at_path(usage, {"input_tokens_details"}), "cached_tokens").value_or(0);
  uint64_t input = 0;
  // A total of 1000 with 800 cached gives 200. A cached count above the total leaves 0, where the
  // unsigned subtraction would wrap to a huge number.
  if (auto total = json_uint(usage, "input_tokens"); total && *total >= cached) input = *total - cached;
  return {{"input_tokens", input}, {"output_tokens", at_path(usage, {"output_tokens"})}, {"cache_read_input_tokens", cached}};
}

std::string error_text(const json& event) {
  // The first string found wins, with the most deeply nested message tried first.
  for (const json* m : {&at_path(event, {"response", "error", "message"}), &at_path(event, {"message"}),
                        &at_path(event, {"error", "message"})}) {
    if (m->is_string()) return m->get<std::string>();
  }
  return "ChatGPT returned an error";
}

}  // namespace

Result<ModelReply> read_responses_events(BufferedReader& reader, const DeltaCallback& on_delta) {
  std::string text;
  std::vector<ResponsesCall> calls;
  std::string stop_reason = "end_turn";
  json usage = json::object();
  ReplyBudget budget;

  for (;;) {
    auto payload = next_data_payload(reader);
    if (!payload) return fail(payload.error());
    // Success without a payload is the end of the stream; what has been gathered so far still
    // makes the reply.
    if (!*payload) break;
    if (**payload == "[DONE]") {
      stop_reason = "end_turn";
      break;
    }
    auto event = parse_json(**payload);
    // A payload that is not JSON is skipped and does not end the reply.
    if (!event) continue;
    const json& type_v = at_path(*event, {"type"});
    if (!type_v.is_string()) continue;
    const auto& type = type_v.get_ref<const std::string&>();

    if (type == "response.output_text.delta") {
      const json& delta = at_path(*event, {"delta"});
      if (!delta.is_string()) continue;
      // Counted before it is kept, so a delta over the budget is neither stored nor passed to the
      // callback.
      if (auto kept = budget.add_text(delta.get_ref<const std::string&>().size()); !kept) return fail(kept.error());
      text += delta.get_ref<const std::string&>();
      on_delta(StreamText{delta.get<std::string>()});
    } else if (type == "response.reasoning_summary_text.delta") {
      const json& delta = at_path(*event, {"delta"});
      // Reasoning goes to the callback only; it takes no part in the reply or the budget.
      if (delta.is_string()) on_delta(StreamThinking{delta.get<std::string>()});
    } else if (type == "response.output_item.added") {
      if (at_path(*event, {"item", "type"}) == "function_call") {
        // Announces the call early. Its arguments are taken later, whole, from the matching done
        // event.
        on_delta(StreamToolStart{string_at(*event, {"item", "call_id"}), string_at(*event, {"item", "name"})});
      }
    } else if (type == "response.output_item.done") {
      if (at_path(*event, {"item", "type"}) == "function_call") {
        ResponsesCall call{string_at(*event, {"item", "call_id"}), string_at(*event, {"item", "name"}),
                           string_at(*event, {"item", "arguments"})};
        // The count includes the call about to be added, so the limit is tested before the list
        // grows.
        if (auto kept = ReplyBudget::check_calls(calls.size() + 1); !kept) return fail(kept.error());
        if (auto kept = budget.add_name(call.call_id.size() + call.name.size()); !kept) return fail(kept.error());
        if (auto kept = budget.add_arguments(call.arguments.size()); !kept) return fail(kept.error());
        calls.push_back(std::move(call));
      }
    } else if (type == "response.completed" || type == "response.incomplete") {
      const json& response = at_path(*event, {"response"});
      usage = usage_of(response);
      // Provisional: any tool call gathered replaces this reason after the loop.
      stop_reason =
          at_path(response, {"incomplete_details", "reason"}) == "max_output_tokens" ? "max_tokens" : "end_turn";
      break;
    } else if (type == "error" || type == "response.failed") {
      return fail(error_text(*event));
    }
  }

  ModelReply reply;
  if (!text.empty()) reply.content.push_back({{"type", "text"}, {"text", text}});
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    json input = json::object();
    // Blank arguments mean a call without any and become {}, not a parse failure.
    if (!trim(c.arguments).empty()) {
      // Arguments that do not parse are kept as they came, for the agent to refuse.
      input = parse_json(c.arguments).value_or(json{{"__invalid_json", c.arguments}});
    }
    // A call without an id is given one from its position, so the second becomes "call_1" and its
    // result can still refer to it.
    reply.content.push_back({{"type", "tool_use"},
                             {"id", c.call_id.empty() ? fmt::format("call_{}", i) : c.call_id},
                             {"name", c.name},
                             {"input", std::move(input)}});
  }
  // Tool calls take precedence over "max_tokens" as well as "end_turn".
  reply.stop_reason = calls.empty() ? stop_reason : "tool_use";
  reply.usage = std::move(usage);
  return reply;
}

}  // namespace brinvel
