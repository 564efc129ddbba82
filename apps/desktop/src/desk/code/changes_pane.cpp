// The Changes tab of the code session pane: the folder's uncommitted files
// with their line counts, Commit, Discard (armed by a first click, done by a
// second within 4 s), a refresh button and the scrolling, coloured diff. The
// pane applies its own clicks; commit and discard run on a task thread whose
// outcome finish_code_git_task turns into a notice.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "desk/code/code.h"
#include "desk/code/code_panes.h"
#include "desk/glass.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/mod/widgets.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Rect;
using gui::Vec2;
using namespace code_pane;

namespace {

constexpr Color32 ARMED_FILL = Color32::rgb(90, 30, 30);
constexpr Color32 BUTTON_FILL = Color32::grey(46);
constexpr Color32 DIFF_BOX = Color32::black_alpha(90);
constexpr float HEADER_COUNTS_X = 154;   // "+A" from the left edge
// Distances from the pane's right edge, so Commit is 78 points wide. Discard ends 100 points from
// that edge, which leaves 8 points between the two buttons.
constexpr float COMMIT_LEFT = 92, COMMIT_RIGHT = 14;
constexpr float DISCARD_RIGHT = 100, DISCARD_PADDING = 30;
constexpr float REFRESH_GAP = 20;        // refresh centre left of Discard
constexpr float ROWS_TOP = 98;
constexpr float MORE_HEIGHT = 24, DIFF_GAP = 8;
// The name starts at L + 42, so this width ends it at R - 96 at the latest. That leaves 32 points
// for the added count, which is right-aligned at R - 64.
constexpr float NAME_INSET = 138;        // the name's width is R - L - 138

const char* const NO_CHANGES = "No uncommitted changes";
const char* const DISCARDED = "Discarded uncommitted changes to tracked files";

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The stamp stays set after the four seconds run out, so ask here instead of testing
// discard_armed_at alone. At exactly four seconds the button is no longer armed.
bool discard_armed(const Desk& desk) {
  return desk.discard_armed_at && desk.now - *desk.discard_armed_at < DISCARD_ARMED_SECONDS;
}

// Draws the diff box from `top` down and scrolls it with the wheel.
void diff_box(Desk& desk, const gui::Ui& ui, const Rect& rect, float top, const std::vector<std::string>& diff,
              const LinesNotShown& not_shown, float t) {
  const Rect box(rect.left() + 14, top, rect.right() - 14, rect.bottom() - 14);
  // A short or narrow pane can leave the box with a negative size. Returning here also leaves the
  // stored scroll offset as it was.
  if (box.height() <= 0 || box.width() <= 0) return;
  const gui::Painter p = ui.painter().with_clip_rect(box);
  p.rect_filled(box, 12, DIFF_BOX);

  // A diff cut short ends with a line saying how much is left out.
  const std::optional<std::string> note = diff_cut_note(not_shown);
  const size_t rows = diff.size() + (note ? 1 : 0);
  // The 16 points are the 8-point margins above the first and below the last line. Thirty rows in
  // a box 300 points high give 540 + 16 - 300 = 256 points of travel; a diff that fits gives 0.
  const float max = std::max(0.0f, LINE_HEIGHT * static_cast<float>(rows) + 16 - box.height());
  const float wheel = ui.input().scroll_delta.y;
  float offset = desk.diff_scroll;
  if (wheel != 0 && ui.is_pointer_over(box)) offset = wheel_scroll(offset, wheel, max);
  // Clamped even without a wheel turn, because a rescan can shorten the diff and a resize can
  // heighten the box while the old offset is still stored.
  desk.diff_scroll = offset = std::clamp(offset, 0.0f, max);

  const FontId font = FontId::named(12, CODE_FONT);
  const float narrowest = text_width(p, "0", font);
  const float reach = box.right() - (rect.left() + 26);
  const size_t first = static_cast<size_t>(std::floor(offset / LINE_HEIGHT));
  const size_t count = static_cast<size_t>(std::floor(box.height() / LINE_HEIGHT)) + 2;
  for (size_t k = first; k < diff.size() && k < first + count; ++k) {
    const float line_top = box.top() + 8 - offset + LINE_HEIGHT * static_cast<float>(k);
    const DiffKind kind = diff_line_kind(diff[k]);
    const Color32 band = diff_band_color(kind);
    if (!band.is_transparent())
      p.rect_filled(Rect(rect.left() + 14, line_top, rect.right() - 14, line_top + LINE_HEIGHT), 0, band);
    p.text({rect.left() + 26, line_top + LINE_HEIGHT / 2}, Align2::LEFT_CENTER, cut_line(diff[k], reach, narrowest),
           font, diff_text_color(kind) * t);
  }
  // The note takes the row after the last diff line, the extra one counted in `rows`, so it
  // scrolls with the diff and shows only once that row is in range.
  if (note && diff.size() < first + count) {
    const float line_top = box.top() + 8 - offset + LINE_HEIGHT * static_cast<float>(diff.size());
    p.text({rect.left() + 26, line_top + LINE_HEIGHT / 2}, Align2::LEFT_CENTER, *note,
           FontId::named(12, INTERFACE_FONT), palette::MUTED_TEXT * t);
  }
}

}  // namespace

