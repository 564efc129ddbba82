// The user menu (popup kind 7) under the account button and the usage popup
// (kind 9) under the usage ring. Both copy the usage card once a frame and
// draw the copy after the slot's lock is released.
#pragma once
#include <array>
#include <string_view>

#include "desk/mod/popup.h"

namespace brinvel {

struct UserMenuRow {
  std::string_view label;
  std::string_view right;  // ">" is drawn as a chevron
  Icon icon;
  uint8_t group;
};
inline constexpr std::array<UserMenuRow, 8> USER_MENU_ROWS = {{
    {"Plan & Usage", ">", Icon::Clock, 1},
    {"Memory", ">", Icon::Book, 1},
    {"Plugins", ">", Icon::Plug, 1},
    {"Projects", ">", Icon::Folder, 1},
    {"Keyboard shortcuts", ">", Icon::Keyboard, 1},
    {"Settings", "Ctrl+,", Icon::Settings, 2},
    {"New tab", "Ctrl+T", Icon::Plus, 2},
    {"Sign out", "", Icon::SignOut, 3},
}};

// Runs row `action` of USER_MENU_ROWS; the popup is already closed.
void run_user_menu_action(Desk& desk, size_t action);

}  // namespace brinvel
