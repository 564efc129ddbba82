/*
 * Checks the chat completions client in both directions: how a request and its history become the
 * JSON that is sent, and how the streamed chunks become one reply plus live events. Many tests
 * skip the network: read() feeds a hand-built event stream, whole or in small pieces, to
 * read_chat_completions_events and records the events. The others script a FakeHttpServer and call
 * the provider's stream(), which also covers headers, HTTP failures, stalls and cancelling. The
 * chunk helpers build single events, and events_text joins them into a stream.
 */
#include "model/openai.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "support/fake_clock.h"
#include "support/fake_http.h"
#include "support/stream_recorder.h"

using namespace brinvel;
using brinvel::testing::FakeClock;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::PieceSource;
using brinvel::testing::Recorder;
using brinvel::testing::sse_data;

namespace {

// Wraps a delta as the only choice of a chunk. The finish reason is null unless given, as in
// chunks sent before the end of an answer.
json delta_chunk(json delta, json finish = nullptr) {
  return json{{"id", "chatcmpl-1"},
              {"object", "chat.completion.chunk"},
              {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

json tool_chunk(json calls) { return delta_chunk(json{{"tool_calls", std::move(calls)}}); }

// Pass done = false to append more events afterwards, because the reader stops at [DONE].
std::string events_text(const std::vector<json>& chunks, bool done = true) {
  std::string s;
  for (const json& c : chunks) s += sse_data(c);
  if (done) s += "data: [DONE]\n\n";
  return s;
}

// A chunk whose delta content is `depth` nested arrays.
std::string deep_chunk(size_t depth) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + std::string(depth, '[') + std::string(depth, ']') +
         "}}]}\n\n";
}

// With piece 0 the stream arrives in one go, otherwise in pieces of that size, which tests that
// lines are put together correctly. When no recorder is given, events go to a local one and are
// dropped. Source and reader live only for this call, so the reply must own all its data.
Result<ModelReply> read(const std::string& stream, Recorder* rec = nullptr, size_t piece = 0) {
  std::vector<std::string> pieces = piece ? brinvel::testing::split_every(stream, piece) : std::vector<std::string>{stream};
  PieceSource source(std::move(pieces));
  BufferedReader reader(source);
  Recorder local;
  return read_chat_completions_events(reader, (rec ? rec : &local)->callback());
}

// A streamed conversation: text, reasoning, two parallel tool calls whose
// arguments are split inside keys, a call whose id comes late, usage and the
// finish reason.
std::vector<json> conversation() {
  // The fragments of calls 0 and 1 are interleaved and must be gathered by index: call 0 gets
  // "{\"pa" and later "th\": \"a.txt\"}". The usage comes in a last chunk with an empty choices
  // array, after the finish reason.
  return {
      delta_chunk({{"role", "assistant"}, {"content", ""}}),
      delta_chunk({{"reasoning", "Let me "}}),
      delta_chunk({{"reasoning", "look."}}),
      delta_chunk({{"content", "Reading "}}),
      delta_chunk({{"content", "both files — ok 😀"}}),
      tool_chunk({{{"index", 0}, {"id", "call_a"}, {"type", "function"}, {"function", {{"name", "read_"}, {"arguments", ""}}}}}),
      tool_chunk({{{"index", 0}, {"function", {{"name", "file"}, {"arguments", "{\"pa"}}}}}),
      tool_chunk({{{"index", 1}, {"function", {{"name", "grep"}, {"arguments", "{\"pattern\": \"é"}}}}}),
      tool_chunk({{{"index", 0}, {"function", {{"arguments", "th\": \"a.txt\"}"}}}}}),
      tool_chunk({{{"index", 1}, {"id", "call_b"}, {"function", {{"arguments", "\"}"}}}}}),
      delta_chunk(json::object(), "tool_calls"),
      json{{"choices", json::array()},
           {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 7}, {"prompt_tokens_details", {{"cached_tokens", 30}}}, {"cost", 0.25}}}},
  };
}

}  // namespace

