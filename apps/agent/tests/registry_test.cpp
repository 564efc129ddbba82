/*
 * Pins down the list that build_tool_registry returns: names, order, kinds, handlers, input
 * schemas and descriptions. Schemas are compared as compact JSON text, twelve descriptions word
 * for word, and the four long ones by opening and length, so an edit in the registry usually needs
 * the same edit here. The remaining tests cover the helpers around the list: the JSON form of a
 * tool, object_schema, truncate_middle and resolve_tool_path. They work on values built in the
 * test and write no files.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "tools/handlers.h"
#include "tools/registry.h"

using namespace brinvel;

namespace {

// One row of the table below. The handler is compared with ==, so ToolHandler has to be a type
// that allows this, such as a function pointer; a std::function compares only with nullptr.
struct ExpectedTool {
  const char* name;
  ToolKind kind;
  ToolHandler handler;
  // Ascending order applies to object keys only. Arrays keep the order they were given, so
  // write_file has ["path","content"] under "required" although "content" sorts first under
  // "properties".
  const char* schema;  // compact JSON, keys in ascending order
};

// Rows stand in registry order, because the test compares by index: a tool added in the middle of
// the registry needs its row at the same place. The kind can't be read off from a tool's side
// effects. process can kill and memory edits lasting notes, yet both are ReadOnly, while
// web_fetch, which can take a save_to path, is Edit.
const ExpectedTool EXPECTED[] = {
    {"read_file", ToolKind::ReadOnly, tool_read_file,
     R"({"additionalProperties":false,"properties":{"limit":{"type":"integer"},"offset":{"description":"1-based first line","type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"})"},
    {"write_file", ToolKind::Edit, tool_write_file,
     R"({"additionalProperties":false,"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"})"},
    {"edit_file", ToolKind::Edit, tool_edit_file,
     R"({"additionalProperties":false,"properties":{"new_string":{"type":"string"},"old_string":{"type":"string"},"path":{"type":"string"},"replace_all":{"type":"boolean"}},"required":["path","old_string","new_string"],"type":"object"})"},
    {"patch", ToolKind::Edit, tool_patch,
     R"({"additionalProperties":false,"properties":{"patch":{"type":"string"}},"required":["patch"],"type":"object"})"},
    {"glob", ToolKind::ReadOnly, tool_glob,
     R"({"additionalProperties":false,"properties":{"path":{"description":"directory to search, default the working directory","type":"string"},"pattern":{"type":"string"}},"required":["pattern"],"type":"object"})"},
    {"grep", ToolKind::ReadOnly, tool_grep,
     R"({"additionalProperties":false,"properties":{"case_insensitive":{"type":"boolean"},"context":{"description":"lines of context around each match","type":"integer"},"files_only":{"type":"boolean"},"glob":{"description":"only files matching this glob","type":"string"},"path":{"type":"string"},"pattern":{"type":"string"}},"required":["pattern"],"type":"object"})"},
    {"shell", ToolKind::Execute, tool_shell,
     R"({"additionalProperties":false,"properties":{"background":{"type":"boolean"},"command":{"type":"string"},"timeout_secs":{"description":"default 120, max 600","type":"integer"}},"required":["command"],"type":"object"})"},
    {"process", ToolKind::ReadOnly, tool_process,
     R"({"additionalProperties":false,"properties":{"action":{"enum":["list","poll","wait","kill"],"type":"string"},"id":{"type":"string"},"timeout_secs":{"type":"integer"}},"required":["action"],"type":"object"})"},
    {"todo_list", ToolKind::ReadOnly, tool_todo_list,
     R"({"additionalProperties":false,"properties":{"merge":{"description":"true: update items by id and add new ones. false (default): replace the whole list.","type":"boolean"},"todos":{"description":"Items to write","items":{"properties":{"content":{"type":"string"},"id":{"type":"string"},"parent":{"description":"id of another item, making this a subtask","type":"string"},"status":{"enum":["pending","in_progress","completed","cancelled"],"type":"string"}},"required":["id","content","status"],"type":"object"},"type":"array"}},"type":"object"})"},
    {"web_search", ToolKind::ReadOnly, tool_web_search,
     R"({"additionalProperties":false,"properties":{"limit":{"description":"results, default 8, max 20","type":"integer"},"query":{"type":"string"}},"required":["query"],"type":"object"})"},
    {"web_fetch", ToolKind::Edit, tool_web_fetch,
     R"({"additionalProperties":false,"properties":{"save_to":{"type":"string"},"url":{"type":"string"}},"required":["url"],"type":"object"})"},
    {"memory", ToolKind::ReadOnly, tool_memory,
     R"({"additionalProperties":false,"properties":{"action":{"enum":["add","replace","remove"],"type":"string"},"file":{"enum":["memory","user"],"type":"string"},"old":{"type":"string"},"text":{"type":"string"}},"required":["action","file"],"type":"object"})"},
    {"skill_manage", ToolKind::ReadOnly, tool_skill_manage,
     R"({"additionalProperties":false,"properties":{"body":{"description":"markdown: when to use, steps, pitfalls","type":"string"},"description":{"description":"one line: what it does and when to use it","type":"string"},"name":{"description":"a-z, 0-9 and '-'","type":"string"}},"required":["name","description","body"],"type":"object"})"},
    {"skill_view", ToolKind::ReadOnly, tool_skill_view,
     R"({"additionalProperties":false,"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"})"},
    {"session_search", ToolKind::ReadOnly, tool_session_search,
     R"({"additionalProperties":false,"properties":{"limit":{"type":"integer"},"query":{"type":"string"}},"required":["query"],"type":"object"})"},
    {"delegate", ToolKind::ReadOnly, tool_delegate,
     R"({"additionalProperties":false,"properties":{"task":{"type":"string"}},"required":["task"],"type":"object"})"},
};

// Returns a reference into the given vector, so the caller has to keep that vector in a variable
// for as long as it uses the result.
const ToolDef& find_tool(const std::vector<ToolDef>& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t.name == name) return t;
  // gtest reports the exception as a failure of the running test, so a renamed or removed tool
  // shows up by name.
  throw std::runtime_error("no tool " + name);
}

}  // namespace

TEST(Registry, SixteenToolsInOrderWithKindsHandlersAndSchemas) {
  auto tools = build_tool_registry();
  // Ends the test on a different count, since the loop reads EXPECTED at the same index as tools.
  ASSERT_EQ(tools.size(), std::size(EXPECTED));
  for (size_t i = 0; i < tools.size(); ++i) {
    // Adds the tool's name to each failure in this round, so the checks below need no message of
    // their own.
    SCOPED_TRACE(EXPECTED[i].name);
    EXPECT_EQ(tools[i].name, EXPECTED[i].name);
    EXPECT_EQ(tools[i].kind, EXPECTED[i].kind);
    EXPECT_EQ(tools[i].handler, EXPECTED[i].handler);
    // Tools from the built-in list carry no mcp value.
    EXPECT_EQ(tools[i].mcp, nullptr);
    // Compares the schema as one text, so an added key, a changed description or a different order
    // in "required" fails here.
    EXPECT_EQ(dump_compact(tools[i].input_schema), EXPECTED[i].schema);
    // Only todo_list goes without a top-level "required".
    EXPECT_EQ(tools[i].input_schema.contains("required"), tools[i].name != "todo_list");
    // The text comparison covers this too, but as a separate check it still holds a new tool to
    // the rule when its row in EXPECTED was copied from a wrong schema.
    EXPECT_EQ(tools[i].input_schema["additionalProperties"], false);
  }
}

TEST(Registry, ShortDescriptionsAreExact) {
  auto tools = build_tool_registry();
  // Some texts name other tools: write_file points to edit_file and patch, shell to process,
  // web_search to web_fetch. Renaming a tool therefore changes more than its own row.
  const std::pair<const char*, const char*> cases[] = {
      {"read_file",
       "Read a text file. Lines come back as `N|text` (N is the line number; never copy the `N|` prefix into edits). "
       "Reads up to 2000 lines; use offset/limit for more."},
      {"write_file",
       "Create a file, or fully rewrite one. An existing file must be read first. Prefer edit_file or patch for "
       "changes to existing files."},
      {"edit_file",
       "Replace text in a file (read it first). old_string should be the exact current text with enough context to "
       "be unique; small whitespace, indentation or quoting differences are tolerated. Set replace_all to change "
       "every occurrence."},
      {"glob", "Find files by glob pattern (e.g. src/**/*.rs) under a directory, respecting .gitignore."},
      {"grep",
       "Search file contents with a regular expression, respecting .gitignore. Returns file:line: text, with "
       "optional context lines, or only file names."},
      {"shell",
       "Run a shell command (PowerShell on Windows, sh elsewhere) in the working directory; returns output and exit "
       "code. For servers, watchers and other long-running commands set background: true, then use the process "
       "tool."},
      {"process",
       "Manage background processes started by shell: list, poll (status and recent output), wait (until exit or "
       "timeout_secs), kill."},
      {"web_search",
       "Search the web. Returns numbered results with title, URL and snippet. Then use web_fetch on promising URLs "
       "(or browser_open for pages that need clicking)."},
      {"web_fetch",
       "Fetch a public http(s) URL and return its text. PDFs are converted to text. Set save_to (a path in the "
       "working directory) to also keep the original file, e.g. to download past papers."},
      {"skill_view", "Load the full text of one of your skills."},
      {"session_search",
       "Search the text of past sessions for a phrase. Use it when the user refers to earlier work, before asking "
       "them to repeat themselves."},
      {"delegate",
       "Give a self-contained research subtask to a subagent with read-only tools and a fresh context; it returns "
       "its final answer. Include everything it needs in the task. Several delegate calls in one reply run in "
       "parallel."},
  };
  // The description is a std::string, so == compares the characters with the literal and not two
  // pointers.
  for (const auto& [name, text] : cases) EXPECT_EQ(find_tool(tools, name).description, text) << name;
}

