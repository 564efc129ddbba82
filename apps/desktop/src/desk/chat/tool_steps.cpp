/*
 * Draws one tool call as a clickable step line and, when unfolded, a panel with the start of its
 * output. tool_output_lines joins the parts: tool_verbs and tool_step_detail give the words,
 * text_line_count and output_row_count the size of the panel, and for_first_lines walks the lines
 * it shows. Whether a step is unfolded is kept in the transcript entry itself, which the click
 * changes.
 */
#include "desk/chat/tool_steps.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "desk/chat/code_highlight.h"
#include "desk/glass.h"
#include "desk/icons.h"
#include "desk/mod/widgets.h"

namespace brinvel {

namespace {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Rect;
using gui::Vec2;

constexpr Color32 FAILED_DETAIL = Color32::rgb(240, 150, 150);
// group_member_height repeats the pitch as a plain 18, so the two must change together.
constexpr float ROW_HEIGHT = 30, LINE_PITCH = 18;
constexpr size_t CLEANED_BYTES = 64 * 1024;  // of one output line, far past any panel's edge

FontId regular(float size) { return FontId::named(size, "Brinvel Interface"); }
FontId strong(float size) { return FontId::named(size, "Brinvel Interface Strong"); }
FontId code(float size) { return FontId::named(size, "Brinvel Code"); }

std::string spaces_for_line_feeds(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// Calls `fn(k, line)` for the first `limit` lines of `text`, a "\r" before
// each break dropped.
template <class F>
void for_first_lines(std::string_view text, size_t limit, F&& fn) {
  // Stops at the end of the text, so a final line feed adds no empty line, in keeping with
  // text_line_count. A "\r" that ends the text with no line feed after it is kept.
  size_t from = 0;
  for (size_t k = 0; k < limit && from < text.size(); ++k) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    fn(k, line);
    from = end + 1;
  }
}

}  // namespace

// The past form comes first and the present second; a name missing from the table gets the general
// pair.
std::pair<std::string_view, std::string_view> tool_verbs(std::string_view name) {
  for (const ToolVerbRow& row : TOOL_VERBS)
    if (row.name == name) return {row.past, row.present};
  return {"Used", "Using"};
}

std::string tool_step_detail(std::string_view name, const json& input) {
  std::string detail = tool_call_title(name, input).second;
  if (name == "read_file" || name == "edit_file" || name == "write_file") {
    // Keeps just the file name after the last slash of either kind: "src/app/main.cpp" becomes
    // "main.cpp". A path that ends in a slash leaves an empty detail.
    const size_t cut = detail.find_last_of("/\\");
    if (cut != std::string::npos) detail.erase(0, cut + 1);
  } else if (name == "browser_type" || name == "browser_click") {
    // The input may be no object or lack the id; JSON null is then dumped in its place. An id of
    // 12 gives "#12".
    const json id = input.is_object() && input.contains("id") ? input["id"] : json(nullptr);
    detail = fmt::format("#{}", dump_compact(id));
  }
  // The detail is drawn on a single line, so line feeds within a command must not reach the
  // layout.
  return spaces_for_line_feeds(std::move(detail));
}

size_t text_line_count(std::string_view text) {
  if (text.empty()) return 0;
  // Counts line feeds, then adds one for a last line without its own: "a\nb" is 2, "a\n" is 1.
  size_t breaks = 0;
  for (const char* p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p)
    ++breaks;
  return text.back() == '\n' ? breaks : breaks + 1;
}

size_t output_row_count(std::string_view text) {
  const size_t lines = text_line_count(text);
  // One more row holds the "more lines" note when the output is cut.
  return std::min(lines, OUTPUT_LINES_SHOWN) + (lines > OUTPUT_LINES_SHOWN ? 1 : 0);
}

void tool_output_lines(const gui::Ui& ui, const gui::Painter& p, TranscriptEntry& entry, float x, float y,
                       float width, const gui::Rect& clip, const EntryKey& key, double time) {
  auto* tool = std::get_if<entry::Tool>(&entry);
  if (tool == nullptr || tool->name == "todo_list") return;
  const float cy = y + ROW_HEIGHT / 2;
  const bool finished = tool->output.has_value();

  // Starts 16 in from x, leaving the hover fill 8 to the left of the verb.
  const Rect area(x + 16, y, x + width, y + ROW_HEIGHT);
  const gui::Id id = gui::Id::of("step", key.session, key.is_code ? 1 : 0, key.entry);
  const gui::Response r = ui.interact(area.intersect(clip), id, gui::Sense::click());
  if (r.hovered) p.rect_filled(area, 8, Color32::white_alpha(8));

  const auto [past, present] = tool_verbs(tool->name);
  const std::string_view verb = finished ? past : present;
  float right = p.text(Vec2(x + 24, cy), Align2::LEFT_CENTER, verb, regular(13.5f), palette::MUTED_TEXT).max.x;
  const float verb_right = right;
  // The detail gets the width left by the verb less 90, kept for the marks that follow it. Elision
  // comes before describe, so the button's description carries the shortened text too.
  const std::string detail = elide_to_width(p, tool_step_detail(tool->name, tool->input), strong(13.5f),
                                            width - (verb_right - x) - 90);
  ui.describe(r, gui::Role::Button, fmt::format("{} {}", verb, detail));
  right = p.text(Vec2(right + 6, cy), Align2::LEFT_CENTER, detail, strong(13.5f),
                 tool->is_error ? FAILED_DETAIL : palette::MAIN_TEXT)
              .max.x;
  if (tool->name == "write_file" && tool->input.is_object())
    if (auto c = tool->input.find("content"); c != tool->input.end() && c->is_string())
      right = p.text(Vec2(right + 6, cy), Align2::LEFT_CENTER,
                     fmt::format("+{}", text_line_count(c->get_ref<const std::string&>())), strong(12.5f),
                     palette::SUCCESS)
                  .max.x;
  if (tool->is_error)
    right = p.text(Vec2(right + 6, cy), Align2::LEFT_CENTER, "failed", regular(12.5f), palette::FAILURE).max.x;

  // A running step returns before the click is looked at, so it can't be unfolded until it has
  // output.
  if (!finished) {
    paint_busy_mark(p, Vec2(right + 12, cy), 4, static_cast<float>(time), palette::ACCENT);
    return;
  }
  // Changed before the chevron and panel are drawn, so both show the new state in this same frame.
  if (r.clicked) tool->expanded = !tool->expanded;
  paint_icon(p, tool->expanded ? Icon::ChevronDown : Icon::ChevronRight, right + 10, cy, 3.4f, palette::MUTED_TEXT);
  if (!tool->expanded) return;

  const std::string_view output = *tool->output;
  const size_t lines = text_line_count(output);
  // The same sum as output_row_count, which group_member_height uses to make room for this panel.
  const size_t rows = std::min(lines, OUTPUT_LINES_SHOWN) + (lines > OUTPUT_LINES_SHOWN ? 1 : 0);
  const Rect panel(x + 20, y + 34, x + width - 8, y + output_panel_height(rows));
  if (!panel.intersects(p.clip_rect()) || !panel.intersects(clip)) return;
  p.rect(panel, 10, Color32::black_alpha(80), {1, palette::BORDER});
  // Text within the panel is cut at its edges and at the caller's clip, so long lines can't run
  // over the frame.
  const gui::Painter inside = p.with_clip_rect(panel.intersect(clip));
  // The panel's header shows the full title, with the path that tool_step_detail cuts off.
  const std::string header = spaces_for_line_feeds(tool_call_title(tool->name, tool->input).second);
  inside.text(Vec2(x + 32, y + 48), Align2::LEFT_CENTER, elide_to_width(inside, header, code(11.5f), panel.width() - 24),
              code(11.5f), palette::MUTED_TEXT);
  const Rect shown = inside.clip_rect();
  for_first_lines(output, OUTPUT_LINES_SHOWN, [&](size_t k, std::string_view line) {
    const float ly = y + 70 + LINE_PITCH * static_cast<float>(k);
    // Leaves out this line only; the walk goes on to the next. The pitch on either side keeps
    // lines that are partly in view.
    if (ly + LINE_PITCH < shown.min.y || ly - LINE_PITCH > shown.max.y) return;
    inside.text(Vec2(x + 56, ly), Align2::RIGHT_CENTER, fmt::format("{}", k + 1), code(11.5f), palette::FAINT_TEXT);
    // Only what reaches the panel's edge is laid out, so a megabyte line costs one row of glyphs.
    // Escape sequences go (a terminal's view), on no more of a line than can reach the edge.
    const std::string shown = terminal_text(line.substr(0, floor_char_boundary(line, std::min(line.size(), CLEANED_BYTES))));
    // Drawn 10 to the right of the line numbers, which end at x + 56 whatever their digits.
    highlight_code(inside, x + 66, ly, shown, 12, 1);
  });
  if (lines > OUTPUT_LINES_SHOWN)
    inside.text(Vec2(x + 66, panel.bottom() - 10), Align2::LEFT_CENTER,
                fmt::format("{} more lines", lines - OUTPUT_LINES_SHOWN), regular(11.5f), palette::MUTED_TEXT);
}

}  // namespace brinvel
