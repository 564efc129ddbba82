/*
 * Sends a model request to the Messages endpoint and rebuilds the streamed answer as a ModelReply.
 * The factories copy model, credentials and base URL into a provider; stream() posts the body and
 * hands the response to read_anthropic_events, which gathers blocks by index, reports pieces
 * through the callback as they arrive and charges kept text against a budget. A failure discards
 * the partial reply, but pieces already given to the callback cannot be taken back. The default
 * base URL is shared by the whole process and read when a provider is made, so changing it later
 * leaves existing providers as they were.
 */
#include "model/anthropic.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>

#include "base/channel.h"
#include "base/text.h"

namespace brinvel {

namespace {

// A function-local static is built on first use, so the base is ready even for a caller that runs
// during static initialization.
Shared<std::string>& api_base() {
  static Shared<std::string> base{"https://api.anthropic.com"};
  return base;
}

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  // A variable set to nothing comes back as an empty string, not nullopt, hence the empty() tests
  // on the key and the token below.
  return std::string(v);
}

std::shared_ptr<AnthropicProvider> make_provider(std::string model, std::string effort, std::string header,
                                                 std::string value, std::string base) {
  auto p = std::make_shared<AnthropicProvider>();
  p->model = std::move(model);
  p->effort = std::move(effort);
  p->base_url = std::move(base);
  p->auth_header = std::move(header);
  p->auth_value = std::move(value);
  p->http_client = std::make_unique<HttpClient>(provider_http_options());
  return p;
}


bool has_type(const json& obj, std::string_view type) {
  const std::string* t = json_text(obj, "type");
  return t && *t == type;
}

// One content block being gathered, with the tool-input text for it.
struct BlockSlot {
  json block;
  // Fragments of a tool's input are not JSON on their own, for example {"pa and then th":1}, so
  // they wait here until content_block_stop parses them whole.
  std::string partial;
};

}  // namespace

std::string anthropic_api_base() { return api_base().get(); }

void set_anthropic_api_base(std::string base) { api_base().set(std::move(base)); }

std::shared_ptr<AnthropicProvider> anthropic_with_key(std::string model, std::string effort, std::string key) {
  return make_provider(std::move(model), std::move(effort), "x-api-key", std::move(key), anthropic_api_base());
}

Result<std::shared_ptr<AnthropicProvider>> anthropic_from_env(std::string model, std::string effort) {
  std::string header, value;
  // An empty key counts as unset, so the token still gets its turn.
  if (auto key = env_text("ANTHROPIC_API_KEY"); key && !key->empty()) {
    header = "x-api-key";
    value = *key;
  } else if (auto token = env_text("ANTHROPIC_AUTH_TOKEN"); token && !token->empty()) {
    header = "authorization";
    value = "Bearer " + *token;
  } else {
    return fail("Set ANTHROPIC_API_KEY (or ANTHROPIC_AUTH_TOKEN) to talk to Claude.");
  }
  std::string base = env_text("ANTHROPIC_BASE_URL").value_or(anthropic_api_base());
  return make_provider(std::move(model), std::move(effort), std::move(header), std::move(value), std::move(base));
}

json AnthropicProvider::request_body(const ModelRequest& request) const {
  // The cache mark sits on the system block, and the API orders tools ahead of system in the
  // cached prefix, so it covers the tool definitions too.
  return json{
      {"model", model},
      {"max_tokens", ANTHROPIC_MAX_TOKENS},
      {"stream", true},
      {"system", json::array({{{"type", "text"}, {"text", request.system}, {"cache_control", {{"type", "ephemeral"}}}}})},
      {"tools", json(request.tools)},
      {"messages", json(request.messages)},
      {"thinking", {{"type", "adaptive"}, {"display", "summarized"}}},
      {"output_config", {{"effort", effort}}},
      {"context_management", {{"edits", json::array({{{"type", "compact_20260112"}}})}}},
      {"fallbacks", "default"},
  };
}

