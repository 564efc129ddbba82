#include "tools/todo.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "tools/handlers.h"

using namespace brinvel;

namespace brinvel {
void PrintTo(const TodoItem& t, std::ostream* os) {
  *os << "{" << t.id << ", " << t.content << ", " << t.status << ", " << t.parent.value_or("-") << "}";
}
}  // namespace brinvel

namespace {

// GoogleTest builds a new fixture object for each test, and with it a new ctx_ and an empty list.
class TodoTest : public ::testing::Test {
 protected:
  ToolOutput call(const json& input) { return tool_todo_list(input, ctx_); }
  ToolOutput call(const char* input_text) { return call(json::parse(input_text)); }
  // Calls and expects success; gives the parsed answer.
  json ok(const json& input) {
    ToolOutput out = call(input);
    // Streams the tool's own error text, so a failed call shows its reason before the parse below
    // is tried.
    EXPECT_FALSE(out.is_error) << out.text;
    return json::parse(out.text);
  }
  json ok(const char* input_text) { return ok(json::parse(input_text)); }
  std::vector<TodoItem> stored() {
    // Copies the list under the lock the state is guarded by, so the caller can inspect it without
    // holding the lock.
    std::lock_guard g(ctx_.state->mutex);
    return ctx_.state->state.todos;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& t : stored()) out.push_back(t.id);
    return out;
  }

  ToolContext ctx_{.folder = "/tmp", .home = "/tmp", .state = std::make_shared<SharedToolState>(), .delegate_hook = {}};
};

TodoItem item(std::string id, std::string content, std::string status, std::optional<std::string> parent = {}) {
  return TodoItem{std::move(id), std::move(content), std::move(status), std::move(parent)};
}

}  // namespace

TEST_F(TodoTest, ReadOnANewAgentIsEmpty) {
  for (const char* input : {"{}", R"({"todos":"x"})", R"({"todos":null,"merge":true})"}) {
    EXPECT_EQ(call(input), ToolOutput::ok(R"({"summary":{"cancelled":0,"completed":0,"in_progress":0,"pending":0,)"
                                          R"("total":0},"todos":[]})"))
        << input;
  }
}

TEST_F(TodoTest, ReplaceAnswersTheWholeListAsCompactJson) {
  // The expected text also fixes details: " Plan " is trimmed, keys come in alphabetical order,
  // and `parent` is left out when unset. Since b has a parent the list is not flat, so b stays
  // behind the pending a although it is in progress.
  EXPECT_EQ(call(R"({"todos":[{"id":"a","content":" Plan ","status":"pending"},)"
                 R"({"id":"b","content":"Build é","status":"in_progress","parent":"a"},)"
                 R"({"id":"c","content":"Ship","status":"completed"}]})"),
            ToolOutput::ok(R"({"summary":{"cancelled":0,"completed":1,"in_progress":1,"pending":1,"total":3},)"
                           R"("todos":[{"content":"Plan","id":"a","status":"pending"},)"
                           R"({"content":"Build é","id":"b","parent":"a","status":"in_progress"},)"
                           R"({"content":"Ship","id":"c","status":"completed"}]})"));
  // A read gives the same list; a new replace drops it.
  EXPECT_EQ(ok("{}")["summary"]["total"], 3);
  ok(R"({"todos":[{"id":"z","content":"Only","status":"pending"}]})");
  // Nothing of a, b and c is left: without `merge` the new array becomes the whole list.
  EXPECT_EQ(ids(), std::vector<std::string>{"z"});
  // An empty array empties the list.
  EXPECT_EQ(ok(R"({"todos":[]})")["summary"]["total"], 0);
}

TEST_F(TodoTest, ReplaceWithTheSameIdTwiceKeepsTheLaterAtTheFirstPlace) {
  ok(R"({"todos":[{"id":"a","content":"first","status":"pending"},{"id":"b","content":"B","status":"pending"},)"
     R"({"id":"a","content":"second","status":"completed"}]})");
  // The second "a" overwrites the content and status of the first but takes over its position, so
  // a still comes before b.
  EXPECT_EQ(stored(), (std::vector<TodoItem>{item("a", "second", "completed"), item("b", "B", "pending")}));
}

