/*
 * Draws the dashboard's four dialogs, each as a window over the screen while its flag in Dashboard
 * is set. A dialog works on a local copy of its flag, which the window may clear, and writes it
 * back afterwards. Search and project creation note the user's choice inside the window body and
 * act on it once the window is done. The settings controls edit the dashboard's fields directly,
 * and the shortcut list only shows text.
 */
#include "dashboard/dialogs.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "gui/controls.h"
#include "studio/dialogs.h"
#include "studio/workspace_icons.h"

namespace brinvel {
namespace {

using gui::Color32;
using gui::Id;

gui::WindowOptions centred(std::string title, float width, gui::Vec2 centre, gui::Vec2 offset = {}) {
  return {.title = std::move(title), .width = width, .position = centre, .offset = offset};
}

void search_dialog(Dashboard& d, const gui::Ui& ui, const gui::Rect& screen) {
  std::optional<size_t> picked;
  bool open = d.search_dialog_open;
  gui::window(ui, Id::of("workspace_search_dialog"), open,
              centred("Search conversations", 480, screen.center(), {0, -90}), [&](gui::Column& c) {
                // Focus is requested once per opening. Asking on every frame would pull it back
                // whenever the user moved to another control.
                if (!d.search_focused) {
                  c.ui().request_focus(SEARCH_FIELD_ID);
                  d.search_focused = true;
                }
                c.text_field(SEARCH_FIELD_ID, d.search_query,
                             {.font = interface_font(13), .hint = "Search your conversations…",
                              .fill = Color32::grey(42), .corner_radius = 4, .margin = {8, 6}},
                             30);
                // Filtered after the field has run, so the list follows the query as it stands in
                // this frame. The rows are indexes into d.conversations, the form
                // dashboard_pick_conversation takes.
                std::vector<size_t> rows = dashboard_search_rows(d.conversations, d.search_query);
                for (size_t i : rows)
                  if (c.selectable(Id::of("workspace_search_row", i), d.conversations[i].title, false)) picked = i;
                if (rows.empty()) c.label("No matching conversations", std::nullopt, WORKSPACE_DIM);
              });
  if (picked) {
    dashboard_pick_conversation(d, *picked, true);
    // A pick closes the dialog whatever the window left in open, and clearing the focus flag lets
    // the next opening focus the field again. The query stays.
    d.search_dialog_open = false;
    d.search_focused = false;
  } else {
    d.search_dialog_open = open;
    if (!open) d.search_focused = false;
  }
}

void project_dialog(Dashboard& d, const gui::Ui& ui, const gui::Rect& screen) {
  bool create = false;
  bool open = d.project_dialog_open;
  gui::window(ui, Id::of("workspace_project_dialog"), open, centred("New project", 360, screen.center()),
              [&](gui::Column& c) {
                c.label("Give your work a place of its own.");
                c.text_field(Id::of("workspace_project_dialog", "name"), d.project_name_input,
                             {.font = interface_font(13), .hint = "Project name", .fill = Color32::grey(42),
                              .corner_radius = 4, .margin = {8, 6}},
                             30);
                c.space(2);
                // Worked out after the text field, so the button follows the current name. It uses
                // the same trimming as dashboard_create_project, so a name of spaces leaves it
                // disabled.
                const bool can = !trim(d.project_name_input).empty();
                gui::Rect r = c.next(30);
                r.max.x = r.min.x + 130;
                if (gui::button(c.ui().with_enabled(can), r, Id::of("workspace_project_dialog", "create"),
                                "Create project")
                        .clicked &&
                    can)
                  create = true;
              });
  // A successful creation also clears the name and switches to the new project. Otherwise the
  // window's own flag decides, so closing it without creating keeps the typed name for the next
  // opening.
  if (create && dashboard_create_project(d))
    d.project_dialog_open = false;
  else
    d.project_dialog_open = open;
}

void settings_dialog(Dashboard& d, const gui::Ui& ui, const gui::Rect& screen) {
  bool open = d.settings_dialog_open;
  gui::window(ui, Id::of("workspace_settings_dialog"), open, centred("Workspace settings", 370, screen.center()),
              [&](gui::Column& c) {
                gui::Rect row = c.next(20);
                const gui::Painter p = c.ui().painter();
                const auto& style = gui::control_style(c.ui().ctx());
                p.text(gui::Vec2(row.left(), row.center().y), gui::Align2::LEFT_CENTER, "Appearance", style.body_font, style.text);
                p.text(gui::Vec2(row.right(), row.center().y), gui::Align2::RIGHT_CENTER, "Dark", style.body_font, WORKSPACE_MIDDLE);
                c.separator();
                // The checkboxes and the slider are bound to the live fields, so there is nothing
                // to apply or cancel when the window closes.
                c.checkbox(Id::of("workspace_settings_dialog", "sidebar"), "Show sidebar", d.show_sidebar);
                c.checkbox(Id::of("workspace_settings_dialog", "context"), "Show context panel", d.show_context);
                c.slider(Id::of("workspace_settings_dialog", "text_size"), "Conversation text", d.text_size,
                         DASHBOARD_TEXT_SIZE_MIN, DASHBOARD_TEXT_SIZE_MAX);
                c.space(4);
                c.label("Changes apply to this session.", interface_font(11), WORKSPACE_DIM);
              });
  d.settings_dialog_open = open;
}

// Display text only: no key is bound here, so a changed shortcut must be changed in this table
// too.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> SHORTCUTS{{
    {"New conversation", "Ctrl+N"},
    {"Search conversations", "Ctrl+K"},
    {"Toggle sidebar", "Ctrl+B"},
    {"Toggle context", "Ctrl+I"},
    {"Send message", "Enter"},
    {"New line", "Shift+Enter"},
}};

