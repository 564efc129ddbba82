/*
 * Manages the desk's tabs and draws their strip. Each tab owns its view and its back and forward
 * lists, and desk.view is a copy of the active tab's view; navigation changes the tab first and
 * then publishes the view through show_view. Views name sessions by position, so delete_session
 * and insert_session_front renumber the views in every tab and its history. The strip's layout
 * functions depend only on their arguments, and tab_strip collects the clicks while drawing and
 * applies them once the loop is over.
 */
#include "desk/mod/tabs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "desk/mod/notices.h"
#include "desk/mod/seams.h"

namespace brinvel {

using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;

namespace {

constexpr float STRIP_HEIGHT = 46;
constexpr float HISTORY_HALF = 13;
constexpr float TABS_OFFSET = 62;    // from the left column's edge
constexpr float TAB_GAP = 6;
// TAB_MIN is a preference, not a hard limit: tab_width goes below it, down to TAB_FLOOR, when the
// tabs would not fit.
constexpr float TAB_MIN = 90, TAB_MAX = 230;
constexpr float MIN_TITLE_ROOM = 16;  // points of title between icon and close button
constexpr float TAB_HALF_HEIGHT = 15;
constexpr float BROWSER_TOGGLE_FROM_RIGHT = 136;
constexpr Color32 ACTIVE_TAB = Color32::grey(46);
constexpr Color32 TAB_BORDER = Color32::grey(52);
constexpr Color32 TEXT_ACTIVE = Color32::grey(237);
constexpr Color32 TEXT_INACTIVE = Color32::rgb(205, 205, 212);
constexpr Color32 ICON_INACTIVE = Color32::grey(150);
constexpr Color32 HISTORY_EMPTY = Color32::grey(105);

constexpr uint8_t NO_ICON = 255;
constexpr uint8_t I(Icon icon) { return static_cast<uint8_t>(icon); }

// The position is the settings view's index, so reordering these names changes which title a
// stored or start-up index gets.
constexpr std::array<const char*, 10> SETTINGS_PAGES = {
    "General", "Appearance", "Account", "Plan & Usage", "Security & Privacy",
    "Agents",  "Models",     "Connectors", "Memory", "Keyboard shortcuts"};


// The shared part of every view change.
void show_view(Desk& desk, DeskView view) {
  // Callers store the view in the active tab before this; here it is only copied to the desk.
  desk.view = view;
  desk.view_changed_at = desk.now;
  desk.transcript_follow = true;
  // An open popup or a rename in progress belongs to the view being left.
  desk.popup.kind = PopupKind::None;
  desk.rename_text.reset();
  // Settings leaves the mode alone, so the sidebar keeps listing whatever it listed before.
  if (view.kind == view_kind::CODE_HOME || view.kind == view_kind::CODE) desk.code_mode = true;
  else if (view.kind != view_kind::SETTINGS) desk.code_mode = false;
}

// Views that only name their kind compare by kind; the others by index too.
bool same_view(const DeskView& a, uint64_t kind, uint64_t index) {
  if (a.kind != kind) return false;
  return !(kind == view_kind::CHAT || kind == view_kind::CODE || kind == view_kind::SETTINGS) || a.index == index;
}

// After removing position `removed` of the list of `kind`, fix one view.
void repair_view(DeskView& v, uint64_t kind, size_t removed) {
  // With position 2 removed, a view of 2 falls back to the mode's home, 5 becomes 4 and 1 stays.
  if (v.kind != kind) return;
  if (v.index == removed) v = {kind == view_kind::CODE ? view_kind::CODE_HOME : view_kind::CHAT_HOME, 0};
  else if (v.index > removed) v.index--;
}

}  // namespace

// Shows a view in the active tab and records the one it replaces. The sidebar and most start-up
// values come through here.
void desk_navigate(Desk& desk, uint64_t kind, uint64_t index) {
  // Must come before the clamp below, where size() - 1 would wrap around on an empty list.
  if (desk.tabs.empty()) desk.tabs.push_back({});
  desk.active_tab = std::min(desk.active_tab, desk.tabs.size() - 1);
  // Asking for the view already shown only brings the mode in line; it adds no history entry and
  // keeps the scroll position and the forward list.
  if (same_view(desk.view, kind, index)) {
    if (kind == view_kind::CODE_HOME || kind == view_kind::CODE) desk.code_mode = true;
    else if (kind != view_kind::SETTINGS) desk.code_mode = false;
    return;
  }
  Tab& tab = desk.tabs[desk.active_tab];
  tab.back.push_back(tab.view);
  // A new destination after going back starts a new branch, so the old forward views no longer
  // apply.
  tab.forward.clear();
  tab.view = {kind, index};
  desk.transcript_scroll = 0;
  show_view(desk, tab.view);
}

// Appends a tab with empty history and makes it active; the tab that was active keeps its own view
// and history.
void open_tab(Desk& desk, uint64_t kind, uint64_t index) {
  desk.tabs.push_back(Tab{.view = {kind, index}});
  desk.active_tab = desk.tabs.size() - 1;
  show_view(desk, desk.tabs.back().view);
}

void new_tab(Desk& desk) {
  open_tab(desk, desk.code_mode || desk.settings.new_tab_code ? view_kind::CODE_HOME : view_kind::CHAT_HOME, 0);
}

void close_tab(Desk& desk, size_t p) {
  if (p >= desk.tabs.size()) return;
  // The last tab is reset to a default one instead of removed, so closing never leaves the desk
  // without tabs.
  if (desk.tabs.size() == 1) {
    desk.tabs[0] = Tab{};
    desk.active_tab = 0;
    show_view(desk, desk.tabs[0].view);
    return;
  }
  desk.tabs.erase(desk.tabs.begin() + static_cast<ptrdiff_t>(p));
  size_t a = desk.active_tab;
  const size_t n = desk.tabs.size();
  // Keeps the same tab active when one to its left goes. Of three tabs with 2 active, closing 0
  // gives 1, and closing 2 also gives 1 because the index ran off the end. Closing the active tab
  // 1 keeps the index, so its right neighbour takes over.
  if ((p < a || a >= n) && a > 0) a--;
  desk.active_tab = std::min(n - 1, a);
  show_view(desk, desk.tabs[desk.active_tab].view);
}

void switch_tab(Desk& desk, size_t p) {
  // Choosing the active tab does nothing, so it neither closes a popup nor ends a rename.
  if (p >= desk.tabs.size() || p == desk.active_tab) return;
  desk.active_tab = p;
  show_view(desk, desk.tabs[p].view);
}

// Moves one view between the two stacks. After visiting A, B and C, back holds A and B; going back
// shows B, leaves A in back and puts C in forward, from where go_forward reverses the step.
void go_back(Desk& desk) {
  if (desk.active_tab >= desk.tabs.size()) return;
  Tab& tab = desk.tabs[desk.active_tab];
  if (tab.back.empty()) return;
  tab.forward.push_back(tab.view);
  tab.view = tab.back.back();
  tab.back.pop_back();
  show_view(desk, tab.view);
}

void go_forward(Desk& desk) {
  if (desk.active_tab >= desk.tabs.size()) return;
  Tab& tab = desk.tabs[desk.active_tab];
  if (tab.forward.empty()) return;
  tab.back.push_back(tab.view);
  tab.view = tab.forward.back();
  tab.forward.pop_back();
  show_view(desk, tab.view);
}

// Removes a session and repairs everything that names sessions of that list by position. It is
// retired while still in the list, then erased, and desk.json is saved last so that the entry is
// gone from it.
void delete_session(Desk& desk, bool code, size_t i) {
  std::vector<DeskSession>& list = code ? desk.code_sessions : desk.chats;
  if (i >= list.size()) return;
  // Retiring stops its turn; the file goes once its worker has ended.
  retire_session(list[i]);
  list.erase(list.begin() + static_cast<ptrdiff_t>(i));
  save_desk(desk.chats, desk.code_sessions);
  const uint64_t kind = code ? view_kind::CODE : view_kind::CHAT;
  for (Tab& tab : desk.tabs) {
    repair_view(tab.view, kind, i);
    // The histories need the same repair as the current view, or going back would open the wrong
    // session.
    for (DeskView& v : tab.back) repair_view(v, kind, i);
    for (DeskView& v : tab.forward) repair_view(v, kind, i);
  }
  desk.active_tab = std::min(desk.active_tab, desk.tabs.size() - 1);
  // Copied without show_view, so the mode stays as it was even when the view fell back to a home
  // page.
  desk.view = desk.tabs[desk.active_tab].view;
  desk.view_changed_at = desk.now;
  show_notice(desk, "Deleted");
}

// Puts a session at position 0 and raises every stored position of that list by one, so each view
// keeps naming its session.
void insert_session_front(Desk& desk, bool code, DeskSession session) {
  std::vector<DeskSession>& list = code ? desk.code_sessions : desk.chats;
  list.insert(list.begin(), std::move(session));
  const uint64_t kind = code ? view_kind::CODE : view_kind::CHAT;
  auto raise = [kind](DeskView& v) {
    if (v.kind == kind) v.index++;
  };
  for (Tab& tab : desk.tabs) {
    raise(tab.view);
    for (DeskView& v : tab.back) raise(v);
    for (DeskView& v : tab.forward) raise(v);
  }
  // desk.view is a separate copy of the active tab's view, so raising the tabs does not reach it.
  raise(desk.view);
  // An open history-row menu names its row by position too; it must keep
  // naming the session it was opened on.
  if (desk.popup.kind == PopupKind::HistoryMenu && (desk.popup.sub != 0) == code) desk.popup.arg++;
}

// Names a view for its tab. A session position past the end of its list gets a generic word, and a
// settings index past the end gets the last page's name.
std::string tab_title(const Desk& desk, const DeskView& v) {
  switch (v.kind) {
    case view_kind::CHAT_HOME: return "New chat";
    case view_kind::CHAT: return v.index < desk.chats.size() ? desk.chats[v.index].title : "Chat";
    case view_kind::PROJECTS: return "Projects";
    case view_kind::PLUGINS: return "Plugins";
    case view_kind::CODE_HOME: return "New session";
    case view_kind::CODE: return v.index < desk.code_sessions.size() ? desk.code_sessions[v.index].title : "Session";
    case view_kind::SETTINGS:
      return fmt::format("Settings \u00b7 {}", SETTINGS_PAGES[std::min<uint64_t>(v.index, SETTINGS_PAGES.size() - 1)]);
    default: return "";
  }
}

namespace {

Icon tab_icon(const DeskView& v) {
  switch (v.kind) {
    case view_kind::CHAT_HOME:
    case view_kind::CHAT: return Icon::Chat;
    case view_kind::PROJECTS: return Icon::Folder;
    case view_kind::PLUGINS: return Icon::Plug;
    case view_kind::CODE_HOME:
    case view_kind::CODE: return Icon::Code;
    // Covers settings as well as any unknown kind.
    default: return Icon::Settings;
  }
}

}  // namespace

// Builds the rows of the two right-click menus; other popup kinds get an empty list. The number in
// each row belongs to its action and not to its place: "Close" is 14 whether or not the session
// rows stand above it.
std::vector<MenuRow> context_menu_rows(const Desk& desk, const Popup& popup) {
  if (popup.kind == PopupKind::HistoryMenu) {
    // A history menu holds the mode in `sub` and the list position in `arg`; a tab menu holds the
    // tab's position in `arg`.
    const std::vector<DeskSession>& list = popup.sub ? desk.code_sessions : desk.chats;
    const bool starred = popup.arg < list.size() && list[popup.arg].starred;
    return {
        {"Open in new tab", "", I(Icon::Plus), 1, false},
        {"New sub-chat", "", I(Icon::Chat), 5, false},
        {"Rename", "", I(Icon::Edit), 2, false},
        {starred ? "Unstar" : "Star", "", I(Icon::Star), 3, false},
        {"Copy title", "", I(Icon::Copy), 4, false},
        {"Remote control", "", I(Icon::Share), 6, true},
        {"Delete", "", I(Icon::Trash), 9, true},
    };
  }
  if (popup.kind == PopupKind::TabMenu) {
    // Renaming, copying the title and deleting are offered only on a tab that shows a session.
    const bool session = popup.arg < desk.tabs.size() &&
                         (desk.tabs[popup.arg].view.kind == view_kind::CHAT ||
                          desk.tabs[popup.arg].view.kind == view_kind::CODE);
    std::vector<MenuRow> rows = {{"New tab", "Ctrl+T", I(Icon::Plus), 10, false}, {"Duplicate", "", I(Icon::Copy), 11, false}};
    if (session) {
      rows.push_back({"Rename", "", I(Icon::Edit), 12, false});
      rows.push_back({"Copy title", "", NO_ICON, 13, false});
    }
    rows.push_back({"Close", "Ctrl+W", I(Icon::Close), 14, true});
    rows.push_back({"Close other tabs", "", NO_ICON, 15, false});
    rows.push_back({"Close tabs to the right", "", NO_ICON, 16, false});
    if (session) rows.push_back({"Delete", "", I(Icon::Trash), 17, true});
    return rows;
  }
  return {};
}

// Points from the tabs' start to where the last tab must end for the new-tab
// button (20 after it, 13 half wide) to clear the browser toggle.
float tabs_room(float column_right, float x1) {
  // From the right: the toggle's centre and its half width of 14, a gap of 4, and 33 for the
  // new-tab button. With the column ending at 260 and the window at 1280 this leaves 1280 - 187 -
  // 322 = 771.
  return x1 - BROWSER_TOGGLE_FROM_RIGHT - 14 - 4 - 33 - (column_right + TABS_OFFSET);
}

// Takes the preferred width, clamped to TAB_MIN and TAB_MAX, unless the tabs would then overrun
// tabs_room. With 771 of room, three tabs can take 253 each and so keep the full 230; ten could
// take only 71.7, which replaces the minimum of 90 unless TAB_FLOOR is larger.
float tab_width(float column_right, float x1, float window_buttons_width, size_t tab_count) {
  // No tabs are treated as one, which avoids a division by zero.
  const float n = static_cast<float>(std::max<size_t>(tab_count, 1));
  const float w = std::clamp((x1 - window_buttons_width - 46 - (column_right + TABS_OFFSET)) / n - TAB_GAP, TAB_MIN, TAB_MAX);
  // n tabs have n - 1 gaps between them, so one gap is added to the room before dividing.
  const float fit = (tabs_room(column_right, x1) + TAB_GAP) / n - TAB_GAP;
  return w <= fit ? w : std::max(fit, TAB_FLOOR);
}

// Picks the run of tabs that is drawn when not all of them fit even at the smallest width.
TabsShown tabs_shown(float column_right, float x1, float window_buttons_width, size_t tab_count, size_t active) {
  const float w = tab_width(column_right, x1, window_buttons_width, tab_count);
  const float fits = std::floor((tabs_room(column_right, x1) + TAB_GAP) / (w + TAB_GAP));
  // At least one is asked for before the cast, because converting a negative float to size_t is
  // undefined; the count still never exceeds the tabs there are.
  const size_t count = std::min(tab_count, static_cast<size_t>(std::max(1.0f, fits)));
  // Shifts the run just far enough to end on the active tab: with room for 8 and tab 9 active,
  // tabs 2 to 9 are shown.
  const size_t first = active < tab_count && active >= count ? active - count + 1 : 0;
  return {first, count};
}

// The empty part of the strip, from behind the new-tab button to 40 before the window buttons. The
// active tab is passed as 0 because only the count matters here.
Rect tab_strip_free_rect(float column_right, float x1, float top, float window_buttons_width, size_t tab_count) {
  const float w = tab_width(column_right, x1, window_buttons_width, tab_count);
  const size_t shown = tabs_shown(column_right, x1, window_buttons_width, tab_count, 0).count;
  // The button's centre is 14 past the last gap and it is 13 half wide, so 34 leaves 7 clear.
  const float left = column_right + TABS_OFFSET + static_cast<float>(shown) * (w + TAB_GAP) + 34;
  return Rect(left, top, x1 - window_buttons_width - 40, top + STRIP_HEIGHT);
}

// Draws the strip from the left column's edge `X0` to the right edge of the screen: history
// buttons, tabs, the new-tab button and the browser toggle.
void tab_strip(Desk& desk, const gui::Ui& ui, float X0) {
  const Rect screen = ui.screen_rect();
  const float top = screen.top(), x1 = screen.right();
  const float c = top + STRIP_HEIGHT / 2;
  const gui::Painter p = ui.painter();

  // History buttons: a bare grey icon that takes no input while its list is empty.
  const Tab* active = desk.active_tab < desk.tabs.size() ? &desk.tabs[desk.active_tab] : nullptr;
  const bool can_back = active && !active->back.empty(), can_fwd = active && !active->forward.empty();
  bool back = false, fwd = false;
  if (can_back) back = icon_button(ui, p, {X0 + 18, c}, HISTORY_HALF, Icon::ChevronLeft, "hist_back", false).clicked;
  else paint_icon(p, Icon::ChevronLeft, X0 + 18, c, 5.8f, HISTORY_EMPTY);
  if (can_fwd) fwd = icon_button(ui, p, {X0 + 44, c}, HISTORY_HALF, Icon::ChevronRight, "hist_fwd", false).clicked;
  else paint_icon(p, Icon::ChevronRight, X0 + 44, c, 5.8f, HISTORY_EMPTY);

  const size_t n = desk.tabs.size();
  const float w = tab_width(X0, x1, desk.window_buttons_width, n);
  const TabsShown shown = tabs_shown(X0, x1, desk.window_buttons_width, n, desk.active_tab);
  std::optional<size_t> close, choose;
  const gui::FontId font = gui::FontId::proportional(13);
  for (size_t i = shown.first; i < shown.first + shown.count; ++i) {
    // Placed relative to the first shown tab, so a shifted run still begins at the same spot.
    const float x = X0 + TABS_OFFSET + static_cast<float>(i - shown.first) * (w + TAB_GAP);
    const Rect r(x, c - TAB_HALF_HEIGHT, x + w, c + TAB_HALF_HEIGHT);
    const bool is_active = i == desk.active_tab;
    const Id id = Id::of("tab", static_cast<int64_t>(i));
    const std::string title = tab_title(desk, desk.tabs[i].view);
    const gui::Response resp = ui.interact(r, id, gui::Sense::click());
    ui.describe(resp, gui::Role::Button, title);
    if (resp.secondary_clicked) {
      // A second right-click on the same tab closes its menu; on another tab it moves the menu
      // there.
      if (desk.popup.kind == PopupKind::TabMenu && desk.popup.arg == i) {
        desk.popup.kind = PopupKind::None;
      } else {
        const Vec2 at = ui.input().pointer.value_or(r.center());
        desk.popup = Popup{.kind = PopupKind::TabMenu, .arg = i, .anchor = Rect(at, at + Vec2(1, 1)),
                           .opened_at = desk.now};
      }
    }
    const float hover = ui.animate_bool(id.with("h"), resp.hovered, 0.14f);
    if (is_active) p.rect(r, 10, ACTIVE_TAB, {1, TAB_BORDER});
    else if (hover > 0.01f) p.rect_filled(r, 10, Color32::white_alpha(static_cast<uint8_t>(10 * hover)));
    paint_icon(p, tab_icon(desk.tabs[i].view), x + 16, c, 5.5f, is_active ? TEXT_ACTIVE : ICON_INACTIVE);
    // A tab shrunk past room for a title keeps only its icon.
    if (w - 56 >= MIN_TITLE_ROOM)
      p.with_clip_rect(r).text({x + 30, c}, gui::Align2::LEFT_CENTER, elide_to_width(p, title, font, w - 56), font,
                               is_active ? TEXT_ACTIVE : TEXT_INACTIVE);
    // Inactive tabs offer the close button only under the pointer; a middle click closes any shown
    // tab without it.
    if (is_active || resp.hovered) {
      const Rect xr = Rect::from_center_size({r.right() - 14, c}, Vec2(18, 18));
      const gui::Response xresp = ui.interact(xr, Id::of("tab_x", static_cast<int64_t>(i)), gui::Sense::click());
      ui.describe(xresp, gui::Role::Button, "Close tab");
      if (xresp.hovered) p.circle_filled(xr.center(), 9, Color32::white_alpha(18));
      paint_icon(p, Icon::Close, xr.center().x, xr.center().y, 3.8f, xresp.hovered ? TEXT_ACTIVE : ICON_INACTIVE);
      if (xresp.clicked) close = i;
    }
    if (resp.clicked) choose = i;
    if (resp.middle_clicked) close = i;
  }
  // Resolved after the loop so that positions stay valid; a close wins.
  if (close) close_tab(desk, *close);
  else if (choose) switch_tab(desk, *choose);
  else if (back) go_back(desk);
  else if (fwd) go_forward(desk);

  // Uses the width and count from before the clicks were applied, so the button lines up with the
  // tabs just drawn.
  const float after = X0 + TABS_OFFSET + static_cast<float>(shown.count) * (w + TAB_GAP) + 14;
  if (icon_button(ui, p, {after, c}, HISTORY_HALF, Icon::Plus, "tab_new", false).clicked) new_tab(desk);

  const Vec2 globe(x1 - BROWSER_TOGGLE_FROM_RIGHT, c);
  if (desk.browser.open) p.circle_filled(globe, 14, ACTIVE_TAB);
  if (icon_button(ui, p, globe, 14, Icon::Globe, "browser_toggle", desk.browser.open).clicked)
    desk.browser.open = !desk.browser.open;

  // Reads the number of tabs afresh, because the clicks above may have added or closed one.
  desk.tab_strip_free = tab_strip_free_rect(X0, x1, top, desk.window_buttons_width, desk.tabs.size());
}

}  // namespace brinvel
