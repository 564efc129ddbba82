// The Keyboard shortcuts page: a reference card that binds nothing.
#include "desk/mod/desk.h"
#include "desk/settings/card.h"
#include "desk/settings/pages.h"

namespace brinvel {

// Builds the shortcut card from a fixed list, where only the Send message key varies: Enter when
// settings.send_enter is on, Ctrl+Enter when off. keyboard_page passes the rows to one settings
// card with an empty click handler. The keys are plain text, so a binding changed elsewhere must
// be changed here too.
std::vector<SettingRow> keyboard_rows(const Desk& desk) {
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"New chat or session", "Ctrl+N"},
      {"New tab", "Ctrl+T"},
      {"Close tab", "Ctrl+W"},
      {"Next tab", "Ctrl+Tab"},
      {"Search", "Ctrl+K"},
      {"Settings", "Ctrl+,"},
      {"Toggle sidebar", "Ctrl+B"},
      {"Full screen", "F11"},
      {"Send message", desk.settings.send_enter ? "Enter" : "Ctrl+Enter"},
      {"New line", "Shift+Enter"},
  };
  std::vector<SettingRow> rows;
  for (const auto& [action, key] : keys) rows.push_back(settings_row(action, "", setting_control::Text{std::string(key)}));
  return rows;
}

float keyboard_page(Desk& desk, const PageColumn& c) {
  return settings_card(desk, c.ui, c.p, c.x, c.top, c.width, "Keyboard", keyboard_rows(desk), "keys", c.opacity, {});
}

}  // namespace brinvel