// Pins the opening exactly and the rest by its length alone. A later change that keeps the number
// of characters passes, so this test is no proof that the remaining wording is the same.
TEST(Registry, LongDescriptionsOpenWithTheirSentenceAndHaveTheirLength) {
  auto tools = build_tool_registry();
  const struct {
    const char* name;
    const char* opening;
    // Length of the whole description, opening included.
    size_t chars;
  } cases[] = {
      {"patch",
       "Apply a multi-file V4A patch in one call: '*** Begin Patch', then '*** Update File: path' with hunks ('@@ "
       "nearby line @@', ' context', '-removed', '+added'), '*** Add File: path' with '+' lines, '*** Delete File: "
       "path', '*** Move File: a -> b', then '*** End Patch'. ",
       327},
      {"todo_list", "Track a task list for multi-step work (3+ steps), or when the user gives several tasks. ", 338},
      {"memory", "Edit persistent memory, loaded into every future session. ", 453},
      {"skill_manage",
       "Create or update one of your skills: a reusable procedure for a recurring kind of task (when to use it, "
       "steps, pitfalls, the user's preferences for that work). ",
       273},
  };
  for (const auto& c : cases) {
    // The reference stays valid because `tools` lives until the end of the test.
    const std::string& d = find_tool(tools, c.name).description;
    EXPECT_TRUE(d.starts_with(c.opening)) << c.name;
    EXPECT_EQ(char_count(d), c.chars) << c.name;
  }
}

