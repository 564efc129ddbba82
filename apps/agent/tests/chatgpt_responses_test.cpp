/*
 * Checks the pure conversions from the agent's own message and tool format to the shape the
 * Responses service takes, with no server or stream involved. A table pairs message histories with
 * the exact items they must turn into, including odd input such as missing members, unknown blocks
 * and null content. Such input is dropped or filled with a default and never reported as an error.
 * Two smaller tests cover tool definitions and the collecting of texts from a list of blocks.
 */
#include <gtest/gtest.h>

#include "model/chatgpt/responses.h"

namespace brinvel {
namespace {

// ---- history to Responses input ----

TEST(ResponsesInput, ConversionTable) {
  struct Case {
    const char* what;
    // A call's input is written out as JSON text, so {"path":"x"} becomes a string and a missing
    // input becomes "null". Input stored under __invalid_json goes back as its raw text, undoing
    // what the stream reader did when it could not parse the arguments.
    json messages;
    // Only the role "user" gives input_text; other roles, or none, give output_text. A message
    // with nothing usable produces no item. In tool results a string stays as it is, text blocks
    // are joined by a newline with images left out, and other values are written as JSON. An image
    // without a media type is taken as image/png.
    json items;
  } cases[] = {
      {"user string",
       R"([{"role":"user","content":"hi"}])"_json,
       R"([{"role":"user","content":[{"type":"input_text","text":"hi"}]}])"_json},
      {"assistant string",
       R"([{"role":"assistant","content":"yo"}])"_json,
       R"([{"role":"assistant","content":[{"type":"output_text","text":"yo"}]}])"_json},
      {"assistant: thinking dropped, message then call",
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"s"},{"type":"text","text":"A"},
            {"type":"tool_use","id":"t1","name":"read_file","input":{"path":"x"}}]}])"_json,
       R"([{"role":"assistant","content":[{"type":"output_text","text":"A"}]},
           {"type":"function_call","call_id":"t1","name":"read_file","arguments":"{\"path\":\"x\"}"}])"_json},
      {"assistant with only thinking and a call",
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"hmm"},
            {"type":"tool_use","id":"t1","name":"grep","input":{}}]}])"_json,
       R"([{"type":"function_call","call_id":"t1","name":"grep","arguments":"{}"}])"_json},
      {"broken arguments go back raw, missing input is null",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"a","input":{"__invalid_json":"{\"pa"}},
            {"type":"tool_use","id":"t2","name":"b"}]}])"_json,
       R"([{"type":"function_call","call_id":"t1","name":"a","arguments":"{\"pa"},
           {"type":"function_call","call_id":"t2","name":"b","arguments":"null"}])"_json},
      {"user: outputs first, then the message",
       R"([{"role":"user","content":[{"type":"text","text":"see"},
            {"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},
              {"type":"image","source":{"media_type":"image/png","data":"QQ"}},{"type":"text","text":"b"}]},
            {"type":"text","text":"next"}]}])"_json,
       R"([{"type":"function_call_output","call_id":"t1","output":"a\nb"},
           {"role":"user","content":[{"type":"input_text","text":"see"},{"type":"input_text","text":"next"}]}])"_json},
      {"tool result contents of other kinds",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"plain"},
            {"type":"tool_result","tool_use_id":"t2","content":{"k":1}},
            {"type":"tool_result","tool_use_id":"t3","content":7},
            {"type":"tool_result","tool_use_id":"t4"},
            {"type":"tool_result","tool_use_id":"t5","content":[]},
            {"type":"tool_result","tool_use_id":"t6","content":[{"type":"text","text":"one"}]}]}])"_json,
       R"([{"type":"function_call_output","call_id":"t1","output":"plain"},
           {"type":"function_call_output","call_id":"t2","output":"{\"k\":1}"},
           {"type":"function_call_output","call_id":"t3","output":"7"},
           {"type":"function_call_output","call_id":"t4","output":"null"},
           {"type":"function_call_output","call_id":"t5","output":""},
           {"type":"function_call_output","call_id":"t6","output":"one"}])"_json},
      {"images with and without source members",
       R"([{"role":"user","content":[{"type":"image","source":{"media_type":"image/jpeg","data":"/9j"}},
            {"type":"image","source":{"data":"QQ"}},{"type":"image"}]}])"_json,
       R"([{"role":"user","content":[{"type":"input_image","image_url":"data:image/jpeg;base64,/9j"},
            {"type":"input_image","image_url":"data:image/png;base64,QQ"},
            {"type":"input_image","image_url":"data:image/png;base64,"}]}])"_json},
      {"content null or a number, unknown and untyped blocks",
       R"([{"role":"user","content":null},{"role":"user","content":3},
           {"role":"user","content":[{"type":"document"},{"text":"no type"},{"type":5,"text":"x"}]}])"_json,
       R"([])"_json},
      {"no role: null role, output text",
       R"([{"content":"x"},{"role":"system","content":[{"type":"text","text":"y"}]}])"_json,
       R"([{"role":null,"content":[{"type":"output_text","text":"x"}]},
           {"role":"system","content":[{"type":"output_text","text":"y"}]}])"_json},
      {"history order across messages",
       R"([{"role":"user","content":"q"},
           {"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"n","input":{"a":[1,2]}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r"}]},
           {"role":"assistant","content":"done"}])"_json,
       R"([{"role":"user","content":[{"type":"input_text","text":"q"}]},
           {"type":"function_call","call_id":"c1","name":"n","arguments":"{\"a\":[1,2]}"},
           {"type":"function_call_output","call_id":"c1","output":"r"},
           {"role":"assistant","content":[{"type":"output_text","text":"done"}]}])"_json},
  };
  for (const auto& c : cases) {
    // The table holds each history as a JSON array, while the converter takes a vector of
    // messages.
    std::vector<json> messages(c.messages.begin(), c.messages.end());
    EXPECT_EQ(json(to_responses_input(messages)), c.items) << c.what;
  }
}

TEST(ResponsesInput, ToolDefinitions) {
  json tool = R"({"name":"read_file","description":"Reads","input_schema":{"type":"object"},
                  "eager_input_streaming":true})"_json;
  // The schema moves to "parameters" and "strict" is set to false; members the service's form has
  // no place for, here eager_input_streaming, are left out.
  EXPECT_EQ(responses_tool_def(tool),
            R"({"type":"function","name":"read_file","description":"Reads","parameters":{"type":"object"},
                "strict":false})"_json);
  // A missing description or schema is sent as null instead of being left out.
  EXPECT_EQ(responses_tool_def(R"({"name":"x"})"_json),
            R"({"type":"function","name":"x","description":null,"parameters":null,"strict":false})"_json);
}

TEST(ResponsesInput, CollectBlockTexts) {
  // A block counts by its string "text" member, whatever its type, so the "odd" one is taken. A
  // numeric text is skipped, and nested content is not searched, so "deep" stays out.
  EXPECT_EQ(collect_block_texts(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"odd","text":"b"},
                                   {"text":3},{"type":"tool_result","content":[{"text":"deep"}]}])"_json),
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace brinvel
