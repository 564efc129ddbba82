/*
 * Replaces text in one file for a tool call and builds the reply. The read-before-write check
 * comes first, then match_edit works out the whole new text in memory, and only then is the file
 * written, so a refusal or a failed match leaves it untouched. An edit found to be in place
 * already is answered as a success without writing. After an approximate match the reply also
 * shows numbered lines around the edit.
 */
#include "tools/edit.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "fuzzy/match.h"
#include "tools/files.h"
#include "tools/handlers.h"
#include "tools/registry.h"

namespace brinvel {

namespace {

constexpr std::string_view NO_CHANGE = "no change: new_string is already in the file (this edit was applied earlier)";

}  // namespace

std::string edited_excerpt(std::string_view new_text, uint64_t span_start, uint64_t span_end) {
  // The start is clamped first because std::clamp needs its lower bound not to exceed the upper
  // one.
  span_start = std::min<uint64_t>(span_start, new_text.size());
  span_end = std::clamp<uint64_t>(span_end, span_start, new_text.size());
  auto count_breaks = [&](uint64_t from, uint64_t to) {
    return static_cast<uint64_t>(std::count(new_text.begin() + static_cast<ptrdiff_t>(from),
                                             new_text.begin() + static_cast<ptrdiff_t>(to), '\n'));
  };
  uint64_t line = count_breaks(0, span_start) + 1;
  uint64_t breaks = count_breaks(span_start, span_end);
  auto lines = text_lines(new_text);
  uint64_t first = line > 2 ? line - 2 : 1;
  std::string out;
  for (uint64_t n = first; n <= lines.size() && n < first + breaks + 5; ++n) {
    if (n > first) out += '\n';
    out += numbered_line(n, lines[n - 1]);
  }
  return out;
}

ToolOutput tool_edit_file(const json& input, const ToolContext& ctx) {
  fs::path path = resolve_tool_path(ctx, json_str(input, "path"));
  std::string old_text = json_str(input, "old_string");
  std::string new_text = json_str(input, "new_string");
  // Only a JSON true turns this on; the string "true" does not.
  bool replace_all = input.is_object() && input.contains("replace_all") && input["replace_all"] == true;

  if (auto refusal = check_read_before_write(ctx, path)) return ToolOutput::error(std::move(*refusal));
  auto file = read_text_file(path);
  if (!file) return ToolOutput::error(file.error());

  auto match = match_edit(*file, old_text, new_text, replace_all, {.cancel = ctx.cancel});
  if (!match) {
    if (edit_already_applied(*file, old_text, new_text)) return ToolOutput::ok(std::string(NO_CHANGE));
    return ToolOutput::error(match.error());
  }
  bool approximate = is_approximate(match->strategy);
  // After an approximate match the old text is not in the file as it is, so
  // this asks whether the whole new text already is.
  if (approximate && edit_already_applied(*file, old_text, new_text)) return ToolOutput::ok(std::string(NO_CHANGE));

  if (auto written = write_file_atomic(path, match->new_text); !written) return ToolOutput::error(written.error());
  // Reached only once the write has succeeded.
  mark_file_read(ctx, path);

  std::string reply = fmt::format("edited {} ({} replacement{}{})", path.string(), match->replacements,
                                  match->replacements == 1 ? "" : "s",
                                  match->strategy == "exact" ? std::string() : fmt::format(", matched by {}", match->strategy));
  for (const std::string& note : match->notes) reply += "\n" + note;
  if (approximate) reply += "\n" + edited_excerpt(match->new_text, match->span_start, match->span_end);
  // The lint runs on the written file, so its findings extend the reply but do not undo the edit.
  reply += lint_after_write(path);
  return ToolOutput::ok(std::move(reply));
}

}  // namespace brinvel
