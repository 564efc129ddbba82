// The Appearance page: Look and feel, then Sidebar.
#include <fmt/format.h>

#include "desk/mod/desk.h"
#include "desk/settings/card.h"
#include "desk/settings/pages.h"

namespace brinvel {

using namespace setting_control;

namespace {

// Turns the stored index into a label, so a factor of 1.25 reads "125%". An index past the table
// shows the last level.
std::string zoom_percent(uint64_t zoom) {
  return fmt::format("{:.0f}%", ZOOM_LEVELS[std::min<uint64_t>(zoom, ZOOM_LEVELS.size() - 1)] * 100.0f);
}

// The last entry of the table stands for no limit, and any index past it reads the same. With four
// entries, 0 to 2 show their counts and 3 or more shows "All". The test also guards the lookup
// below it.
std::string recent_text(uint64_t recent) {
  if (recent >= RECENT_COUNTS.size() - 1) return "All";
  return std::to_string(RECENT_COUNTS[recent]);
}

}  // namespace

// The row order in each card is the contract with its click handler, which knows a row only by its
// index; moving or inserting a row means changing the handler too.
float appearance_page(Desk& desk, const PageColumn& c) {
  const Settings& s = desk.settings;
  std::vector<SettingRow> look;
  look.push_back(settings_row("Sky", "Moving clouds across the top of the page", Switch{s.sky}));
  look.push_back(settings_row("Reduce motion", "Keep the sky still and skip transitions", Switch{s.reduce_motion}));
  look.push_back(settings_row("Zoom level", "Size of everything in the app", Choice{zoom_percent(s.zoom)}));
  float y = settings_card(desk, c.ui, c.p, c.x, c.top, c.width, "Look and feel", std::move(look), "app", c.opacity,
                          [](Desk& d, size_t row) {
                            Settings& t = d.settings;
                            if (row == 0) t.sky = !t.sky;
                            else if (row == 1) t.reduce_motion = !t.reduce_motion;
                            else t.zoom = (t.zoom + 1) % ZOOM_LEVELS.size();
                          });

  std::vector<SettingRow> side;
  // The switch shows the collapsed state, the opposite of the stored flag.
  side.push_back(settings_row("Collapsed sidebar", "Show the icon rail (Ctrl+B)", Switch{!s.sidebar_open}));
  side.push_back(settings_row("Recent chats in sidebar", "How many recent chats and sessions to list",
                              Choice{recent_text(s.recent)}));
  return settings_card(desk, c.ui, c.p, c.x, y, c.width, "Sidebar", std::move(side), "side", c.opacity,
                       [](Desk& d, size_t row) {
                         Settings& t = d.settings;
                         // Flips the stored flag itself, not the inverted value on the switch: a
                         // switch drawn on means false is stored, and the click stores true.
                         if (row == 0) t.sidebar_open = !t.sidebar_open;
                         else t.recent = (t.recent + 1) % RECENT_COUNTS.size();
                       });
}

}  // namespace brinvel