TEST_F(TodoTest, MergeUpdatesByIdAndAppendsNewOnes) {
  ok(R"({"todos":[{"id":"1","content":"One","status":"pending"},{"id":"2","content":"Two","status":"pending"}]})");
  // An update needs only the id and the fields that change; content may be missing here because
  // item 1 already has some.
  ok(R"({"merge":true,"todos":[{"id":"1","status":"completed"}]})");
  EXPECT_EQ(stored(), (std::vector<TodoItem>{item("1", "One", "completed"), item("2", "Two", "pending")}));

  // A status not written exactly leaves the item; a new item's status is lower-cased.
  ok(R"({"merge":true,"todos":[{"id":"2","status":"Completed"},{"id":"3","content":"Three","status":"Completed"}]})");
  EXPECT_EQ(stored(), (std::vector<TodoItem>{item("1", "One", "completed"), item("2", "Two", "pending"),
                                             item("3", "Three", "completed")}));

  // Blank content leaves it; other content is trimmed and not cut.
  std::string long_content(5000, 'x');
  // The 5000 characters are more than the 4000 that creation keeps (see CapsOnContentAndCount), so
  // finding them all stored shows that an update does not apply that cap.
  ok(json{{"merge", true},
          {"todos", {{{"id", "1"}, {"content", "  "}}, {{"id", "2"}, {"content", " " + long_content + " "}}}}});
  EXPECT_EQ(stored()[0].content, "One");
  EXPECT_EQ(stored()[1].content, long_content);

  // Merge counts only when it is the boolean true.
  ok(R"({"merge":"true","todos":[{"id":"9","content":"Nine","status":"pending"}]})");
  // The string "true" made this call a replace, so items 1 to 3 are gone.
  EXPECT_EQ(ids(), std::vector<std::string>{"9"});
}

TEST_F(TodoTest, MergeParentRules) {
  ok(R"({"todos":[{"id":"p","content":"P","status":"pending"},{"id":"c","content":"C","status":"pending"}]})");
  ok(R"({"merge":true,"todos":[{"id":"c","parent":"p"}]})");
  EXPECT_EQ(stored()[1].parent, "p");
  ok(R"({"merge":true,"todos":[{"id":"c","status":"in_progress"}]})");  // absent parent leaves it
  // With its parent still set the list is not flat, so c keeps index 1 although it is now in
  // progress.
  EXPECT_EQ(stored()[1].parent, "p");
  for (const char* clear : {R"(null)", R"("")", R"(5)"}) {
    ok(R"({"merge":true,"todos":[{"id":"c","parent":"p"}]})");
    ok(json::parse(std::string(R"({"merge":true,"todos":[{"id":"c","parent":)") + clear + "}]}"));
    EXPECT_EQ(stored()[1].parent, std::nullopt) << clear;
  }
  // A merge may make an item its own parent; the list is then not flat, so the
  // item in progress stays behind the pending one.
  ok(R"({"todos":[{"id":"p","content":"P","status":"pending"},{"id":"c","content":"C","status":"pending"}]})");
  ok(R"({"merge":true,"todos":[{"id":"c","parent":"c","status":"in_progress"}]})");
  EXPECT_EQ(stored(), (std::vector<TodoItem>{item("p", "P", "pending"), item("c", "C", "in_progress", "c")}));
  // A dangling parent set by a merge is cleared.
  ok(R"({"merge":true,"todos":[{"id":"c","parent":"nobody"}]})");
  EXPECT_EQ(stored()[0].id, "c");  // flat again: in progress moves ahead
  EXPECT_EQ(stored()[0].parent, std::nullopt);
}

