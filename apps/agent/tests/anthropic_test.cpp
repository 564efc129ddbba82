#include "model/anthropic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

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

// Every test starts from the default origin and an environment without the
// provider's variables, and leaves them so.
class Anthropic : public ::testing::Test {
 protected:
  static constexpr const char* VARS[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"};
  void SetUp() override {
    saved_base_ = anthropic_api_base();
    for (const char* v : VARS) {
      const char* old = std::getenv(v);
      saved_env_.emplace_back(old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
  }
  void TearDown() override {
    set_anthropic_api_base(saved_base_);
    for (size_t i = 0; i < std::size(VARS); i++) {
      if (saved_env_[i])
        setenv(VARS[i], saved_env_[i]->c_str(), 1);
      else
        unsetenv(VARS[i]);
    }
  }

 private:
  std::string saved_base_;
  std::vector<std::optional<std::string>> saved_env_;
};

json ev(std::string type, json rest = json::object()) {
  rest["type"] = std::move(type);
  return rest;
}
json block_start(int index, json block) { return ev("content_block_start", {{"index", index}, {"content_block", std::move(block)}}); }
json block_delta(int index, json delta) { return ev("content_block_delta", {{"index", index}, {"delta", std::move(delta)}}); }
json block_stop(int index) { return ev("content_block_stop", {{"index", index}}); }
json text_delta(int index, std::string t) { return block_delta(index, {{"type", "text_delta"}, {"text", std::move(t)}}); }
json json_delta(int index, std::string p) { return block_delta(index, {{"type", "input_json_delta"}, {"partial_json", std::move(p)}}); }
json tool_block(std::string id, std::string name) {
  return {{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", json::object()}};
}

std::string events_text(const std::vector<json>& events) {
  std::string s;
  for (const json& e : events) s += "event: " + e.value("type", std::string("x")) + "\n" + sse_data(e);
  return s;
}

Result<ModelReply> read(const std::string& stream, Recorder* rec = nullptr, size_t piece = 5) {
  PieceSource source(brinvel::testing::split_every(stream, piece));
  BufferedReader reader(source);
  Recorder local;
  return read_anthropic_events(reader, (rec ? rec : &local)->callback());
}

// Thinking with its signature, text, and two tool uses whose input arrives in
// pieces split inside keys and inside a multi-byte character; one more tool
// use with no input at all.
std::vector<json> conversation() {
  return {
      ev("message_start", {{"message", {{"id", "msg_1"}, {"role", "assistant"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}, {"cache_read_input_tokens", 4}}}}}}),
      block_start(0, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}),
      block_delta(0, {{"type", "thinking_delta"}, {"thinking", "Need "}}),
      block_delta(0, {{"type", "thinking_delta"}, {"thinking", "files."}}),
      block_delta(0, {{"type", "signature_delta"}, {"signature", "sig=="}}),
      block_stop(0),
      block_start(1, {{"type", "text"}, {"text", ""}}),
      text_delta(1, "Reading "),
      text_delta(1, "naïve 😀"),
      block_stop(1),
      block_start(2, tool_block("toolu_a", "read_file")),
      block_start(3, tool_block("toolu_b", "grep")),
      json_delta(2, "{\"pa"),
      json_delta(3, "{\"pattern\": \"caf"),
      json_delta(2, "th\": \"a.txt\"}"),
      json_delta(3, "é\"}"),
      block_stop(2),
      block_stop(3),
      block_start(4, tool_block("toolu_c", "todo_list")),
      block_stop(4),
      ev("message_delta", {{"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 42}}}}),
      ev("message_stop"),
  };
}

}  // namespace

TEST_F(Anthropic, RequestHeadersAndBodyForAKeyAndABearerToken) {
  FakeHttpServer server;
  set_anthropic_api_base(server.url());
  server.script("/v1/messages", {{.content_type = "text/event-stream", .body = ""}});
  json tool = {{"name", "read_file"}, {"description", "Read"}, {"input_schema", {{"type", "object"}}}, {"eager_input_streaming", true}};
  std::vector<json> history = {{{"role", "user"}, {"content", "hi"}},
                               {{"role", "assistant"}, {"content", {{{"type", "thinking"}, {"thinking", "t"}, {"signature", "s"}}}}}};

  auto keyed = anthropic_with_key("claude-x", "max", "sk-ant-1");
  ASSERT_TRUE(keyed->stream(ModelRequest{.system = "be brief", .tools = {tool}, .messages = history}, [](const StreamEvent&) {}));
  setenv("ANTHROPIC_AUTH_TOKEN", "tok-9", 1);
  auto bearer = anthropic_from_env("claude-y", "low");
  ASSERT_TRUE(bearer);
  ASSERT_TRUE((*bearer)->stream(ModelRequest{.system = "", .tools = {}, .messages = {}}, [](const StreamEvent&) {}));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2026-10-21");
  EXPECT_EQ(reqs[0].header("anthropic-beta"), "compact-2026-01-12,server-side-fallback-2026-07-01");
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-ant-1");
  EXPECT_FALSE(reqs[0].header("authorization"));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  json want = {
      {"model", "claude-x"},
      {"max_tokens", 64000},
      {"stream", true},
      {"system", {{{"type", "text"}, {"text", "be brief"}, {"cache_control", {{"type", "ephemeral"}}}}}},
      {"tools", {tool}},
      {"messages", history},
      {"thinking", {{"type", "adaptive"}, {"display", "summarized"}}},
      {"output_config", {{"effort", "max"}}},
      {"context_management", {{"edits", {{{"type", "compact_20260112"}}}}}},
      {"fallbacks", "default"},
  };
  EXPECT_EQ(reqs[0].body, dump_pretty(want)) << "indented by two spaces, keys in byte order";

  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok-9");
  EXPECT_EQ(reqs[1].header("anthropic-beta"), "compact-2026-01-12,server-side-fallback-2026-07-01,oauth-2025-04-20");
  EXPECT_FALSE(reqs[1].header("x-api-key"));
  json second = json::parse(reqs[1].body);
  EXPECT_EQ(second["tools"], json::array());
  EXPECT_EQ(second["messages"], json::array());
  EXPECT_EQ(second["output_config"], (json{{"effort", "low"}}));

  EXPECT_EQ(keyed->model_name(), "claude-x");
  EXPECT_TRUE(keyed->compacts_server_side());
}

TEST_F(Anthropic, ConstructionFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> key, token, base;
    std::string want_header, want_value, want_base;  // want_header empty: construction fails
  } cases[] = {
      {"key", "k1", std::nullopt, std::nullopt, "x-api-key", "k1", "DEFAULT"},
      {"key wins over token", "k1", "t1", std::nullopt, "x-api-key", "k1", "DEFAULT"},
      {"token as bearer", std::nullopt, "t1", std::nullopt, "authorization", "Bearer t1", "DEFAULT"},
      {"empty key counts as absent", "", "t1", std::nullopt, "authorization", "Bearer t1", "DEFAULT"},
      {"key that is not UTF-8 counts as absent", "\xff\xfe", "t1", std::nullopt, "authorization", "Bearer t1", "DEFAULT"},
      {"nothing", std::nullopt, std::nullopt, "http://x", "", "", ""},
      {"empty both", "", "", std::nullopt, "", "", ""},
      {"base URL used unchanged", "k", std::nullopt, "http://127.0.0.1:9/ ", "x-api-key", "k", "http://127.0.0.1:9/ "},
      {"empty base URL used unchanged", "k", std::nullopt, "", "x-api-key", "k", ""},
      {"base URL not UTF-8 ignored", "k", std::nullopt, "http://\xff", "x-api-key", "k", "DEFAULT"},
  };
  set_anthropic_api_base("https://messages.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = [](const char* var, const std::optional<std::string>& v) {
      if (v)
        setenv(var, v->c_str(), 1);
      else
        unsetenv(var);
    };
    put("ANTHROPIC_API_KEY", c.key);
    put("ANTHROPIC_AUTH_TOKEN", c.token);
    put("ANTHROPIC_BASE_URL", c.base);
    auto p = anthropic_from_env("m", "high");
    if (c.want_header.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), "Set ANTHROPIC_API_KEY (or ANTHROPIC_AUTH_TOKEN) to talk to Claude.");
      continue;
    }
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ((*p)->auth_header, c.want_header);
    EXPECT_EQ((*p)->auth_value, c.want_value);
    EXPECT_EQ((*p)->base_url, c.want_base == "DEFAULT" ? "https://messages.test" : c.want_base);
    EXPECT_EQ((*p)->effort, "high");
  }
  setenv("ANTHROPIC_BASE_URL", "http://elsewhere", 1);
  setenv("ANTHROPIC_API_KEY", "env-key", 1);
  auto with_key = anthropic_with_key("m", "low", "given");
  EXPECT_EQ(with_key->base_url, "https://messages.test");
  EXPECT_EQ(with_key->auth_value, "given");
}