// The totals and the header cover all files, but rows stop at MAX_FILE_ROWS. Eleven files give
// eight rows and "and 3 more", while exactly eight leave `more` unset.
ChangesSummary changes_summary(const GitChanges& changes) {
  ChangesSummary s;
  const size_t n = changes.files.size();
  uint32_t added = 0, removed = 0;  // sums wrap as the counts' own type does
  for (const ChangedFile& f : changes.files) {
    added += f.added;
    removed += f.removed;
  }
  s.header = fmt::format("{} file{} changed", n, n == 1 ? "" : "s");
  s.added = fmt::format("+{}", added);
  s.removed = fmt::format("-{}", removed);
  s.empty = n == 0;
  for (size_t i = 0; i < n && i < MAX_FILE_ROWS; ++i) {
    const ChangedFile& f = changes.files[i];
    s.rows.push_back({f.path, fmt::format("+{}", f.added), fmt::format("-{}", f.removed)});
  }
  if (n > MAX_FILE_ROWS) s.more = fmt::format("and {} more", n - MAX_FILE_ROWS);
  return s;
}

std::optional<std::string> diff_cut_note(const LinesNotShown& not_shown) {
  // A zero count gives no note even when at_least is set.
  if (not_shown.lines == 0) return std::nullopt;
  const size_t n = not_shown.lines;
  return fmt::format("{}{} more line{} not shown", not_shown.at_least ? "At least " : "", n, n == 1 ? "" : "s");
}

// Must agree with the rows changes_pane draws, or the box would overlap them. Two files put it at
// top + 98 + 56 + 8 = top + 162; eleven put it at top + 98 + 224 + 24 + 8 = top + 354.
float diff_box_top(float top, size_t files) {
  const size_t rows = std::min(files, MAX_FILE_ROWS);
  return top + ROWS_TOP + ROW_HEIGHT * static_cast<float>(rows) + (files > MAX_FILE_ROWS ? MORE_HEIGHT : 0) + DIFF_GAP;
}

DiffKind diff_line_kind(std::string_view line) {
  if (line.empty()) return DiffKind::Plain;
  // The tripled signs are left out here and in the next test so that "+++" and "---" lines reach
  // the file header list below.
  if (line.starts_with('+') && !line.starts_with("+++")) return DiffKind::Addition;
  if (line.starts_with('-') && !line.starts_with("---")) return DiffKind::Removal;
  if (line.starts_with("@@")) return DiffKind::Hunk;
  for (std::string_view head : {"diff ", "index ", "+++", "---"})
    if (line.starts_with(head)) return DiffKind::FileHeader;
  return DiffKind::Plain;
}

Color32 diff_text_color(DiffKind kind) {
  switch (kind) {
    case DiffKind::Addition: return Color32::rgb(190, 245, 205);
    case DiffKind::Removal: return Color32::rgb(250, 200, 200);
    case DiffKind::Hunk: return palette::ACCENT;
    case DiffKind::FileHeader: return palette::MUTED_TEXT;
    case DiffKind::Plain: break;
  }
  return palette::SECONDARY_TEXT;
}

Color32 diff_band_color(DiffKind kind) {
  if (kind == DiffKind::Addition) return Color32(7, 22, 13, 26);
  if (kind == DiffKind::Removal) return Color32(25, 11, 11, 26);
  return Color32::transparent();
}

