/*
 * Adds, replaces or removes single lines in a memory file on the model's request. The handler
 * cleans the input, then passes a callback to update_memory_file, which hands it the current text
 * and receives the new text or an error. An entry to change is picked by a piece of its text,
 * which must occur in exactly one entry.
 */
#include "tools/memory.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "store.h"

namespace brinvel {

std::vector<std::string> memory_entries(std::string_view text) {
  auto lines = split_lines(text);
  return {lines.begin(), lines.end()};
}

Result<size_t> edit_memory_entry(std::string_view old, const std::vector<std::string>& entries) {
  // An empty string is found in every entry, so it could not pick one.
  if (old.empty()) return fail("'old' is required for replace and remove");
  std::vector<size_t> hits;
  // Counts entries, not occurrences: with "- tea" and "- tea, tea", 'old' = "tea" gives 2 hits and
  // an error, while "tea, " gives index 1.
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].find(old) != std::string::npos) hits.push_back(i);
  if (hits.empty()) return fail("no entry contains 'old'");
  if (hits.size() > 1) return fail(fmt::format("'old' matches {} entries; be more specific", hits.size()));
  return hits[0];
}

ToolOutput tool_memory(const json& input, const ToolContext& ctx) {
  std::string file = json_str(input, "file");
  auto path = memory_file_path(ctx.home, file);
  if (!path) return ToolOutput::error(path.error());
  std::string name = path->filename().string();
  std::string action = json_str(input, "action");
  std::string text = json_str(input, "text");
  // One entry is one line, so a newline left in the text would split it into several entries.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::string old = json_str(input, "old");

  size_t count = 0;
  // The whole read-change-write runs under the file's lock, so parallel calls
  // and the other writers of these files never lose each other's entries.
  auto done = update_memory_file(ctx.home, file, [&](const std::string& current) -> Result<std::string> {
    auto entries = memory_entries(current);
    if (action == "add") {
      if (trim(text).empty()) return fail("'text' is required for add");
      entries.push_back("- " + std::string(trim(text)));
    } else if (action == "replace") {
      auto i = edit_memory_entry(old, entries);
      if (!i) return fail(i.error());
      entries[*i] = "- " + std::string(trim(text));
    } else if (action == "remove") {
      auto i = edit_memory_entry(old, entries);
      if (!i) return fail(i.error());
      entries.erase(entries.begin() + static_cast<ptrdiff_t>(*i));
    } else {
      return fail(fmt::format("unknown action '{}'", action));
    }
    std::string next;
    for (const auto& e : entries) next += e + "\n";
    if (entries.empty()) next = "\n";
    // Only add is held to the budget, so replace and remove still work on a file that is already
    // over it. The size includes the newlines, and exactly 4000 bytes pass.
    if (action == "add" && next.size() > MEMORY_BUDGET)
      return fail(fmt::format(
          "{} would exceed its {}-character budget. Consolidate or remove stale entries (replace/remove), then add "
          "again. Current entries:\n{}",
          name, MEMORY_BUDGET, current));
    count = entries.size();
    return next;
  });
  if (!done) return ToolOutput::error(done.error());
  return ToolOutput::ok(fmt::format("{} now has {} entries; it loads into your prompt from the next session", name, count));
}

}  // namespace brinvel