TEST_F(TodoTest, ItemsWithoutIdAreSeparateQuestionMarks) {
  ok(R"({"todos":[{"content":"a"},{"content":"b","id":"  "},{"content":"c","id":7}]})");
  // Absent, blank and non-string ids all become "?". The rule that a repeated id overwrites the
  // earlier item does not apply to them, or only "c" would remain.
  EXPECT_EQ(stored(), (std::vector<TodoItem>{item("?", "a", "pending"), item("?", "b", "pending"),
                                             item("?", "c", "pending")}));
}

TEST_F(TodoTest, CreationDropsSelfAndDanglingParents) {
  // Parents are trimmed before they are compared: " a " on item a is its own id and is dropped,
  // while the same text on item c links it to a. "ghost" names no item in the list and is dropped
  // too.
  ok(R"({"todos":[{"id":"a","content":"A","status":"pending","parent":" a "},)"
     R"({"id":"b","content":"B","status":"pending","parent":"ghost"},)"
     R"({"id":"c","content":"C","status":"pending","parent":" a "}]})");
  EXPECT_EQ(stored(), (std::vector<TodoItem>{item("a", "A", "pending"), item("b", "B", "pending"),
                                             item("c", "C", "pending", "a")}));
}

TEST_F(TodoTest, InProgressMovesAheadOfPendingInAFlatListOnly) {
  ok(R"({"todos":[{"id":"1","content":"x","status":"completed"},{"id":"2","content":"x","status":"pending"},)"
     R"({"id":"3","content":"x","status":"pending"},{"id":"4","content":"x","status":"in_progress"},)"
     R"({"id":"5","content":"x","status":"in_progress"}]})");
  // Items 4 and 5 move to just before the first pending item and keep their own order. The
  // completed item 1 does not move, and neither do 2 and 3 relative to each other.
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "4", "2", "3", "5"}));

  ok(R"({"todos":[{"id":"1","content":"x","status":"pending"},{"id":"2","content":"x","status":"pending","parent":"1"},)"
     R"({"id":"3","content":"x","status":"in_progress"}]})");
  // One parent anywhere is enough to stop the reordering: item 3 has none itself but stays last,
  // since moving items could part children from their parents.
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(TodoTest, CapsOnContentAndCount) {
  std::string content;
  // A letter that takes two bytes in UTF-8 makes a cap counted in bytes differ from one counted in
  // characters: 5000 of them are 10,000 bytes.
  for (int i = 0; i < 5000; ++i) content += "é";
  ok(json{{"todos", {{{"id", "a"}, {"content", content}}}}});
  EXPECT_EQ(stored()[0].content, std::string(take_chars(content, 4000)));

  json many = json::array();
  for (int i = 0; i < 300; ++i) many.push_back({{"id", std::to_string(i)}, {"content", "c"}, {"status", "pending"}});
  json answer = ok(json{{"todos", many}});
  // Of 300 items the first 256 are kept, ids "0" to "255", and the other 44 are dropped without an
  // error.
  EXPECT_EQ(answer["summary"]["total"], 256);
  EXPECT_EQ(answer["todos"].size(), 256u);
  EXPECT_EQ(stored().back().id, "255");
}

TEST_F(TodoTest, EmptyContentFailsAndChangesNothing) {
  ok(R"({"todos":[{"id":"keep","content":"K","status":"pending"}]})");
  // The message names the failing item by its id, or "?" when it has none or is not an object at
  // all, like the 7. Content that is not a string counts as empty. In a merge the rule hits only
  // ids not yet in the list, since known items may leave content out.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"todos":[{"id":"n","content":"N"},{"id":"bad","content":"   "}]})",
       "todo 'bad' has empty content; every item needs a description"},
      {R"({"todos":[{"status":"pending"}]})", "todo '?' has empty content; every item needs a description"},
      {R"({"merge":true,"todos":[{"id":"new","content":5}]})",
       "todo 'new' has empty content; every item needs a description"},
      {R"({"todos":[7]})", "todo '?' has empty content; every item needs a description"},
  };
  for (const auto& [input, error] : cases) {
    EXPECT_EQ(call(input), ToolOutput::error(error)) << input;
    // In the first case a valid item n comes before the bad one, yet it is not stored either: a
    // call takes effect as a whole or not at all.
    EXPECT_EQ(stored(), std::vector<TodoItem>{item("keep", "K", "pending")}) << input;
  }
}

