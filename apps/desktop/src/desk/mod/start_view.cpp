/*
 * Matches the start-up value against a chain of fixed words and changes the desk accordingly. Most
 * words go through desk_navigate, so the active tab records the view; the rest set the sidebar,
 * search, browser or popup fields directly. Words that open a session take the first in its list
 * and do nothing when it is empty.
 */
#include "desk/mod/start_view.h"

#include "desk/chat/chat.h"
#include "desk/mod/desk.h"
#include "desk/mod/tabs.h"

namespace brinvel {

namespace {

using gui::Rect;

// The caller supplies the anchor as fixed coordinates, because no frame has laid out a button yet.
void open_popup_at_start(Desk& desk, PopupKind kind, Rect anchor) {
  desk.popup = Popup{.kind = kind, .anchor = anchor, .opened_at = 0};
}

}  // namespace

void apply_start_view(Desk& desk, std::string_view v) {
  if (v == "chat") {
    if (!desk.chats.empty()) desk_navigate(desk, view_kind::CHAT, 0);
  } else if (v == "code") {
    desk_navigate(desk, view_kind::CODE_HOME, 0);
  } else if (v == "rail") {
    desk.settings.sidebar_open = false;
  } else if (v == "user") {
    // This is the rectangle account_button uses in a column 260 wide whose bottom is at 918.
    open_popup_at_start(desk, PopupKind::UserMenu, Rect(8, 860, 208, 908));
  } else if (v == "usage") {
    // The second number picks a page of SETTINGS_PAGES in tabs.cpp: 3 is "Plan & Usage".
    desk_navigate(desk, view_kind::SETTINGS, 3);
  } else if (v == "models") {
    desk_navigate(desk, view_kind::SETTINGS, 6);
  } else if (v == "search") {
    desk.search_opened_at = 0.0;
  } else if (v == "session") {
    if (!desk.code_sessions.empty()) desk_navigate(desk, view_kind::CODE, 0);
  } else if (v == "account") {
    desk_navigate(desk, view_kind::SETTINGS, 2);
  } else if (v == "browser") {
    desk.browser.open = true;
  } else if (v == "projects") {
    desk_navigate(desk, view_kind::PROJECTS, 0);
  } else if (v == "settings") {
    desk_navigate(desk, view_kind::SETTINGS, 0);
  } else if (v == "connectors") {
    desk_navigate(desk, view_kind::PLUGINS, 0);
  } else if (v == "model_menu") {
    // Set directly: the picker opens over chat home without a history entry.
    desk.view = {view_kind::CHAT_HOME, 0};
    // The tab must hold the same view, since switching tabs and going back read it from there.
    if (desk.active_tab < desk.tabs.size()) desk.tabs[desk.active_tab].view = desk.view;
    open_popup_at_start(desk, PopupKind::ChatModel, Rect(900, 120, 1000, 144));
  } else if (v.starts_with("send:")) {
    desk.chat_input = std::string(v.substr(5));
    submit_chat_message(desk, false, 0);
  }
}

}  // namespace brinvel
