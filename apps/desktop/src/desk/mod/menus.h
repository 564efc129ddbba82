// The title menu (popup kind 3), the history-row menu (kind 10) and the tab
// menu (kind 11): their contents inside the popup framework and the actions
// their rows run. Each content function closes the popup before acting.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desk/mod/popup.h"

namespace brinvel {

// A conversation named by list and position.
struct MenuConversation {
  bool code = false;
  size_t index = 0;
};
// The conversation a menu popup acts on: the active view for the title menu,
// sub and arg for a history row, the tab's view for a tab; none when it names
// nothing valid.
std::optional<MenuConversation> menu_conversation(const Desk& desk, const Popup& popup);

// Runs the action code of a history-row or tab menu row for `popup`; `copy`
// puts a text on the clipboard.
void run_menu_action(Desk& desk, const Popup& popup, uint8_t action,
                     const std::function<void(std::string)>& copy);
// Title menu rows: 0 star or unstar, 1 rename, 2 delete.
void run_title_action(Desk& desk, size_t row);

}  // namespace brinvel