TEST(Registry, ToolJsonHasFourKeysInOrder) {
  // The range-for keeps the returned list alive for the whole loop, so t may be a reference.
  for (const ToolDef& t : build_tool_registry()) {
    json j = tool_def_json(t);
    std::string text = dump_compact(j);
    // The three text checks together fix the order. "description" opens the object,
    // "eager_input_streaming" is followed at once by "input_schema", and "name" comes last, right
    // after the brace that closes the schema. Quotes inside a description are escaped in JSON, so
    // its text can't produce the middle match by accident.
    EXPECT_TRUE(text.starts_with(R"({"description":)")) << t.name;
    EXPECT_NE(text.find(R"(,"eager_input_streaming":true,"input_schema":{)"), std::string::npos) << t.name;
    EXPECT_TRUE(text.ends_with("},\"name\":\"" + t.name + "\"}")) << t.name;
    // Rules out a fifth key, which the text checks would miss between "description" and
    // "eager_input_streaming".
    EXPECT_EQ(j.size(), 4u);
    EXPECT_EQ(j["input_schema"], t.input_schema);
    EXPECT_EQ(j["description"], t.description);
  }
}

// "b" is given before "a" in both arguments. The properties come out sorted as a, b, while
// "required" stays b, a.
TEST(Registry, ObjectSchemaKeepsRequiredOrder) {
  json s = object_schema({{"b", {{"type", "string"}}}, {"a", {{"type", "integer"}}}}, {"b", "a"});
  EXPECT_EQ(dump_compact(s),
            R"({"additionalProperties":false,"properties":{"a":{"type":"integer"},"b":{"type":"string"}},)"
            R"("required":["b","a"],"type":"object"})");
  // Without properties both parts are still written, as {} and []. The first argument is
  // json::object() because a default json value is null and not an empty object.
  EXPECT_EQ(dump_compact(object_schema(json::object(), {})),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
}

// Limits count characters, not bytes.
struct TruncateCase {
  const char* label;
  std::string text;
  size_t limit;
  std::string expected;
};

// The head gets two thirds of the limit and the tail one third, both rounded down: 3 gives 2 + 1,
// 99 gives 66 + 33, and 800 gives 533 + 266. The number in the marker is the length less the
// limit, so 1000 characters with limit 800 say 200. The marker itself comes on top of the limit,
// which is why limit 0 still yields a text.
TEST(TruncateMiddle, Boundaries) {
  // "€" takes three bytes in UTF-8, so this is 100 characters in 300 bytes. With limit 150 it
  // stays whole only if characters are counted.
  std::string euro100;
  for (int i = 0; i < 100; ++i) euro100 += "€";
  std::string head533(533, 'h'), mid(200, 'm'), tail266(266, 't');
  // Head and tail have just the sizes that limit 800 keeps, and the letters differ by part, so a
  // cut that is off by one character shows in the result.
  std::string x1000 = head533 + std::string(1, 'a') + mid + tail266;  // 1000 chars
  // In "mixed widths" the characters take one to four bytes. Eight characters with limit 6 keep 4
  // + 2, and a cut inside one of them would leave broken UTF-8.
  const TruncateCase cases[] = {
      {"empty", "", 5, ""},
      {"exactly the limit", "abc", 3, "abc"},
      {"limit plus one", "abcd", 3, "ab\n... [1 chars cut] ...\nd"},
      {"limit zero", "ab", 0, "\n... [2 chars cut] ...\n"},
      {"limit 800 keeps 533 + 266", x1000, 800, head533 + "\n... [200 chars cut] ...\n" + tail266},
      {"multibyte stays whole under its character count", euro100, 150, euro100},
      {"multibyte exactly at limit", euro100, 100, euro100},
      {"multibyte cut on characters", euro100, 99,
       std::string(take_chars(euro100, 66)) + "\n... [1 chars cut] ...\n" + std::string(last_chars(euro100, 33))},
      {"mixed widths", "aé€😀bé€😀", 6, "aé€😀\n... [2 chars cut] ...\n€😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_middle(c.text, c.limit), c.expected) << c.label;
}

TEST(ResolveToolPath, AbsoluteKeptRelativeJoinedNothingFolded) {
  // The result depends on the folder and the given text, so the state and the hook can stay empty.
  ToolContext ctx{.folder = "/work/proj", .home = "/home/u/.brinvel", .state = nullptr, .delegate_hook = {}};
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/hosts", "/etc/hosts"},
      {"src/main.cpp", "/work/proj/src/main.cpp"},
      {"../other/x", "/work/proj/../other/x"},
      {"./a/../b", "/work/proj/./a/../b"},
      {"", "/work/proj"},
      {"/abs/../dots", "/abs/../dots"},
  };
  for (const auto& [in, out] : cases) {
    // Compares the exact text. That matters for the empty input, where the plain `folder / ""` of
    // std::filesystem would end in a separator, while "/work/proj" is wanted.
    EXPECT_EQ(resolve_tool_path(ctx, in).native(), out) << in;
  }
  // Compared component by component, without folding case or "..".
  EXPECT_EQ(resolve_tool_path(ctx, "a/b"), fs::path("/work/proj/a/b"));
  // Linux file names are case-sensitive, so "A/b" and "a/b" can be two files.
  EXPECT_NE(resolve_tool_path(ctx, "A/b"), fs::path("/work/proj/a/b"));
  // If x is a symbolic link, "x/../a/b" can lead somewhere else than "a/b", so dropping the ".."
  // from the text could change which file is meant.
  EXPECT_NE(resolve_tool_path(ctx, "x/../a/b"), fs::path("/work/proj/a/b"));
}