TEST_F(Anthropic, BaseUrlWithTrailingSlashIsNotCorrected) {
  FakeHttpServer server;
  server.script("//v1/messages", {{.content_type = "text/event-stream", .body = ""}});
  setenv("ANTHROPIC_API_KEY", "k", 1);
  setenv("ANTHROPIC_BASE_URL", (server.url() + "/").c_str(), 1);
  auto p = anthropic_from_env("m", "high");
  ASSERT_TRUE(p);
  auto r = (*p)->stream(ModelRequest{}, [](const StreamEvent&) {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].path, "//v1/messages");
}

TEST_F(Anthropic, StreamedReplyThroughTheServer) {
  FakeHttpServer server;
  set_anthropic_api_base(server.url());
  std::string stream = events_text(conversation());
  server.script("/v1/messages", {{.content_type = "text/event-stream", .chunks = brinvel::testing::split_every(stream, 11)}});
  auto p = anthropic_with_key("m", "high", "k");
  Recorder rec;
  auto reply = p->stream(ModelRequest{}, rec.callback());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"thinking:Need ", "thinking:files.", "text:Reading ", "text:naïve 😀",
                                                  "tool:toolu_a:read_file", "tool:toolu_b:grep", "tool:toolu_c:todo_list"}));
  std::vector<json> want = {
      {{"type", "thinking"}, {"thinking", "Need files."}, {"signature", "sig=="}},
      {{"type", "text"}, {"text", "Reading naïve 😀"}},
      {{"type", "tool_use"}, {"id", "toolu_a"}, {"name", "read_file"}, {"input", {{"path", "a.txt"}}}},
      {{"type", "tool_use"}, {"id", "toolu_b"}, {"name", "grep"}, {"input", {{"pattern", "café"}}}},
      {{"type", "tool_use"}, {"id", "toolu_c"}, {"name", "todo_list"}, {"input", json::object()}},
  };
  EXPECT_EQ(reply->content, want);
  EXPECT_EQ(reply->stop_reason, "tool_use");
  EXPECT_EQ(reply->usage, (json{{"input_tokens", 10}, {"output_tokens", 42}, {"cache_read_input_tokens", 4}}));
}

