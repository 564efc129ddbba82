/*
 * Draws the menus for a conversation's title, history entry or tab, and carries out the chosen
 * action. A Popup says where a menu was opened, and menu_conversation turns that into a list and
 * an index, or into nothing when the target no longer exists. The drawing functions only record
 * the clicked row; after the loop they close the popup and pass the choice to run_menu_action or
 * run_title_action. Those resolve the conversation again before changing sessions, tabs or the
 * view. Changes to a star or the remote switch are saved at once.
 */
#include "desk/mod/menus.h"

#include <algorithm>
#include <cmath>

#include "desk/glass.h"
#include "desk/mod/notices.h"
#include "desk/mod/tabs.h"
#include "desk/mod/widgets.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Rect;

namespace {

constexpr float ROW_HEIGHT = 32, SEPARATOR = 9, REMOTE_SECONDS = 0.18f;
constexpr Color32 DELETE_ICON = Color32::rgb(248, 113, 113), DELETE_LABEL = Color32::rgb(245, 140, 140);
constexpr Color32 SWITCH_OFF = Color32::rgb(70, 70, 74), SWITCH_ON = Color32::rgb(150, 172, 255);
// Marks a row without an icon, so it has to be tested before the number is cast to Icon.
constexpr uint8_t NO_ICON = 255;

std::vector<DeskSession>& list_of(Desk& desk, bool code) { return code ? desk.code_sessions : desk.chats; }
uint64_t view_of(bool code) { return code ? view_kind::CODE : view_kind::CHAT; }

// The two actions that run_menu_action sends to delete_session; their rows are drawn in red.
bool is_delete(uint8_t action) { return action == 9 || action == 17; }

// Mixes each channel, alpha included, with t from 0 to 1. Halfway between the switch colours, red
// goes from 70 to 150 and gives 110. The difference is computed as int, so a falling channel works
// too.
Color32 blend(Color32 a, Color32 b, float t) {
  const auto mix = [t](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::round(x + (y - x) * t)); };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a)};
}

// Expects an index already checked by menu_conversation, since the list is read without a bounds
// test.
void new_sub_chat(Desk& desk, MenuConversation c) {
  std::vector<DeskSession>& list = list_of(desk, c.code);
  const DeskSession& parent = list[c.index];
  // The sub-chat refers to its parent by id, so a parent that has none yet can't be linked.
  if (!parent.id) {
    show_notice(desk, "Send a message first, then add a sub-chat");
    return;
  }
  // All that is needed from the parent is copied before the insert below. The insert may move the
  // list's elements, after which the parent reference must not be used.
  DeskSession sub;
  sub.title = "Sub-chat";
  sub.parent = parent.id;
  sub.folder = parent.folder;
  sub.code = parent.code;
  sub.transcript_loaded = true;
  // Through the front insert, so other tabs keep showing their sessions.
  insert_session_front(desk, c.code, std::move(sub));
  // Not written to desk.json until its first message gives it an id.
  desk_navigate(desk, view_of(c.code), 0);
}

