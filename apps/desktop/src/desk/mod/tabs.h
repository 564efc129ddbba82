// Tabs and navigation: every change of the shown view goes through these
// operations, which keep each tab's back and forward history, plus the tab
// strip above the content card and the rows of the history-row and tab menus.
// All run on the UI thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "desk/mod/desk.h"
#include "gui/context.h"

namespace brinvel {

// Shows a view in the active tab; the view already shown adds no history.
void desk_navigate(Desk& desk, uint64_t kind, uint64_t index);
void open_tab(Desk& desk, uint64_t kind, uint64_t index);
// A tab on code home in code mode (or with new_tab_code on), else chat home.
void new_tab(Desk& desk);
// An invalid position does nothing; the only tab is reset to chat home.
void close_tab(Desk& desk, size_t position);
void switch_tab(Desk& desk, size_t position);
// Back and forward in the active tab; an empty list does nothing.
void go_back(Desk& desk);
void go_forward(Desk& desk);
// Retires the session and repairs every view of its kind in every tab.
void delete_session(Desk& desk, bool code, size_t position);

// Puts a session at the front of its list; every view of that kind in every
// tab and history moves with the session it showed.
void insert_session_front(Desk& desk, bool code, DeskSession session);

// The title and icon a tab shows for its view.
std::string tab_title(const Desk& desk, const DeskView& view);

struct MenuRow {
  std::string label;
  std::string shortcut;
  uint8_t icon = 255;  // an Icon value, 255 for none
  uint8_t action = 0;
  bool separator = false;
};
// Rows of the history-row menu (popup kind 10) or the tab menu (kind 11).
std::vector<MenuRow> context_menu_rows(const Desk& desk, const Popup& popup);

// Tab strip geometry, in points: the width of each tab for the strip from
// `column_right` to the window's right edge `x1`. Where 90-point tabs would
// push the new-tab button onto the browser toggle, tabs shrink (to
// TAB_FLOOR at the least) and their titles elide.
inline constexpr float TAB_FLOOR = 56;
float tab_width(float column_right, float x1, float window_buttons_width, size_t tab_count);
// The tabs in view: all of them, or as many as fit before the new-tab
// button, taken so that the active tab is among them.
struct TabsShown {
  size_t first = 0, count = 0;
};
TabsShown tabs_shown(float column_right, float x1, float window_buttons_width, size_t tab_count, size_t active);
// The strip's empty part (the window's drag area) after the tabs in view and
// the new-tab button; may come out empty.
gui::Rect tab_strip_free_rect(float column_right, float x1, float top, float window_buttons_width, size_t tab_count);

// Draws the strip along the window's top: history buttons, tabs, new-tab and
// browser buttons; applies closes and switches after the loop.
void tab_strip(Desk& desk, const gui::Ui& ui, float column_right);

}  // namespace brinvel
