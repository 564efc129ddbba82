/*
 * Draws the side pane of a code session and keeps the state its tabs read. Each frame the view
 * paints the card, lets the tab switch and the close button change the session's open_pane, then
 * draws the body for the value they left. The git scan lives in desk.code_changes, one for the
 * whole desk and tagged with its folder; rescanning replaces it and opening a folder clears it.
 * Pull requests run on a detached thread that reports back through a shared list of notices.
 */
#include "desk/code/code.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>

#include "desk/code/code_panes.h"
#include "desk/icons.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/mod/widgets.h"
#include "desk/system/git.h"
#include "desk/system/terminal.h"
#include "desk/system/wake.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::Id;
using gui::Rect;

namespace {

constexpr float CARD_RADIUS = 16;
constexpr Color32 CARD_FILL = Color32::grey(38), CARD_BORDER = Color32::grey(52);
// Three slots of 92 make 276 points; with 3 points of margin on each side they fill the 282 by 32
// strip that pane_switch draws 14 points in from the corner.
constexpr float SLOT_WIDTH = 92, SLOT_HEIGHT = 26, SLOTS_LEFT = 17, SLOTS_TOP = 17;
constexpr float SWITCH_SECONDS = 0.22f;
constexpr std::array<const char*, 3> PANE_NAMES = {"Changes", "Terminal", "Preview"};
// The first three values index PANE_NAMES and are stored in open_pane, so the two lists must keep
// the same order.
constexpr uint8_t CHANGES = 0, TERMINAL = 1, PREVIEW = 2, NO_PANE = 255;

// The Changes / Terminal / Preview switch; choosing Changes rescans.
void pane_switch(Desk& desk, const gui::Ui& ui, const gui::Painter& p, const Rect& rect, size_t session, float t) {
  const float L = rect.left(), T = rect.top();
  const auto salt = static_cast<int64_t>(session);
  DeskSession& s = desk.code_sessions[session];
  p.rect_filled(Rect::from_min_size({L + 14, T + 14}, {282, 32}), 11, Color32::black_alpha(60));
  // Halfway from Changes to Terminal the value is 0.5, which puts the highlight 46 points right of
  // the first slot. The cap at 2 keeps it on the strip for any larger open_pane.
  const float at = ui.animate_value(Id::of("pane_seg", salt), static_cast<float>(std::min<uint8_t>(s.open_pane, 2)),
                                    SWITCH_SECONDS);
  p.rect(Rect::from_min_size({L + SLOTS_LEFT + SLOT_WIDTH * at, T + SLOTS_TOP}, {SLOT_WIDTH, SLOT_HEIGHT}), 9,
         Color32::grey(46), {1, CARD_BORDER});
  const gui::FontId font = gui::FontId::named(13, INTERFACE_FONT);
  for (uint8_t i = 0; i < PANE_NAMES.size(); ++i) {
    const Rect slot = Rect::from_min_size({L + SLOTS_LEFT + SLOT_WIDTH * i, T + SLOTS_TOP}, {SLOT_WIDTH, SLOT_HEIGHT});
    p.text({slot.center().x, T + 30}, Align2::CENTER_CENTER, PANE_NAMES[i], font,
           (s.open_pane == i ? TEXT_BRIGHT : TEXT_MUTED) * t);
    const gui::Response r = ui.interact(slot, Id::of("pane_tab", salt, static_cast<int64_t>(i)), gui::Sense::click());
    ui.describe(r, gui::Role::Button, PANE_NAMES[i]);
    if (!r.clicked) continue;
    s.open_pane = i;
    // Also runs when Changes is already the open tab, so clicking it again refreshes the list.
    if (i == CHANGES) refresh_code_changes(desk, session);
  }
}

}  // namespace

