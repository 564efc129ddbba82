/*
 * Checks the answer validate_tool_input gives for a tool's arguments: nothing when they pass,
 * otherwise one text about the first problem found. Rows pair a tool definition with JSON text,
 * which is parsed and checked against the definition's schema. One test takes the definitions from
 * the real registry, the other builds small schemas by hand to show which parts of a schema are
 * read at all. Several rows hold two mistakes at once, so they also fix the order of the checks:
 * object, then required fields, then types.
 */
#include "tools/validate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/registry.h"

using namespace brinvel;

namespace {

// The registry is built once, on the first call, and not changed afterwards, so the returned
// reference stays valid. An unknown name throws, so a renamed tool stops the test instead of
// checking against an empty definition.
const ToolDef& builtin(const std::string& name) {
  static const std::vector<ToolDef> tools = build_tool_registry();
  for (const auto& t : tools)
    if (t.name == name) return t;
  throw std::runtime_error("no tool " + name);
}

// The text must be valid JSON but need not be an object, which lets a row pass a bare string as
// the schema. Only the name and schema are set.
ToolDef with_schema(const char* schema_text) {
  ToolDef def;
  def.name = "custom";
  def.input_schema = json::parse(schema_text);
  return def;
}

struct Case {
  const char* label;
  ToolDef def;
  const char* input;  // JSON text, parsed as a model's arguments would be
  // An empty optional means the input is accepted.
  std::optional<std::string> expected;
};

}  // namespace

TEST(ValidateToolInput, BuiltinSchemas) {
  // Required fields are reported in the schema's order, and before types: write_file with a path
  // of 5 is told about the missing content. Types follow in key order, so a bad limit is named
  // before a bad path. Writing 1.0 or 1e3 makes a floating-point number, which an integer field
  // refuses. A null counts as present and then fails on its type.
  const Case cases[] = {
      {"not an object: string", builtin("read_file"), R"("a.txt")", "input must be a JSON object"},
      {"not an object: array", builtin("read_file"), R"([1])", "input must be a JSON object"},
      {"not an object: null", builtin("todo_list"), "null", "input must be a JSON object"},
      {"not an object: number", builtin("read_file"), "3", "input must be a JSON object"},
      {"not an object: boolean", builtin("read_file"), "true", "input must be a JSON object"},
      {"empty input, path required", builtin("read_file"), "{}", "missing required field 'path'"},
      {"first missing in required order", builtin("write_file"), "{}", "missing required field 'path'"},
      {"second required missing", builtin("write_file"), R"({"path":"a"})", "missing required field 'content'"},
      {"required before types", builtin("write_file"), R"({"path":5})", "missing required field 'content'"},
      {"limit sorts before path", builtin("read_file"), R"({"limit":1.0,"path":5})", "field 'limit' has the wrong type"},
      {"exponent is not an integer", builtin("read_file"), R"({"path":"a","offset":1e3})",
       "field 'offset' has the wrong type"},
      {"negative integer passes", builtin("read_file"), R"({"path":"a","offset":-3})", std::nullopt},
      {"string for integer", builtin("read_file"), R"({"path":"a","limit":"10"})", "field 'limit' has the wrong type"},
      {"string for boolean", builtin("edit_file"), R"({"path":"a","old_string":"x","new_string":"y","replace_all":"true"})",
       "field 'replace_all' has the wrong type"},
      {"unlisted field passes", builtin("read_file"), R"({"path":"a","zzz":{"any":[1]}})", std::nullopt},
      {"enum not enforced", builtin("process"), R"({"action":"explode"})", std::nullopt},
      {"no required key accepts empty", builtin("todo_list"), "{}", std::nullopt},
      {"array of anything passes", builtin("todo_list"), R"({"todos":[1,"x",null]})", std::nullopt},
      {"object for array", builtin("todo_list"), R"({"todos":{"id":"1"}})", "field 'todos' has the wrong type"},
      {"null for a required string", builtin("shell"), R"({"command":null})", "field 'command' has the wrong type"},
      {"all well", builtin("grep"), R"({"pattern":"x","context":2,"files_only":true,"glob":"*.rs"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_tool_input(c.def, json::parse(c.input)), c.expected) << c.label;
  }
}

TEST(ValidateToolInput, OnlyTheKnownPartOfASchemaIsRead) {
  // Whatever the check does not understand lets the input pass: unknown type names, lists of
  // types, nested schemas and parts of the wrong shape. For whole numbers, parsing is the catch:
  // 100000000000000000000 does not fit 64 bits and is stored as floating point, so testing for an
  // integer kind alone would refuse it. 1.5 must still fail.
  const Case cases[] = {
      {"schema not an object", with_schema(R"("nonsense")"), R"({"a":1})", std::nullopt},
      {"non-text required elements skipped", with_schema(R"({"required":[1,null,"b"]})"), R"({})",
       "missing required field 'b'"},
      {"required not an array", with_schema(R"({"required":"a"})"), R"({})", std::nullopt},
      {"properties not an object", with_schema(R"({"properties":["a"]})"), R"({"a":1})", std::nullopt},
      {"property without type", with_schema(R"({"properties":{"a":{}}})"), R"({"a":1})", std::nullopt},
      {"unknown types pass", with_schema(R"({"properties":{"a":{"type":"object"},"b":{"type":"number"},"c":{"type":["string","null"]}}})"),
       R"({"a":1,"b":"x","c":3})", std::nullopt},
      {"nested objects not descended", with_schema(R"({"properties":{"a":{"type":"object","required":["z"]}}})"),
       R"({"a":{}})", std::nullopt},
      {"first wrong field in key order", with_schema(R"({"properties":{"b":{"type":"string"},"a":{"type":"string"}}})"),
       R"({"b":1,"a":2})", "field 'a' has the wrong type"},
      {"big negative integer is whole", with_schema(R"({"properties":{"n":{"type":"integer"}}})"),
       R"({"n":-9223372036854775808})", std::nullopt},
      {"big unsigned integer is whole", with_schema(R"({"properties":{"n":{"type":"integer"}}})"),
       R"({"n":18446744073709551615})", std::nullopt},
      {"integer past 64 bits is whole", with_schema(R"({"properties":{"n":{"type":"integer"}}})"),
       R"({"n":100000000000000000000})", std::nullopt},
      {"negative integer past 64 bits is whole", with_schema(R"({"properties":{"n":{"type":"integer"}}})"),
       R"({"n":-100000000000000000000})", std::nullopt},
      {"a fraction is still refused", with_schema(R"({"properties":{"n":{"type":"integer"}}})"),
       R"({"n":1.5})", "field 'n' has the wrong type"},
  };
  for (const auto& c : cases) {
    // The label tells which row failed, as many rows share the same expected text.
    EXPECT_EQ(validate_tool_input(c.def, json::parse(c.input)), c.expected) << c.label;
  }
}
