#include "tools/registry.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "tools/handlers.h"

namespace brinvel {

namespace {

// Without a description the key is left out altogether, so prop("string") gives just {"type":
// "string"} and not a null description.
json prop(const char* type, const char* description = nullptr) {
  json p = {{"type", type}};
  if (description) p["description"] = description;
  return p;
}

// The "enum" value starts as an explicit empty array so that push_back has an array to extend, and
// the values keep the order given.
json enum_prop(std::initializer_list<const char*> values) {
  json p = {{"type", "string"}, {"enum", json::array()}};
  for (const char* v : values) p["enum"].push_back(v);
  return p;
}

// Only the top level forbids unknown keys; an item's own schema lists its three required fields
// and leaves "parent" optional, without additionalProperties.
json todo_list_schema() {
  json item = {
      {"type", "object"},
      {"properties",
       {{"id", prop("string")},
        {"content", prop("string")},
        {"status", enum_prop({"pending", "in_progress", "completed", "cancelled"})},
        {"parent", prop("string", "id of another item, making this a subtask")}}},
      {"required", {"id", "content", "status"}},
  };
  json todos = prop("array", "Items to write");
  // The item schema sits under "items", beside "type" and "description", which is where JSON
  // Schema looks for the shape of an array's elements.
  todos["items"] = std::move(item);
  // Built by hand: a call without parameters reads the list, so nothing is required.
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"todos", std::move(todos)},
        {"merge", prop("boolean", "true: update items by id and add new ones. false (default): replace the whole list.")}}},
  };
}

}  // namespace

// Nothing checks that the names in `required` are keys of `properties`, so a misspelt one yields a
// schema that no call can meet: it would demand a key that additionalProperties then forbids.
json object_schema(json properties, const std::vector<std::string>& required) {
  return {
      {"type", "object"},
      {"properties", std::move(properties)},
      {"required", required},
      {"additionalProperties", false},
  };
}

json tool_def_json(const ToolDef& def) {
  return {
      {"description", def.description},
      {"eager_input_streaming", true},
      {"input_schema", def.input_schema},
      {"name", def.name},
  };
}

// Lengths are counted in characters by char_count, not in bytes. With a limit of 90, a text of 250
// characters keeps 60 from the head and 30 from the tail, and the marker says 160. The marker and
// its line breaks come on top, so the result is longer than the limit.
std::string truncate_middle(std::string_view text, size_t limit) {
  size_t count = char_count(text);
  // This early return also guards the unsigned subtraction below, which would wrap round for a
  // text shorter than the limit.
  if (count <= limit) return std::string(text);
  return middle_cut_text(take_chars(text, limit * 2 / 3), count - limit, last_chars(text, limit / 3));
}

// Measures nothing: the count is printed as passed in, so a caller that kept only the two ends can
// still produce the same layout.
std::string middle_cut_text(std::string_view head, size_t cut_chars, std::string_view tail) {
  return fmt::format("{}\n... [{} chars cut] ...\n{}", head, cut_chars, tail);
}


// Looks at "path" before "save_to" and returns the first refusal found; nullopt means neither
// field was refused. Other string fields, such as a glob pattern, are not looked at.
std::optional<std::string> path_input_refusal(const json& input) {
  for (std::string_view key : {"path", "save_to"}) {
    const json& v = json_member(input, key);
    // Must come before get_ref, which throws when the value is of another type. A value that is
    // not a string is passed over here and left to the handler.
    if (!v.is_string()) continue;
    if (auto refusal = nul_path_refusal(v.get_ref<const std::string&>())) return refusal;
  }
  return std::nullopt;
}

