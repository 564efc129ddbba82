// The settings view: a navigation column of ten pages in three groups with
// three help links under it, and a scrolling content column that starts with
// the page's title and holds the page's cards. Clicks act on the desk at
// once; the view writes settings.json at the end of every frame in which a
// pointer button was released (but on Memory and Keyboard shortcuts).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "desk/icons.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;

struct SettingsNavRow {
  std::string_view title;
  Icon icon;
  std::string_view group;
};
// The row index is the page index.
inline constexpr std::array<SettingsNavRow, 10> SETTINGS_NAV = {{
    {"General", Icon::Settings, "Personal"},
    {"Appearance", Icon::Palette, "Personal"},
    {"Account", Icon::User, "Personal"},
    {"Plan & Usage", Icon::Card, "Personal"},
    {"Security & Privacy", Icon::Lock, "Personal"},
    {"Agents", Icon::Robot, "Agent"},
    {"Models", Icon::Brain, "Agent"},
    {"Connectors", Icon::Plug, "Agent"},
    {"Memory", Icon::Database, "Agent"},
    {"Keyboard shortcuts", Icon::Keyboard, "Features"},
}};

namespace settings_page_index {
inline constexpr uint64_t GENERAL = 0, APPEARANCE = 1, ACCOUNT = 2, USAGE = 3, SECURITY = 4, AGENTS = 5, MODELS = 6,
                          CONNECTORS = 7, MEMORY = 8, KEYBOARD = 9;
}

// Layout of the frame, in points.
inline constexpr float SETTINGS_NAV_WIDTH = 220, SETTINGS_CONTENT_GAP = 20;
inline constexpr float SETTINGS_COLUMN_MIN = 420, SETTINGS_COLUMN_MAX = 640, SETTINGS_COLUMN_MARGIN = 60;
inline constexpr float SETTINGS_COLUMN_INSET = 16;  // the least room either side of a column in a narrow area
// Scrolled to the end, the content stops this far above the view's bottom.
inline constexpr float SETTINGS_TAIL = 300;

struct SettingsLink {
  std::string label;
  std::string target;
};
// "Help & feedback", "How Brinvel evolves" and "Website", with targets built
// from the account service's base URL.
std::array<SettingsLink, 3> settings_links();

// The content column's left edge and width for a content area.
struct SettingsColumn {
  float left = 0, width = 0;
};
SettingsColumn settings_column(float area_left, float area_right);

// Draws the view over `rect`; a page past the last shows Keyboard shortcuts.
// `appear` fades the content in (the navigation is always at full strength).
void settings_page(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, uint64_t page, float appear);

}  // namespace brinvel