// The context rows of kinds 10 and 11 inside `C`.
void context_menu(Desk& desk, const gui::Ui& ui, const Rect& C, float f) {
  // A copy, because desk.popup.kind is set to None before the action runs, and run_menu_action
  // still needs the original kind to find its target.
  const Popup popup = desk.popup;
  const std::vector<MenuRow> rows = context_menu_rows(desk, popup);
  const gui::Painter p = ui.painter();
  const std::optional<MenuConversation> conv = menu_conversation(desk, popup);
  const bool remote_on =
      popup.kind == PopupKind::HistoryMenu && conv && list_of(desk, conv->code)[conv->index].remote;
  const FontId label_font = FontId::named(13.5f, INTERFACE_FONT), right_font = FontId::named(12, INTERFACE_FONT);
  std::optional<uint8_t> chosen;
  float y = C.top() + 2;
  for (size_t i = 0; i < rows.size(); ++i) {
    const MenuRow& row = rows[i];
    // Separators have no click area, but they do count in i, so a row's ids follow its position in
    // the whole list.
    if (row.separator) {
      p.line_segment({C.left() + 6, y + 4.5f}, {C.right() - 6, y + 4.5f}, {1, BORDER_GREY});
      y += SEPARATOR;
    }
    const Rect r(C.left(), y, C.right(), y + ROW_HEIGHT);
    const gui::Response resp = ui.interact(r, Id::of("ctx_row", static_cast<int64_t>(i)), gui::Sense::click());
    ui.describe(resp, gui::Role::Button, row.label);
    hover_highlight(ui, p, r, resp.hovered, Id::of("ctx_row_h", static_cast<int64_t>(i)));
    const float cy = r.center().y;
    const bool del = is_delete(row.action);
    if (row.icon != NO_ICON)
      paint_icon(p, static_cast<Icon>(row.icon), C.left() + 18, cy, 5.5f, (del ? DELETE_ICON : TEXT_NORMAL) * f);
    p.text({C.left() + 36, cy}, Align2::LEFT_CENTER, row.label, label_font, (del ? DELETE_LABEL : TEXT_BRIGHT) * f);
    if (!row.shortcut.empty())
      p.text({C.right() - 10, cy}, Align2::RIGHT_CENTER, row.shortcut, right_font, TEXT_MUTED * f);
    // Action 6 is the remote toggle, drawn as a switch at the right edge. The track is 30 wide, so
    // the knob's centre travels 12 points, from 9 to 21 inside it, as t goes from 0 to 1.
    if (row.action == 6) {
      const float t = ui.animate_bool(Id::of("ctx_remote", static_cast<int64_t>(i)), remote_on, REMOTE_SECONDS);
      const Rect track(C.right() - 41, cy - 9, C.right() - 11, cy + 9);
      p.rect_filled(track, 9, blend(SWITCH_OFF, SWITCH_ON, t) * f);
      p.circle_filled({track.left() + 9 + (track.width() - 18) * t, cy}, 7, TEXT_BRIGHT * f);
    }
    if (resp.clicked) chosen = row.action;
    y += ROW_HEIGHT;
  }
  // The action runs after the loop because it may delete or insert sessions and close tabs, which
  // would change what the rows still to be drawn refer to.
  if (!chosen) return;
  desk.popup.kind = PopupKind::None;
  run_menu_action(desk, popup, *chosen, [&](std::string text) { ui.copy_text(std::move(text)); });
}

}  // namespace