TEST_F(Anthropic, ReaderEdgeCases) {
  struct Case {
    const char* name;
    std::vector<json> events;
    json want_content;
    std::string want_stop;
    json want_usage;
    std::vector<std::string> want_events;
  } cases[] = {
      {"empty stream", {}, json::array(), "", json::object(), {}},
      {"message_start without usage gives the empty object", {ev("message_start", {{"message", {{"id", "m"}}}})}, json::array(), "",
       json::object(), {}},
      {"usage merged", {ev("message_start", {{"message", {{"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}),
                        ev("message_delta", {{"delta", json::object()}, {"usage", {{"output_tokens", 42}}}})},
       json::array(), "", json{{"input_tokens", 10}, {"output_tokens", 42}}, {}},
      {"delta usage without a start", {ev("message_delta", {{"usage", {{"output_tokens", 3}}}})}, json::array(), "",
       json{{"output_tokens", 3}}, {}},
      {"stop reason kept when a later delta has none",
       {ev("message_delta", {{"delta", {{"stop_reason", "max_tokens"}}}}), ev("message_delta", {{"delta", {{"stop_reason", 5}}}})},
       json::array(), "max_tokens", json::object(), {}},
      {"service's own stop reason passes through", {ev("message_delta", {{"delta", {{"stop_reason", "pause_turn"}}}})}, json::array(),
       "pause_turn", json::object(), {}},
      {"skipped indexes leave no trace",
       {block_start(2, {{"type", "text"}, {"text", "a"}}), block_start(5, {{"type", "text"}, {"text", "b"}})},
       json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}), "", json::object(), {}},
      {"tool input: white space, invalid JSON, non-object JSON",
       {block_start(0, tool_block("a", "x")), json_delta(0, " \n\t"), block_stop(0), block_start(1, tool_block("b", "y")),
        json_delta(1, "{\"k\": "), block_stop(1), block_start(2, tool_block("c", "z")), json_delta(2, "[1,2]"), block_stop(2)},
       json::array({{{"type", "tool_use"}, {"id", "a"}, {"name", "x"}, {"input", json::object()}},
                    {{"type", "tool_use"}, {"id", "b"}, {"name", "y"}, {"input", {{"__invalid_json", "{\"k\": "}}}},
                    {{"type", "tool_use"}, {"id", "c"}, {"name", "z"}, {"input", {1, 2}}}}),
       "", json::object(), {"tool:a:x", "tool:b:y", "tool:c:z"}},
      {"tool start without id or name", {block_start(0, {{"type", "tool_use"}, {"id", 5}, {"input", {{"x", 1}}}})},
       json::array({{{"type", "tool_use"}, {"id", 5}, {"input", json::object()}}}), "", json::object(), {"tool::"}},
      {"other string members append, non-strings replace",
       {block_start(0, {{"type", "server_tool_use"}, {"note", "ab"}, {"count", 1}}),
        block_delta(0, {{"type", "custom_delta"}, {"note", "cd"}, {"extra", "new"}, {"count", {{"n", 2}}}}),
        block_delta(0, {{"type", "custom_delta"}, {"extra", "er"}, {"count", 7}})},
       json::array({{{"type", "server_tool_use"}, {"note", "abcd"}, {"extra", "newer"}, {"count", 7}}}), "", json::object(), {}},
      {"text deltas accumulate under their own key whatever the block",
       {block_start(0, {{"type", "redacted_thinking"}, {"data", "x"}}), block_delta(0, {{"type", "text_delta"}, {"text", "t"}})},
       json::array({{{"type", "redacted_thinking"}, {"data", "x"}, {"text", "t"}}}), "", json::object(), {"text:t"}},
      {"delta beyond the started blocks still streams",
       {block_start(0, {{"type", "text"}, {"text", ""}}), text_delta(3, "lost"), block_delta(4, {{"type", "thinking_delta"}})},
       json::array({{{"type", "text"}, {"text", ""}}}), "", json::object(), {"text:lost", "thinking:"}},
      {"an index far past the others keeps its deltas and its input",
       {block_start(0, {{"type", "text"}, {"text", ""}}), block_start(5000, tool_block("far", "grep")), json_delta(5000, "{\"p\":"),
        text_delta(0, "a"), json_delta(5000, "1}"), block_stop(5000),
        ev("content_block_start", {{"index", 1e15}, {"content_block", {{"type", "text"}, {"text", "x"}}}}),
        ev("content_block_delta", {{"index", 1e15}, {"delta", {{"type", "text_delta"}, {"text", "y"}}}})},
       json::array({{{"type", "text"}, {"text", "a"}},
                    {{"type", "tool_use"}, {"id", "far"}, {"name", "grep"}, {"input", {{"p", 1}}}},
                    {{"type", "text"}, {"text", "xy"}}}),
       "", json::object(), {"tool:far:grep", "text:a", "text:y"}},
      {"missing index means 0", {ev("content_block_start", {{"content_block", {{"type", "text"}, {"text", "z"}}}})},
       json::array({{{"type", "text"}, {"text", "z"}}}), "", json::object(), {}},
      {"unknown and untyped events ignored", {ev("ping"), json{{"index", 0}}, ev("message_stop")}, json::array(), "", json::object(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto r = read(events_text(c.events), &rec);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json(r->content), c.want_content);
    EXPECT_EQ(r->stop_reason, c.want_stop);
    EXPECT_EQ(r->usage, c.want_usage);
    EXPECT_EQ(rec.events, c.want_events);
  }
}

TEST_F(Anthropic, ReaderFailuresKeepDeliveredFragments) {
  std::string head = events_text({block_start(0, {{"type", "text"}, {"text", ""}}), text_delta(0, "a")});
  struct Case {
    const char* name;
    std::string tail;
    std::string want_prefix;
    bool exact;
  } cases[] = {
      {"error event", sse_data(ev("error", {{"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})),
       "stream error: {\"message\":\"Overloaded\",\"type\":\"overloaded_error\"}", true},
      {"error event without error", sse_data(ev("error")), "stream error: null", true},
      {"[DONE] is not JSON here", "data: [DONE]\n\n", "bad event: ", false},
      {"empty data line", "data:\n\n", "bad event: ", false},
      {"not UTF-8", "data: {\"type\": \"\xc0\xaf\"}\n\n", "stream: ", false},
      {"nested deeper than any real event",
       "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":" + std::string(200'000, '[') +
           std::string(200'000, ']') + "}\n\n",
       "bad event: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto r = read(head + c.tail + sse_data(text_delta(0, "after")), &rec);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
    if (c.exact) {
      EXPECT_EQ(r.error(), c.want_prefix);
    }
    EXPECT_EQ(rec.events, std::vector<std::string>{"text:a"});
  }
}

TEST_F(Anthropic, WhatTheReplyKeepsIsBounded) {
  std::vector<json> texts, arguments = {block_start(1, tool_block("c1", "grep"))}, names, calls, blocks;
  for (int i = 0; i < 64; ++i) texts.push_back(text_delta(0, std::string(1 << 20, 't')));
  for (int i = 0; i < 65; ++i) arguments.push_back(json_delta(1, std::string(1 << 20, 'a')));
  for (int i = 1; i <= 17; ++i) names.push_back(block_start(i, tool_block(std::string((64 << 10) - 4, 'i'), "grep")));  // 64 KiB with the name
  for (int i = 1; i <= 1025; ++i) calls.push_back(block_start(i, tool_block("c", "grep")));
  for (int i = 1; i <= 4097; ++i) blocks.push_back(block_start(i, {{"type", "text"}, {"text", ""}}));
  struct Case {
    const char* name;
    std::vector<json> events;
    std::string want;
    size_t delivered;  // events delivered before the failure, "text:a" first
  } cases[] = {
      {"text bytes", texts, "stream error: the reply's text passes 64 MiB", 64},
      {"argument bytes", arguments, "stream error: the reply's tool-call arguments pass 64 MiB", 2},
      {"name and id bytes", names, "stream error: the reply's tool names and ids pass 1 MiB", 17},
      {"tool calls", calls, "stream error: the reply holds more than 1024 tool calls", 1025},
      {"blocks", blocks, "stream error: the reply holds more than 4096 content blocks", 1},
  };
  std::string head = events_text({block_start(0, {{"type", "text"}, {"text", ""}}), text_delta(0, "a")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto r = read(head + events_text(c.events), &rec, 1 << 16);
    if (r) {
      ADD_FAILURE() << "read to its end";
      continue;
    }
    EXPECT_EQ(r.error(), c.want);
    ASSERT_EQ(rec.events.size(), c.delivered);
    EXPECT_EQ(rec.events[0], "text:a");
  }
}

TEST_F(Anthropic, MergeDelta) {
  json block = {{"type", "text"}, {"text", "ab"}, {"n", 1}};
  merge_delta(block, {{"type", "text_delta"}, {"text", "cd"}, {"n", "x"}, {"new", {1}}});
  EXPECT_EQ(block, (json{{"type", "text"}, {"text", "abcd"}, {"n", "x"}, {"new", {1}}}));
}

TEST_F(Anthropic, RetriesAndHttpFailures) {
  FakeHttpServer server;
  set_anthropic_api_base(server.url());
  std::string ok = events_text({block_start(0, {{"type", "text"}, {"text", ""}}), text_delta(0, "fine")});
  server.script("/v1/messages", {{.status = 529, .headers = {{"retry-after", "3"}}, .body = "{\"type\":\"error\"}"},
                                 {.status = 429, .body = ""},
                                 {.content_type = "text/event-stream", .body = ok}});
  auto p = anthropic_with_key("m", "high", "k");
  auto clock = std::make_shared<FakeClock>();
  p->clock = clock;
  auto r = p->stream(ModelRequest{}, [](const StreamEvent&) {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, std::vector<json>{(json{{"type", "text"}, {"text", "fine"}})});
  EXPECT_EQ(clock->slept_ms(), 3000 + 4000);
  EXPECT_EQ(server.request_count(), 3u);

  server.script("/v1/messages", {{.status = 401, .body = "{\"error\":{\"type\":\"authentication_error\"}}"}});
  auto bad = p->stream(ModelRequest{}, [](const StreamEvent&) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "API 401: {\"error\":{\"type\":\"authentication_error\"}}");
}

TEST_F(Anthropic, StallAndStopEndARunningCall) {
  FakeHttpServer server;
  set_anthropic_api_base(server.url());
  std::string first = events_text({block_start(0, {{"type", "text"}, {"text", ""}}), text_delta(0, "partial")});
  server.script("/v1/messages", {{.content_type = "text/event-stream", .chunks = {first}, .stall_at = 1}});
  auto p = anthropic_with_key("m", "high", "k");
  p->stall_timeout_ms = 150;
  Recorder rec;
  auto stalled = p->stream(ModelRequest{}, rec.callback());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "stream: no data received for 150 ms");
  EXPECT_EQ(rec.events, std::vector<std::string>{"text:partial"});

  p->stall_timeout_ms = MODEL_STALL_MS;
  std::atomic<bool> cancel{false};
  std::jthread stop([&] {
    server.wait_for_requests(2);
    cancel = true;  // Stop pressed from another thread while the model is answering
  });
  auto stopped = p->stream(ModelRequest{.cancel = &cancel}, [](const StreamEvent&) {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
}