void shortcuts_dialog(Dashboard& d, const gui::Ui& ui, const gui::Rect& screen) {
  bool open = d.shortcuts_dialog_open;
  gui::window(ui, Id::of("workspace_shortcuts_dialog"), open, centred("Keyboard shortcuts", 380, screen.center()),
              [&](gui::Column& c) {
                const auto& style = gui::control_style(c.ui().ctx());
                for (const auto& [action, keys] : SHORTCUTS) {
                  gui::Rect row = c.next(20);
                  const gui::Painter p = c.ui().painter();
                  p.text(gui::Vec2(row.left(), row.center().y), gui::Align2::LEFT_CENTER, action, style.body_font, style.text);
                  p.text(gui::Vec2(row.right(), row.center().y), gui::Align2::RIGHT_CENTER, keys, style.body_font, WORKSPACE_MIDDLE);
                }
              });
  d.shortcuts_dialog_open = open;
}

}  // namespace

// Returns the indexes, oldest first, of conversations whose title contains the query, ignoring
// case: "PLAN" finds "Weekend plan". An empty query is found in any title, so it lists all
// conversations that have messages.
std::vector<size_t> dashboard_search_rows(const std::vector<DashboardConversation>& conversations,
                                          std::string_view query) {
  std::vector<size_t> rows;
  const std::string q = lower_by_code_point(query);
  for (size_t i = 0; i < conversations.size(); ++i) {
    const DashboardConversation& c = conversations[i];
    // Nothing has been sent in such a conversation, so it has no title from a first message to
    // search.
    if (c.messages.empty()) continue;
    if (lower_by_code_point(c.title).find(q) != std::string::npos) rows.push_back(i);
  }
  return rows;
}

// Draws whichever dialogs are open; more than one can be. With the search dialog closed, its focus
// flag is reset on each call, so a closing done elsewhere by clearing search_dialog_open still
// gives the next opening its focus.
void dashboard_dialogs(Dashboard& d, const gui::Ui& ui, const gui::Rect& screen) {
  if (d.search_dialog_open)
    search_dialog(d, ui, screen);
  else
    d.search_focused = false;
  if (d.project_dialog_open) project_dialog(d, ui, screen);
  if (d.settings_dialog_open) settings_dialog(d, ui, screen);
  if (d.shortcuts_dialog_open) shortcuts_dialog(d, ui, screen);
}

}  // namespace brinvel