// Checks the index against the current lists on each call. A Popup holds plain numbers that may
// outlive the session or tab they named, and callers index the lists without further tests.
std::optional<MenuConversation> menu_conversation(const Desk& desk, const Popup& popup) {
  const auto valid = [&](bool code, uint64_t index) -> std::optional<MenuConversation> {
    if (index < (code ? desk.code_sessions : desk.chats).size()) return MenuConversation{code, index};
    return std::nullopt;
  };
  const auto of_view = [&](const DeskView& v) -> std::optional<MenuConversation> {
    if (v.kind == view_kind::CHAT) return valid(false, v.index);
    if (v.kind == view_kind::CODE) return valid(true, v.index);
    return std::nullopt;
  };
  switch (popup.kind) {
    // The title menu follows the open view and ignores arg. A history menu carries the list in
    // sub, where nonzero means code, and the index in arg. A tab menu's arg is a tab, whose view
    // then leads to the conversation.
    case PopupKind::TitleMenu: return of_view(desk.view);
    case PopupKind::HistoryMenu: return valid(popup.sub != 0, popup.arg);
    case PopupKind::TabMenu:
      if (popup.arg < desk.tabs.size()) return of_view(desk.tabs[popup.arg].view);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Expects the popup as it was when the menu was open. Actions on a conversation do nothing if it
// can't be resolved, and the tab actions that use arg also need it to be a valid tab of a TabMenu.
void run_menu_action(Desk& desk, const Popup& popup, uint8_t action, const std::function<void(std::string)>& copy) {
  const std::optional<MenuConversation> conv = menu_conversation(desk, popup);
  // Copied as a string, so it stays valid when an action below changes the session list.
  const std::string title = conv ? list_of(desk, conv->code)[conv->index].title : std::string();
  const size_t tab = popup.arg;
  const bool tab_ok = popup.kind == PopupKind::TabMenu && tab < desk.tabs.size();
  switch (action) {
    case 1:
      if (conv) open_tab(desk, view_of(conv->code), conv->index);
      break;
    case 2:
      if (!conv) break;
      // The header's rename field edits the session in desk.view, so that session has to be opened
      // before the rename starts.
      desk_navigate(desk, view_of(conv->code), conv->index);
      desk.rename_text = title;
      break;
    case 3:
      if (!conv) break;
      list_of(desk, conv->code)[conv->index].starred ^= true;
      save_desk(desk.chats, desk.code_sessions);
      break;
    case 4:
    case 13:
      if (!conv) break;
      copy(title);
      show_notice(desk, "Copied");
      break;
    case 5:
      if (conv) new_sub_chat(desk, *conv);
      break;
    case 6: {
      if (!conv) break;
      bool& remote = list_of(desk, conv->code)[conv->index].remote;
      remote = !remote;
      save_desk(desk.chats, desk.code_sessions);
      show_notice(desk, remote ? "Remote control on: this chat is on your phone" : "Remote control off");
      break;
    }
    case 9:
    case 17:
      if (conv) delete_session(desk, conv->code, conv->index);
      break;
    case 10: new_tab(desk); break;
    case 11:
      if (tab_ok) open_tab(desk, desk.tabs[tab].view.kind, desk.tabs[tab].view.index);
      break;
    case 12:
      if (!tab_ok || !conv) break;
      // As with action 2, the tab's conversation must be the open view before its rename begins.
      switch_tab(desk, tab);
      desk.rename_text = title;
      break;
    case 14:
      if (tab_ok) close_tab(desk, tab);
      break;
    case 15:
      if (!tab_ok) break;
      switch_tab(desk, tab);
      // Keeps this tab alone. Tab(...) makes a separate copy first, because assign would otherwise
      // overwrite the element it reads from. With tabs A, B, C and tab 1, only B is left, so the
      // active index becomes 0.
      desk.tabs.assign(1, Tab(desk.tabs[tab]));
      desk.active_tab = 0;
      break;
    case 16:
      if (!tab_ok) break;
      // Closes the tabs to the right. The active tab is moved only if it is one of those: with 5
      // tabs, tab 2 and active 4, tab 2 is activated and 3 tabs remain, while active 1 stays as it
      // is. tab_ok ensures that resize never grows the list.
      if (desk.active_tab > tab) switch_tab(desk, tab);
      desk.tabs.resize(tab + 1);
      break;
    default: break;
  }
}

// The row numbers must match the order of the rows in title_menu_popup: 0 is the star, 1 the
// rename, 2 the delete. Setting the kind alone is enough, because a title menu is resolved from
// desk.view.
void run_title_action(Desk& desk, size_t row) {
  const std::optional<MenuConversation> conv = menu_conversation(desk, {.kind = PopupKind::TitleMenu});
  if (!conv) return;
  DeskSession& s = list_of(desk, conv->code)[conv->index];
  if (row == 0) {
    s.starred = !s.starred;
    save_desk(desk.chats, desk.code_sessions);
  } else if (row == 1) {
    desk.rename_text = s.title;
  } else if (row == 2) {
    delete_session(desk, conv->code, conv->index);
  }
}

void title_menu_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) {
  const std::optional<MenuConversation> conv = menu_conversation(desk, desk.popup);
  // The conversation can disappear while its menu is open; the menu then closes itself and draws
  // nothing.
  if (!conv) {
    desk.popup.kind = PopupKind::None;
    return;
  }
  const bool starred = list_of(desk, conv->code)[conv->index].starred;
  const gui::Painter p = ui.painter();
  struct Row {
    Icon icon;
    const char* label;
  };
  const Row rows[] = {{Icon::Star, starred ? "Unstar" : "Star"}, {Icon::Edit, "Rename"}, {Icon::Trash, "Delete"}};
  std::optional<size_t> chosen;
  for (size_t i = 0; i < std::size(rows); ++i)
    if (menu_row(ui, p, C, i, rows[i].icon, rows[i].label, "", f, "title_m", i).clicked) chosen = i;
  // As in context_menu, the popup is closed first and the action runs once all rows are drawn.
  if (!chosen) return;
  desk.popup.kind = PopupKind::None;
  run_title_action(desk, *chosen);
}

// History and tab menus share one drawing routine; the kind in desk.popup decides which rows it
// shows and whether the remote switch can read as on.
void history_menu_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) { context_menu(desk, ui, C, f); }
void tab_menu_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) { context_menu(desk, ui, C, f); }

}  // namespace brinvel
