/*
 * Turns a Messages-shaped history into a chat-completions request, posts it, and folds the
 * streamed chunks into one Messages-shaped reply. A line is tried on the chunk scanner first, then
 * on simdjson, and last on the JSON reader; these routes meet in apply_chunk, which updates one
 * ChatReadState and reports fragments as they come. A chunk holds views into memory owned by the
 * reader or the parser, so it must be applied before the next line is read. Tool arguments stay
 * raw text until the stream has ended and are parsed only then.
 */
#include "model/openai.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>

#include "base/text.h"
#include "model/chat_chunk.h"

namespace brinvel {

namespace {

// The protocol wants arguments as JSON text inside a string, so an input of {"a":1} is sent as the
// string {"a":1}. Arguments that tool_input could not parse were kept under "__invalid_json"; that
// raw text goes back unwrapped, so the model sees what it wrote. A block without input sends the
// text null.
json to_chat_tool_call(const json& block) {
  std::string arguments;
  const json* input = json_find(block, "input");
  if (const std::string* raw = input ? json_text(*input, "__invalid_json") : nullptr)
    arguments = *raw;
  else
    arguments = input ? dump_compact(*input) : "null";
  return json{{"id", json_member(block, "id")},
              {"type", "function"},
              {"function", {{"name", json_member(block, "name")}, {"arguments", std::move(arguments)}}}};
}

// One tool call gathered over many chunks; its position in ChatReadState::calls is its index. A
// new id replaces the old one, while name and argument pieces are appended.
struct PendingCall {
  std::string id;
  std::string name;
  std::string arguments;
  // Set when the start has been reported, so on_delta hears of a call once however many name
  // pieces follow.
  bool started = false;
};

// An index this far past the calls seen so far is taken as a new call rather
// than padded with empty ones, so a wild index cannot exhaust memory.
constexpr uint64_t MAX_INDEX_GAP = 1024;

}  // namespace

std::shared_ptr<OpenAiCompatProvider> openai_compat_new(std::string model, std::string base_url, std::string key) {
  auto p = std::make_shared<OpenAiCompatProvider>();
  p->model = std::move(model);
  while (base_url.ends_with('/')) base_url.pop_back();
  // Trailing slashes are gone by now because stream() appends "/chat/completions": "v1" and "v1//"
  // lead to the same address.
  p->base_url = std::move(base_url);
  p->key = std::move(key);
  p->http_client = std::make_unique<HttpClient>(provider_http_options());
  return p;
}

std::string text_of_blocks(const json& blocks) {
  std::string out;
  if (!blocks.is_array()) return out;
  for (const json& b : blocks) {
    const std::string* type = json_text(b, "type");
    if (type && *type == "text")
      if (const std::string* t = json_text(b, "text")) out += *t;
  }
  return out;
}

// One history message can become several. A user message with two tool results and a text gives
// two "tool" messages and then one "user" message; a message whose content is neither a string nor
// an array gives none. The system message always comes first.
std::vector<json> to_chat_messages(std::string_view system, const std::vector<json>& messages) {
  std::vector<json> out;
  out.push_back(json{{"role", "system"}, {"content", system}});
  for (const json& m : messages) {
    const json* content = json_find(m, "content");
    if (!content) continue;
    if (content->is_string()) {
      out.push_back(json{{"role", json_member(m, "role")}, {"content", *content}});
      continue;
    }
    if (!content->is_array()) continue;
    std::string text = text_of_blocks(*content);
    const std::string* role = json_text(m, "role");
    if (role && *role == "assistant") {
      json msg{{"role", "assistant"}, {"content", text}};
      json calls = json::array();
      for (const json& b : *content) {
        const std::string* type = json_text(b, "type");
        if (type && *type == "tool_use") calls.push_back(to_chat_tool_call(b));
      }
      // Set only when there are calls, so the message never carries an empty list.
      if (!calls.empty()) msg["tool_calls"] = std::move(calls);
      out.push_back(std::move(msg));
      continue;
    }
    json images = json::array();
    for (const json& b : *content) {
      const std::string* type = json_text(b, "type");
      if (!type) continue;
      if (*type == "tool_result") {
        // Pushed at once, while text and images wait until the loop is done. Tool messages
        // therefore come before the user message whatever the block order, as the protocol expects
        // answers straight after the assistant's calls.
        out.push_back(json{{"role", "tool"}, {"tool_call_id", json_member(b, "tool_use_id")}, {"content", json_member(b, "content")}});
      } else if (*type == "image") {
        json source = json_member(b, "source");
        const std::string* media = json_text(source, "media_type");
        const std::string* data = json_text(source, "data");
        // Media type "image/jpeg" with data "AAAA" gives "data:image/jpeg;base64,AAAA"; a missing
        // media type counts as PNG.
        std::string url = fmt::format("data:{};base64,{}", media ? *media : "image/png", data ? *data : "");
        images.push_back(json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
      }
    }
    // With images the content must be a list of parts, text first; text alone is sent as a plain
    // string. A message with neither, such as one of tool results only, adds no user message.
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
               {{"name", json_member(tool, "name")},
                {"description", json_member(tool, "description")},
                {"parameters", json_member(tool, "input_schema")}}}};
}

json OpenAiCompatProvider::request_body(const ModelRequest& request) const {
  json body{{"model", model}, {"stream", true}, {"messages", to_chat_messages(request.system, request.messages)}};
  if (router_dialect) {
    body["usage"] = {{"include", true}};
    if (effort) body["reasoning"] = {{"effort", *effort}};
  } else {
    // By the protocol, a streamed reply carries token counts only when the request asks for them.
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

// Retries cover only the opening of the request. Once a 200 has come back, a failure in the stream
// is returned as it is, since fragments may already have reached on_delta.
Result<ModelReply> OpenAiCompatProvider::stream(const ModelRequest& request, const DeltaCallback& on_delta) {
  HttpHeaders headers{{"authorization", "Bearer " + key}, {"x-title", "Brinvel"}};
  auto body = post_json_with_retry(*http_client, base_url + "/chat/completions", headers, request_body(request),
                                   PostOptions{.clock = clock, .cancel = request.cancel, .stall_timeout_ms = stall_timeout_ms});
  if (!body) return fail(body.error());
  BufferedReader reader(*body, BufferedReader::DEFAULT_CAPACITY);
  return read_chat_completions_events(reader, on_delta);
}

namespace {

// Most chunks are read by the chunk scanner. The ones it declines are read on
// simdjson's tape; the system's JSON reader has the last word on what simdjson
// refuses (its message fills "bad event: {}", and what it accepts, such as
// integers past 64 bits, is read again in the form it writes).

json to_json(simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  // The recursion is bounded by the parser, which refuses nesting past JSON_MAX_DEPTH.
  switch (e.type()) {
    case T::ARRAY: {
      json a = json::array();
      for (simdjson::dom::element v : simdjson::dom::array(e)) a.push_back(to_json(v));
      return a;
    }
    case T::OBJECT: {
      json o = json::object();
      for (auto field : simdjson::dom::object(e)) o[std::string(field.key)] = to_json(field.value);
      return o;
    }
    case T::INT64: {
      int64_t v = int64_t(e);
      // simdjson reports a small number such as 5 as signed. It is stored unsigned here, so only
      // negative integers stay signed.
      return v >= 0 ? json(static_cast<uint64_t>(v)) : json(v);
    }
    case T::UINT64: return uint64_t(e);
    case T::DOUBLE: return double(e);
    case T::STRING: return std::string(std::string_view(e));
    case T::BOOL: return bool(e);
    case T::NULL_VALUE: break;
  }
  return nullptr;
}

// A call's gathered arguments as its input. Arguments are read on simdjson
// too (a long file's content is many times faster there); what it refuses,
// the JSON reader decides.
json tool_input(std::string& arguments, simdjson::dom::parser& parser) {
  // A call that sent no arguments, or only blanks, gets an empty object and is not treated as
  // invalid.
  if (trim(arguments).empty()) return json::object();
  // The parse call below is told not to copy its input, so it reads this string in place and needs
  // readable bytes past the end; the reserve provides them.
  arguments.reserve(arguments.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element doc;
  if (parser.parse(arguments.data(), arguments.size(), false).get(doc) == simdjson::SUCCESS) return to_json(doc);
  if (auto v = parse_json(arguments)) return std::move(*v);
  // The raw text is kept so that the call survives in the history; to_chat_tool_call unwraps it
  // again.
  return json{{"__invalid_json", arguments}};
}

// A member name fixed at compile time, so comparing a field's name with it
// is a length check and a few inlined loads instead of a call to memcmp.
template <size_t N>
struct Key {
  // N includes the terminating zero, hence the N - 1 in view(): "usage" has N = 6 and compares as
  // 5 characters.
  char text[N];
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A light handle on an element of the parser's document. It owns nothing and goes stale when the
// parser parses again; copy() gives JSON that outlives it.
struct Node {
  simdjson::dom::element e;
  bool is_object() const { return e.is_object(); }
  bool is_array() const { return e.is_array(); }
  bool is_null() const { return e.is_null(); }
  // The members named Keys, in one pass over the object; a name that occurs
  // twice gives its last member, as the JSON reader keeps duplicates.
  template <Key... Keys, class... Out>
  void pick(Out&... out) const {
    // Names and outputs pair up by position. A name the object lacks leaves its output untouched,
    // so callers pass empty optionals.
    static_assert(sizeof...(Keys) == sizeof...(Out));
    if (!e.is_object()) return;
    for (auto field : simdjson::dom::object(e)) {
      std::string_view k = field.key;
      (void)((k == Keys.view() ? (out = Node{field.value}, true) : false) || ...);
    }
  }
  std::optional<std::string_view> str() const {
    if (!e.is_string()) return std::nullopt;
    return std::string_view(e);
  }
  std::optional<uint64_t> uint() const {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
      case T::UINT64: return uint64_t(e);
      case T::INT64: {
        int64_t v = int64_t(e);
        if (v >= 0) return static_cast<uint64_t>(v);
        return std::nullopt;
      }
      case T::DOUBLE: {
        double d = double(e);
        // A count written as 12.0 is read as 12, while 12.5 and -1.0 are refused. The bound lies
        // below 2^64 (about 1.845e19) and is tested before the casts, because casting a double
        // outside the target's range is undefined.
        if (d >= 0 && d < 1.8e19 && d == static_cast<double>(static_cast<uint64_t>(d))) return static_cast<uint64_t>(d);
        return std::nullopt;
      }
      default: return std::nullopt;
    }
  }
  template <class F>
  void for_each(F&& f) const {
    // The element must be an array; handle_chunk checks is_array() before it calls this or
    // first().
    for (simdjson::dom::element v : simdjson::dom::array(e)) f(Node{v});
  }
  std::optional<Node> first() const {
    simdjson::dom::array a(e);
    if (a.size() == 0) return std::nullopt;
    return Node{*a.begin()};
  }
  json copy() const { return to_json(e); }
};

std::optional<std::string_view> str_of(const std::optional<Node>& n) {
  return n ? n->str() : std::nullopt;
}

// An absent member becomes JSON null, so the usage record keeps the same member names whatever the
// service leaves out.
json copy_of(const std::optional<Node>& n) {
  return n ? n->copy() : json(nullptr);
}

// What builds up over the chunks of one reply. Text and calls grow, while the finish reason and
// usage are replaced by the latest chunk that has them.
struct ChatReadState {
  std::string text;
  std::vector<PendingCall> calls;
  ReplyBudget budget;
  std::string finish_reason;
  json usage = json::object();
};

// Whether a chunk's views are followed by the scanner's padding.
enum class Views { padded, exact };

// The padded way counts on readable bytes after the piece. Strings taken from simdjson's document
// carry no such promise here, so handle_chunk passes Views::exact.
void append_text(std::string& to, std::string_view piece, Views views) {
  if (views == Views::padded)
    append_padded(to, piece);
  else
    to.append(piece);
}

// What a chunk's first choice asks for: text, reasoning, tool-call pieces and
// the finish reason, in that order.
Result<void> apply_chunk(const ChatChunk& chunk, ChatReadState& st, const DeltaCallback& on_delta, Views views) {
  if (auto text = chunk.content; text && !text->empty()) {
    // Charged before the append, so a piece that would break the limit is neither stored nor
    // reported.
    if (auto kept = st.budget.add_text(text->size()); !kept) return kept;
    append_text(st.text, *text, views);
    on_delta(StreamText{*text});
  }
  if (auto text = chunk.reasoning; text && !text->empty()) {
    // Reasoning is passed on and not kept, so it costs no budget and does not appear in the
    // finished reply.
    on_delta(StreamThinking{*text});
  }
  for (const ChatCallPiece& piece : chunk.calls) {
    auto& calls = st.calls;
    size_t k = calls.size();
    // With 2 calls so far, index 1 continues the second call and index 5 makes the list 6 long. A
    // missing index, or one of 1026 (2 + 1024) and above, keeps k at 2 and starts a new call.
    if (piece.index && *piece.index < calls.size() + MAX_INDEX_GAP) k = static_cast<size_t>(*piece.index);
    // Checked before the resize, so the limit also bounds what the resize can allocate.
    if (auto kept = ReplyBudget::check_calls(k + 1); !kept) return kept;
    if (calls.size() <= k) calls.resize(k + 1);
    PendingCall& call = calls[k];
    if (piece.id) {
      if (auto kept = st.budget.add_name(piece.id->size()); !kept) return kept;
      call.id = *piece.id;
    }
    if (piece.name) {
      if (auto kept = st.budget.add_name(piece.name->size()); !kept) return kept;
      if (!call.started && !piece.name->empty()) {
        call.started = true;
        // The start carries the id, which is why the id is stored before the name is looked at. It
        // goes out with the first non-empty name piece; later pieces only extend the stored name.
        on_delta(StreamToolStart{call.id, std::string(*piece.name)});
      }
      call.name += *piece.name;
    }
    if (piece.arguments) {
      if (auto kept = st.budget.add_arguments(piece.arguments->size()); !kept) return kept;
      append_text(call.arguments, *piece.arguments, views);
    }
  }
  if (chunk.finish_reason) st.finish_reason = *chunk.finish_reason;
  return {};
}

// A chunk the scanner declined, read from its parsed document.
Result<void> handle_chunk(const Node& c, ChatReadState& st, ChatChunk& chunk, const DeltaCallback& on_delta) {
  using Opt = std::optional<Node>;
  // The chunk is reused from line to line; without this, pieces of an earlier one would be applied
  // again.
  chunk.clear();
  if (!c.is_object()) return {};
  Opt err, u, choices;
  c.pick<"error", "usage", "choices">(err, u, choices);

  // Some services report a failure inside the stream; a null "error" is none.
  if (err && !err->is_null()) return fail(fmt::format("stream error: {}", dump_compact(err->copy())));

  // Read before the choices, because the protocol's closing usage chunk has an empty choices array
  // and would leave at the checks below.
  if (u && u->is_object()) {
    Opt prompt, completion, details, cost, cached;
    u->pick<"prompt_tokens", "completion_tokens", "prompt_tokens_details", "cost">(prompt, completion, details, cost);
    if (details) details->pick<"cached_tokens">(cached);
    uint64_t p = prompt ? prompt->uint().value_or(0) : 0;
    uint64_t k = cached ? cached->uint().value_or(0) : 0;
    // prompt_tokens includes the cached ones, and the Messages shape counts them apart: 1000
    // prompt tokens with 800 cached give 200 input and 800 cache-read. More cached than prompt
    // tokens gives 0, where a plain unsigned subtraction would wrap.
    st.usage = json{{"input_tokens", p > k ? p - k : 0},
                    {"output_tokens", copy_of(completion)},
                    {"cache_read_input_tokens", copy_of(cached)},
                    {"cost", copy_of(cost)}};
  }

  if (!choices || !choices->is_array()) return {};
  // Only the first choice is read, as the reply has room for one answer.
  Opt ch = choices->first();
  if (!ch) return {};
  Opt d, finish;
  ch->pick<"delta", "finish_reason">(d, finish);
  if (d && d->is_object()) {
    Opt content, reasoning, tool_calls;
    d->pick<"content", "reasoning", "tool_calls">(content, reasoning, tool_calls);
    chunk.content = str_of(content);
    chunk.reasoning = str_of(reasoning);
    if (tool_calls && tool_calls->is_array()) {
      tool_calls->for_each([&](const Node& e) {
        Opt index, id, fn, name, arguments;
        e.pick<"index", "id", "function">(index, id, fn);
        if (fn) fn->pick<"name", "arguments">(name, arguments);
        chunk.calls.push_back(
            ChatCallPiece{.index = index ? index->uint() : std::nullopt, .id = str_of(id), .name = str_of(name), .arguments = str_of(arguments)});
      });
    }
  }
  chunk.finish_reason = str_of(finish);
  return apply_chunk(chunk, st, on_delta, Views::exact);
}

}  // namespace

Result<ModelReply> read_chat_completions_events(BufferedReader& reader, const DeltaCallback& on_delta) {
  // simdjson and the scanner both read a little past the end of a line, so the reader's padding
  // must cover the larger need.
  static_assert(BufferedReader::PADDING >= simdjson::SIMDJSON_PADDING);
  static_assert(BufferedReader::PADDING >= ChatChunkScanner::PADDING);
  ChatReadState st;
  st.text.reserve(4096);  // the answer grows a few bytes a chunk; skip its first doublings
  simdjson::dom::parser parser;
  // The fast reader refuses what the system's reader refuses: nesting past the limit.
  if (parser.allocate(4096, JSON_MAX_DEPTH) != simdjson::SUCCESS) return fail("stream: out of memory");
  std::string reread;
  ChatChunkScanner scanner;
  ChatChunk chunk;

  for (;;) {
    // Most lines carry a chunk shaped like the one before; the scanner reads
    // those straight from the reader's buffer.
    size_t taken = 0;
    // When the scanner declines, nothing has been skipped, and the same line is read again below
    // in the ordinary way.
    if (const ChatChunk* shaped = scanner.scan_line(reader.unread(), taken)) {
      reader.skip(taken);
      if (auto applied = apply_chunk(*shaped, st, on_delta, Views::padded); !applied) return fail(applied.error());
      continue;
    }
    // simdjson checks each payload's UTF-8 as it parses it.
    auto payload = next_data_payload(reader, PayloadUtf8::left_to_caller);
    if (!payload) return fail(payload.error());
    // The end of the stream and "[DONE]" both lead to building the reply from what has arrived.
    if (!*payload || **payload == "[DONE]") break;
    std::string_view p = **payload;
    // The scanner gets a second try: a line that was split over two buffer fills is whole only
    // after the reader has joined it.
    if (scanner.scan(p, chunk)) {
      if (auto applied = apply_chunk(chunk, st, on_delta, Views::padded); !applied) return fail(applied.error());
      continue;
    }
    simdjson::dom::element doc;
    // The payload is read in place: the reader's lines are followed by padding.
    if (parser.parse(p.data(), p.size(), false).get(doc) != simdjson::SUCCESS) {
      // Tested first so that broken bytes are reported as an encoding error and not as bad JSON.
      if (!simdjson::validate_utf8(p)) return fail(STREAM_NOT_UTF8);
      auto parsed = parse_event(p);
      if (!parsed) return fail(parsed.error());
      // The JSON reader accepted what simdjson refused. Writing the value out and parsing it again
      // lets handle_chunk work on one kind of document.
      reread = dump_compact(*parsed);
      reread.reserve(reread.size() + simdjson::SIMDJSON_PADDING);
      if (auto err = parser.parse(reread.data(), reread.size(), false).get(doc); err != simdjson::SUCCESS)
        return fail(fmt::format("bad event: {}", simdjson::error_message(err)));
    }
    if (auto handled = handle_chunk(Node{doc}, st, chunk, on_delta); !handled) return fail(handled.error());
  }

  ModelReply reply;
  if (!st.text.empty()) reply.content.push_back(json{{"type", "text"}, {"text", std::move(st.text)}});
  bool has_tool_use = false;
  for (size_t p = 0; p < st.calls.size(); p++) {
    PendingCall& call = st.calls[p];
    // A call that never got an id is named by its position, the third one "call_2", so that a tool
    // result can refer to it.
    reply.content.push_back(json{{"type", "tool_use"},
                                 {"id", call.id.empty() ? fmt::format("call_{}", p) : call.id},
                                 {"name", call.name},
                                 {"input", tool_input(call.arguments, parser)}});
    has_tool_use = true;
  }
  const std::string& fr = st.finish_reason;
  // The order matters. "length" wins even when calls are present; after that, any call means
  // tool_use, even if the service said "stop" or "content_filter".
  if (fr == "length")
    reply.stop_reason = "max_tokens";
  else if (fr == "tool_calls" || has_tool_use)
    reply.stop_reason = "tool_use";
  else if (fr == "content_filter")
    reply.stop_reason = "refusal";
  else
    reply.stop_reason = "end_turn";
  reply.usage = std::move(st.usage);
  return reply;
}

}  // namespace brinvel
