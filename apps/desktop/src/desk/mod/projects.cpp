/*
 * Lists the desk's recent folders as a card of clickable rows with session counts, and opens a
 * chosen folder for coding. The view rebuilds its rows from the desk each frame, draws them and
 * collects a click in the same pass. A row click and the folder picker both end in open_folder,
 * which opens the folder first and then navigates to the code home view.
 */
#include "desk/mod/projects.h"

#include <fmt/format.h>

#include <algorithm>

#include "desk/code/code.h"
#include "desk/glass.h"
#include "desk/mod/tabs.h"
#include "desk/mod/widgets.h"
#include "desk/system/terminal.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Rect;
using gui::Sense;
using gui::Vec2;

namespace {

constexpr float LIST_TOP = 150, LIST_MAX_WIDTH = 720, LIST_RADIUS = 14;
constexpr Color32 ICON_COLOR = Color32::rgb(205, 205, 212);

void open_folder(Desk& desk, const std::filesystem::path& folder) {
  open_code_folder(desk, folder);
  desk_navigate(desk, view_kind::CODE_HOME, 0);
}

}  // namespace

// A root such as "/" has neither a filename nor a relative path, so its name comes out empty.
std::string last_component(const std::filesystem::path& folder) {
  std::filesystem::path p = folder;
  // "/work/app/" names the same folder as "/work/app".
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.filename().string();
}

std::string session_count_text(size_t count) { return fmt::format("{} session{}", count, count == 1 ? "" : "s"); }

// Keeps the order of recent_folders. Paths are compared as written, so a session counts only where
// its folder is spelled like the recent entry.
std::vector<ProjectRow> project_rows(const Desk& desk) {
  std::vector<ProjectRow> rows;
  for (const std::filesystem::path& folder : desk.recent_folders) {
    const size_t n = std::count_if(desk.code_sessions.begin(), desk.code_sessions.end(),
                                   [&](const DeskSession& s) { return s.folder == folder; });
    rows.push_back({folder, last_component(folder), session_count_text(n)});
  }
  return rows;
}

void projects_view(const gui::Ui& ui, Desk& desk, const Rect& I, float a) {
  const gui::Painter p = ui.painter();
  const Color32 title = Color32(237, 237, 237, 255) * a, dim = Color32(150, 150, 150, 255) * a;
  const FontId strong28 = FontId::named(28, INTERFACE_FONT_STRONG), body = FontId::named(14.5f, INTERFACE_FONT);
  const FontId strong = FontId::named(14.5f, INTERFACE_FONT_STRONG), small = FontId::named(12.5f, INTERFACE_FONT);

  const float y = I.top() + 70;
  p.text({I.left() + 40, y}, Align2::LEFT_CENTER, "Projects", strong28, title);
  p.text({I.left() + 40, y + 34}, Align2::LEFT_CENTER, "Folders you work in. Open one to start a coding session there.",
         body, dim);

  const float bw = text_width(p, "Open folder", FontId::named(13.5f, INTERFACE_FONT)) + 46;
  const Rect button(I.right() - 30 - bw, y - 20, I.right() - 30, y + 16);
  if (pill_button(ui, p, button, Icon::Folder, "Open folder", pill_id("proj_open"), false, Color32::grey(46)).clicked) {
    // A cancelled pick yields no path and leaves the desk unchanged; either way the rest of this
    // frame's view is skipped.
    if (std::optional<std::filesystem::path> chosen = pick_project_folder()) open_folder(desk, *chosen);
    return;
  }

  const std::vector<ProjectRow> rows = project_rows(desk);
  if (rows.empty()) {
    p.text({I.center().x, I.top() + 230}, Align2::CENTER_CENTER, "No folders yet. Open one to get started.", body, dim);
    return;
  }
  // Keeps at least 40 free on each side: a width of 600 gives 520, while 1000 is capped at 720.
  const float w = std::min(I.width() - 80, LIST_MAX_WIDTH);
  const Rect list(I.center().x - w / 2, I.top() + LIST_TOP, I.center().x + w / 2,
                  I.top() + LIST_TOP + PROJECT_ROW_HEIGHT * static_cast<float>(rows.size()));
  paint_card(p, list, LIST_RADIUS, a);
  // The click is acted on after the loop, so all rows are drawn before the desk navigates away.
  std::optional<size_t> clicked;
  for (size_t i = 0; i < rows.size(); ++i) {
    const float top = list.top() + PROJECT_ROW_HEIGHT * static_cast<float>(i);
    const Rect row(list.left(), top, list.right(), top + PROJECT_ROW_HEIGHT);
    const float cy = row.center().y;
    const gui::Response r = ui.interact(row, Id::of("proj_rows", static_cast<int64_t>(i)), Sense::click());
    ui.describe(r, gui::Role::Button, rows[i].folder.string());
    if (r.hovered) p.rect_filled(row.shrink(3), 12, Color32::white_alpha(8));
    if (i > 0) p.line_segment({list.left() + 14, top}, {list.right() - 14, top}, {1, Color32::grey(52)});
    paint_icon(p, Icon::Folder, list.left() + 28, cy, 8, ICON_COLOR);
    p.text({list.left() + 52, cy - 9}, Align2::LEFT_CENTER, rows[i].name, strong, title);
    // The path starts 52 in and may take w - 120, which leaves 68 at the right for the session
    // count; at w = 720 it gets 600.
    p.text({list.left() + 52, cy + 11}, Align2::LEFT_CENTER,
           elide_to_width(p, rows[i].folder.string(), small, w - 120), small, dim);
    p.text({list.right() - 20, cy}, Align2::RIGHT_CENTER, rows[i].sessions, small, dim);
    if (r.clicked) clicked = i;
  }
  if (clicked) open_folder(desk, rows[*clicked].folder);
}

}  // namespace brinvel
