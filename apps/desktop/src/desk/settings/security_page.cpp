// The Security & Privacy page: clearing the built-in browser's data, deleting
// every chat and session (a second click within 4 s confirms), and whether
// chats browse and fetch without asking.
#include <fmt/format.h>

#include "desk/browser/browser.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/mod/session.h"
#include "desk/settings/card.h"
#include "desk/settings/pages.h"
#include "store.h"

namespace brinvel {

using namespace setting_control;

namespace {

// Draws the browser, chat history and permission cards and carries out their clicks. Deleting all
// chats takes two clicks: the first stores desk.now in delete_all_armed_at, and a second within
// CONFIRM_SECONDS calls delete_all_chats. That retires the sessions, empties both lists, saves the
// result and then moves tabs and the current view off what was deleted.
constexpr double CONFIRM_SECONDS = 4;

// Armed at 10 s, this holds until just before 14 s. Button label and click handler both ask here,
// so they agree.
bool delete_all_armed(const Desk& desk) {
  return desk.delete_all_armed_at && desk.now - *desk.delete_all_armed_at < CONFIRM_SECONDS;
}

}  // namespace

void delete_all_chats(Desk& desk) {
  size_t kept = 0;
  for (std::vector<DeskSession>* list : {&desk.chats, &desk.code_sessions}) {
    for (DeskSession& s : *list) {
      // Read before retire_session, to record whether a worker existed at that point. Such a
      // session's file goes only after the worker ends, so finding it below would not mean the
      // removal failed.
      const bool worker_running = s.worker.has_value();
      // Stops its turn, refuses a waiting approval and removes the file once
      // the worker has ended, so no turn writes the file back afterwards.
      retire_session(s);
      if (!s.id || worker_running) continue;
      auto path = session_file_path(home_dir(), *s.id);
      std::error_code ec;
      // symlink_status looks at the entry itself, so a dangling link still counts as left behind.
      if (path && fs::exists(fs::symlink_status(*path, ec))) ++kept;
    }
    list->clear();
  }
  // Saved after both lists are cleared, so no session is written back.
  save_desk(desk.chats, desk.code_sessions);
  for (Tab& tab : desk.tabs) {
    if (tab.view.kind != view_kind::CHAT && tab.view.kind != view_kind::CODE) continue;
    tab.view = {view_kind::CHAT_HOME, 0};
    // History is cleared too, so this tab can't step back into a session that was just removed.
    tab.back.clear();
    tab.forward.clear();
  }
  if (desk.view.kind == view_kind::CHAT || desk.view.kind == view_kind::CODE) desk.view = {view_kind::CHAT_HOME, 0};
  desk.delete_all_armed_at.reset();
  if (kept == 0) show_notice(desk, "All chats and sessions deleted");
  else show_notice_owned(desk, fmt::format("Chats and sessions deleted; {} could not be removed from this computer", kept));
}

float security_page(Desk& desk, const PageColumn& c) {
  std::vector<SettingRow> browser;
  browser.push_back(settings_row("Clear browsing data", "Cookies, cache and history of the built-in browser",
                                 DangerButton{"Clear"}));
  float y = settings_card(desk, c.ui, c.p, c.x, c.top, c.width, "Browser", std::move(browser), "brow", c.opacity,
                          [](Desk& d, size_t) { show_notice_owned(d, clear_browsing_data(d.browser)); });

  std::vector<SettingRow> history;
  history.push_back(settings_row(
      "Delete all chats and sessions",
      fmt::format("{} chats and {} sessions saved on this computer", desk.chats.size(), desk.code_sessions.size()),
      DangerButton{delete_all_armed(desk) ? "Confirm delete" : "Delete"}));
  y = settings_card(desk, c.ui, c.p, c.x, y, c.width, "Chat history", std::move(history), "hist", c.opacity,
                    [](Desk& d, size_t) {
                      if (delete_all_armed(d)) delete_all_chats(d);
                      else d.delete_all_armed_at = d.now;
                    });

  std::vector<SettingRow> perms;
  perms.push_back(settings_row("Chats browse and fetch without asking",
                               "Off: every page visit, click and fetch in a chat asks first",
                               Switch{desk.settings.chat_free_browse}));
  return settings_card(desk, c.ui, c.p, c.x, y, c.width, "Permissions", std::move(perms), "perm", c.opacity,
                       [](Desk& d, size_t) { d.settings.chat_free_browse = !d.settings.chat_free_browse; });
}

}  // namespace brinvel
