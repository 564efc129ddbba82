// How a transcript is cut into display rows, and the tool group: a turn's
// tool calls folded into one header line, with a live label ("Running npm
// test 12s") while the turn runs and an activity summary ("Read 3 files, ran
// 1 command") once it is done, unfolding into its steps. The header reports
// its click; the transcript view keeps the group's state.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desk/chat/entry_cards.h"
#include "gui/context.h"
#include "transcript.h"

namespace brinvel {

namespace row {
struct Entry {
  size_t index = 0;
  bool operator==(const Entry&) const = default;
};
struct TodoPanel {
  bool operator==(const TodoPanel&) const = default;
};
struct ToolGroup {
  std::vector<size_t> members;  // entry indices in transcript order, never empty
  bool live = false;
  bool operator==(const ToolGroup&) const = default;
};
}  // namespace row
using TranscriptRow = std::variant<row::Entry, row::TodoPanel, row::ToolGroup>;

// The display rows: users alone; each turn's tools (with the remarks among
// them) as one group, the reply that opens the turn above it, approvals,
// notices, errors and the closing reply below it; the todo row right above
// the last turn's group when `todo_wanted`.
std::vector<TranscriptRow> group_transcript_rows(std::span<const TranscriptEntry> entries, bool busy,
                                                 bool todo_wanted);

// The live label of a group from its last member: the running tool's present
// verb and detail, else "Thinking".
std::string thinking_indicator(const TranscriptEntry& entry);
// The finished label: "Read 3 files, ran 1 command", "Planned the work".
std::string activity_summary(std::span<const size_t> members, std::span<const TranscriptEntry> entries);
// Whole seconds of a running turn: "12s", "1m 5s"; a negative span is 0.
std::string elapsed_text(double seconds);

inline constexpr float GROUP_COLLAPSED_HEIGHT = 42, GROUP_BODY_TOP = 38, GROUP_EXTRA_HEIGHT = 54;
inline constexpr float GROUP_INSET = 24;  // the body's inner width is the column's less this

// A member's height inside an unfolded group of inner width `inner_width`.
float group_member_height(const gui::Painter& p, const TranscriptEntry& entry, float inner_width);

// The group's header line at (x, y); true when it was clicked. `secondary`
// is the running time of a live group.
bool tool_group_row(const gui::Ui& ui, const gui::Painter& p, float x, float y, float column_width,
                    const gui::Rect& clip, std::string_view label, const std::optional<std::string>& secondary,
                    bool live, bool expanded, const EntryKey& key, double time);

// The unfolded body under a header at row top `y`: a frame around the
// members, remarks as muted text and tools as steps. `heights` are the
// members' heights (0 skips one).
void tool_group_body(const gui::Ui& ui, const gui::Painter& p, std::span<TranscriptEntry> entries,
                     std::span<const size_t> members, std::span<const float> heights, float x0, float y,
                     float column_width, const gui::Rect& clip, EntryKey key, double time);

}  // namespace brinvel