TEST(ChatCompletions, FullStreamedConversationThroughTheServer) {
  FakeHttpServer server;
  std::string stream = events_text(conversation());
  // Small pieces split lines and multi-byte characters.
  server.script("/api/chat/completions", {{.content_type = "text/event-stream", .chunks = brinvel::testing::split_every(stream, 7)}});
  // The extra slashes must be trimmed, or the request would miss the scripted path; the stored
  // base_url ends in "/api".
  auto provider = openai_compat_new("gpt-x", server.url() + "/api//", "sk-1");
  Recorder rec;
  // The input_schema is sent as "parameters", and eager_input_streaming must not reach the
  // request, as the check of body["tools"] shows.
  json tool = {{"name", "read_file"}, {"description", "Read"}, {"input_schema", {{"type", "object"}}}, {"eager_input_streaming", true}};
  auto reply = provider->stream(ModelRequest{.system = "sys", .tools = {tool}, .messages = {{{"role", "user"}, {"content", "hi"}}}},
                                rec.callback());
  ASSERT_TRUE(reply) << reply.error();
  // A call is announced once, with what is known when its first name fragment arrives: "read_"
  // although "file" follows, and an empty id for grep, whose "call_b" comes later. The reply below
  // has the full names and ids.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"thinking:Let me ", "thinking:look.", "text:Reading ",
                                                  "text:both files — ok 😀", "tool:call_a:read_", "tool::grep"}));
  ASSERT_EQ(reply->content.size(), 3u);
  // All text fragments become one block placed before the calls, and the reasoning, seen in the
  // events, is not kept in the content.
  EXPECT_EQ(reply->content[0], (json{{"type", "text"}, {"text", "Reading both files — ok 😀"}}));
  EXPECT_EQ(reply->content[1], (json{{"type", "tool_use"}, {"id", "call_a"}, {"name", "read_file"}, {"input", {{"path", "a.txt"}}}}));
  EXPECT_EQ(reply->content[2], (json{{"type", "tool_use"}, {"id", "call_b"}, {"name", "grep"}, {"input", {{"pattern", "é"}}}}));
  EXPECT_EQ(reply->stop_reason, "tool_use");
  // The prompt count includes the cached tokens, so the input is 100 - 30 = 70 and the cached 30
  // are reported on their own.
  EXPECT_EQ(reply->usage, (json{{"input_tokens", 70}, {"output_tokens", 7}, {"cache_read_input_tokens", 30}, {"cost", 0.25}}));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(reqs[0].header("x-title"), "Brinvel");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  json body = json::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "gpt-x");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["tools"], json::array({{{"type", "function"}, {"function", {{"name", "read_file"}, {"description", "Read"}, {"parameters", {{"type", "object"}}}}}}}));
  // Compares the raw bytes, which the parsed comparisons above cannot do.
  EXPECT_EQ(reqs[0].body, dump_pretty(body)) << "indented, keys in byte order";
  EXPECT_EQ(provider->model_name(), "gpt-x");
  EXPECT_FALSE(provider->compacts_server_side());
  EXPECT_EQ(provider->base_url, server.url() + "/api");
}

