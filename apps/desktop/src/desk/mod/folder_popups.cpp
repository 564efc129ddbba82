// The folder and branch popups of the code composer: recent folders with
// "Open folder...", and the repository's first six branches (the current one
// always among them) with a switch and "New worktree". Both end in
// open_code_folder, which re-reads the branch information. The picker and git
// run on the UI thread, under the runner's time limit.
#include <fmt/format.h>

#include "desk/code/code.h"
#include "desk/glass.h"
#include "desk/mod/notices.h"
#include "desk/mod/popup.h"
#include "desk/mod/widgets.h"
#include "desk/system/git.h"
#include "desk/system/terminal.h"

namespace brinvel {

using gui::Rect;

namespace {

constexpr size_t BRANCH_ROWS = 6;

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::vector<BranchRow> branch_rows(const RepoInfo& repo) {
  std::vector<BranchRow> rows;
  bool listed = false;
  for (size_t i = 0; i < repo.branches.size() && rows.size() < BRANCH_ROWS; ++i) {
    const bool current = repo.branches[i] == repo.branch;
    listed = listed || current;
    rows.push_back({repo.branches[i], current});
  }
  // Further down the list, or no branch at all: one could not switch back.
  if (!listed && !repo.branch.empty()) {
    if (rows.size() == BRANCH_ROWS) rows.pop_back();
    rows.push_back({repo.branch, true});
  }
  return rows;
}

void folders_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) {
  const gui::Painter p = ui.painter();
  const gui::FontId label_font = gui::FontId::named(14, INTERFACE_FONT);
  const gui::FontId path_font = gui::FontId::named(11.5f, INTERFACE_FONT);
  std::optional<fs::path> chosen;
  const std::vector<fs::path> folders = desk.recent_folders;
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string label = folders[i].filename().string();
    const float room = std::max(30.0f, C.width() - 70 - text_width(p, label, label_font));
    const std::string right = elide_to_width(p, folders[i].string(), path_font, room);
    if (menu_row(ui, p, C, i, Icon::Folder, label, right, f, "repo", i).clicked) chosen = folders[i];
  }
  if (menu_row(ui, p, C, folders.size(), Icon::Plus, "Open folder...", "", f, "repo_open", 0).clicked) {
    desk.popup.kind = PopupKind::None;
    chosen = pick_project_folder();
    if (!chosen) return;
  }
  if (!chosen) return;
  desk.popup.kind = PopupKind::None;
  open_code_folder(desk, *chosen);
}

void branches_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) {
  if (!desk.code_folder) {
    desk.popup.kind = PopupKind::None;
    return;
  }
  const gui::Painter p = ui.painter();
  const float x0 = C.left(), y0 = C.top();
  if (!desk.code_folder->is_repo) {
    p.text({x0 + 14, y0 + 22}, gui::Align2::LEFT_CENTER, "Not a git repository",
           gui::FontId::named(13.5f, INTERFACE_FONT), TEXT_MUTED * f);
    return;
  }
  const RepoInfo repo = *desk.code_folder;  // a choice below replaces the record
  const std::vector<BranchRow> rows = branch_rows(repo);
  const size_t n = rows.size();
  std::optional<size_t> picked;
  for (size_t i = 0; i < n; ++i)
    if (menu_row(ui, p, C, i, Icon::Branch, rows[i].name, rows[i].current ? "current" : "", f, "branch", i).clicked)
      picked = i;
  const bool worktree =
      menu_row(ui, p, C, n, Icon::Plus, "New worktree", "new branch beside this repo", f, "branch_wt", 0).clicked;
  p.text({x0 + 14, y0 + 44 * static_cast<float>(n + 1) + 14}, gui::Align2::LEFT_CENTER,
         elide_to_width(p, repo.path.string(), gui::FontId::named(11.5f, INTERFACE_FONT), C.width() - 28),
         gui::FontId::named(11.5f, INTERFACE_FONT), palette::FAINT_TEXT * f);

  if (picked) {
    desk.popup.kind = PopupKind::None;
    // The current row, a detached HEAD included, is where the repository already is.
    if (rows[*picked].current) return;
    const std::string& b = rows[*picked].name;
    if (Result<std::string> r = run_tool(repo.path, "git", {"switch", b})) {
      show_notice_owned(desk, fmt::format("Switched to {}", b));
      open_code_folder(desk, repo.path);
    } else {
      show_notice_owned(desk, fmt::format("Couldn't switch: {}", first_line(r.error())));
    }
  } else if (worktree) {
    desk.popup.kind = PopupKind::None;
    if (Result<fs::path> r = create_worktree(repo.path)) {
      show_notice_owned(desk, fmt::format("Worktree ready: {}", r->string()));
      open_code_folder(desk, *r);
    } else {
      show_notice_owned(desk, fmt::format("Couldn't create worktree: {}", first_line(r.error())));
    }
  }
}

}  // namespace brinvel
