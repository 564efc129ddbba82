/*
 * Keeps the agent's task list in order and answers both reads and writes with the whole list plus
 * counts per status. A write builds a separate list, from a copy of the stored one when merging or
 * from nothing when replacing, runs every incoming object through parsing or merging, tidies the
 * result and only then stores it. One bad item therefore rejects the whole call and leaves the
 * stored list as it was. The reminder text is built separately from a list the caller passes in.
 */
#include "tools/todo.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "tools/handlers.h"

namespace brinvel {

namespace {

constexpr std::array<std::string_view, 4> STATUSES = {"pending", "in_progress", "completed", "cancelled"};

bool is_status(std::string_view s) { return std::find(STATUSES.begin(), STATUSES.end(), s) != STATUSES.end(); }

// In-place update of a known item during a merge: only well-formed values
// change it, and the id stays.
void merge_into(TodoItem& item, const json& obj) {
  if (const std::string* content = json_text(obj, "content"); content && !trim(*content).empty()) {
    item.content = std::string(trim(*content));
  }
  if (const std::string* status = json_text(obj, "status"); status && is_status(*status)) item.status = *status;
  // A missing "parent" key keeps the current parent; a key holding an empty string or a non-string
  // such as null clears it.
  if (obj.is_object() && obj.contains("parent")) {
    const std::string* parent = json_text(obj, "parent");
    item.parent = parent && !parent->empty() ? std::optional<std::string>(*parent) : std::nullopt;
  }
}

// Drops parents that name no item; in a flat list brings the first item in
// progress ahead of the first pending one.
void finish(std::vector<TodoItem>& todos) {
  // Cutting comes before the ids are collected, so an item whose parent fell past the limit loses
  // that parent too.
  if (todos.size() > TODO_MAX_ITEMS) todos.resize(TODO_MAX_ITEMS);
  std::unordered_set<std::string_view> ids;
  for (const auto& t : todos) ids.insert(t.id);
  bool flat = true;
  for (auto& t : todos) {
    if (t.parent && !ids.contains(*t.parent)) t.parent.reset();
    if (t.parent) flat = false;
  }
  if (!flat) return;
  auto has = [](const char* status) { return [status](const TodoItem& t) { return t.status == status; }; };
  auto in_progress = std::find_if(todos.begin(), todos.end(), has("in_progress"));
  auto pending = std::find_if(todos.begin(), todos.end(), has("pending"));
  if (in_progress != todos.end() && pending != todos.end() && pending < in_progress) {
    // Moves one item and shifts those between by one place: A pending, B completed, C in_progress
    // becomes C, A, B.
    std::rotate(pending, in_progress, in_progress + 1);
  }
}

std::string answer(const std::vector<TodoItem>& todos) {
  json summary = {{"cancelled", 0}, {"completed", 0}, {"in_progress", 0}, {"pending", 0}, {"total", todos.size()}};
  json items = json::array();
  for (const auto& t : todos) {
    // Relies on each status being one of the four keys set to 0 above; another one would create a
    // null entry, and get would throw.
    summary[t.status] = summary[t.status].get<size_t>() + 1;
    items.push_back(todo_item_json(t));
  }
  return dump_compact(json{{"summary", std::move(summary)}, {"todos", std::move(items)}});
}

}  // namespace

Result<TodoItem> parse_todo_item(const json& obj) {
  TodoItem item;
  const std::string* id = json_text(obj, "id");
  item.id = id && !trim(*id).empty() ? std::string(trim(*id)) : "?";

  const std::string* content = json_text(obj, "content");
  std::string_view trimmed = content ? trim(*content) : std::string_view();
  if (trimmed.empty()) return fail(fmt::format("todo '{}' has empty content; every item needs a description", item.id));
  item.content = std::string(take_chars(trimmed, TODO_CONTENT_MAX_CHARS));

  const std::string* status = json_text(obj, "status");
  std::string lowered = status ? to_lower(*status) : std::string();
  // Case is forgiven but wording is not: "In_Progress" is kept as "in_progress", while "done"
  // becomes "pending".
  item.status = is_status(lowered) ? lowered : "pending";

  if (const std::string* parent = json_text(obj, "parent")) {
    std::string_view p = trim(*parent);
    // Only a self-reference is dropped here. Whether the parent exists is settled in finish, since
    // it may come later in the same input.
    if (!p.empty() && p != item.id) item.parent = std::string(p);
  }
  return item;
}

json todo_item_json(const TodoItem& item) {
  json j = {{"id", item.id}, {"content", item.content}, {"status", item.status}};
  if (item.parent) j["parent"] = *item.parent;
  return j;
}

std::optional<std::string> todo_reminder(const std::vector<TodoItem>& todos) {
  std::string lines;
  for (const auto& t : todos) {
    // Completed and cancelled items get no marker and are skipped. An active child reads "  - [>]
    // 2. Write tests (in_progress)", indented one step however deep it is nested.
    const char* marker = t.status == "pending" ? "[ ]" : t.status == "in_progress" ? "[>]" : nullptr;
    if (!marker) continue;
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("{}- {} {}. {} ({})", t.parent ? "  " : "", marker, t.id, t.content, t.status);
  }
  if (lines.empty()) return std::nullopt;
  return "[Your active task list was preserved across context compression]\n" + lines;
}

ToolOutput tool_todo_list(const json& input, const ToolContext& ctx) {
  if (!ctx.state) return ToolOutput::error("todo list is not available");
  // Held until return, because `stored` refers into the shared state and the answer is built from
  // it.
  std::lock_guard lock(ctx.state->mutex);
  std::vector<TodoItem>& stored = ctx.state->state.todos;

  const json* todos = nullptr;
  if (input.is_object()) {
    if (auto it = input.find("todos"); it != input.end() && it->is_array()) todos = &*it;
  }
  if (!todos) return ToolOutput::ok(answer(stored));

  bool merge = input.contains("merge") && input["merge"].is_boolean() && input["merge"].get<bool>();
  std::vector<TodoItem> list = merge ? stored : std::vector<TodoItem>();
  // First place of each id, so long inputs stay linear.
  std::unordered_map<std::string, size_t> first_index;
  for (size_t i = 0; i < list.size(); ++i) first_index.emplace(list[i].id, i);

  for (const json& obj : *todos) {
    const std::string* id = json_text(obj, "id");
    auto match = id ? first_index.find(*id) : first_index.end();
    if (merge && match != first_index.end()) {
      merge_into(list[match->second], obj);
      continue;
    }
    Result<TodoItem> item = parse_todo_item(obj);
    if (!item) return ToolOutput::error(item.error());
    // When replacing, a repeated id overwrites the earlier item in its place: ids a, b, a give the
    // second a, then b. When merging, a repeat was already handled above as an update.
    if (match != first_index.end()) {
      list[match->second] = std::move(*item);
    } else {
      first_index.emplace(item->id, list.size());
      list.push_back(std::move(*item));
    }
  }
  finish(list);
  stored = std::move(list);
  return ToolOutput::ok(answer(stored));
}

}  // namespace brinvel