TEST(ChatCompletions, RouterDialectVersusPlain) {
  struct Case {
    const char* name;
    bool router;
    // No value leaves the effort out of the body, while an empty string is still sent, so the two
    // must not be treated alike.
    std::optional<std::string> effort;
    bool tools;
    json want_extra;  // members besides model, stream, messages and tools
  } cases[] = {
      {"router, no effort", true, std::nullopt, false, {{"usage", {{"include", true}}}}},
      {"router with effort", true, "high", true, {{"usage", {{"include", true}}}, {"reasoning", {{"effort", "high"}}}}},
      {"plain, no effort", false, std::nullopt, false, {{"stream_options", {{"include_usage", true}}}}},
      {"plain with effort", false, "low", true, {{"stream_options", {{"include_usage", true}}}, {"reasoning_effort", "low"}}},
      {"empty effort is still sent", false, "", false, {{"stream_options", {{"include_usage", true}}}, {"reasoning_effort", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = openai_compat_new("m", "http://unused", "k");
    // Set on the provider after it is created. It decides how usage is asked for and whether the
    // effort goes in a "reasoning" object or in a plain "reasoning_effort" member.
    p->router_dialect = c.router;
    p->effort = c.effort;
    ModelRequest req{.system = "", .tools = {}, .messages = {}};
    // A tool with only a name shows that a missing description and schema are sent as null and not
    // left out.
    if (c.tools) req.tools.push_back(json{{"name", "t"}});
    // Builds the body without sending it, so the base URL is never contacted.
    json body = p->request_body(req);
    json want = c.want_extra;
    want["model"] = "m";
    want["stream"] = true;
    // An empty system prompt still makes a system message.
    want["messages"] = json::array({{{"role", "system"}, {"content", ""}}});
    if (c.tools)
      want["tools"] = json::array({{{"type", "function"}, {"function", {{"name", "t"}, {"description", nullptr}, {"parameters", nullptr}}}}});
    // Compares the whole body, so an unexpected extra member fails too. Without tools, "tools"
    // must be absent, not an empty array.
    EXPECT_EQ(body, want);
    EXPECT_FALSE(body.contains("tool_choice"));
  }
}

TEST(ChatCompletions, ToChatMessagesOrderingAndShapes) {
  json png = {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AAA"}}}};
  // The media type is not text and the data is missing; the image is still sent, as image/png with
  // empty data.
  json odd_image = {{"type", "image"}, {"source", {{"media_type", 5}}}};
  // Besides normal turns this holds odd ones: no role, a call without input, arguments kept as
  // broken text under __invalid_json, an empty assistant turn, and user turns whose content is a
  // number or missing.
  std::vector<json> history = {
      {{"role", "user"}, {"content", "plain"}},
      {{"content", "no role"}},
      {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "a"}}, png, {{"type", "text"}, {"text", "b"}}}}},
      {{"role", "assistant"},
       {"content",
        {{{"type", "thinking"}, {"thinking", "hmm"}},
         {{"type", "text"}, {"text", "doing"}},
         {{"type", "tool_use"}, {"id", "t1"}, {"name", "shell"}, {"input", {{"command", "ls"}}}},
         {{"type", "tool_use"}, {"id", "t2"}, {"name", "edit"}, {"input", {{"__invalid_json", "{\"broken"}}}},
         {{"type", "tool_use"}, {"id", "t3"}, {"name", "none"}}}}},
      {{"role", "user"},
       {"content",
        {{{"type", "text"}, {"text", "after"}},
         {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "files"}, {"is_error", false}},
         {{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", {{{"type", "text"}, {"text", "x"}}}}, {"is_error", true}}}}},
      {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", "t3"}, {"content", "only"}}}}},
      {{"role", "user"}, {"content", {odd_image}}},
      {{"role", "assistant"}, {"content", json::array()}},
      {{"role", "user"}, {"content", 5}},
      {{"role", "user"}},
  };
  // Tool results become separate "tool" messages placed before the turn's own text, so "after"
  // moves behind t1 and t2; this API expects the results right after the assistant message that
  // made the calls. Text blocks join into one before the images, thinking is dropped, broken
  // arguments go back as their raw text, and a missing input becomes "null". The last two user
  // turns give no message, so ten turns and the system prompt make eleven messages.
  std::vector<json> want = {
      {{"role", "system"}, {"content", "sys"}},
      {{"role", "user"}, {"content", "plain"}},
      {{"role", nullptr}, {"content", "no role"}},
      {{"role", "user"},
       {"content", {{{"type", "text"}, {"text", "ab"}}, {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAA"}}}}}}},
      {{"role", "assistant"},
       {"content", "doing"},
       {"tool_calls",
        {{{"id", "t1"}, {"type", "function"}, {"function", {{"name", "shell"}, {"arguments", "{\"command\":\"ls\"}"}}}},
         {{"id", "t2"}, {"type", "function"}, {"function", {{"name", "edit"}, {"arguments", "{\"broken"}}}},
         {{"id", "t3"}, {"type", "function"}, {"function", {{"name", "none"}, {"arguments", "null"}}}}}}},
      {{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "files"}},
      {{"role", "tool"}, {"tool_call_id", "t2"}, {"content", {{{"type", "text"}, {"text", "x"}}}}},
      {{"role", "user"}, {"content", "after"}},
      {{"role", "tool"}, {"tool_call_id", "t3"}, {"content", "only"}},
      {{"role", "user"}, {"content", {{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,"}}}}}}},
      {{"role", "assistant"}, {"content", ""}},
  };
  auto got = to_chat_messages("sys", history);
  // Must stop the test on a mismatch, because the loop below indexes `got` by the size of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << "message " << i;
}

TEST(ChatCompletions, ReaderEdgeCases) {
  struct Case {
    const char* name;
    // Some streams are written by hand because events_text cannot make them: a json object holds
    // no duplicate keys, and the deep or oversized values have to reach the reader as raw text. In
    // these, a repeated member counts by its last value, and an odd member beside choices does not
    // spoil the chunk.
    std::string stream;
    // Calls without an index take their position in the array, and a call without an id is named
    // after its slot, such as call_0. A chunk that starts at index 1 leaves an empty call in slot
    // 0. Missing or blank arguments give an empty object, and text that does not parse, such as
    // "[1", is kept under __invalid_json.
    json want_content;
    // "length" gives max_tokens even when calls are present, since the last call may be cut short.
    // "content_filter" gives refusal and "tool_calls" gives tool_use, even with no calls. Without
    // a finish reason, the presence of calls decides between tool_use and end_turn.
    std::string want_stop;
    // Within a chunk the order is fixed as text, reasoning, then tool starts, whatever order the
    // members have. Empty fragments make no event, and neither does the empty call that fills a
    // skipped index.
    std::vector<std::string> want_events;
  } cases[] = {
      {"empty stream", "", json::array(), "end_turn", {}},
      {"no [DONE] still finishes", events_text({delta_chunk({{"content", "hi"}}, "stop")}, false),
       json::array({{{"type", "text"}, {"text", "hi"}}}), "end_turn", {"text:hi"}},
      {"[DONE] ends the read", events_text({delta_chunk({{"content", "a"}})}) + sse_data(delta_chunk({{"content", "late"}})),
       json::array({{{"type", "text"}, {"text", "a"}}}), "end_turn", {"text:a"}},
      {"length wins over tool calls",
       events_text({tool_chunk({{{"index", 0}, {"id", "c"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}), delta_chunk({}, "length")}),
       json::array({{{"type", "tool_use"}, {"id", "c"}, {"name", "f"}, {"input", json::object()}}}), "max_tokens", {"tool:c:f"}},
      {"tool_calls finish without calls", events_text({delta_chunk({}, "tool_calls")}), json::array(), "tool_use", {}},
      {"content_filter", events_text({delta_chunk({}, "content_filter")}), json::array(), "refusal", {}},
      {"other finish", events_text({delta_chunk({}, "eos")}), json::array(), "end_turn", {}},
      {"calls without a finish reason",
       events_text({tool_chunk({{{"function", {{"name", "f"}}}}, {{"function", {{"name", "g"}, {"arguments", "  \n"}}}}})}),
       json::array({{{"type", "tool_use"}, {"id", "call_0"}, {"name", "f"}, {"input", json::object()}},
                    {{"type", "tool_use"}, {"id", "call_1"}, {"name", "g"}, {"input", json::object()}}}),
       "tool_use", {"tool::f", "tool::g"}},
      {"skipped index leaves an empty call",
       events_text({tool_chunk({{{"index", 1}, {"id", "x"}, {"function", {{"name", "f"}, {"arguments", "[1"}}}}})}),
       json::array({{{"type", "tool_use"}, {"id", "call_0"}, {"name", ""}, {"input", json::object()}},
                    {{"type", "tool_use"}, {"id", "x"}, {"name", "f"}, {"input", {{"__invalid_json", "[1"}}}}}),
       "tool_use", {"tool:x:f"}},
      {"empty content and reasoning are silent", events_text({delta_chunk({{"content", ""}, {"reasoning", ""}})}), json::array(),
       "end_turn", {}},
      {"null error is no error", events_text({json{{"error", nullptr}}, delta_chunk({{"content", "ok"}})}),
       json::array({{{"type", "text"}, {"text", "ok"}}}), "end_turn", {"text:ok"}},
      {"odd chunks change nothing", "data: 5\n\ndata: []\n\ndata: {\"choices\": {}}\n\ndata: {\"choices\": [{\"delta\": 3}]}\n\n",
       json::array(), "end_turn", {}},
      {"duplicate members: the last one counts",
       "data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}],\"choices\":[{\"delta\":{\"content\":\"x\",\"content\":\"last\"}}]}\n\n",
       json::array({{{"type", "text"}, {"text", "last"}}}), "end_turn", {"text:last"}},
      {"JSON the fast parser refuses but the reader accepts",
       "data: {\"deep\":" + std::string(200, '[') + std::string(200, ']') +
           ",\"big\":18446744073709551616,\"choices\":[{\"delta\":{\"content\":\"still read\"}}]}\n\n",
       json::array({{{"type", "text"}, {"text", "still read"}}}), "end_turn", {"text:still read"}},
      {"per chunk: text, reasoning, then tool starts",
       events_text({delta_chunk({{"tool_calls", {{{"index", 0}, {"id", "i"}, {"function", {{"name", "t"}}}}}}, {"reasoning", "r"}, {"content", "c"}})}),
       json::array({{{"type", "text"}, {"text", "c"}}, {{"type", "tool_use"}, {"id", "i"}, {"name", "t"}, {"input", json::object()}}}),
       "tool_use", {"text:c", "thinking:r", "tool:i:t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto r = read(c.stream, &rec);
    ASSERT_TRUE(r) << r.error();
    // The blocks are wrapped in a json array, so one comparison covers their number, order and
    // contents.
    EXPECT_EQ(json(r->content), c.want_content);
    EXPECT_EQ(r->stop_reason, c.want_stop);
    EXPECT_EQ(rec.events, c.want_events);
  }
}

// A call's input is its arguments as the system's JSON reader reads them,
// however the reader gets there.
TEST(ChatCompletions, ArgumentsReadAsTheJsonReaderReadsThem) {
  // Covers integers at and past the 64-bit limits, a repeated key, escapes with a valid and a lone
  // surrogate, arrays 256, 257 and 301 levels deep, values that are not objects, trailing text,
  // and blank input.
  const std::string arguments[] = {
      R"({"path":"a.txt","content":"x\ny é 😀","n":[1,-2,3.5,1e3,true,null]})",
      R"({"big":18446744073709551616,"max":18446744073709551615,"neg":-9223372036854775808})",
      R"({"k":1,"k":2})",
      R"({"a":"\u00e9\ud83d\ude00"})",
      R"({"a":"\ud800"})",
      "[" + std::string(255, '[') + std::string(255, ']') + "]",
      "[" + std::string(256, '[') + std::string(256, ']') + "]",
      "[" + std::string(300, '[') + std::string(300, ']') + "]",
      "7",
      R"("text")",
      R"({"a":1} x)",
      R"({"a":})",
      "  \n ",
  };
  for (const std::string& a : arguments) {
    // Shortens the trace label, as the nested cases run to hundreds of brackets.
    SCOPED_TRACE(a.substr(0, 80));
    auto r = read(events_text({tool_chunk({{{"index", 0}, {"id", "c"}, {"function", {{"name", "f"}, {"arguments", a}}}}})}));
    ASSERT_TRUE(r) << r.error();
    // The expected value comes from parse_json itself, so the test follows that reader's limits
    // and does not repeat them. Blank arguments mean an empty object, and text that parse_json
    // refuses is kept whole under __invalid_json.
    json want = trim(a).empty() ? json::object() : parse_json(a).value_or(json{{"__invalid_json", a}});
    EXPECT_EQ(r->content.at(0)["input"], want);
  }
}

TEST(ChatCompletions, UsageConversion) {
  // The input count is the prompt minus the cached tokens and does not go below zero: 10 with 30
  // cached gives 0, not -20. A cached count of -4 is not subtracted, so 12 stays 12 and does not
  // become 16. A prompt count given as text counts as 0. The other values are copied as they came,
  // whatever their type, and missing ones become null.
  struct Case {
    json usage;
    json want;
  } cases[] = {
      {{{"prompt_tokens", 100}, {"completion_tokens", 7}, {"prompt_tokens_details", {{"cached_tokens", 30}}}},
       {{"input_tokens", 70}, {"output_tokens", 7}, {"cache_read_input_tokens", 30}, {"cost", nullptr}}},
      {{{"prompt_tokens", 10}, {"prompt_tokens_details", {{"cached_tokens", 30}}}},
       {{"input_tokens", 0}, {"output_tokens", nullptr}, {"cache_read_input_tokens", 30}, {"cost", nullptr}}},
      {{{"prompt_tokens", "12"}, {"completion_tokens", 1.5}, {"prompt_tokens_details", {{"cached_tokens", "x"}}}, {"cost", 0.001}},
       {{"input_tokens", 0}, {"output_tokens", 1.5}, {"cache_read_input_tokens", "x"}, {"cost", 0.001}}},
      {{{"prompt_tokens", 12}, {"prompt_tokens_details", {{"cached_tokens", -4}}}},
       {{"input_tokens", 12}, {"output_tokens", nullptr}, {"cache_read_input_tokens", -4}, {"cost", nullptr}}},
      {json::object(), {{"input_tokens", 0}, {"output_tokens", nullptr}, {"cache_read_input_tokens", nullptr}, {"cost", nullptr}}},
      {{{"prompt_tokens", 5.0}, {"completion_tokens", {{"nested", json::array({1, "two", nullptr, true})}}}, {"prompt_tokens_details", 3}},
       {{"input_tokens", 5}, {"output_tokens", {{"nested", json::array({1, "two", nullptr, true})}}}, {"cache_read_input_tokens", nullptr},
        {"cost", nullptr}}},
  };
  for (const auto& c : cases) {
    // An earlier chunk reports a prompt count of 1. The later usage must replace it completely,
    // which the empty usage object shows by giving 0.
    auto r = read(events_text({json{{"usage", {{"prompt_tokens", 1}}}}, json{{"choices", json::array()}, {"usage", c.usage}}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->usage, c.want) << c.usage;
  }
  // A count beyond 64 bits is read as the JSON reader reads it.
  auto big = read("data: {\"usage\": {\"prompt_tokens\": 18446744073709551616, \"cost\": 18446744073709551616}}\n\n");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->usage["input_tokens"], 0);
  EXPECT_EQ(big->usage["cost"], json::parse("18446744073709551616"));
  auto none = read(events_text({json{{"usage", nullptr}}}));
  ASSERT_TRUE(none);
  // A null usage counts as none and leaves an empty object, unlike the empty usage object above,
  // which gives all four members.
  EXPECT_EQ(none->usage, json::object());
}

TEST(ChatCompletions, ReaderFailuresKeepDeliveredFragments) {
  struct Case {
    const char* name;
    std::string stream;
    // Invalid UTF-8 is reported as "stream: " and takes precedence over bad JSON when a line has
    // both. It fails even in a comment line, which carries no data. Only the start is compared, so
    // the detail after "bad event: " is left open.
    std::string want_prefix;
  } cases[] = {
      {"error chunk", events_text({delta_chunk({{"content", "a"}}), json{{"error", {{"message", "overloaded"}, {"code", 529}}}}}),
       "stream error: {\"code\":529,\"message\":\"overloaded\"}"},
      {"error string", events_text({delta_chunk({{"content", "a"}}), json{{"error", "boom"}}}), "stream error: \"boom\""},
      {"bad event", sse_data(delta_chunk({{"content", "a"}})) + "data: {nope\n\n", "bad event: "},
      {"empty data line", sse_data(delta_chunk({{"content", "a"}})) + "data:\n\n", "bad event: "},
      {"not UTF-8", sse_data(delta_chunk({{"content", "a"}})) + "data: \"\xff\"\n\n", "stream: "},
      {"not UTF-8 inside a chunk", sse_data(delta_chunk({{"content", "a"}})) + "data: {\"content\":\"\xc3\"}\n\n", "stream: "},
      {"not UTF-8 after a chunk and a space", sse_data(delta_chunk({{"content", "a"}})) + "data: {\"choices\":[]} \x80\x80\n\n", "stream: "},
      {"not UTF-8 and not JSON", sse_data(delta_chunk({{"content", "a"}})) + "data: {\xff\n\n", "stream: "},
      {"comment line not UTF-8", sse_data(delta_chunk({{"content", "a"}})) + ": \xff\n\n" + sse_data(delta_chunk({{"content", "b"}})), "stream: "},
      {"nested past the limit", sse_data(delta_chunk({{"content", "a"}})) + deep_chunk(300), "bad event: "},
      {"nested far past the limit", sse_data(delta_chunk({{"content", "a"}})) + deep_chunk(200'000), "bad event: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // The stream nested 200,000 deep is over 400,000 bytes long, and pieces of 5 would make more
    // than 80,000 of them, so it gets larger ones.
    auto r = read(c.stream, &rec, c.stream.size() > 100'000 ? 4096 : 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
    // The text that came before the failure has already been delivered and stays so, and nothing
    // after the failure may follow, such as the "b" behind the bad comment line.
    EXPECT_EQ(rec.events, std::vector<std::string>{"text:a"});
  }
}

TEST(ChatCompletions, WhatTheReplyKeepsIsBounded) {
  // Growing indexes in one chunk, each within reach of the last.
  json calls = json::array();
  // Skipped indexes are filled with empty calls, so index 2000, the third entry, would already
  // need 2001 calls. The limit has to hold inside a single chunk, not just between chunks.
  for (int i = 0; i < 1100; ++i) calls.push_back({{"index", i * 1000}, {"function", {{"arguments", "x"}}}});
  std::vector<json> arguments, texts, names, ids;
  for (int i = 0; i < 70; ++i) arguments.push_back(tool_chunk({{{"index", 0}, {"function", {{"arguments", std::string(1 << 20, 'a')}}}}}));
  // With the "a" sent before them, these 64 MiB end one byte over the limit. The last piece is
  // therefore refused, leaving "text:a" and 63 pieces, the 64 events expected below.
  for (int i = 0; i < 64; ++i) texts.push_back(delta_chunk({{"content", std::string(1 << 20, 't')}}));
  // One call's name in pieces, and one call's id sent again and again.
  for (int i = 0; i < 17; ++i) names.push_back(tool_chunk({{{"index", 0}, {"function", {{"name", std::string(64 << 10, 'n')}}}}}));
  // Sixteen pieces of 64 KiB make exactly 1 MiB, and the seventeenth passes it. Ids count each
  // time they are sent. No name ever arrives here, so there is no tool event, while the name case
  // has one from its first piece.
  for (int i = 0; i < 17; ++i) ids.push_back(tool_chunk({{{"index", 0}, {"id", std::string(64 << 10, 'i')}}}));
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
    size_t events;  // delivered before the failure, "text:a" first
  } cases[] = {
      {"calls", events_text({delta_chunk({{"content", "a"}}), tool_chunk(calls)}),
       "stream error: the reply holds more than 1024 tool calls", 1},
      {"argument bytes", events_text({delta_chunk({{"content", "a"}})}, false) + events_text(arguments),
       "stream error: the reply's tool-call arguments pass 64 MiB", 1},
      {"text bytes", events_text({delta_chunk({{"content", "a"}})}, false) + events_text(texts),
       "stream error: the reply's text passes 64 MiB", 64},
      {"name bytes", events_text({delta_chunk({{"content", "a"}})}, false) + events_text(names),
       "stream error: the reply's tool names and ids pass 1 MiB", 2},
      {"id bytes", events_text({delta_chunk({{"content", "a"}})}, false) + events_text(ids),
       "stream error: the reply's tool names and ids pass 1 MiB", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto r = read(c.stream, &rec);
    // Records the failure and moves on, so the remaining limits are still tested; an ASSERT would
    // end the whole test here.
    if (r) {
      ADD_FAILURE() << "read to its end";
      continue;
    }
    EXPECT_EQ(r.error(), c.want);
    // Has to be an ASSERT, since the next line reads the first event.
    ASSERT_EQ(rec.events.size(), c.events);
    EXPECT_EQ(rec.events[0], "text:a");
  }
  // A thousand real calls are still fine.
  json many = json::array();
  for (int i = 0; i < 1000; ++i)
    many.push_back({{"index", i}, {"id", "call_" + std::to_string(i)}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}});
  auto r = read(events_text({tool_chunk(many)}));
  ASSERT_TRUE(r) << r.error();
  // Just below the limit of 1024, so a complete, valid reply of this size must not be refused.
  EXPECT_EQ(r->content.size(), 1000u);
}

TEST(ChatCompletions, HttpFailuresPassThrough) {
  FakeHttpServer server;
  // The status and the unchanged response body both end up in the error text.
  server.script("/chat/completions", {{.status = 401, .body = "{\"error\":\"bad key\"}"}});
  auto p = openai_compat_new("m", server.url(), "wrong");
  auto r = p->stream(ModelRequest{}, [](const StreamEvent&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "API 401: {\"error\":\"bad key\"}");

  server.script("/chat/completions", {{.status = 500, .body = "x"}});
  auto clock = std::make_shared<FakeClock>();
  // The 500 is returned only after 30 seconds of waiting in total. The fake clock counts that
  // time, so the test does not have to sit through it; it must be in place before the call.
  p->clock = clock;
  auto r2 = p->stream(ModelRequest{}, [](const StreamEvent&) {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "API 500: x");
  EXPECT_EQ(clock->slept_ms(), 30'000);
}

TEST(ChatCompletions, StallAndStopEndARunningCall) {
  FakeHttpServer server;
  std::string first = sse_data(delta_chunk({{"content", "partial"}}));
  // The server sends the first chunk and then goes silent with the connection open, so neither
  // call below can end by itself.
  server.script("/chat/completions", {{.content_type = "text/event-stream", .chunks = {first}, .stall_at = 1}});
  auto p = openai_compat_new("m", server.url(), "k");
  // Kept short because this wait is real; the same number appears in the expected error.
  p->stall_timeout_ms = 150;
  Recorder rec;
  auto stalled = p->stream(ModelRequest{}, rec.callback());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "stream: no data received for 150 ms");
  EXPECT_EQ(rec.events, std::vector<std::string>{"text:partial"});

  // Put back so that the second call is ended by the cancel flag and not by the 150 ms limit.
  p->stall_timeout_ms = MODEL_STALL_MS;
  std::atomic<bool> cancel{false};
  Recorder rec2;
  // The flag is set from inside the callback, on the first event. The request holds only a pointer
  // to it, so `cancel` must outlive the call.
  auto stopped = p->stream(ModelRequest{.cancel = &cancel}, [&](const StreamEvent& e) {
    rec2.callback()(e);
    cancel = true;  // Stop pressed while the model is answering
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
  // The fragment delivered before the stop stays with the caller, although the call itself returns
  // an error and no reply.
  EXPECT_EQ(rec2.events, std::vector<std::string>{"text:partial"});
}