void code_session_view(Desk& desk, const gui::Ui& ui, const Rect& rect, size_t position, float pane_level) {
  if (position >= desk.code_sessions.size()) return;
  const float a = std::clamp(pane_level, 0.0f, 1.0f), t = pane_text_fade(a);
  const gui::Painter p = ui.painter().with_clip_rect(rect);
  p.rect(rect, CARD_RADIUS, CARD_FILL * a, {1, CARD_BORDER * a});
  // With no tab open the empty card is still drawn at the opacity passed in.
  if (desk.code_sessions[position].open_pane == NO_PANE) return;

  pane_switch(desk, ui, p, rect, position, t);
  if (icon_button(ui, p, {rect.right() - 26, rect.top() + 30}, 14, Icon::Close, fmt::format("pane_close_{}", position),
                  false)
          .clicked) {
    desk.code_sessions[position].open_pane = NO_PANE;
  }
  // Read afresh, so a tab click takes effect in this same frame, and a click on Close falls
  // through to the default.
  switch (desk.code_sessions[position].open_pane) {
    case CHANGES: changes_pane(desk, ui, rect, position, t); break;
    case TERMINAL: terminal_pane(desk, ui, rect, position, t); break;
    case PREVIEW: preview_pane(desk, ui, rect, t); break;
    default: break;
  }
}

// At 0.4 or less the text is invisible; at 0.7 it is at (0.7 - 0.4) / 0.6 = 0.5.
float pane_text_fade(float opacity) { return std::clamp((opacity - 0.4f) / 0.6f, 0.0f, 1.0f); }

// git_changes runs on the calling thread, so the caller waits for it. Disarming keeps a first
// Discard click from carrying over to a list that has since changed.
void rescan_code_folder(Desk& desk, const fs::path& folder) {
  desk.code_changes = CodeChanges{.folder = folder, .changes = git_changes(folder)};
  desk.discard_armed_at.reset();
}

void refresh_code_changes(Desk& desk, size_t position) {
  if (position >= desk.code_sessions.size()) return;
  rescan_code_folder(desk, desk.code_sessions[position].folder);
}

void open_code_folder(Desk& desk, const fs::path& folder) {
  // A recent folder deleted since: git and commands would run elsewhere.
  std::error_code ec;
  // With the error code, a path that can't be examined counts as missing instead of throwing.
  if (!fs::is_directory(folder, ec)) {
    if (std::erase(desk.recent_folders, folder) > 0) save_recent_folders(desk.recent_folders);
    show_notice_owned(desk, fmt::format("{} no longer exists", folder.string()));
    return;
  }
  RepoInfo info = git_branch_info(folder);
  desk.branch_info_cache[folder] = info;
  desk.code_folder = std::move(info);
  if (desk.view.kind == view_kind::CODE && desk.view.index < desk.code_sessions.size()) {
    DeskSession& open = desk.code_sessions[desk.view.index];
    // A session that already has an id keeps its own folder.
    if (!open.id) open.folder = folder;
  }
  // Erasing first makes a folder already listed move to the front instead of appearing twice.
  // `folder` must not refer to an element of recent_folders, since this shifts them before the
  // insert reads it.
  std::erase(desk.recent_folders, folder);
  desk.recent_folders.insert(desk.recent_folders.begin(), folder);
  if (desk.recent_folders.size() > 6) desk.recent_folders.resize(6);
  save_recent_folders(desk.recent_folders);
  // Only drops the old scan; the Changes pane makes a new one when it is next drawn.
  desk.code_changes.reset();
}

void open_pull_request_task(const fs::path& folder, std::shared_ptr<Shared<std::vector<std::string>>> notices) {
  // The thread is detached, so it holds its own folder and a share of the list and refers to
  // nothing of the caller's. The text is added before the wake, so the woken frame can find it.
  std::thread([folder, notices = std::move(notices)] {
    Result<std::string> r = push_and_open_pr(folder);
    std::string text = r ? fmt::format("Pull request: {}", *r) : fmt::format("Couldn't open a PR: {}", r.error());
    notices->with([&](std::vector<std::string>& list) { list.push_back(std::move(text)); });
    wake_desk();  // an idle window would show it only at the next input
  }).detach();
}

}  // namespace brinvel
