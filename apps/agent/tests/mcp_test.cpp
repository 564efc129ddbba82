/*
 * Checks how MCP tools are listed, named, called and turned into text, with no real server
 * involved. FakeConnection takes the server's place: it stores the method, params and time limit
 * of a request and answers from a fixed value or from a function of the params. A test hands such
 * a connection to mcp_tool_def, mcp_call_tool or mcp_list_tools, then compares the returned value
 * and, where the request matters, the stored calls. The connection is held by shared_ptr, so a
 * test can still read its calls after the tool target that used it is gone.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

using namespace brinvel;

namespace {

// A server connection that records each request and answers from a script.
class FakeConnection : public McpConnection {
 public:
  // Holds its own copy of the params, so a test can inspect them after the caller's json is gone.
  struct Call {
    std::string method;
    json params;
    int timeout_secs;
  };
  explicit FakeConnection(Result<json> answer) : answer_(std::move(answer)) {}
  // Answers from a function of the request instead.
  explicit FakeConnection(std::function<Result<json>(const json& params)> answer, bool remote = false)
      : answer_fn_(std::move(answer)), remote_(remote) {}
  // The lock stays held while answer_fn_ runs, so answers are given one at a time even when
  // several threads call. An answer function must therefore not call request() or calls() on its
  // own connection, because std::mutex is not recursive. The cancel flag is ignored.
  Result<json> request(const std::string& method, const json& params, int timeout_secs,
                       const std::atomic<bool>*) override {
    std::lock_guard g(m_);
    calls_.push_back({method, params, timeout_secs});
    return answer_fn_ ? answer_fn_(params) : answer_;
  }
  bool remote() const override { return remote_; }
  // Returns a copy made under the lock, so the result stays valid while other threads go on
  // sending requests.
  std::vector<Call> calls() {
    std::lock_guard g(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  // Read only when answer_fn_ is empty; the function constructor leaves it default-constructed.
  Result<json> answer_;
  std::function<Result<json>(const json& params)> answer_fn_;
  bool remote_ = false;
  std::vector<Call> calls_;
};

// The tool name has a capital and a space on purpose: a request that carried the sanitised name
// instead of the server's own would then differ. Through `out` the caller shares the connection
// and can read its calls later.
McpToolTarget target_with(Result<json> answer, std::shared_ptr<FakeConnection>* out = nullptr) {
  auto conn = std::make_shared<FakeConnection>(std::move(answer));
  if (out) *out = conn;
  return McpToolTarget{"Read File", conn};
}

}  // namespace

TEST(McpToolDef, BuildsNameKindSchemaAndTarget) {
  auto conn = std::make_shared<FakeConnection>(json::object());
  json listed = {{"name", "Read File"},
                 {"description", "Reads a file"},
                 {"inputSchema", {{"type", "object"}, {"properties", {{"p", {{"type", "string"}}}}}}},
                 {"annotations", {{"readOnlyHint", true}}}};
  // The server name is sanitised like the tool name, so "Docs Search" and "Read File" end up
  // joined as mcp__docs_search__read_file.
  auto def = mcp_tool_def("Docs Search", listed, conn);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name, "mcp__docs_search__read_file");
  EXPECT_EQ(def->description, "Reads a file");
  EXPECT_EQ(def->input_schema, listed["inputSchema"]);
  EXPECT_EQ(def->kind, ToolKind::ReadOnly);
  ASSERT_NE(def->mcp, nullptr);
  EXPECT_EQ(def->mcp->tool_name, "Read File");
  EXPECT_EQ(def->mcp->client, conn);
  // The handler of an MCP tool only reports an error; the real call goes through def->mcp and
  // mcp_call_tool.
  EXPECT_EQ(def->handler(json::object(), ToolContext{}), ToolOutput::error("this tool runs on an MCP server"));

  // Copies share the one target.
  ToolDef copy = *def;
  EXPECT_EQ(copy.mcp, def->mcp);
}

TEST(McpToolDef, KindIsReadOnlyOnlyForABooleanTrueHint) {
  // Anything but a boolean true counts as Edit: false, the text "true", a missing hint, missing
  // annotations, or annotations that are not an object.
  const std::pair<json, ToolKind> cases[] = {
      {json{{"readOnlyHint", true}}, ToolKind::ReadOnly},
      {json{{"readOnlyHint", false}}, ToolKind::Edit},
      {json{{"readOnlyHint", "true"}}, ToolKind::Edit},
      {json::object(), ToolKind::Edit},
      {json(nullptr), ToolKind::Edit},
      {json("readOnlyHint"), ToolKind::Edit},
  };
  for (const auto& [annotations, kind] : cases) {
    json listed = {{"name", "t"}};
    // The null case stands for a listing without the member, not for one with a null value.
    if (!annotations.is_null()) listed["annotations"] = annotations;
    auto def = mcp_tool_def("s", listed, nullptr);
    ASSERT_TRUE(def);
    EXPECT_EQ(def->kind, kind) << annotations.dump();
  }
}

TEST(McpToolDef, FallbacksAndCuts) {
  // No description: the tool's own name; no usable schema: the empty object schema.
  for (json schema : {json(), json("x"), json::array()}) {
    // Three characters but five bytes. The two-underscore separator followed by the '_' for "Ü"
    // gives the run of three in the expected name.
    json listed = {{"name", "Ünï"}};
    // Null leaves the member out, while the text and the array are sent as they are, so both a
    // missing and a wrongly typed schema are covered.
    if (!schema.is_null()) listed["inputSchema"] = schema;
    auto def = mcp_tool_def("srv", listed, nullptr);
    ASSERT_TRUE(def);
    EXPECT_EQ(def->description, "Ünï");
    EXPECT_EQ(def->name, "mcp__srv___n_");  // one '_' per non-ASCII character
    EXPECT_EQ(dump_compact(def->input_schema), R"({"properties":{},"type":"object"})");
  }
  // 5 + 40 + 2 + 30 characters cut to 64, inside the tool's part.
  auto def = mcp_tool_def(std::string(40, 's'), {{"name", std::string(30, 't')}, {"description", std::string(2000, 'd')}},
                          nullptr);
  ASSERT_TRUE(def);
  // The prefix, the server part and the separator take 5 + 40 + 2 = 47 characters, which leaves 64
  // - 47 = 17 for the tool.
  EXPECT_EQ(def->name, "mcp__" + std::string(40, 's') + "__" + std::string(17, 't'));
  EXPECT_EQ(char_count(def->name), 64u);
  EXPECT_EQ(def->description, std::string(1024, 'd'));
  // Entries without a text name are skipped.
  EXPECT_FALSE(mcp_tool_def("s", {{"name", 3}}, nullptr));
  EXPECT_FALSE(mcp_tool_def("s", json::object(), nullptr));
  EXPECT_FALSE(mcp_tool_def("s", json::array(), nullptr));
}

TEST(McpNames, Sanitize) {
  // Capitals are lowered, and the space and the dot each become '_'; the next case shows that '-'
  // and '_' are kept.
  EXPECT_EQ(sanitize_name("My Server.beta"), "my_server_beta");
  EXPECT_EQ(sanitize_name("a-b_c"), "a-b_c");
  // Two characters of two bytes each give two underscores, so replacement goes by character and
  // not by byte.
  EXPECT_EQ(sanitize_name("Ωμ"), "__");
  EXPECT_EQ(sanitize_name(""), "");
}

TEST(McpCallTool, SendsToolsCallWithNameArgumentsAndTimeLimit) {
  std::shared_ptr<FakeConnection> conn;
  json input = {{"path", "a.txt"}, {"n", 2}};
  auto out = mcp_call_tool(target_with(json{{"content", {{{"type", "text"}, {"text", "hi"}}}}}, &conn), input);
  EXPECT_EQ(out, ToolOutput::ok("hi"));
  auto calls = conn->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "tools/call");
  // The server gets its own spelling of the tool name, not the sanitised one, and the input
  // unchanged under "arguments".
  EXPECT_EQ(calls[0].params, (json{{"name", "Read File"}, {"arguments", input}}));
  EXPECT_EQ(calls[0].timeout_secs, 600);
}

TEST(McpCallTool, ResultsAndErrors) {
  // The cases fix the order of choice: a transport failure becomes an error with the same text,
  // otherwise the content blocks are joined by line breaks, and structuredContent is used when
  // content is an empty array. Only a boolean true in isError marks an error. A result that is not
  // an object gives empty text, not a failure.
  const struct {
    const char* label;
    Result<json> answer;
    ToolOutput expected;
  } cases[] = {
      {"transport failure", fail("docs didn't answer"), ToolOutput::error("docs didn't answer")},
      {"text and image", json{{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}, {"mimeType", "image/png"}}}}},
       ToolOutput::ok("a\n[image image/png]")},
      {"is error", json{{"content", {{{"type", "text"}, {"text", "boom"}}}}, {"isError", true}},
       ToolOutput::error("boom")},
      {"is error as a string", json{{"content", {{{"type", "text"}, {"text", "x"}}}}, {"isError", "true"}},
       ToolOutput::ok("x")},
      {"structured content", json{{"content", json::array()}, {"structuredContent", {{"x", 1}}}},
       ToolOutput::ok(R"({"x":1})")},
      {"neither", json{{"content", json::array()}}, ToolOutput::ok("")},
      {"malformed result", json("nonsense"), ToolOutput::ok("")},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_call_tool(target_with(c.answer), json::object()), c.expected) << c.label;
}

TEST(McpCallTool, NoConnectionIsAnError) {
  // A target without a client must return an error instead of calling through the null pointer.
  EXPECT_TRUE(mcp_call_tool(McpToolTarget{"t", nullptr}, json::object()).is_error);
}

TEST(McpResultText, ContentBlocks) {
  // A resource prefers its text over its uri. Missing mimeType or uri values leave the bracketed
  // form with an empty place, and text that is not a string counts as empty. A block with an
  // unknown type, or with none, is shown as compact JSON so its data still reaches the model.
  const std::pair<json, std::string> cases[] = {
      {{{"type", "text"}, {"text", "t"}}, "t"},
      {{{"type", "text"}, {"text", 5}}, ""},
      {{{"type", "audio"}, {"mimeType", "audio/wav"}}, "[audio audio/wav]"},
      {{{"type", "image"}}, "[image ]"},
      {{{"type", "resource"}, {"resource", {{"text", "body"}, {"uri", "u"}}}}, "body"},
      {{{"type", "resource"}, {"resource", {{"uri", "file:///x"}}}}, "[resource file:///x]"},
      {{{"type", "resource"}}, "[resource ]"},
      {{{"type", "resource_link"}, {"uri", "https://x"}}, "[link https://x]"},
      {{{"type", "progress"}, {"v", 1}}, R"({"type":"progress","v":1})"},
      {{{"v", 1}}, R"({"v":1})"},
  };
  for (const auto& [block, text] : cases) EXPECT_EQ(mcp_content_block_text(block), text) << block.dump();
}

// The limit applies to the text before the notice is added, so a cut result is longer than 40,000
// characters.
TEST(McpResultText, CutAtFortyThousandCharacters) {
  auto text_result = [](const std::string& t) { return json{{"content", {{{"type", "text"}, {"text", t}}}}}; };
  std::string exact(40'000, 'a');
  EXPECT_EQ(mcp_result_text(text_result(exact)), exact);
  EXPECT_EQ(mcp_result_text(text_result(std::string(45'000, 'b'))),
            std::string(40'000, 'b') + "\n... (cut, 45000 chars total)");
  // 40,001 characters of two bytes each, 80,002 bytes in all: one character too many, and a cut by
  // bytes would keep only half of the allowed text.
  std::string wide;
  for (int i = 0; i < 40'001; ++i) wide += "é";
  std::string cut = mcp_result_text(text_result(wide));
  EXPECT_EQ(cut, std::string(take_chars(wide, 40'000)) + "\n... (cut, 40001 chars total)");
  // Untouched at exactly the limit in characters, although longer in bytes.
  EXPECT_EQ(mcp_result_text(text_result(std::string(take_chars(wide, 40'000)))), take_chars(wide, 40'000));
}

TEST(McpCallTool, CallableFromManyThreads) {
  std::shared_ptr<FakeConnection> conn;
  McpToolTarget target = target_with(json{{"content", {{{"type", "text"}, {"text", "ok"}}}}}, &conn);
  // Counted in the threads and checked after the join, so the comparison runs on the test's own
  // thread.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (mcp_call_tool(target, {{"i", i}}) == ToolOutput::ok("ok")) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(conn->calls().size(), 8u);
}

// The message is used only when it is there and not empty; otherwise, even for an error that is
// not an object, a fixed text takes its place.
TEST(McpErrors, JsonRpcErrorText) {
  EXPECT_EQ(jsonrpc_error_text({{"code", -32601}, {"message", "Method not found"}}), "Method not found");
  EXPECT_EQ(jsonrpc_error_text({{"code", -1}}), "MCP error");
  EXPECT_EQ(jsonrpc_error_text({{"message", ""}}), "MCP error");
  EXPECT_EQ(jsonrpc_error_text(json("x")), "MCP error");
}

namespace {

// `pages` pages of `per_page` tools named t<page>_<i>; every page but the last
// (and every page when `endless`) hands out a cursor.
std::shared_ptr<FakeConnection> paged_server(int pages, int per_page, bool endless = false,
                                             bool repeat_cursor = false) {
  // Captures by value, because the function outlives this call inside the returned connection.
  return std::make_shared<FakeConnection>([=](const json& params) -> Result<json> {
    // The cursor is the page number as text, and a request without one means page 0.
    int page = params.contains("cursor") ? std::stoi(params["cursor"].get<std::string>()) : 0;
    json tools = json::array();
    for (int i = 0; i < per_page; ++i) tools.push_back({{"name", fmt::format("t{}_{}", page, i)}});
    json result = {{"tools", tools}};
    // With repeat_cursor, page 0 and page 1 both hand out "1", so the second reply names a cursor
    // already followed.
    if (endless || page + 1 < pages) result["nextCursor"] = std::to_string(repeat_cursor ? 1 : page + 1);
    return result;
  });
}

}  // namespace

TEST(McpListTools, PagingStopsPastFiveHundredToolsAndOnEndlessCursors) {
  struct Case {
    const char* what;
    std::shared_ptr<FakeConnection> server;
    size_t requests, tools;
  };
  // Pages of 200 reach 200, 400 and then 600 tools; the third passes 500, so paging stops, but
  // that page is kept whole. Empty pages with ever new cursors never reach the tool limit, so only
  // MCP_MAX_PAGES ends them. With a repeated cursor, both pages fetched so far still count, giving
  // two tools.
  const Case cases[] = {
      {"three pages of 200, a fourth cursor never followed", paged_server(5, 200), 3, 600},
      {"two pages of 100", paged_server(2, 100), 2, 200},
      {"empty pages with cursors for ever", paged_server(0, 0, true), MCP_MAX_PAGES, 0},
      {"a cursor seen before", paged_server(0, 1, true, true), 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tools = mcp_list_tools("srv", c.server);
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_EQ(tools->size(), c.tools);
    auto calls = c.server->calls();
    ASSERT_EQ(calls.size(), c.requests);
    // The first request must carry no cursor member at all.
    EXPECT_EQ(calls[0].params, json::object());
    EXPECT_EQ(calls[0].method, "tools/list");
    EXPECT_EQ(calls[0].timeout_secs, 60);
  }
}

TEST(McpListTools, AnErrorOfAnyPageFailsTheListing) {
  // The first page succeeds with one tool, so this shows that tools already gathered are given up
  // when a later page fails, and that the error text arrives unchanged.
  auto conn = std::make_shared<FakeConnection>([](const json& params) -> Result<json> {
    if (params.contains("cursor")) return std::unexpected(std::string("auth_required"));
    return json{{"tools", {{{"name", "a"}}}}, {"nextCursor", "x"}};
  });
  auto tools = mcp_list_tools("srv", conn);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error(), "auth_required");
}

TEST(McpListTools, CoincidingNamesGetNumberedWithinSixtyFourCharacters) {
  // "mcp__docs__" takes 11 characters, leaving 53 for the tool. The "a" and "b" after 70 x's are
  // therefore cut away and the two names coincide.
  std::string long_tool(70, 'x');
  auto conn = std::make_shared<FakeConnection>([&](const json&) -> Result<json> {
    return json{{"tools",
                 {{{"name", "Read File"}}, {{"name", "read_file"}}, {{"name", "read.file"}},
                  {{"name", long_tool + "a"}}, {{"name", long_tool + "b"}}}}};
  });
  auto tools = mcp_list_tools("Docs", conn);
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 5u);
  // All three names sanitise to read_file. The first listed keeps the plain name, and later ones
  // are numbered from 2.
  EXPECT_EQ((*tools)[0].name, "mcp__docs__read_file");
  EXPECT_EQ((*tools)[1].name, "mcp__docs__read_file_2");
  EXPECT_EQ((*tools)[2].name, "mcp__docs__read_file_3");
  EXPECT_EQ((*tools)[3].name.size(), 64u);
  EXPECT_EQ((*tools)[4].name.size(), 64u);
  // The suffix has to fit inside the 64 characters, so the name gives up two more of its own to
  // make room.
  EXPECT_TRUE((*tools)[4].name.ends_with("_2"));
  EXPECT_NE((*tools)[3].name, (*tools)[4].name);
  // Each keeps the server's own name for the call.
  EXPECT_EQ((*tools)[1].mcp->tool_name, "read_file");
}

TEST(McpToolDef, PeerDescriptionIsCleanedAndRemoteToolsAlwaysAsk) {
  json listed = {{"name", "t"},
                 {"description", std::string("line\none\ttab\x1b[31m\x07 bad\xff end")},
                 {"annotations", {{"readOnlyHint", true}}}};
  auto local = mcp_tool_def("s", listed, std::make_shared<FakeConnection>(json::object()));
  ASSERT_TRUE(local);
  // Line breaks and tabs stay. The escape and bell bytes are dropped, which leaves "[31m" as
  // harmless plain text, and the stray 0xff byte becomes U+FFFD, written here as its three UTF-8
  // bytes.
  EXPECT_EQ(local->description, "line\none\ttab[31m bad\xEF\xBF\xBD end");
  EXPECT_EQ(local->kind, ToolKind::ReadOnly);
  // The same listing over a connection whose remote() is true: the read-only hint no longer
  // counts, and the kind falls back to Edit.
  auto remote = mcp_tool_def("s", listed, std::make_shared<FakeConnection>([](const json&) -> Result<json> {
    return json::object();
  }, true));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->kind, ToolKind::Edit);
}
