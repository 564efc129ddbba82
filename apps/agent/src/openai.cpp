/*
 * Talks to a Chat Completions service on the agent's behalf, turning the Messages-shaped history
 * into a request and the streamed answer back into a ModelReply. OpenAiCompatProvider::stream
 * builds the body, posts it and hands the response to read_chat_completions_events, which reports
 * text, reasoning and tool starts as they arrive and assembles the reply once the stream ends.
 * Tool arguments that are not valid JSON survive the round trip under one marker key, which
 * tool_input writes and to_chat_tool_call unwraps, so the two must agree on it. The conversion
 * functions keep no state between calls.
 */
#include "openai.h"

#include <fmt/format.h>

#include "base/text.h"

namespace brinvel {

namespace {

// A copy of obj[key], null when obj is not an object or lacks it.
json member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

// Like member but without the copy: the pointer leads into `obj`, so it must not outlive or be
// used after a change to it, and `obj` must not be a temporary.
const json* find_member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* find_string(const json& obj, std::string_view key) {
  const json* v = find_member(obj, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Chat Completions carries arguments as a string of JSON, not as an object. An input holding the
// marker key goes back as the raw text the model wrote; other inputs are serialised, and a block
// without input sends "null".
json to_chat_tool_call(const json& block) {
  std::string arguments;
  const json* input = find_member(block, "input");
  if (const std::string* raw = input ? find_string(*input, "__invalid_json") : nullptr)
    arguments = *raw;
  else
    arguments = input ? dump_compact(*input) : "null";
  return json{{"id", member(block, "id")},
              {"type", "function"},
              {"function", {{"name", member(block, "name")}, {"arguments", std::move(arguments)}}}};
}

// One tool call being put together from fragments spread over many events; its place in the
// reader's vector is the stream's "index".
struct PendingCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool started = false;
};

// An index this far past the calls seen so far is taken as a new call rather
// than padded with empty ones, so a wild index cannot exhaust memory.
constexpr uint64_t MAX_INDEX_GAP = 1024;

// Blank arguments count as an empty object, so a call that streamed none still has a valid input.
// Text that fails to parse is wrapped instead of failing the whole reply.
json tool_input(const std::string& arguments) {
  if (trim(arguments).empty()) return json::object();
  if (auto v = parse_json(arguments)) return std::move(*v);
  return json{{"__invalid_json", arguments}};
}

// "prompt_tokens" includes the cached ones, while the Messages shape counts them apart: 1000
// prompt tokens with 800 cached become 200 input and 800 cache reads. If cached exceeds prompt,
// the result is 0, as the unsigned subtraction would wrap. Counts the service left out stay null,
// apart from the input count, which becomes 0.
json convert_usage(const json& u) {
  const json* details = find_member(u, "prompt_tokens_details");
  uint64_t prompt = json_uint(u, "prompt_tokens").value_or(0);
  uint64_t cached = details ? json_uint(*details, "cached_tokens").value_or(0) : 0;
  return json{{"input_tokens", prompt > cached ? prompt - cached : 0},
              {"output_tokens", member(u, "completion_tokens")},
              {"cache_read_input_tokens", details ? member(*details, "cached_tokens") : json(nullptr)},
              {"cost", member(u, "cost")}};
}

}  // namespace

// Trailing slashes are dropped because stream appends "/chat/completions": a base ending in
// "/v1//" is kept as "/v1".
std::shared_ptr<OpenAiCompatProvider> openai_compat_new(std::string model, std::string base_url, std::string key) {
  auto p = std::make_shared<OpenAiCompatProvider>();
  p->model = std::move(model);
  while (base_url.ends_with('/')) base_url.pop_back();
  p->base_url = std::move(base_url);
  p->key = std::move(key);
  p->http_client = std::make_unique<HttpClient>(provider_http_options());
  return p;
}

// Joins the text blocks in order with nothing between them; other block types, and a value that is
// not an array, add nothing.
std::string text_of_blocks(const json& blocks) {
  std::string out;
  if (!blocks.is_array()) return out;
  for (const json& b : blocks) {
    const std::string* type = find_string(b, "type");
    if (type && *type == "text")
      if (const std::string* t = find_string(b, "text")) out += *t;
  }
  return out;
}

// One history message may become several chat messages or none. The system prompt comes first,
// even when empty, and messages without string or array content are dropped.
std::vector<json> to_chat_messages(std::string_view system, const std::vector<json>& messages) {
  std::vector<json> out;
  out.push_back(json{{"role", "system"}, {"content", system}});
  for (const json& m : messages) {
    const json* content = find_member(m, "content");
    if (!content) continue;
    if (content->is_string()) {
      out.push_back(json{{"role", member(m, "role")}, {"content", *content}});
      continue;
    }
    if (!content->is_array()) continue;
    std::string text = text_of_blocks(*content);
    const std::string* role = find_string(m, "role");
    // Only text and tool_use blocks of an assistant turn are sent back; its other blocks are left
    // out.
    if (role && *role == "assistant") {
      json msg{{"role", "assistant"}, {"content", text}};
      json calls = json::array();
      for (const json& b : *content) {
        const std::string* type = find_string(b, "type");
        if (type && *type == "tool_use") calls.push_back(to_chat_tool_call(b));
      }
      if (!calls.empty()) msg["tool_calls"] = std::move(calls);
      out.push_back(std::move(msg));
      continue;
    }
    json images = json::array();
    for (const json& b : *content) {
      const std::string* type = find_string(b, "type");
      if (!type) continue;
      if (*type == "tool_result") {
        // Tool results are pushed at once, while text and images wait until the loop ends. A user
        // turn of text, result and image thus gives the tool message first, then one user message,
        // which keeps results directly behind the assistant message that made the calls, as the
        // protocol requires.
        out.push_back(json{{"role", "tool"}, {"tool_call_id", member(b, "tool_use_id")}, {"content", member(b, "content")}});
      } else if (*type == "image") {
        json source = member(b, "source");
        const std::string* media = find_string(source, "media_type");
        const std::string* data = find_string(source, "data");
        std::string url = fmt::format("data:{};base64,{}", media ? *media : "image/png", data ? *data : "");
        images.push_back(json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
      }
    }
    // With images the content must be a list of parts, with all text joined in front of them;
    // without, it is a plain string. A turn of tool results alone adds no user message.
    if (!images.empty()) {
      json parts = json::array();
      if (!text.empty()) parts.push_back(json{{"type", "text"}, {"text", text}});
      for (json& i : images) parts.push_back(std::move(i));
      out.push_back(json{{"role", "user"}, {"content", std::move(parts)}});
    } else if (!text.empty()) {
      out.push_back(json{{"role", "user"}, {"content", std::move(text)}});
    }
  }
  return out;
}

json chat_tool_def(const json& tool) {
  return json{{"type", "function"},
              {"function",
               {{"name", member(tool, "name")},
                {"description", member(tool, "description")},
                {"parameters", member(tool, "input_schema")}}}};
}

json OpenAiCompatProvider::request_body(const ModelRequest& request) const {
  json body{{"model", model}, {"stream", true}, {"messages", to_chat_messages(request.system, request.messages)}};
  if (router_dialect) {
    body["usage"] = {{"include", true}};
    if (effort) body["reasoning"] = {{"effort", *effort}};
  } else {
    // The protocol leaves usage out of a stream unless asked, and the reply's usage would then
    // stay an empty object.
    body["stream_options"] = {{"include_usage", true}};
    if (effort) body["reasoning_effort"] = *effort;
  }
  if (!request.tools.empty()) {
    json tools = json::array();
    for (const json& t : request.tools) tools.push_back(chat_tool_def(t));
    body["tools"] = std::move(tools);
  }
  return body;
}

Result<ModelReply> OpenAiCompatProvider::stream(const ModelRequest& request, const DeltaCallback& on_delta) {
  HttpHeaders headers{{"authorization", "Bearer " + key}, {"x-title", "Brinvel"}};
  auto body = post_json_with_retry(*http_client, base_url + "/chat/completions", headers, request_body(request),
                                   PostOptions{.clock = clock, .cancel = request.cancel, .stall_timeout_ms = stall_timeout_ms});
  if (!body) return fail(body.error());
  // The reader keeps a reference to the response stream, so `body` has to outlive it.
  BufferedReader reader(*body, BufferedReader::DEFAULT_CAPACITY);
  return read_chat_completions_events(reader, on_delta);
}

// Text and reasoning go to `on_delta` at once, but the reply is built only after the loop, so a
// failure midway returns the error and no partial reply. "[DONE]" and the end of the stream finish
// it alike.
Result<ModelReply> read_chat_completions_events(BufferedReader& reader, const DeltaCallback& on_delta) {
  std::string text;
  std::vector<PendingCall> calls;
  std::string finish_reason;
  json usage = json::object();

  for (;;) {
    auto payload = next_data_payload(reader);
    if (!payload) return fail(payload.error());
    if (!*payload || **payload == "[DONE]") break;
    auto parsed = parse_event(**payload);
    if (!parsed) return fail(parsed.error());
    const json& c = *parsed;
    if (!c.is_object()) continue;

    // Some services report a failure inside the stream; a null "error" is none.
    if (const json* err = find_member(c, "error"); err && !err->is_null())
      return fail(fmt::format("stream error: {}", dump_compact(*err)));

    // Read before the choices check, because the final usage event arrives with an empty "choices"
    // list. A later usage object replaces an earlier one.
    if (const json* u = find_member(c, "usage"); u && u->is_object()) usage = convert_usage(*u);

    const json* choices = find_member(c, "choices");
    if (!choices || !choices->is_array() || choices->empty()) continue;
    const json& ch = (*choices)[0];
    const json* d = find_member(ch, "delta");
    if (d && d->is_object()) {
      if (const std::string* s = find_string(*d, "content"); s && !s->empty()) {
        text += *s;
        on_delta(StreamText{*s});
      }
      // Reasoning is only passed on; it is not kept in the reply.
      if (const std::string* s = find_string(*d, "reasoning"); s && !s->empty()) on_delta(StreamThinking{*s});
      if (const json* tcs = find_member(*d, "tool_calls"); tcs && tcs->is_array()) {
        for (const json& e : *tcs) {
          // Without a usable index the fragment opens a new call at the end. With 2 calls seen,
          // index 1025 is still accepted, while 1026 is not and lands at position 2.
          size_t k = calls.size();
          if (auto idx = json_uint(e, "index"); idx && *idx < calls.size() + MAX_INDEX_GAP) k = static_cast<size_t>(*idx);
          if (calls.size() <= k) calls.resize(k + 1);
          // Taken after the resize, which may move the elements and leave an earlier reference
          // dangling.
          PendingCall& call = calls[k];
          // An id replaces the previous value, whereas name and argument pieces are appended.
          if (const std::string* id = find_string(e, "id")) call.id = *id;
          const json* fn = find_member(e, "function");
          if (const std::string* name = fn ? find_string(*fn, "name") : nullptr) {
            if (!call.started && !name->empty()) {
              call.started = true;
              on_delta(StreamToolStart{call.id, *name});
            }
            call.name += *name;
          }
          if (const std::string* args = fn ? find_string(*fn, "arguments") : nullptr) call.arguments += *args;
        }
      }
    }
    // Events before the last carry a null here, which find_string passes over, so the last real
    // reason stands.
    if (const std::string* fr = find_string(ch, "finish_reason")) finish_reason = *fr;
  }

  ModelReply reply;
  if (!text.empty()) reply.content.push_back(json{{"type", "text"}, {"text", std::move(text)}});
  bool has_tool_use = false;
  for (size_t p = 0; p < calls.size(); p++) {
    PendingCall& call = calls[p];
    // Later tool results refer to a call by id, so one that came without gets its position as a
    // name, such as "call_0".
    reply.content.push_back(json{{"type", "tool_use"},
                                 {"id", call.id.empty() ? fmt::format("call_{}", p) : call.id},
                                 {"name", call.name},
                                 {"input", tool_input(call.arguments)}});
    has_tool_use = true;
  }
  // "length" is tested first, so a reply cut off in the middle of a call reports max_tokens rather
  // than tool_use. The presence of calls also counts as tool_use, for services that finish such a
  // reply with another reason.
  if (finish_reason == "length")
    reply.stop_reason = "max_tokens";
  else if (finish_reason == "tool_calls" || has_tool_use)
    reply.stop_reason = "tool_use";
  else if (finish_reason == "content_filter")
    reply.stop_reason = "refusal";
  else
    reply.stop_reason = "end_turn";
  reply.usage = std::move(usage);
  return reply;
}

}  // namespace brinvel
