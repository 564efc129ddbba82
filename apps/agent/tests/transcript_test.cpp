/*
 * Checks how a conversation becomes transcript entries and how those entries become JSON. Entries
 * arise in two ways: live events are folded one at a time into a growing list, while stored
 * messages are rebuilt in one call, and the two do not group text and thinking alike. The JSON
 * tests then pin the text caps and the comparison of a new list with the previous one. The rest
 * covers error wording, small text helpers and a line merge. The tests share no state, and they
 * mostly compare complete entries or exact strings, so a change in wording shows up here.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "transcript.h"

using namespace brinvel;
namespace e = brinvel::entry;

namespace {

std::vector<TranscriptEntry> apply_all(std::vector<AgentEvent> events, std::vector<SessionTodo>* todos_out = nullptr) {
  std::vector<TranscriptEntry> entries;
  std::vector<SessionTodo> todos;
  for (auto& ev : events) apply_agent_event(entries, todos, std::move(ev), ErrorSource::OtherService);
  if (todos_out) *todos_out = todos;
  return entries;
}

json msg(const char* text) { return json::parse(text); }

}  // namespace

TEST(ApplyAgentEvent, TextAndThinkingStretches) {
  // Neighbouring text pieces join into one Assistant entry, but a Notice between them closes it,
  // so the later "b" opens a new entry.
  EXPECT_EQ(apply_all({event::Text{"a"}, event::Text{"b"}}), (std::vector<TranscriptEntry>{e::Assistant{"ab", ""}}));
  EXPECT_EQ(apply_all({event::Text{"a"}, event::Notice{"n"}, event::Text{"b"}}),
            (std::vector<TranscriptEntry>{e::Assistant{"a", ""}, e::Notice{"n"}, e::Assistant{"b", ""}}));
  // Thinking may be followed by text in the same entry, but not the reverse: t1 and t2 join, "x"
  // fills the text beside them, and t3 then needs a second entry because text has already begun.
  EXPECT_EQ(apply_all({event::Thinking{"t1"}, event::Thinking{"t2"}, event::Text{"x"}, event::Thinking{"t3"}}),
            (std::vector<TranscriptEntry>{e::Assistant{"x", "t1t2"}, e::Assistant{"", "t3"}}));
  // Usage and stop events leave no trace in the transcript.
  EXPECT_EQ(apply_all({event::Usage{json::object()}, event::Stopped{"end_turn"}}), std::vector<TranscriptEntry>{});
}

TEST(ApplyAgentEvent, ToolsAndResults) {
  // A start and a call with the same id share one entry, the call supplying the input. The grep
  // start has an empty id, so the call with id t2 cannot find it and adds its own entry. The
  // result for "nope" matches nothing and is dropped, which leaves three entries.
  auto entries = apply_all({
      event::ToolStart{"t1", "shell"},
      event::ToolCall{json{{"command", "ls"}}, "t1", "shell"},
      event::ToolStart{"", "grep"},
      event::ToolCall{json{{"pattern", "x"}}, "t2", "grep"},
      event::ToolResult{true, "t1", "shell", "boom"},
      event::ToolResult{false, "t1", "shell", "fine"},
      event::ToolResult{false, "nope", "shell", "lost"},
  });
  ASSERT_EQ(entries.size(), 3u);
  // The second result for t1 replaces the first as a whole: the output goes from "boom" to "fine"
  // and the error flag returns to false. The last flag is true after a live result, whereas
  // history rebuilt from messages has it false.
  EXPECT_EQ(entries[0], (TranscriptEntry{e::Tool{"t1", "shell", json{{"command", "ls"}}, "fine", false, true}}));
  EXPECT_EQ(entries[1], (TranscriptEntry{e::Tool{"", "grep", json(), std::nullopt, false, false}}));
  EXPECT_EQ(entries[2], (TranscriptEntry{e::Tool{"t2", "grep", json{{"pattern", "x"}}, std::nullopt, false, false}}));
}

TEST(ApplyAgentEvent, ErrorsAreMadeFriendlyByTheirSource) {
  std::vector<TranscriptEntry> entries;
  std::vector<SessionTodo> todos;
  // The same 401 reads differently by source: the account service gets a fixed sign-in hint and
  // its body is ignored, the other service gets the message taken out of the JSON body.
  apply_agent_event(entries, todos, event::Error{"API 401: {}"}, ErrorSource::AccountService);
  apply_agent_event(entries, todos, event::Error{R"(API 401: {"error":{"message":"bad key"}})"}, ErrorSource::OtherService);
  EXPECT_EQ(entries, (std::vector<TranscriptEntry>{
                         e::Error{"Your Brinvel sign-in expired. Sign in again from Settings > Account."},
                         e::Error{"bad key"}}));
}

TEST(ApplyTodoUpdate, ReplaceMergeAndIgnore) {
  std::vector<SessionTodo> todos;
  apply_all({event::ToolCall{json::parse(R"({"todos":[{"id":"1","content":"a","status":"in_progress"},{"content":"b"}]})"),
                             "c1", "todo_list"}},
            &todos);
  // The fields are id, status and content in that order. An item without an id keeps an empty one,
  // and a missing status becomes "pending".
  EXPECT_EQ(todos, (std::vector<SessionTodo>{{"1", "in_progress", "a"}, {"", "pending", "b"}}));
  // Merging matches by id. Item 1 takes the new status but keeps "a", because empty content does
  // not overwrite; the item without an id stays as it was; the unknown id 3 is appended.
  apply_todo_update(todos, json::parse(R"({"merge":true,"todos":[{"id":"1","status":"completed","content":""},{"id":"3","content":"c"}]})"));
  EXPECT_EQ(todos, (std::vector<SessionTodo>{{"1", "completed", "a"}, {"", "pending", "b"}, {"3", "pending", "c"}}));
  apply_todo_update(todos, json::parse(R"({"todos":"nope"})"));
  EXPECT_EQ(todos.size(), 3u);
  // Merging needs a real boolean. The string "true" does not count, so the whole list is replaced.
  apply_todo_update(todos, json::parse(R"({"merge":"true","todos":[{"id":"9","content":"z"}]})"));
  EXPECT_EQ(todos, (std::vector<SessionTodo>{{"9", "pending", "z"}}));
}

TEST(EntriesFromMessages, RebuildsStoredHistory) {
  std::vector<json> messages = {
      msg(R"({"role":"user","content":[{"type":"image","source":{}},{"type":"text","text":"look"}]})"),
      msg(R"({"role":"assistant","content":[{"type":"text","text":"I "},{"type":"thinking","thinking":"hm"},
             {"type":"text","text":"will"},{"type":"tool_use","id":"u1","name":"read_file","input":{"path":"a"}},
             {"type":"text","text":"done"}]})"),
      msg(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"u1","is_error":true,
             "content":[{"type":"text","text":"l1"},{"type":"image"},{"type":"text","text":"l2"}]}]})"),
      msg(R"({"role":"assistant","content":[{"type":"tool_use","id":"u2","name":"glob","input":{"pattern":"*"}}]})"),
      msg(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"u2","content":"x.rs"}]})"),
      msg(R"({"role":"user","content":"[CONTEXT COMPACTION] Earlier turns were summarised.\r\nThe summary..."})"),
      msg(R"({"role":"user","content":"[Reflection] look back"})"),
      msg(R"({"role":"assistant","content":[{"type":"tool_use","id":"r1","name":"memory","input":{}}]})"),
      msg(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"r1","content":"ok"}]})"),
      msg(R"({"role":"assistant","content":"noted"})"),
      msg(R"({"role":"user","content":"next"})"),
      msg(R"({"role":"assistant","content":"sure"})"),
      msg(R"({"role":"system","content":"ignored"})"),
  };
  std::vector<TranscriptEntry> expect = {
      e::User{"[image]"},
      e::User{"look"},
      e::Assistant{"I will", "hm"},
      e::Tool{"u1", "read_file", json{{"path", "a"}}, "l1\nl2", true, false},
      e::Assistant{"done", ""},
      e::Tool{"u2", "glob", json{{"pattern", "*"}}, "x.rs", false, false},
      e::Notice{"[CONTEXT COMPACTION] Earlier turns were summarised."},
      e::User{"next"},
      e::Assistant{"sure", ""},
  };
  EXPECT_EQ(entries_from_messages(messages), expect);

  // The first line is 20 + 200 = 220 characters long, so the notice is cut inside it, at 120, and
  // no ellipsis is added.
  std::string long_header = "[CONTEXT COMPACTION " + std::string(200, 'x') + "\nmore";
  auto cut = entries_from_messages({json{{"role", "user"}, {"content", long_header}}});
  EXPECT_EQ(std::get<e::Notice>(cut[0]).text, long_header.substr(0, 120));
}

TEST(ToolCallTitle, EveryBuiltInAndOthers) {
  struct Case {
    const char* name;
    const char* input;
    const char* title;
    const char* detail;
  };
  // Missing or mistyped arguments give an empty detail, never an error: a path of 5 yields "". The
  // process detail joins action and id with a space even when both are absent, hence " ". The
  // patch detail names added and updated files but not the deleted "d", and drops the "\r" after
  // u.rs. A tool without a title of its own shows its raw name and no detail, as web_search does.
  const Case cases[] = {
      {"read_file", R"({"path":"a.rs"})", "Read", "a.rs"},
      {"write_file", R"({"path":"b"})", "Write", "b"},
      {"edit_file", R"({"path":"c"})", "Edit", "c"},
      {"patch", R"({"patch":"*** Begin Patch\n*** Add File: n.txt\n+x\n*** Update File: u.rs\r\n*** Delete File: d\n*** End Patch"})",
       "Patch", "n.txt, u.rs"},
      {"glob", R"({"pattern":"*.rs"})", "Glob", "*.rs"},
      {"grep", R"({"pattern":"fn"})", "Search", "fn"},
      {"shell", R"({"command":"ls -la"})", "Run", "ls -la"},
      {"process", "{}", "Process", " "},
      {"process", R"({"action":"poll","id":"p1"})", "Process", "poll p1"},
      {"todo_list", R"({"todos":[]})", "Plan", ""},
      {"web_search", R"({"query":"q"})", "web_search", ""},
      {"web_fetch", R"({"url":"https://x"})", "Fetch", "https://x"},
      {"memory", R"({"action":"add","file":"user"})", "Memory", "add user"},
      {"skill_manage", R"({"name":"s"})", "Skill", "s"},
      {"skill_view", R"({"name":"s"})", "Skill", "s"},
      {"session_search", R"({"query":"q"})", "Search sessions", "q"},
      {"delegate", R"({"task":"t"})", "Delegate", "t"},
      {"mcp__fs__read", R"({"path":"x"})", "mcp__fs__read", ""},
      {"read_file", R"({"path":5})", "Read", ""},
  };
  for (const auto& c : cases) {
    auto [title, detail] = tool_call_title(c.name, json::parse(c.input));
    EXPECT_EQ(title, c.title) << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
  }
}

TEST(TranscriptJson, EntriesWithCaps) {
  // The limit itself still fits: 8000 characters stay whole, and one more causes a cut to 8000
  // plus the ellipsis.
  EXPECT_EQ(ellipsize(std::string(8000, 'a'), 8000), std::string(8000, 'a'));
  EXPECT_EQ(ellipsize(std::string(8001, 'a'), 8000), std::string(8000, 'a') + "…");
  // The letter takes two bytes in UTF-8, which shows that the cap counts characters: 2000 letters
  // and the ellipsis make 2001. A cut at 2000 bytes would leave 1000 letters.
  std::string greek;
  for (int i = 0; i < 3000; ++i) greek += "λ";
  json a = transcript_entry_json(e::Assistant{"whole", greek});
  EXPECT_EQ(char_count(a["thinking"].get<std::string>()), 2001u);

  // The dumped keys come out in alphabetical order, whatever order they were set in, so comparing
  // the whole string is stable. A tool with no output yet gives null, not "".
  EXPECT_EQ(dump_compact(transcript_entry_json(e::Tool{"1", "shell", json{{"command", "ls"}}, std::nullopt, false, false})),
            R"({"detail":"ls","error":false,"name":"shell","output":null,"t":"tool","title":"Run"})");
  json err = transcript_entry_json(e::Tool{"1", "shell", json::object(), std::string(2000, 'e'), true, true});
  EXPECT_EQ(err["output"], std::string(1500, 'e') + "…");
  EXPECT_EQ(err["error"], true);
  // The answer is a small number with three states: 0 is false, 1 is true and 2 becomes null.
  for (auto [answer, expect] : {std::pair<uint8_t, json>{2, nullptr}, {1, true}, {0, false}}) {
    json j = transcript_entry_json(e::Approval{"shell", json{{"command", "rm"}}, answer});
    EXPECT_EQ(j["answer"], expect);
    EXPECT_EQ(j["tool"], "shell");
    EXPECT_EQ(j["detail"], "rm");
  }
  EXPECT_EQ(transcript_entry_json(e::Notice{std::string(600, 'n')})["text"], std::string(500, 'n') + "…");
  EXPECT_EQ(transcript_entry_json(e::Error{"x"}), (json{{"t", "error"}, {"text", "x"}}));
  EXPECT_EQ(transcript_entry_json(e::User{"hi"}), (json{{"t", "user"}, {"text", "hi"}}));
}

TEST(TranscriptJson, SummaryAndCommonPrefix) {
  json summary = session_summary_json("T", true, false, true, {{"1", "pending", "a"}}, 42);
  EXPECT_EQ(dump_compact(summary),
            R"({"busy":false,"kind":"code","title":"T","todos":[{"content":"a","status":"pending"}],"tokens":42,"waiting":true})");
  std::vector<json> two = {json{{"t", "user"}}, json{{"t", "assistant"}}};
  PreviousPublish prev{two, summary};
  // The pair holds the number of equal leading entries and a code: 1 when there is no previous
  // state, 2 when nothing changed, 0 when anything differs.
  EXPECT_EQ(common_prefix_len(std::nullopt, two, summary), (std::pair<size_t, uint8_t>{0, 1}));
  EXPECT_EQ(common_prefix_len(prev, two, summary), (std::pair<size_t, uint8_t>{2, 2}));
  auto three = two;
  three.push_back(json{{"t", "notice"}});
  EXPECT_EQ(common_prefix_len(prev, three, summary), (std::pair<size_t, uint8_t>{2, 0}));
  // A changed summary alone gives code 0, although both entries still match.
  EXPECT_EQ(common_prefix_len(prev, two, json{{"busy", true}}), (std::pair<size_t, uint8_t>{2, 0}));
  auto changed = two;
  changed[1]["x"] = 1;
  EXPECT_EQ(common_prefix_len(prev, changed, summary), (std::pair<size_t, uint8_t>{1, 0}));
  // A shortened list also gives code 0, even though what is left of it matches the old start.
  EXPECT_EQ(common_prefix_len(prev, {two[0]}, summary), (std::pair<size_t, uint8_t>{1, 0}));
}

TEST(FriendlyErrorText, EveryBranchForBothSources) {
  // The leading space is part of the hint because it is appended to a message. For a bare "API
  // 429" the message is empty, so the result starts with that space.
  const std::string upgrade = " You can upgrade or check usage in Settings > Plan & Usage.";
  const std::string signin = "Your Brinvel sign-in expired. Sign in again from Settings > Account.";
  std::string html = "<html>" + std::string(400, 'h');
  struct Case {
    std::string text;
    std::string account, other;
  };
  // A 429 adds the hint and a 401 is replaced for the account service alone. The HTML body is 406
  // characters and is cut to 300 without an ellipsis. Text with no status after "API" passes
  // through unchanged.
  const Case cases[] = {
      {R"(API 429: {"error":"Daily limit reached."})", "Daily limit reached." + upgrade, "Daily limit reached."},
      {"API 401: whatever", signin, "whatever"},
      {R"(API 500: {"error":{"message":"overloaded"}})", "overloaded", "overloaded"},
      {"API 500: " + html, html.substr(0, 300), html.substr(0, 300)},
      {"cancelled", "cancelled", "cancelled"},
      {"API", "API", "API"},
      {"API 429", upgrade, ""},
      {"API 401", signin, ""},
      {"API 503", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friendly_error_text(c.text, ErrorSource::AccountService), c.account) << c.text;
    EXPECT_EQ(friendly_error_text(c.text, ErrorSource::OtherService), c.other) << c.text;
  }
}

TEST(SmallHelpers, ModesPlanPrefixAndImages) {
  EXPECT_EQ(parse_mode_name("ask"), 0);
  // Both "ask" and "plan" give 0, so the number cannot tell them apart; apply_plan_mode below
  // works from the name instead.
  EXPECT_EQ(parse_mode_name("plan"), 0);
  EXPECT_EQ(parse_mode_name("auto-edit"), 1);
  EXPECT_EQ(parse_mode_name("auto"), 2);
  EXPECT_EQ(parse_mode_name("Auto"), std::nullopt);
  EXPECT_EQ(apply_plan_mode("plan", "do it"), "/plan do it");
  // Text that already starts with a slash gets no second command in front of it, and empty text
  // stays empty.
  EXPECT_EQ(apply_plan_mode("plan", "/review"), "/review");
  EXPECT_EQ(apply_plan_mode("plan", ""), "");
  EXPECT_EQ(apply_plan_mode("ask", "do it"), "do it");

  json cmd = {{"images", json::array()}};
  cmd["images"].push_back({{"data", "https://x/y.png"}, {"name", "web"}});
  for (int i = 0; i < 6; ++i) cmd["images"].push_back({{"data", "data:image/png;base64,AA" + std::to_string(i)}});
  // Index 1 is the first data URL, since the web link sits at index 0.
  cmd["images"][1]["name"] = std::string(150, 'n');
  auto images = read_image_attachments(cmd);
  // The limit of four counts accepted images. The link is passed over first, so AA0 to AA3 remain;
  // a limit on the raw list would have left three. Names are cut to 100 characters, and a missing
  // one becomes "image".
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].first, std::string(100, 'n'));
  EXPECT_EQ(images[1], (std::pair<std::string, std::string>{"image", "data:image/png;base64,AA1"}));
  EXPECT_TRUE(read_image_attachments(json{{"images", "x"}}).empty());
}

TEST(MergeThreeWay, RemoteWinsLocalAddsAndDeletes) {
  // The local side removed b and added d. The result is the remote text without b, then d at the
  // end: a, c, e, d.
  EXPECT_EQ(merge_three_way("a\nb\nc\n", "a\nc\nd\n", "a\nb\nc\ne\n"), "a\nc\ne\nd\n");
  EXPECT_EQ(merge_three_way("", "", ""), "");
  // Repeated remote lines are kept, "\r\n" becomes "\n", and a missing final newline is supplied.
  EXPECT_EQ(merge_three_way("a", "a\r\nb", "a\na\nc"), "a\na\nc\nb\n");
  EXPECT_EQ(merge_three_way("x\n", "", "x\ny\n"), "y\n");
  // Only a "\r" before "\n" ends a line; a last one is part of the line.
  struct Case {
    const char *base, *local, *remote, *merged;
  } carriage_returns[] = {
      {"", "", "a\r", "a\r\n"},
      {"a\r", "a\r", "a\r\nb\r", "a\nb\r\n"},
      {"a\r\n", "a\r", "a\n", "a\r\n"},
  };
  // In the last row "a" and "a\r" are different lines: the local side has removed the first and
  // added the second, so the result is "a\r" followed by the newline.
  for (const auto& c : carriage_returns)
    EXPECT_EQ(merge_three_way(c.base, c.local, c.remote), c.merged) << c.base << "|" << c.local << "|" << c.remote;
  // A line added on both sides appears once.
  EXPECT_EQ(merge_three_way("", "same\n", "same\n"), "same\n");
}
