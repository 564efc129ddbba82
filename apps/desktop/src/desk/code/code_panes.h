// The three bodies of the code session's side pane (Changes, Terminal,
// Preview) and the pure pieces they are drawn from: the change summary, the
// diff line kinds, the scroll rules and the line cut. code_session_view draws
// the card, the tab switch and the close button, then one of the bodies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/system/git.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;

// Layout of the pane, in points from its edges (L, T, R, B).
namespace code_pane {
inline constexpr float BODY_TOP = 58;          // below the tab switch
inline constexpr float ROW_HEIGHT = 28;        // file rows and the buttons
inline constexpr size_t MAX_FILE_ROWS = 8;
inline constexpr float LINE_HEIGHT = 18;       // diff and terminal lines
inline constexpr float SNAP_DISTANCE = 2;      // the wheel snaps to the end within this
inline constexpr double DISCARD_ARMED_SECONDS = 4;
inline constexpr const char* CODE_FONT = "Brinvel Code";
}  // namespace code_pane

// Where the diff box starts below `files` changed files of a pane whose top
// is `top`: their rows (at most eight), the "and N more" line and a gap.
float diff_box_top(float top, size_t files);

// The contents' fade: nothing until the pane is 0.4 open, then up to full.
float pane_text_fade(float opacity);

// What the Changes pane shows of a scan, as text.
struct ChangeRow {
  std::string name;
  std::string added;    // "+N"
  std::string removed;  // "-N"
};
struct ChangesSummary {
  std::string header;   // "N files changed"
  std::string added;    // "+A" over all files
  std::string removed;  // "-D"
  std::vector<ChangeRow> rows;  // the first eight files
  std::optional<std::string> more;  // "and N more"
  bool empty = true;
};
ChangesSummary changes_summary(const GitChanges& changes);

// The diff box's last line when the diff was cut: "N more lines not shown"
// ("At least N ..." when counting stopped at the time limit); none when whole.
std::optional<std::string> diff_cut_note(const LinesNotShown& not_shown);

enum class DiffKind : uint8_t { Plain, Addition, Removal, Hunk, FileHeader };
DiffKind diff_line_kind(std::string_view line);
gui::Color32 diff_text_color(DiffKind kind);
// The band behind a line (premultiplied), transparent for kinds without one.
gui::Color32 diff_band_color(DiffKind kind);

// A scroll offset after a wheel turn of `wheel` points (positive: towards the
// start), kept within 0..max and snapped to max within 2 points of it.
float wheel_scroll(float offset, float wheel, float max);
// The terminal's lines: "\n" or "\r\n" endings removed, no empty last line.
std::vector<std::string_view> log_lines(std::string_view text);
// The start of `line` that can reach `width` points in a font whose
// characters are at least `narrowest` wide: megabyte lines are cut before
// they are laid out.
std::string_view cut_line(std::string_view line, float width, float narrowest);

// The bodies, below the tab switch of the pane `rect` of code session
// `session`; `t` is the text fade. Changes may rescan, commit and discard;
// Terminal runs commands; Preview asks the toolkit to open the address.
void changes_pane(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, size_t session, float t);
void terminal_pane(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, size_t session, float t);
void preview_pane(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, float t);

}  // namespace brinvel