HttpHeaders AnthropicProvider::request_headers() const {
  std::string beta(ANTHROPIC_BETA);
  // The extra beta goes only with a bearer token; its constant starts with a comma, so plain
  // appending keeps the list well formed.
  if (auth_header == "authorization") beta += ANTHROPIC_OAUTH_BETA;
  return {{"anthropic-version", std::string(ANTHROPIC_VERSION)}, {"anthropic-beta", beta}, {auth_header, auth_value}};
}

Result<ModelReply> AnthropicProvider::stream(const ModelRequest& request, const DeltaCallback& on_delta) {
  auto body = post_json_with_retry(*http_client, base_url + "/v1/messages", request_headers(), request_body(request),
                                   PostOptions{.clock = clock, .cancel = request.cancel, .stall_timeout_ms = stall_timeout_ms});
  if (!body) return fail(body.error());
  BufferedReader reader(*body, BufferedReader::DEFAULT_CAPACITY);
  // Reading happens once, outside the retried post: a fault in mid-stream is returned, since a
  // second attempt would repeat deltas the callback has already had.
  return read_anthropic_events(reader, on_delta);
}

void merge_delta(json& block, const json& delta) {
  if (!block.is_object() || !delta.is_object()) return;
  for (auto it = delta.begin(); it != delta.end(); ++it) {
    // The delta's type names the delta, not the block. Merged, "text" and "text_delta" would join
    // into "texttext_delta", and later has_type checks on the block would fail.
    if (it.key() == "type") continue;
    auto existing = block.find(it.key());
    if (existing != block.end() && existing->is_string() && it->is_string())
      existing->get_ref<std::string&>() += it->get_ref<const std::string&>();
    else
      block[it.key()] = *it;
  }
}

namespace {

// What merging `delta` into a block keeps: the length of each text it
// appends, or the whole event when it sets any other value.
size_t merged_bytes(const json& delta, size_t event_bytes) {
  size_t n = 0;
  for (auto it = delta.begin(); it != delta.end(); ++it) {
    if (it.key() == "type") continue;
    // One value that is not a string makes the charge the whole event, replacing the lengths
    // summed so far. A delta with only the text "lo" costs 2.
    if (!it->is_string()) return event_bytes;
    n += it->get_ref<const std::string&>().size();
  }
  return n;
}

}  // namespace

