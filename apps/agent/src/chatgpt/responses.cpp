/*
 * Translates chat messages made of content blocks, and tool definitions, into the item form of the
 * Responses API. to_responses_input goes through the messages in order and builds its items from
 * each block's members. Members are read through member(), which gives null for a missing one, so
 * incomplete input leads to null fields, defaults or skipped blocks. The functions keep no state.
 */
#include "chatgpt/responses.h"

#include <fmt/format.h>

namespace brinvel {

namespace {

// A member copied as it is; absent (or not an object to look in) is null.
json member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

// A member of another type gets the fallback too, not just a missing one.
std::string string_member_or(const json& obj, std::string_view key, std::string fallback) {
  json v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::move(fallback);
}

std::string call_arguments(const json& block) {
  json input = member(block, "input");
  json raw = member(input, "__invalid_json");
  // Arguments that never parsed go back exactly as the model wrote them.
  if (raw.is_string()) return raw.get<std::string>();
  return dump_compact(input);
}

// The output has to be one string. Of an array only the text members are kept, one per line, so
// "a", an image and "b" give "a\nb"; other values go out as JSON text.
std::string result_output(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& text : collect_block_texts(content)) {
      // A flag instead of out.empty(), so that an empty first text still gets its line break.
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
    json text = member(b, "text");
    if (text.is_string()) out.push_back(text.get<std::string>());
  }
  return out;
}

// Tool results are added as they are met, then one message with the text and images, then the
// calls. A message with text, tool_result and tool_use blocks therefore gives
// function_call_output, message, function_call.
std::vector<json> to_responses_input(const std::vector<json>& messages) {
  std::vector<json> items;
  for (const auto& msg : messages) {
    json role = member(msg, "role");
    const char* text_type = role.is_string() && role.get<std::string>() == "user" ? "input_text" : "output_text";
    json content = member(msg, "content");
    if (content.is_string()) {
      items.push_back({{"role", role}, {"content", json::array({{{"type", text_type}, {"text", content}}})}});
      continue;
    }
    // Content that is neither a string nor an array adds no item.
    if (!content.is_array()) continue;
    json parts = json::array();
    std::vector<json> calls;
    for (const auto& block : content) {
      json type = member(block, "type");
      if (!type.is_string()) continue;
      // Refers into `type`, which lives until the end of this pass.
      const auto& t = type.get_ref<const std::string&>();
      if (t == "text") {
        parts.push_back({{"type", text_type}, {"text", member(block, "text")}});
      } else if (t == "image") {
        // The image travels inside the request as a data URL; without a media type it is declared
        // as image/png.
        json source = member(block, "source");
        parts.push_back({{"type", "input_image"},
                         {"image_url", fmt::format("data:{};base64,{}", string_member_or(source, "media_type", "image/png"),
                                                   string_member_or(source, "data", ""))}});
      } else if (t == "tool_use") {
        calls.push_back({{"type", "function_call"},
                         {"call_id", member(block, "id")},
                         {"name", member(block, "name")},
                         {"arguments", call_arguments(block)}});
      } else if (t == "tool_result") {
        items.push_back({{"type", "function_call_output"},
                         {"call_id", member(block, "tool_use_id")},
                         {"output", result_output(member(block, "content"))}});
      }
    }
    // A message of tool blocks alone leaves `parts` empty and must not add a message without
    // content.
    if (!parts.empty()) items.push_back({{"role", role}, {"content", std::move(parts)}});
    for (auto& c : calls) items.push_back(std::move(c));
  }
  return items;
}

json responses_tool_def(const json& tool) {
  return {{"type", "function"},
          {"name", member(tool, "name")},
          {"description", member(tool, "description")},
          {"parameters", member(tool, "input_schema")},
          {"strict", false}};
}

}  // namespace brinvel