TEST(ParseTodoItem, Normalisation) {
  // Id, content and parent are trimmed, but status is only lower-cased: " completed" matches
  // nothing and falls back to pending, and " pending " ends up as pending by the same fallback.
  // The parent "y" stays although no such item exists, because parsing one item cannot see the
  // list; dropping dangling parents is left to the handling of the whole list. In the last case
  // the missing id becomes "?" first, so the parent "?" counts as the item itself.
  const struct {
    const char* input;
    TodoItem expected;
  } cases[] = {
      {R"({"id":" x ","content":" c ","status":"IN_PROGRESS"})", item("x", "c", "in_progress")},
      {R"({"id":"x","content":"c","status":"Cancelled"})", item("x", "c", "cancelled")},
      {R"({"id":"x","content":"c","status":" pending "})", item("x", "c", "pending")},
      {R"({"id":"x","content":"c","status":" completed"})", item("x", "c", "pending")},
      {R"({"id":"x","content":"c","status":"done"})", item("x", "c", "pending")},
      {R"({"id":"x","content":"c","status":3})", item("x", "c", "pending")},
      {R"({"id":"x","content":"c"})", item("x", "c", "pending")},
      {R"({"id":"x","content":"c","parent":" y "})", item("x", "c", "pending", "y")},
      {R"({"id":"x","content":"c","parent":"x"})", item("x", "c", "pending")},
      {R"({"id":"x","content":"c","parent":"   "})", item("x", "c", "pending")},
      {R"({"content":"c","parent":"?"})", item("?", "c", "pending")},
  };
  for (const auto& c : cases) {
    auto got = parse_todo_item(json::parse(c.input));
    // ASSERT rather than EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(*got, c.expected) << c.input;
  }
}

TEST(TodoItemJson, ParentOnlyWhenSet) {
  // An unset parent leaves the key out altogether instead of writing null.
  EXPECT_EQ(dump_compact(todo_item_json(item("a", "A", "pending"))), R"({"content":"A","id":"a","status":"pending"})");
  EXPECT_EQ(dump_compact(todo_item_json(item("a", "A", "pending", "p"))),
            R"({"content":"A","id":"a","parent":"p","status":"pending"})");
}

TEST(TodoReminder, UnfinishedItemsOnly) {
  // Item 2 is indented by two spaces because its parent is item 1, and the mark in brackets shows
  // the status. The completed item 3 gets no line.
  EXPECT_EQ(todo_reminder({item("1", "Plan the work", "pending"), item("2", "Write it", "in_progress", "1"),
                           item("3", "Old", "completed")}),
            "[Your active task list was preserved across context compression]\n"
            "- [ ] 1. Plan the work (pending)\n"
            "  - [>] 2. Write it (in_progress)");
  // With no unfinished item there is no reminder at all, not a heading without entries.
  EXPECT_EQ(todo_reminder({item("1", "a", "completed"), item("2", "b", "cancelled")}), std::nullopt);
  EXPECT_EQ(todo_reminder({}), std::nullopt);
}

TEST_F(TodoTest, ParallelCallsSerialiseOnTheStateLock) {
  std::vector<std::thread> threads;
  // Each thread adds its own id, so no two merges touch the same item. If a merge read the list
  // and wrote it back without holding the lock throughout, two threads could start from the same
  // list and one item would be lost.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      tool_todo_list(json{{"merge", true}, {"todos", {{{"id", std::to_string(i)}, {"content", "c"}}}}}, ctx_);
      // A read mixed in with the other threads' merges, so that reading runs against writing as
      // well.
      tool_todo_list(json::object(), ctx_);
    });
  }
  for (auto& t : threads) t.join();
  // Only the count is checked, because the order of the items depends on which thread got the lock
  // first.
  EXPECT_EQ(stored().size(), 8u);
}
