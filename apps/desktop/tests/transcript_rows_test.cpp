// The transcript's pure parts: how a transcript is cut into rows, the group
// labels, the step verbs and details, and the output's row count.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desk/chat/tool_groups.h"
#include "desk/chat/tool_steps.h"

using namespace brinvel;

namespace {

// A transcript written as letters: U user, A reply with text, a empty reply,
// T finished tool, t running tool, P approval, N notice, X error.
std::vector<TranscriptEntry> transcript(std::string_view letters) {
  std::vector<TranscriptEntry> out;
  for (char c : letters) {
    switch (c) {
      case 'U': out.push_back(entry::User{"question"}); break;
      case 'A': out.push_back(entry::Assistant{"reply", ""}); break;
      // Empty refers to the first string alone: the entry still carries thinking text in its
      // second, and the row rules treat it differently from a reply with words.
      case 'a': out.push_back(entry::Assistant{"", "thinking"}); break;
      case 'T': out.push_back(entry::Tool{.name = "shell", .input = {{"command", "ls"}}, .output = "ok"}); break;
      // Leaving `output` unset is what makes this tool a running one; the finished tool above
      // differs only in having a value there.
      case 't': out.push_back(entry::Tool{.name = "shell", .input = {{"command", "ls"}}}); break;
      case 'P': out.push_back(entry::Approval{"shell", {{"command", "rm x"}}, 2}); break;
      case 'N': out.push_back(entry::Notice{"notice"}); break;
      case 'X': out.push_back(entry::Error{"error"}); break;
      // An unknown letter adds no entry, so every later index in the expected rows would shift
      // down by one.
      default: break;
    }
  }
  return out;
}

// Rows written back as "E0 T G[1,2] G*[3]" (T the todo row, * a live group).
std::string rows_text(const std::vector<TranscriptRow>& rows) {
  std::vector<std::string> parts;
  for (const TranscriptRow& r : rows) {
    if (const auto* e = std::get_if<row::Entry>(&r)) parts.push_back(fmt::format("E{}", e->index));
    else if (std::holds_alternative<row::TodoPanel>(r)) parts.push_back("T");
    else {
      // `std::get` throws if the row is none of the three kinds handled here, so a new row kind
      // fails the test instead of being printed wrongly. Members are positions in the whole
      // transcript, not within the group.
      const auto& g = std::get<row::ToolGroup>(r);
      parts.push_back(fmt::format("G{}[{}]", g.live ? "*" : "", fmt::join(g.members, ",")));
    }
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

}  // namespace

// Each case goes from letters to entries, through the grouping, and back to text, so a letter's
// position in `entries` is the index seen in `rows`. In "UTPT" the tools are 1 and 3 and the
// approval is 2, which gives "E0 G[1,3] E2": a group's members need not be adjacent.
TEST(GroupTranscriptRows, Table) {
  struct Case {
    const char* what;
    const char* entries;
    bool busy, todo;
    const char* rows;
  };
  const Case cases[] = {
      {"no tools: every entry stands alone", "UAUA", false, false, "E0 E1 E2 E3"},
      {"opening reply, tools, closing reply", "UATTTA", false, false, "E0 E1 G[2,3,4] E5"},
      {"a closing reply with text ends the live state while busy", "UATTTA", true, false, "E0 E1 G[2,3,4] E5"},
      {"the second text reply before the tools folds in", "UAAT", false, false, "E0 E1 G[2,3]"},
      {"an approval among the tools follows the group", "UTPT", false, false, "E0 G[1,3] E2"},
      {"notices and errors follow too", "UTNXT", false, false, "E0 G[1,4] E2 E3"},
      {"a remark between tools folds in", "UTAT", false, false, "E0 G[1,2,3]"},
      {"running tool and an empty reply at the live end", "UAta", true, false, "E0 E1 G*[2,3]"},
      {"an empty reply after the last tool stands alone once finished", "UTa", false, false, "E0 G[1] E2"},
      {"an empty reply after the last tool of an earlier turn stands alone", "UTaUA", true, false,
       "E0 G[1] E2 E3 E4"},
      {"a trailing notice keeps the group live", "UtN", true, false, "E0 G*[1] E2"},
      {"a notice before the first tool stands above the group", "UNT", false, false, "E0 E1 G[2]"},
      {"a lead reply after an empty one goes below the group", "UaAT", false, false, "E0 G[1,3] E2"},
      {"a transcript that opens without a user message", "AT", true, false, "E0 G*[1]"},
      {"the todo row stands right above the last turn's group", "UTUAt", true, true, "E0 G[1] E2 E3 T G*[4]"},
      {"a last turn without tools has no todo row", "UTUA", true, true, "E0 G[1] E2 E3"},
      {"the todo row even when the last group is finished", "UTA", true, true, "E0 T G[1] E2"},
      {"an empty transcript", "", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TranscriptEntry> entries = transcript(c.entries);
    EXPECT_EQ(rows_text(group_transcript_rows(entries, c.busy, c.todo)), c.rows);
  }
}

TEST(ToolGroupLabels, Table) {
  // The default output makes a finished tool; passing `std::nullopt` makes a running one.
  auto tool = [](std::string name, json input = json::object(), std::optional<std::string> output = "done") {
    return TranscriptEntry(entry::Tool{.name = std::move(name), .input = std::move(input), .output = std::move(output)});
  };
  struct Summary {
    std::vector<std::string> names;
    const char* label;
  };
  const Summary summaries[] = {
      {{"read_file", "read_file", "read_file", "shell", "todo_list"}, "Read 3 files, ran 1 command"},
      {{"grep", "browser_open", "browser_open", "process"}, "Searched once, browsed 2 pages, 1 other step"},
      {{"todo_list", "todo_list"}, "Planned the work"},
      {{"write_file"}, "Created 1 file"},
      {{"shell", "write_file", "write_file", "patch", "edit_file", "shell", "read_file"},
       "Read 1 file, created 2 files, edited 2 files, ran 2 commands"},
      {{"glob", "web_search", "session_search"}, "Searched 3 times"},
      {{"web_fetch", "browser_read"}, "Browsed 2 pages"},
      {{"mcp__github__create_issue", "todo_list", "memory"}, "2 other steps"},
  };
  for (const Summary& s : summaries) {
    SCOPED_TRACE(s.label);
    std::vector<TranscriptEntry> entries;
    std::vector<size_t> members;
    for (const std::string& n : s.names) {
      // The size before the push is the index the new entry will get.
      members.push_back(entries.size());
      entries.push_back(tool(n));
    }
    // The remark is listed as a member too, as folded replies are in real groups, and must not add
    // to any count.
    entries.push_back(entry::Assistant{"a remark is no step", ""});
    members.push_back(entries.size() - 1);
    EXPECT_EQ(activity_summary(members, entries), s.label);
  }

  struct Live {
    TranscriptEntry entry;
    const char* label;
  };
  const Live lives[] = {
      {tool("shell", {{"command", "npm test"}}, std::nullopt), "Running npm test"},
      {tool("read_file", {{"path", "C:\\src\\main.rs"}}, std::nullopt), "Reading main.rs"},
      {tool("browser_read", json::object(), std::nullopt), "Reading the page"},
      {tool("shell", {{"command", "npm test"}}), "Thinking"},
      {tool("todo_list", json::object(), std::nullopt), "Thinking"},
      {entry::Assistant{"", "hmm"}, "Thinking"},
  };
  for (const Live& l : lives) EXPECT_EQ(thinking_indicator(l.entry), l.label);

  // Fractions are cut, not rounded, so 59.9 never shows as "60s". Minutes do not roll over into
  // hours: 3725 is 62 * 60 + 5. NaN has to be caught before any conversion to an integer, which
  // would be undefined.
  const std::pair<double, const char*> times[] = {
      {0, "0s"}, {59.9, "59s"}, {60, "1m 0s"}, {65, "1m 5s"}, {3725, "62m 5s"}, {-4, "0s"}, {NAN, "0s"}};
  for (const auto& [seconds, text] : times) EXPECT_EQ(elapsed_text(seconds), text) << seconds;
}

TEST(ToolSteps, VerbsDetailsAndRowCounts) {
  // Adding or removing a verb entry fails here until the count is updated.
  EXPECT_EQ(TOOL_VERBS.size(), 21u);
  // Names match exactly, including case, and anything not in the table falls back to "Used" and
  // "Using".
  const std::tuple<const char*, const char*, const char*> verbs[] = {
      {"read_file", "Read", "Reading"},
      {"grep", "Searched for", "Searching for"},
      {"session_search", "Searched past sessions for", "Searching past sessions for"},
      {"browser_back", "Went back", "Going back"},
      {"mcp__github__create_issue", "Used", "Using"},
      {"todo_list", "Used", "Using"},
      {"Read_file", "Used", "Using"},
  };
  for (const auto& [name, past, present] : verbs) {
    EXPECT_EQ(tool_verbs(name).first, past) << name;
    EXPECT_EQ(tool_verbs(name).second, present) << name;
  }

  struct Detail {
    const char* name;
    json input;
    const char* detail;
  };
  // Paths keep what follows the last slash of either kind, so a trailing slash leaves nothing,
  // while a grep pattern keeps its slash. Ids are written as JSON, hence the quotes around a
  // string id and null for a missing one or for input that is no object. Line breaks in a command
  // become spaces.
  const Detail details[] = {
      {"read_file", {{"path", "C:\\Users\\me\\project\\main.rs"}}, "main.rs"},
      {"write_file", {{"path", "src/app/"}}, ""},
      {"edit_file", {{"path", "plain.txt"}}, "plain.txt"},
      {"browser_click", {{"id", 12}}, "#12"},
      {"browser_type", {{"id", "7"}, {"text", "hi"}}, "#\"7\""},
      {"browser_click", json::object(), "#null"},
      {"browser_click", json("not an object"), "#null"},
      {"shell", {{"command", "make\nmake test"}}, "make make test"},
      {"grep", {{"pattern", "a/b"}}, "a/b"},
  };
  for (const Detail& d : details) EXPECT_EQ(tool_step_detail(d.name, d.input), d.detail) << d.name;

  auto lines = [](size_t n, std::string_view end = "\n") {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += fmt::format("line {}{}", i, end);
    return s;
  };
  // A line break ends a row and does not open another, so "one" and "one\n" both count 1. Counting
  // stops at 41, which therefore means more than 40 lines: 40 full lines plus an unfinished tail
  // give the same result as 100000.
  const std::pair<std::string, size_t> counts[] = {
      {"", 0},
      {"one", 1},
      {"one\n", 1},
      {"\n", 1},
      {"one\n\ntwo", 3},
      {lines(3, "\r\n"), 3},
      {lines(40), 40},
      {lines(41), 41},
      {lines(100000), 41},
      {lines(40) + "tail", 41},
  };
  // The cut keeps a failure message short for the huge inputs.
  for (const auto& [text, rows] : counts) EXPECT_EQ(output_row_count(text), rows) << text.substr(0, 40);
  // Unlike the row count, this one has no cap.
  EXPECT_EQ(text_line_count(lines(100000)), 100000u);
}
