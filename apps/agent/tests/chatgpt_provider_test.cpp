/*
 * Tests the reader that turns a Responses event stream into a model reply, then the provider that
 * sends requests to a fake backend and feeds the answer through that reader. The reader tests
 * build a stream body as text, hand it over in pieces, and compare both the callbacks made on the
 * way and the finished reply. The provider tests share a fixture with a sign-in file, a scripted
 * server and a fake clock. They save a sign-in record before making a working provider, script the
 * server before the call, then check the captured requests and what the file holds afterwards.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "model/chatgpt/provider.h"
#include "model/chatgpt/responses.h"
#include "chatgpt_test_support.h"
#include "support/agent_harness.h"
#include "support/fake_clock.h"
#include "support/process_table.h"

namespace brinvel {
namespace {

using testing::ChatGptTest;
using testing::FakeResponse;
using testing::sse_data;

const std::string RESPONSES_PATH = "/backend-api/codex/responses";

// ---- the event-stream reader ----

// A body delivered in the given pieces.
class PiecesSource : public ByteSource {
 public:
  explicit PiecesSource(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Copies at most the rest of one piece per call, so a reader must cope with short reads: pieces
  // "abc" and "de" with a two-byte buffer come out as "ab", "c", "de". The loop steps over
  // finished and empty pieces first, so that an empty piece is not mistaken for the end, which is
  // reported as 0.
  Result<size_t> read(std::span<char> buf) override {
    while (i_ < pieces_.size() && off_ == pieces_[i_].size()) ++i_, off_ = 0;
    if (i_ == pieces_.size()) return size_t{0};
    size_t n = std::min(buf.size(), pieces_[i_].size() - off_);
    std::memcpy(buf.data(), pieces_[i_].data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  // The current piece and how many of its bytes were handed out; off_ goes back to 0 whenever i_
  // moves on.
  size_t i_ = 0, off_ = 0;
};

// Records stream events in the order they arrive, so a test can tell what was delivered live from
// what the reply keeps.
struct Events {
  std::vector<std::string> log;  // "text:..", "thinking:..", "tool:id/name"
  // The returned callback holds a pointer to this object, which must stay alive and in place until
  // the stream has been read.
  DeltaCallback callback() {
    return [this](const StreamEvent& e) {
      if (auto* t = std::get_if<StreamText>(&e)) log.push_back("text:" + std::string(t->text));
      if (auto* t = std::get_if<StreamThinking>(&e)) log.push_back("thinking:" + std::string(t->text));
      if (auto* t = std::get_if<StreamToolStart>(&e)) log.push_back("tool:" + t->id + "/" + t->name);
    };
  }
};

std::string sse(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) out += sse_data(e);
  return out;
}

// Seven-byte pieces are shorter than any event line used here, so lines, keys and values are cut
// in the middle and the reader has to join them again.
Result<ModelReply> read_text(const std::string& body, Events& events) {
  PiecesSource source(testing::split_every(body, 7));
  BufferedReader reader(source);
  return read_responses_events(reader, events.callback());
}

// The arguments travel as a string holding JSON text, not as an object, which lets a test pass
// blank or broken arguments inside a well-formed event.
json fn_item(const std::string& id, const std::string& name, const std::string& args) {
  return {{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", args}};
}

TEST(ResponsesReader, TextReasoningCallsAndUsage) {
  Events ev;
  // The finished calls take their input from the "done" items; the partial arguments delta adds
  // nothing to the reply. Call c4 is announced but never done, so it shows up in the log and not
  // in the content. Everything behind response.completed is left unread, including the text delta
  // and the line that is not JSON.
  std::string body =
      "event: response.created\n" +
      sse({{{"type", "response.created"}}, {{"type", "response.reasoning_summary_text.delta"}, {"delta", "Plan"}},
           {{"type", "response.output_text.delta"}, {"delta", "Hel"}},
           {{"type", "response.output_text.delta"}, {"delta", "lo"}},
           {{"type", "response.output_item.added"}, {"item", {{"type", "function_call"}, {"call_id", "c1"}, {"name", "read_file"}}}},
           {{"type", "response.function_call_arguments.delta"}, {"delta", "{\"pa"}},
           {{"type", "response.output_item.done"}, {"item", fn_item("c1", "read_file", R"({"path":"a"})")}},
           {{"type", "response.output_item.done"}, {"item", fn_item("", "grep", "  \n")}},
           {{"type", "response.output_item.done"}, {"item", fn_item("c3", "glob", "{bad")}},
           {{"type", "response.output_item.added"}, {"item", {{"type", "function_call"}, {"call_id", "c4"}}}},
           {{"type", "response.completed"},
            {"response", {{"usage", {{"input_tokens", 1000}, {"input_tokens_details", {{"cached_tokens", 800}}},
                                     {"output_tokens", 50}}}}}},
           {{"type", "response.output_text.delta"}, {"delta", "after the end"}}}) +
      "data: not json\n";
  auto r = read_text(body, ev);
  ASSERT_TRUE(r) << r.error();
  // Only "added" items announce a tool, which is why grep and glob, sent as "done" alone, have no
  // entry.
  EXPECT_EQ(ev.log, (std::vector<std::string>{"thinking:Plan", "text:Hel", "text:lo", "tool:c1/read_file", "tool:c4/"}));
  // The text deltas are joined into one block ahead of the calls, and the reasoning is not kept.
  // The grep item has an empty id and gets call_1, since one call came before it; its blank
  // arguments become an empty object. Arguments that don't parse are kept as raw text under
  // __invalid_json.
  EXPECT_EQ(json(r->content), R"([{"type":"text","text":"Hello"},
      {"type":"tool_use","id":"c1","name":"read_file","input":{"path":"a"}},
      {"type":"tool_use","id":"call_1","name":"grep","input":{}},
      {"type":"tool_use","id":"c3","name":"glob","input":{"__invalid_json":"{bad"}}])"_json);
  EXPECT_EQ(r->stop_reason, "tool_use");
  // The service counts cached tokens within the input, while the reply reports them apart: 1000 -
  // 800 = 200 fresh and 800 read from the cache.
  EXPECT_EQ(r->usage, R"({"input_tokens":200,"output_tokens":50,"cache_read_input_tokens":800})"_json);
}

TEST(ResponsesReader, ValuesNestedPastTheLimitAreIgnoredLikeOtherMalformedEvents) {
  // Nesting this deep could exhaust the stack of a recursive parser, so the test also shows that
  // the reader gets past it and goes on.
  std::string deep_delta = "data: {\"type\":\"response.output_text.delta\",\"delta\":" + std::string(200'000, '[') +
                           std::string(200'000, ']') + "}\n\n";
  // The call itself is well formed; the nesting sits in an extra member. The event is still
  // dropped as a whole, so c1 must not appear in the reply.
  std::string deep_item =
      "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"call_id\":\"c1\","
      "\"name\":\"grep\",\"arguments\":\"\",\"x\":" + std::string(300, '[') + std::string(300, ']') + "}}\n\n";
  // Arguments are a JSON text of their own and are held to the same limit.
  std::string deep_args = std::string(300, '[') + std::string(300, ']');
  Events ev;
  auto r = read_text(sse({{{"type", "response.output_text.delta"}, {"delta", "a"}}}) + deep_delta + deep_item +
                         sse({{{"type", "response.output_item.done"}, {"item", fn_item("c2", "glob", deep_args)}},
                              {{"type", "response.output_text.delta"}, {"delta", "b"}}}),
                     ev);
  ASSERT_TRUE(r) << r.error();
  // Neither dropped event ends the stream: the text sent after them still arrives.
  EXPECT_EQ(ev.log, (std::vector<std::string>{"text:a", "text:b"}));
  ASSERT_EQ(r->content.size(), 2u);
  // The event around deep_args is shallow because the arguments are a string, so the call survives
  // and only its input is marked as invalid.
  EXPECT_EQ(r->content[1]["input"], json({{"__invalid_json", deep_args}}));
}

// Each case goes just past one limit and expects an error instead of a shortened reply. The sizes
// are cumulative over the whole stream, so many modest events can add up to a failure.
TEST(ResponsesReader, WhatTheReplyKeepsIsBounded) {
  std::vector<json> texts, calls, arguments, names;
  // Together with the leading "a" these make 64 MiB and one byte. The limit is passed at the last
  // of them, so "a" and 63 large texts are delivered first, 64 events in all.
  for (int i = 0; i < 64; ++i) texts.push_back({{"type", "response.output_text.delta"}, {"delta", std::string(1 << 20, 't')}});
  // One call over the limit of 1024. They share the id "c", so repeated ids count as separate
  // calls.
  for (int i = 0; i < 1025; ++i) calls.push_back({{"type", "response.output_item.done"}, {"item", fn_item("c", "grep", "{}")}});
  // The first 64 fill 64 MiB exactly, which is still allowed; the next one passes it.
  for (int i = 0; i < 65; ++i)
    arguments.push_back({{"type", "response.output_item.done"}, {"item", fn_item("c", "grep", std::string(1 << 20, 'a'))}});
  // Seventeen names of 64 KiB come to 1088 KiB, over the 1 MiB limit even before the ids are
  // added.
  for (int i = 0; i < 17; ++i)
    names.push_back({{"type", "response.output_item.done"}, {"item", fn_item("c", std::string(64 << 10, 'n'), "{}")}});
  struct Case {
    const char* name;
    std::vector<json> events;
    std::string want;
    size_t delivered;  // events delivered before the failure, "text:a" first
  } cases[] = {
      {"text bytes", texts, "stream error: the reply's text passes 64 MiB", 64},
      {"tool calls", calls, "stream error: the reply holds more than 1024 tool calls", 1},
      {"argument bytes", arguments, "stream error: the reply's tool-call arguments pass 64 MiB", 1},
      {"name bytes", names, "stream error: the reply's tool names and ids pass 1 MiB", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events ev;
    // Larger pieces than in read_text: at seven bytes each, a 64 MiB body would need more than
    // nine million of them.
    PiecesSource source(testing::split_every(sse({{{"type", "response.output_text.delta"}, {"delta", "a"}}}) + sse(c.events),
                                             1 << 16));
    BufferedReader reader(source);
    auto r = read_responses_events(reader, ev.callback());
    // A reply that was read to its end has no error to compare, so the case is recorded as failed
    // and the remaining ones still run.
    if (r) {
      ADD_FAILURE() << "read to its end";
      continue;
    }
    EXPECT_EQ(r.error(), c.want);
    ASSERT_EQ(ev.log.size(), c.delivered);
    EXPECT_EQ(ev.log[0], "text:a");
  }
}

// Covers streams that finish without an error. The end of the body, [DONE], response.completed and
// response.incomplete all count as an end, and text placed after [DONE] is not read. Events with
// no usable type or a delta that is not a string are skipped.
TEST(ResponsesReader, EndingsStopReasonsAndUsage) {
  struct Case {
    const char* what;
    std::string body;
    // A finished call gives tool_use even without a completed event. An incomplete response gives
    // max_tokens only when the reason is max_output_tokens; another reason, such as
    // content_filter, falls back to end_turn.
    std::string stop_reason;
    // Stays an empty object when no completed or incomplete event arrives. Otherwise missing input
    // and cache counts become 0 and a missing output count becomes null. Fresh input stops at
    // zero: 1000 input tokens with 1200 cached give 0, not -200.
    json usage;
    json content;
  } cases[] = {
      {"plain end", sse({{{"type", "response.output_text.delta"}, {"delta", "x"}}}), "end_turn", json::object(),
       R"([{"type":"text","text":"x"}])"_json},
      {"[DONE]", "data: [DONE]\n" + sse({{{"type", "response.output_text.delta"}, {"delta", "x"}}}), "end_turn",
       json::object(), json::array()},
      {"incomplete at the token limit",
       sse({{{"type", "response.incomplete"},
             {"response", {{"incomplete_details", {{"reason", "max_output_tokens"}}}, {"usage", {{"input_tokens", 5}}}}}}}),
       "max_tokens", R"({"input_tokens":5,"output_tokens":null,"cache_read_input_tokens":0})"_json, json::array()},
      {"incomplete for another reason",
       sse({{{"type", "response.incomplete"}, {"response", {{"incomplete_details", {{"reason", "content_filter"}}}}}}}),
       "end_turn", R"({"input_tokens":0,"output_tokens":null,"cache_read_input_tokens":0})"_json, json::array()},
      {"more cached than input",
       sse({{{"type", "response.completed"},
             {"response", {{"usage", {{"input_tokens", 1000}, {"input_tokens_details", {{"cached_tokens", 1200}}},
                                      {"output_tokens", 3}}}}}}}),
       "end_turn", R"({"input_tokens":0,"output_tokens":3,"cache_read_input_tokens":1200})"_json, json::array()},
      {"completed calls without a completed event",
       sse({{{"type", "response.output_item.done"}, {"item", fn_item("a", "b", "{}")}}}), "tool_use", json::object(),
       R"([{"type":"tool_use","id":"a","name":"b","input":{}}])"_json},
      {"events without a type or a string delta", "data: {}\ndata: 5\ndata:\n" +
       sse({{{"type", 3}}, {{"type", "response.output_text.delta"}, {"delta", 1}}}), "end_turn", json::object(),
       json::array()},
  };
  for (const auto& c : cases) {
    Events ev;
    auto r = read_text(c.body, ev);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->stop_reason, c.stop_reason) << c.what;
    EXPECT_EQ(r->usage, c.usage) << c.what;
    EXPECT_EQ(json(r->content), c.content) << c.what;
  }
}

// The message is looked up at the top level or under "error" for an error event, and under
// response.error for a failed response, where it wins over a top-level message. If none of these
// is a string, a fixed text is used.
TEST(ResponsesReader, ErrorEvents) {
  struct Case {
    json event;
    std::string error;
  } cases[] = {
      {{{"type", "error"}, {"message", "Overloaded"}}, "Overloaded"},
      {{{"type", "error"}, {"error", {{"message", "Nested"}}}}, "Nested"},
      {{{"type", "response.failed"}, {"response", {{"error", {{"message", "Failed hard"}}}}}, {"message", "other"}},
       "Failed hard"},
      {{{"type", "response.failed"}, {"message", 5}}, "ChatGPT returned an error"},
  };
  for (const auto& c : cases) {
    Events ev;
    auto r = read_text(sse({{{"type", "response.output_text.delta"}, {"delta", "part"}}, c.event}), ev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Text that came before the error has already reached the callback, so a caller may have shown
    // part of a reply that then fails.
    EXPECT_EQ(ev.log, std::vector<std::string>{"text:part"});
  }
  Events ev;
  // The byte 0xff can't occur in UTF-8. This fails the whole stream, unlike a malformed JSON
  // event, which is merely skipped.
  auto r = read_text("data: {\"type\":\"response.output_text.delta\",\"delta\":\"\xff\"}\n", ev);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("stream: ")) << r.error();
}

// ---- the provider against a fake backend ----

TEST(ChatGptCandidates, UserStoredThenFallbacksEachOnce) {
  using V = std::vector<std::string>;
  // "auto" is not a model name and adds no entry of its own, so the built-in list stands alone
  // here.
  EXPECT_EQ(chatgpt_candidates("auto", std::nullopt),
            (V{"gpt-6.2-astra", "gpt-6.2-sol", "gpt-6.1-sol", "gpt-6-luna", "gpt-5.6"}));
  // The user's model and the stored one are the same and also appear in the built-in list, yet the
  // name is tried once, at its earliest place.
  EXPECT_EQ(chatgpt_candidates("gpt-6.2-sol", "gpt-6.2-sol"),
            (V{"gpt-6.2-sol", "gpt-6.2-astra", "gpt-6.1-sol", "gpt-6-luna", "gpt-5.6"}));
  EXPECT_EQ(chatgpt_candidates("my-model", "gpt-6-luna"),
            (V{"my-model", "gpt-6-luna", "gpt-6.2-astra", "gpt-6.2-sol", "gpt-6.1-sol", "gpt-5.6"}));
  // Names are compared with their case, so "GPT-5.6" and "gpt-5.6" remain two candidates.
  EXPECT_EQ(chatgpt_candidates("auto", "GPT-5.6"),
            (V{"GPT-5.6", "gpt-6.2-astra", "gpt-6.2-sol", "gpt-6.1-sol", "gpt-6-luna", "gpt-5.6"}));
}

TEST(ChatGptHeaders, InTheOrderSent) {
  Auth a{"tok", "r", "", "e", 1, std::nullopt};
  // The empty account id is still sent as an empty header. The content type is not part of this
  // list, although the posted request carries one.
  EXPECT_EQ(chatgpt_request_headers(a, "SID"),
            (HttpHeaders{{"authorization", "Bearer tok"},
                         {"chatgpt-account-id", ""},
                         {"openai-beta", "responses=experimental"},
                         {"originator", "brinvel"},
                         {"session_id", "SID"},
                         {"accept", "text/event-stream"}}));
}

// Fixture for the provider tests. Expiry is judged by the fake clock, so a test sets a token's
// remaining life exactly by storing now() plus some seconds.
class Provider : public ChatGptTest {
 protected:
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  uint64_t now() { return static_cast<uint64_t>(clock->now_secs()); }

  // Writes the sign-in record that make() depends on. Leaving out the model means that no earlier
  // answer is remembered; an empty refresh token means that the sign-in can't be renewed.
  void store(uint64_t expires_at, std::optional<std::string> model = std::nullopt, std::string refresh = "r1") {
    ASSERT_TRUE(save_auth(auth_path(), Auth{"a1", refresh, "acct-1", "me@x", expires_at, model}));
  }
  // Needs a stored record. The clock and effort are replaced after construction, so they take
  // effect before the first call but not while the provider is being made.
  std::shared_ptr<ChatGptProvider> make(const std::string& model, std::optional<std::string> effort = std::nullopt) {
    auto p = chatgpt_provider_new(model, auth_path());
    EXPECT_TRUE(p) << p.error();
    (*p)->clock = clock;
    (*p)->effort = effort;
    return *p;
  }
  // A complete reply in one chunk: one text delta, then a completed event without usage.
  static FakeResponse stream_of(const std::string& text) {
    return FakeResponse{.content_type = "text/event-stream",
                        .chunks = {sse({{{"type", "response.output_text.delta"}, {"delta", text}},
                                        {{"type", "response.completed"}, {"response", json::object()}}})}};
  }
  // The answer holds an access token only, with no new refresh token and no lifetime, so renewals
  // must work without them.
  void answer_refresh(const std::string& access) {
    server.script("/oauth/token", {FakeResponse{.body = dump_compact(json{{"access_token", access}})}});
  }
  // The models the backend was asked for, in order.
  std::vector<std::string> asked_models() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.path == RESPONSES_PATH) out.push_back(json::parse(r.body)["model"]);
    }
    return out;
  }
  // Counts over the whole test, so a test with several calls sees their sum.
  size_t count(const std::string& path) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
  Result<ModelReply> call(ChatGptProvider& p, Events& ev, ModelRequest req = {}) { return p.stream(req, ev.callback()); }
};

TEST_F(Provider, NeedsASignInRecord) {
  auto p = chatgpt_provider_new("gpt-6.2-sol", auth_path());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "Sign in with ChatGPT first (Settings > Models).");
  store(now() + 3600);
  auto q = make("gpt-6.2-sol");
  EXPECT_EQ(q->model_name(), "gpt-6.2-sol");
  EXPECT_FALSE(q->compacts_server_side());
  EXPECT_FALSE(q->effort);
}

TEST_F(Provider, RequestBodyAndHeaders) {
  // The stored model equals the requested one, and the token has an hour left, so a single request
  // is expected with no renewal ahead of it.
  store(now() + 3600, "gpt-6.2-sol");
  server.script(RESPONSES_PATH, {stream_of("hi")});
  auto p = make("gpt-6.2-sol", "high");
  ModelRequest req{.system = "Be brief.",
                   .tools = {R"({"name":"grep","description":"Search","input_schema":{"type":"object"},
                                "eager_input_streaming":true})"_json},
                   .messages = {R"({"role":"user","content":"hi"})"_json}};
  Events ev;
  auto r = call(*p, ev, req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ev.log, std::vector<std::string>{"text:hi"});
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The tool's input_schema becomes "parameters", and its eager_input_streaming member is not
  // passed on. The plain string message turns into a list with one input_text part.
  EXPECT_EQ(json::parse(reqs[0].body), R"({
    "model": "gpt-6.2-sol", "instructions": "Be brief.",
    "input": [{"role": "user", "content": [{"type": "input_text", "text": "hi"}]}],
    "tools": [{"type": "function", "name": "grep", "description": "Search", "parameters": {"type": "object"},
               "strict": false}],
    "tool_choice": "auto", "parallel_tool_calls": false, "store": false, "stream": true,
    "reasoning": {"effort": "high", "summary": "auto"}})"_json);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer a1");
  EXPECT_EQ(reqs[0].header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(reqs[0].header("openai-beta"), "responses=experimental");
  EXPECT_EQ(reqs[0].header("originator"), "brinvel");
  EXPECT_EQ(reqs[0].header("accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // Only the form is checked: sixteen characters from the URL-safe base64 alphabet.
  std::string sid = reqs[0].header("session_id").value_or("");
  EXPECT_EQ(sid.size(), 16u);
  EXPECT_EQ(sid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // No effort: no "reasoning"; an empty effort is still sent; no tools: [].
  p->effort.reset();
  EXPECT_FALSE(p->request_body({}).contains("reasoning"));
  p->effort = "";
  EXPECT_EQ(p->request_body({})["reasoning"], R"({"effort":"","summary":"auto"})"_json);
  EXPECT_EQ(p->request_body({})["tools"], json::array());
}

TEST_F(Provider, FallsBackOnRefusedModelsAndRemembersTheOneThatAnswered) {
  store(now() + 3600);
  // Two forms of refusal move the call on to the next candidate: a 400 whose text says the model
  // is not supported, and a 404 with the code model_not_found.
  server.on(RESPONSES_PATH, [](const testing::CapturedRequest& req) {
    std::string model = json::parse(req.body)["model"];
    if (model == "gpt-6.2-sol")
      return FakeResponse{.status = 400, .body = R"({"detail":"The model is not supported with this plan."})"};
    if (model == "gpt-6.2-astra")
      return FakeResponse{.status = 404, .body = R"({"error":{"code":"model_not_found"}})"};
    return stream_of("from " + model);
  });
  auto p = make("gpt-6.2-sol");
  Events ev;
  auto r = call(*p, ev);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(asked_models(), (std::vector<std::string>{"gpt-6.2-sol", "gpt-6.2-astra", "gpt-6.1-sol"}));
  EXPECT_EQ(ev.log, std::vector<std::string>{"text:from gpt-6.1-sol"});
  // The model that answered is saved in the sign-in file, while model_name() keeps giving the
  // user's choice.
  EXPECT_EQ(load_auth(auth_path())->model, "gpt-6.1-sol");
  EXPECT_EQ(p->model_name(), "gpt-6.2-sol");

  // Next call: the remembered model comes right after the user's.
  Events ev2;
  ASSERT_TRUE(call(*p, ev2));
  // The list holds both calls. The second asks the user's model again, so that it is used once the
  // plan accepts it, then goes straight to the remembered gpt-6.1-sol without trying
  // gpt-6.2-astra.
  EXPECT_EQ(asked_models(), (std::vector<std::string>{"gpt-6.2-sol", "gpt-6.2-astra", "gpt-6.1-sol", "gpt-6.2-sol",
                                                      "gpt-6.1-sol"}));
}

TEST_F(Provider, EveryModelRefusedGivesTheLastRefusal) {
  store(now() + 3600);
  server.on(RESPONSES_PATH, [](const testing::CapturedRequest& req) {
    std::string model = json::parse(req.body)["model"];
    return FakeResponse{.status = 400, .body = "model " + model + " does not exist"};
  });
  auto p = make("auto");
  Events ev;
  auto r = call(*p, ev);
  ASSERT_FALSE(r);
  // The last candidate's refusal is reported, and the earlier ones are not.
  EXPECT_EQ(r.error(), "API 400: model gpt-5.6 does not exist");
  EXPECT_EQ(asked_models(),
            (std::vector<std::string>{"gpt-6.2-astra", "gpt-6.2-sol", "gpt-6.1-sol", "gpt-6-luna", "gpt-5.6"}));
  // A call in which no model answered leaves nothing to remember.
  EXPECT_EQ(load_auth(auth_path())->model, std::nullopt);
}

// These failures are not about the model, so no other candidate is tried. The 429 is repeated by
// the post itself, five attempts in all, before the usage-limit message is given; the plain 400 is
// final at once.
TEST_F(Provider, UsageLimitAndOtherFailuresEndTheCall) {
  store(now() + 3600);
  struct Case {
    FakeResponse answer;
    std::string error;
    size_t attempts;
  } cases[] = {
      {FakeResponse{.status = 429, .body = R"({"error":{"message":"rate limited"}})"},
       "Your ChatGPT plan's usage limit is reached for now. Try later or switch model.", 5},
      {FakeResponse{.status = 400, .body = R"({"error":"bad input"})"}, R"(API 400: {"error":"bad input"})", 1},
  };
  for (auto& c : cases) {
    // One scripted answer covers all five attempts, since the last answer of a script repeats.
    server.script(RESPONSES_PATH, {c.answer});
    // The server's count runs on across the cases, so each case measures its own difference.
    size_t before = server.request_count();
    auto p = make("gpt-6.2-sol");
    Events ev;
    auto r = call(*p, ev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(server.request_count() - before, c.attempts);  // one model only, with the post's own retries
  }
}

TEST_F(Provider, RenewsTheTokenBeforeSendingWhenItIsAboutToExpire) {
  // With 121 seconds left the stored token is still used as it is; at 120, below, it is renewed
  // first. The two calls pin the boundary from both sides.
  store(now() + 121);
  server.script(RESPONSES_PATH, {stream_of("ok")});
  Events ev;
  ASSERT_TRUE(call(*make("gpt-6.2-sol"), ev));
  EXPECT_EQ(count("/oauth/token"), 0u);

  store(now() + 120);
  answer_refresh("a2");
  ASSERT_TRUE(call(*make("gpt-6.2-sol"), ev));
  auto reqs = server.requests();
  // One request from the first call, then the renewal and the model request of the second.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].path, "/oauth/token");
  EXPECT_EQ(reqs[2].header("authorization"), "Bearer a2");
  EXPECT_EQ(load_auth(auth_path())->access_token, "a2");
}

TEST_F(Provider, ExpiredWithoutRefreshTokenSendsNothing) {
  // The token runs out at this very second and the refresh token is empty, so the call has to fail
  // before anything is sent.
  store(now(), std::nullopt, "");
  Events ev;
  auto r = call(*make("gpt-6.2-sol"), ev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Your ChatGPT sign-in expired. Sign in again.");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Provider, RenewsOnceOnA401) {
  // By the clock this token is good for another hour; the renewal is caused by the server's 401
  // alone.
  store(now() + 3600, "gpt-6.2-sol");
  answer_refresh("a2");
  server.script(RESPONSES_PATH, {FakeResponse{.status = 401, .body = "expired"}, stream_of("ok")});
  Events ev;
  ASSERT_TRUE(call(*make("gpt-6.2-sol"), ev));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer a1");
  EXPECT_EQ(reqs[1].path, "/oauth/token");
  EXPECT_EQ(reqs[2].header("authorization"), "Bearer a2");
  EXPECT_EQ(json::parse(reqs[2].body)["model"], "gpt-6.2-sol");

  // A second 401 for the same model ends the call; no other model is tried.
  server.script(RESPONSES_PATH, {FakeResponse{.status = 401, .body = "still no"}});
  answer_refresh("a3");
  auto r = call(*make("gpt-6.2-sol"), ev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "API 401: still no");
  EXPECT_EQ(count("/oauth/token"), 2u);
  // Two requests per call, all for the same model: one that got a 401 and one repeated after the
  // renewal.
  EXPECT_EQ(asked_models(), (std::vector<std::string>{"gpt-6.2-sol", "gpt-6.2-sol", "gpt-6.2-sol", "gpt-6.2-sol"}));
}

TEST_F(Provider, EachCandidateMayForceItsOwnRenewal) {
  store(now() + 3600, "gpt-6.2-sol");
  // The stored token is a1, so the increment before use hands out a2 and then a3.
  std::atomic<int> issued{1};
  server.on("/oauth/token", [&](const testing::CapturedRequest&) {
    return FakeResponse{.body = dump_compact(json{{"access_token", "a" + std::to_string(++issued)}})};
  });
  // The order traced: gpt-6.2-sol with a1 gets a 401, a renewal gives a2, and the repeat is
  // refused for the model. Then gpt-6.2-astra with a2 gets a 401, a second renewal gives a3, and
  // the repeat succeeds. With one renewal per call instead of one per candidate, the second 401
  // would end the call.
  server.script(RESPONSES_PATH, {FakeResponse{.status = 401, .body = "token"},
                                 FakeResponse{.status = 400, .body = "model_not_found"},
                                 FakeResponse{.status = 401, .body = "token"}, stream_of("ok")});
  Events ev;
  auto r = call(*make("gpt-6.2-sol"), ev);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count("/oauth/token"), 2u);
  EXPECT_EQ(asked_models(), (std::vector<std::string>{"gpt-6.2-sol", "gpt-6.2-sol", "gpt-6.2-astra", "gpt-6.2-astra"}));
  std::vector<std::string> tokens;
  for (const auto& req : server.requests()) {
    if (req.path == RESPONSES_PATH) tokens.push_back(req.header("authorization").value_or(""));
  }
  // The next candidate starts with the renewed a2, not with the a1 that was loaded at the start.
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer a1", "Bearer a2", "Bearer a2", "Bearer a3"}));
  EXPECT_EQ(load_auth(auth_path())->model, "gpt-6.2-astra");
}

TEST_F(Provider, StopAbortsARunningStream) {
  store(now() + 3600, "gpt-6.2-sol");
  FakeResponse stalled = stream_of("first");
  // The stream sends one event and then stalls before its second chunk, so the provider must
  // notice the cancel flag without further data arriving.
  stalled.chunks = {sse({{{"type", "response.output_text.delta"}, {"delta", "first"}}}), sse({})};
  stalled.stall_at = 1;
  server.script(RESPONSES_PATH, {stalled});
  std::atomic<bool> cancel{false};
  // The request holds a pointer to the flag, which therefore has to outlive the call.
  ModelRequest req{.cancel = &cancel};
  Events ev;
  auto p = make("gpt-6.2-sol");
  auto r = p->stream(req, [&](const StreamEvent& e) {
    ev.callback()(std::move(e));
    cancel = true;  // the user presses Stop while the reply streams
  });
  // Lets the stalled response go before the assertions, since a failing ASSERT would leave the
  // test early.
  server.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(ev.log, std::vector<std::string>{"text:first"});
}

// The service spends the old refresh token as soon as it takes the request,
// so Stop during a renewal must not lose the new tokens: the turn ends at
// once, as Stop ends it, while the renewal goes on to save what the service
// answers; the next turn sends with that, without another renewal.
TEST_F(Provider, StopDuringARenewalKeepsTheNewTokens) {
  // The token ran out ten seconds ago, so the turn begins with a renewal and reaches the model
  // only after it.
  store(now() - 10, "gpt-6.2-sol", "R1");
  std::mutex m;
  std::set<std::string> spent;
  server.on("/oauth/token", [&](const testing::CapturedRequest& req) {
    // The form field's name and equals sign are 14 characters long; the next line cuts the value
    // at the following "&", or keeps the rest if it is the last field.
    std::string token = req.body.substr(req.body.find("refresh_token=") + 14);
    token = token.substr(0, token.find('&'));
    std::lock_guard lock(m);
    // A refresh token works once. A second renewal with R1 is answered with invalid_grant, as it
    // would be if the new tokens had been lost.
    if (!spent.insert(token).second) {
      return FakeResponse{.status = 400, .body = R"({"error":"invalid_grant","error_description":"reused"})"};
    }
    FakeResponse r{.body = dump_compact(json{{"access_token", "a-" + token}, {"refresh_token", token + "-next"}})};
    r.stall_before_head = token == "R1";  // the reply is held back while the user presses Stop
    return r;
  });
  server.script(RESPONSES_PATH, {stream_of("ok")});

  testing::TempDir folder;
  Agent agent = new_agent(make("gpt-6.2-sol"), home(), folder.path(), default_agent_config(), std::nullopt, {}, false);
  std::atomic<bool> cancel{false};
  testing::ScriptedApprover approver;
  testing::EventLog log;
  // The turn runs on its own thread so that this one can set the flag while the renewal is
  // waiting. It uses the locals by reference and is collected with get() below.
  auto turn = std::async(std::launch::async, [&] { return run_turn(agent, json("hi"), approver, cancel, log.sink()); });
  // Without this wait the flag could be set before the renewal was sent, and the test would pass
  // without covering the case.
  ASSERT_TRUE(server.wait_for_requests(1));  // the renewal is with the token service
  cancel = true;
  // The token service holds its answer for 5 s; the turn must be over first.
  bool ended_first = turn.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Comes before turn.get(), which could otherwise block if the turn did wait for the token
  // service.
  server.release();
  EXPECT_TRUE(ended_first) << "Stop waited for the token service";
  TurnResult r = turn.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  // A stop is returned as the turn's result and is not also reported as an error event.
  EXPECT_EQ(log.errors(), std::vector<std::string>{});
  EXPECT_EQ(count(RESPONSES_PATH), 0u);  // the model was never asked

  // Once the service has answered, the sign-in file holds the new tokens.
  EXPECT_TRUE(testing::wait_until([&] {
    auto stored = load_auth(auth_path());
    return stored && stored->refresh_token == "R1-next";
  }));
  EXPECT_EQ(load_auth(auth_path())->access_token, "a-R1");

  // The next message goes out with the saved token; no new sign-in is needed.
  cancel = false;
  r = run_turn(agent, json("again"), approver, cancel, log.sink());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "ok");
  // Still the one renewal from the stopped turn: the second turn picked up a-R1 from what was
  // saved.
  EXPECT_EQ(count("/oauth/token"), 1u);
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer a-R1");
}

}  // namespace
}  // namespace brinvel