Result<ModelReply> read_anthropic_events(BufferedReader& reader, const DeltaCallback& on_delta) {
  // Keyed by stream index: a wild index costs one entry, never a run of
  // placeholders, and its later deltas still find their block.
  std::map<uint64_t, BlockSlot> blocks;
  std::string stop_reason;
  json usage = json::object();
  // Blocks, their deltas and usage count as text; tool calls apart.
  ReplyBudget budget;
  size_t tool_uses = 0;

  for (;;) {
    auto payload = next_data_payload(reader);
    if (!payload) return fail(payload.error());
    if (!*payload) break;
    const size_t event_bytes = (*payload)->size();
    auto parsed = parse_event(**payload);
    if (!parsed) return fail(parsed.error());
    json& ev = *parsed;
    const json* type_member = json_find(ev, "type");
    if (!type_member || !type_member->is_string()) continue;
    const std::string& type = type_member->get_ref<const std::string&>();
    // A missing index reads as 0. That does no harm to message events, as only the content_block
    // branches use the slot.
    uint64_t i = json_uint(ev, "index").value_or(0);
    auto slot = blocks.find(i);

    if (type == "error") {
      const json* err = json_find(ev, "error");
      return fail(fmt::format("stream error: {}", dump_compact(err ? *err : json(nullptr))));
    } else if (type == "message_start") {
      // A start without usage leaves the empty object, never null.
      const json* message = json_find(ev, "message");
      const json* u = message ? json_find(*message, "usage") : nullptr;
      usage = u && u->is_object() ? *u : json::object();
    } else if (type == "message_delta") {
      const json* delta = json_find(ev, "delta");
      if (const json* sr = delta ? json_find(*delta, "stop_reason") : nullptr; sr && sr->is_string())
        stop_reason = sr->get<std::string>();
      // Usage is merged key by key, so figures from message_start survive: input_tokens 10 and
      // output_tokens 1, followed by a delta with output_tokens 42, end as 10 and 42.
      if (const json* u = json_find(ev, "usage"); u && u->is_object()) {
        if (auto kept = budget.add_text(event_bytes); !kept) return fail(kept.error());
        if (!usage.is_object()) usage = json::object();
        for (auto it = u->begin(); it != u->end(); ++it) usage[it.key()] = *it;
      }
    } else if (type == "content_block_start") {
      const json* cb = json_find(ev, "content_block");
      json block = cb ? *cb : json(nullptr);
      // Only a new index raises the block count; a repeated start replaces the block already
      // stored there.
      if (slot == blocks.end())
        if (auto kept = ReplyBudget::check_blocks(blocks.size() + 1); !kept) return fail(kept.error());
      if (has_type(block, "tool_use")) {
        std::string id = json_str(block, "id"), name = json_str(block, "name");
        if (auto kept = ReplyBudget::check_calls(++tool_uses); !kept) return fail(kept.error());
        if (auto kept = budget.add_name(id.size() + name.size()); !kept) return fail(kept.error());
        on_delta(StreamToolStart{std::move(id), std::move(name)});
        // The input arrives later as fragments, so it starts as an empty object, which is also
        // what stays if no stop event follows.
        block["input"] = json::object();
      } else if (auto kept = budget.add_text(event_bytes); !kept) {
        return fail(kept.error());
      }
      blocks[i].block = std::move(block);
    } else if (type == "content_block_delta") {
      const json* d = json_find(ev, "delta");
      json delta = d ? *d : json(nullptr);
      // These fragments bypass merge_delta, which would add a "partial_json" member to the block.
      // A fragment for an index with no block is dropped.
      if (has_type(delta, "input_json_delta")) {
        if (slot != blocks.end()) {
          std::string piece = json_str(delta, "partial_json");
          if (auto kept = budget.add_arguments(piece.size()); !kept) return fail(kept.error());
          slot->second.partial += piece;
        }
        continue;
      }
      // Decided once, so that the budget is charged before the callback runs and the merge follows
      // it. A text or thinking delta without a usable block still reaches the callback but leaves
      // no trace in the reply.
      bool merged = slot != blocks.end() && delta.is_object() && slot->second.block.is_object();
      if (merged)
        if (auto kept = budget.add_text(merged_bytes(delta, event_bytes)); !kept) return fail(kept.error());
      if (has_type(delta, "text_delta")) on_delta(StreamText{json_str(delta, "text")});
      if (has_type(delta, "thinking_delta")) on_delta(StreamThinking{json_str(delta, "thinking")});
      if (merged) merge_delta(slot->second.block, delta);
    } else if (type == "content_block_stop") {
      if (slot != blocks.end() && has_type(slot->second.block, "tool_use")) {
        std::string text = std::move(slot->second.partial);
        slot->second.partial.clear();
        json input = json::object();
        if (!trim(text).empty()) {
          // Input that does not parse is kept as raw text under "__invalid_json" instead of
          // failing the whole reply, so the other blocks survive. Blank input never gets here and
          // stays an empty object.
          if (auto v = parse_json(text))
            input = std::move(*v);
          else
            input = json{{"__invalid_json", text}};
        }
        slot->second.block["input"] = std::move(input);
      }
    }
  }

  ModelReply reply;
  // The map yields blocks in ascending index, whatever order they started in: 0, 7, 2 come out as
  // 0, 2, 7. A start event without a content_block left a null, which is passed over.
  for (auto& [index, slot] : blocks)
    if (!slot.block.is_null()) reply.content.push_back(std::move(slot.block));
  reply.stop_reason = std::move(stop_reason);
  reply.usage = std::move(usage);
  return reply;
}

}  // namespace brinvel