// The wheel is subtracted, so a positive turn moves towards the start. With offset 250, wheel -5
// and max 256 the result is 255, which is within 2 points of the end and becomes 256. A negative
// max counts as 0.
float wheel_scroll(float offset, float wheel, float max) {
  offset = std::clamp(offset - wheel, 0.0f, std::max(0.0f, max));
  if (max - offset <= SNAP_DISTANCE) offset = std::max(0.0f, max);
  return offset;
}

// Works from a character estimate, so no text is measured here. A width of 300 with characters at
// least 7.5 wide fits 40, and up to 2 * 40 + 8 = 88 are kept. The result views the caller's text,
// which must outlive it.
std::string_view cut_line(std::string_view line, float width, float narrowest) {
  if (width <= 0) return {};
  // Twice what fits, and a few more: room for characters that a fallback face
  // draws narrower than the monospaced ones.
  const float fits = width / std::max(narrowest, 1.0f);
  // The cap is applied while the value is still a float, so a huge width can't overflow the
  // conversion to size_t.
  const size_t chars = static_cast<size_t>(std::min(2 * fits + 8, 1e6f));
  if (line.size() <= chars) return line;  // fewer bytes than characters allowed
  return take_chars(line, chars);
}

// `session` must be a valid index; code_session_view checks it before calling. Clicks are applied
// in the middle of drawing, and those that rescan or start a task return at once, leaving the rest
// of the pane to the next frame.
void changes_pane(Desk& desk, const gui::Ui& ui, const Rect& rect, size_t session, float t) {
  const fs::path folder = desk.code_sessions[session].folder;
  // Scans during the frame when there is no scan yet or the kept one belongs to another folder.
  // Afterwards code_changes is set, which the dereference below relies on.
  if (!desk.code_changes || desk.code_changes->folder != folder) refresh_code_changes(desk, session);
  const float L = rect.left(), T = rect.top(), R = rect.right();
  const gui::Painter p = ui.painter().with_clip_rect(rect);

  // A reference into desk.code_changes, valid only until the next rescan replaces that value.
  const Result<GitChanges>& scan = desk.code_changes->changes;
  if (!scan) {
    p.text_wrapped({L + 18, T + 62}, scan.error(), FontId::named(13, INTERFACE_FONT), TEXT_MUTED * t, R - L - 36);
    return;
  }
  const ChangesSummary summary = changes_summary(*scan);

  // Header.
  const float header_y = T + 72;
  p.text({L + 18, header_y}, Align2::LEFT_CENTER, summary.header, FontId::named(14, INTERFACE_FONT_STRONG),
         TEXT_BRIGHT * t);
  const FontId totals = FontId::named(12.5f, CODE_FONT);
  const Rect plus = p.text({L + HEADER_COUNTS_X, header_y}, Align2::LEFT_CENTER, summary.added, totals,
                           palette::SUCCESS * t);
  p.text({plus.right() + 8, header_y}, Align2::LEFT_CENTER, summary.removed, totals, palette::FAILURE * t);

  // Buttons: refresh first; it ends the pane when clicked.
  const bool armed = discard_armed(desk);
  // An idle window must still relabel the button when the arming runs out.
  if (armed) ui.request_repaint_after(DISCARD_ARMED_SECONDS - (desk.now - *desk.discard_armed_at));
  const std::string_view discard_label = armed ? "Confirm discard" : "Discard";
  // Measured from the current label while the right edge stays put, so "Confirm discard" widens
  // the button to the left and the refresh button moves along with it.
  const float discard_w = text_width(p, discard_label, FontId::named(13.5f, INTERFACE_FONT)) + DISCARD_PADDING;
  const Rect discard(R - DISCARD_RIGHT - discard_w, T + BODY_TOP, R - DISCARD_RIGHT, T + BODY_TOP + ROW_HEIGHT);
  const Rect refresh = Rect::from_center_size({discard.left() - REFRESH_GAP, discard.center().y},
                                              Vec2::splat(ROW_HEIGHT));
  const auto salt = static_cast<int64_t>(session);
  if (pill_button(ui, p, refresh, Icon::Retry, "", pill_id("diff_refresh", salt), false, BUTTON_FILL).clicked) {
    refresh_code_changes(desk, session);
    // The rescan has just replaced what `scan` refers to, so nothing below may run in this frame.
    return;
  }
  if (summary.empty) {
    p.text({(L + R) / 2, T + 138}, Align2::CENTER_CENTER, NO_CHANGES, FontId::named(13.5f, INTERFACE_FONT),
           TEXT_MUTED * t);
    return;
  }

  // Commit and Discard wait while one of them runs on its task thread.
  const bool idle = !desk.code_git_task;
  const gui::Ui buttons = ui.with_enabled(idle);
  if (pill_button(buttons, p, discard, std::nullopt, discard_label, pill_id("diff_discard", salt), false,
                  armed ? ARMED_FILL : BUTTON_FILL)
          .clicked &&
      idle) {
    // A click after the arming has run out lands here too and arms the button afresh, so a late
    // second click discards nothing.
    if (!armed) {
      desk.discard_armed_at = desk.now;
    } else {
      desk.discard_armed_at.reset();
      // The folder is kept with the task because another session may be on screen by the time it
      // ends; finish_code_git_task rescans this one.
      desk.code_git_task = CodeGitTask{.task = start_git_discard_changes(folder), .folder = folder};
      return;
    }
  }
  const Rect commit(R - COMMIT_LEFT, T + BODY_TOP, R - COMMIT_RIGHT, T + BODY_TOP + ROW_HEIGHT);
  if (pill_button(buttons, p, commit, std::nullopt, "Commit", pill_id("diff_commit", salt), false, BUTTON_FILL)
          .clicked &&
      idle) {
    const std::string& title = desk.code_sessions[session].title;
    // The title goes along for the "Committed" notice, which is written only when the task has
    // ended.
    desk.code_git_task =
        CodeGitTask{.task = start_git_commit_all(folder, title), .folder = folder, .commit = true, .title = title};
    return;
  }

  // File rows.
  float y = T + ROWS_TOP;
  const FontId name_font = FontId::named(12, CODE_FONT), count_font = FontId::named(11.5f, CODE_FONT);
  for (const ChangeRow& row : summary.rows) {
    const float cy = y + ROW_HEIGHT / 2;
    paint_icon(p, Icon::File, L + 28, cy, 5.5f, TEXT_NORMAL * t);
    p.text({L + 42, cy}, Align2::LEFT_CENTER, elide_to_width(p, row.name, name_font, R - L - NAME_INSET), name_font,
           TEXT_BRIGHT * t);
    // The added count ends at R - 64 and the removed one starts 6 points after it, so both columns
    // line up whatever their digits.
    const Rect added = p.text({R - 64, cy}, Align2::RIGHT_CENTER, row.added, count_font, palette::SUCCESS * t);
    p.text({added.right() + 6, cy}, Align2::LEFT_CENTER, row.removed, count_font, palette::FAILURE * t);
    y += ROW_HEIGHT;
  }
  if (summary.more)
    p.text({L + 42, y + 8}, Align2::LEFT_CENTER, *summary.more, FontId::named(12, INTERFACE_FONT), TEXT_MUTED);
  // Takes the full file count, not the number of rows drawn, because diff_box_top needs it to tell
  // whether the "and N more" line is there.
  diff_box(desk, ui, rect, diff_box_top(T, scan->files.size()), scan->diff_lines, scan->diff_not_shown, t);
}

// Polls without an outcome to show until the task delivers one: the outer optional says whether it
// has ended, the Result inside whether it succeeded.
void finish_code_git_task(Desk& desk) {
  if (!desk.code_git_task) return;
  std::optional<Result<void>> outcome = desk.code_git_task->task->outcome.get();
  if (!outcome) return;
  // Emptying the slot is what enables Commit and Discard again; `done` keeps the folder and title
  // for the lines below.
  const CodeGitTask done = *std::exchange(desk.code_git_task, std::nullopt);
  if (done.commit)
    show_notice_owned(desk, *outcome ? fmt::format("Committed: {}", done.title)
                                     : fmt::format("Couldn't commit: {}", first_line(outcome->error())));
  else
    show_notice_owned(desk, *outcome ? std::string(DISCARDED)
                                     : fmt::format("Couldn't discard: {}", first_line(outcome->error())));
  // Runs after a failure as well. If the pane now shows another folder, changes_pane sees the
  // mismatch and scans again.
  rescan_code_folder(desk, done.folder);
}

}  // namespace brinvel
