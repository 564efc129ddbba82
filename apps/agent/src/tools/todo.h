// The todo_list tool: a task list in the agent's ToolState that the model
// reads, replaces or merges into by id, and the reminder of unfinished items
// put back into the conversation after a compaction.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/tool.h"

namespace brinvel {

inline constexpr size_t TODO_MAX_ITEMS = 256;
inline constexpr size_t TODO_CONTENT_MAX_CHARS = 4000;

// One item object of the tool's input as a new item: the id trimmed ("?" when
// missing or blank), content trimmed and required, an unknown status
// "pending", a parent kept only when it names another id.
Result<TodoItem> parse_todo_item(const json& obj);

// {"content", "id", "parent" (only when set), "status"}.
json todo_item_json(const TodoItem& item);

// The pending and in-progress items as a short text, or none when there are
// none.
std::optional<std::string> todo_reminder(const std::vector<TodoItem>& todos);

}  // namespace brinvel
