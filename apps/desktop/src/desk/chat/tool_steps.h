// One tool call inside an unfolded tool group: its verb, a short detail, the
// new-file line badge, "failed", a busy mark while it runs or a chevron that
// opens its output as numbered, highlighted lines. The step row flips the
// entry's own `expanded` flag when clicked; nothing else is written.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "desk/chat/entry_cards.h"
#include "gui/context.h"
#include "transcript.h"

namespace brinvel {

struct ToolVerbRow {
  std::string_view name, past, present;
};

// Tool names matched exactly; any other name is ("Used", "Using").
inline constexpr std::array<ToolVerbRow, 21> TOOL_VERBS = {{
    {"read_file", "Read", "Reading"},
    {"write_file", "Created", "Creating"},
    {"edit_file", "Edited", "Editing"},
    {"patch", "Patched", "Patching"},
    {"glob", "Listed", "Listing"},
    {"grep", "Searched for", "Searching for"},
    {"shell", "Ran", "Running"},
    {"process", "Checked", "Checking"},
    {"web_search", "Searched the web for", "Searching the web for"},
    {"web_fetch", "Fetched", "Fetching"},
    {"memory", "Updated memory", "Updating memory"},
    {"skill_manage", "Saved skill", "Saving skill"},
    {"skill_view", "Read skill", "Reading skill"},
    {"session_search", "Searched past sessions for", "Searching past sessions for"},
    {"delegate", "Delegated", "Delegating"},
    {"browser_open", "Opened", "Opening"},
    {"browser_read", "Read the page", "Reading the page"},
    {"browser_click", "Clicked", "Clicking"},
    {"browser_type", "Typed into the page", "Typing into the page"},
    {"browser_scroll", "Scrolled the page", "Scrolling the page"},
    {"browser_back", "Went back", "Going back"},
}};

// (past, present) of a tool name.
std::pair<std::string_view, std::string_view> tool_verbs(std::string_view name);

// The one-line detail of a step: a file's name for the file tools, "#<id>"
// for the element tools, otherwise the call title's detail.
std::string tool_step_detail(std::string_view name, const json& input);

// Text lines of `text`: split at "\n", none after a final break, 0 when empty.
size_t text_line_count(std::string_view text);
// Rows an output takes in its panel: the first 40 lines, plus one for the
// "more lines" note.
size_t output_row_count(std::string_view text);

inline constexpr size_t OUTPUT_LINES_SHOWN = 40;
// Points an output panel needs below the step's top for `rows` rows.
inline float output_panel_height(size_t rows) { return 18 * static_cast<float>(rows) + 72; }

// Draws the step row of a tool entry with its top-left at (x, y) and, when
// expanded, its output panel below. A click on a finished step flips the
// entry's `expanded` and the panel shows in the same frame. Nothing for
// other entries or "todo_list". Asks for frames while the call runs.
void tool_output_lines(const gui::Ui& ui, const gui::Painter& p, TranscriptEntry& entry, float x, float y,
                       float width, const gui::Rect& clip, const EntryKey& key, double time);

}  // namespace brinvel