// Tools keep the order of the add calls, so moving a call changes the order in which they are
// offered.
std::vector<ToolDef> build_tool_registry() {
  using K = ToolKind;
  std::vector<ToolDef> tools;
  // The designated initialisers have to follow the order in which ToolDef declares its fields.
  // `mcp` is null for every tool added here.
  auto add = [&](const char* name, K kind, ToolHandler handler, json schema, const char* description) {
    tools.push_back(ToolDef{.input_schema = std::move(schema),
                            .name = name,
                            .description = description,
                            .handler = handler,
                            .mcp = nullptr,
                            .kind = kind});
  };

  // The 2000-line figure is stated only in the text for the model; the schema itself sets no
  // bounds on offset or limit.
  add("read_file", K::ReadOnly, tool_read_file,
      object_schema({{"path", prop("string")},
                     {"offset", prop("integer", "1-based first line")},
                     {"limit", prop("integer")}},
                    {"path"}),
      "Read a text file. Lines come back as `N|text` (N is the line number; never copy the `N|` prefix into "
      "edits). Reads up to 2000 lines; use offset/limit for more.");
  add("write_file", K::Edit, tool_write_file,
      object_schema({{"path", prop("string")}, {"content", prop("string")}}, {"path", "content"}),
      "Create a file, or fully rewrite one. An existing file must be read first. Prefer edit_file or patch for "
      "changes to existing files.");
  add("edit_file", K::Edit, tool_edit_file,
      object_schema({{"path", prop("string")},
                     {"old_string", prop("string")},
                     {"new_string", prop("string")},
                     {"replace_all", prop("boolean")}},
                    {"path", "old_string", "new_string"}),
      "Replace text in a file (read it first). old_string should be the exact current text with enough context "
      "to be unique; small whitespace, indentation or quoting differences are tolerated. Set replace_all to "
      "change every occurrence.");
  // The whole patch is one string to the schema, so the description is the only place here where
  // the model learns the format.
  add("patch", K::Edit, tool_patch, object_schema({{"patch", prop("string")}}, {"patch"}),
      "Apply a multi-file V4A patch in one call: '*** Begin Patch', then '*** Update File: path' with hunks "
      "('@@ nearby line @@', ' context', '-removed', '+added'), '*** Add File: path' with '+' lines, "
      "'*** Delete File: path', '*** Move File: a -> b', then '*** End Patch'. Validated as a whole: if any "
      "hunk fails, nothing is written.");
  add("glob", K::ReadOnly, tool_glob,
      object_schema({{"pattern", prop("string")},
                     {"path", prop("string", "directory to search, default the working directory")}},
                    {"pattern"}),
      "Find files by glob pattern (e.g. src/**/*.rs) under a directory, respecting .gitignore.");
  add("grep", K::ReadOnly, tool_grep,
      object_schema({{"pattern", prop("string")},
                     {"path", prop("string")},
                     {"glob", prop("string", "only files matching this glob")},
                     {"case_insensitive", prop("boolean")},
                     {"context", prop("integer", "lines of context around each match")},
                     {"files_only", prop("boolean")}},
                    {"pattern"}),
      "Search file contents with a regular expression, respecting .gitignore. Returns file:line: text, with "
      "optional context lines, or only file names.");
  // The only tool of kind Execute. The default and maximum timeouts are prose in the schema, not
  // enforced by it.
  add("shell", K::Execute, tool_shell,
      object_schema({{"command", prop("string")},
                     {"timeout_secs", prop("integer", "default 120, max 600")},
                     {"background", prop("boolean")}},
                    {"command"}),
      "Run a shell command (PowerShell on Windows, sh elsewhere) in the working directory; returns output and "
      "exit code. For servers, watchers and other long-running commands set background: true, then use the "
      "process tool.");
  // Only "action" is required because list needs no id; the schema does not express that the other
  // actions concern one process.
  add("process", K::ReadOnly, tool_process,
      object_schema({{"action", enum_prop({"list", "poll", "wait", "kill"})},
                     {"id", prop("string")},
                     {"timeout_secs", prop("integer")}},
                    {"action"}),
      "Manage background processes started by shell: list, poll (status and recent output), wait (until exit or "
      "timeout_secs), kill.");
  add("todo_list", K::ReadOnly, tool_todo_list, todo_list_schema(),
      "Track a task list for multi-step work (3+ steps), or when the user gives several tasks. Call with no "
      "parameters to read the list. List order is priority. Keep exactly one item in_progress. Mark an item "
      "completed only after verifying the work, never on intent. If an item fails, cancel it and add a revised "
      "item. Returns the complete list.");
  add("web_search", K::ReadOnly, tool_web_search,
      object_schema({{"query", prop("string")}, {"limit", prop("integer", "results, default 8, max 20")}}, {"query"}),
      "Search the web. Returns numbered results with title, URL and snippet. Then use web_fetch on promising "
      "URLs (or browser_open for pages that need clicking).");
  // Kind is fixed per tool, not per call: a fetch without save_to is an Edit just like one that
  // writes a file.
  add("web_fetch", K::Edit, tool_web_fetch,
      object_schema({{"url", prop("string")}, {"save_to", prop("string")}}, {"url"}),
      "Fetch a public http(s) URL and return its text. PDFs are converted to text. Set save_to (a path in the "
      "working directory) to also keep the original file, e.g. to download past papers.");
  // "text" and "old" stay optional because the need for them depends on the action: add has no use
  // for "old", while replace and remove need it. The kind is ReadOnly even though entries change,
  // so it must not be read as "has no effect".
  add("memory", K::ReadOnly, tool_memory,
      object_schema({{"action", enum_prop({"add", "replace", "remove"})},
                     {"file", enum_prop({"memory", "user"})},
                     {"text", prop("string")},
                     {"old", prop("string")}},
                    {"action", "file"}),
      "Edit persistent memory, loaded into every future session. File 'user': who the user is and their "
      "standing preferences. File 'memory': environment facts and conventions that apply to every task. Write "
      "entries as declarative facts ('User prefers concise replies'), not instructions; task procedures belong "
      "in skills. action add appends an entry; replace and remove need 'old', a substring of exactly one entry. "
      "When memory grows long, merge stale entries.");
  // All three fields are required since saving overwrites the skill: a revision has to carry the
  // full description and body, not just the changed part.
  add("skill_manage", K::ReadOnly, tool_skill_manage,
      object_schema({{"name", prop("string", "a-z, 0-9 and '-'")},
                     {"description", prop("string", "one line: what it does and when to use it")},
                     {"body", prop("string", "markdown: when to use, steps, pitfalls")}},
                    {"name", "description", "body"}),
      "Create or update one of your skills: a reusable procedure for a recurring kind of task (when to use it, "
      "steps, pitfalls, the user's preferences for that work). Saving overwrites the skill of the same name: to "
      "improve one, load it with skill_view and save a revised version.");
  add("skill_view", K::ReadOnly, tool_skill_view, object_schema({{"name", prop("string")}}, {"name"}),
      "Load the full text of one of your skills.");
  add("session_search", K::ReadOnly, tool_session_search,
      object_schema({{"query", prop("string")}, {"limit", prop("integer")}}, {"query"}),
      "Search the text of past sessions for a phrase. Use it when the user refers to earlier work, before "
      "asking them to repeat themselves.");
  add("delegate", K::ReadOnly, tool_delegate, object_schema({{"task", prop("string")}}, {"task"}),
      "Give a self-contained research subtask to a subagent with read-only tools and a fresh context; it "
      "returns its final answer. Include everything it needs in the task. Several delegate calls in one reply "
      "run in parallel.");
  return tools;
}

}  // namespace brinvel
