// The Agents page: Code sessions (default access, step limit), then Learning
// (reflection and the skills folder).
#include "desk/mod/desk.h"
#include "desk/mod/popup.h"
#include "desk/settings/card.h"
#include "desk/settings/pages.h"
#include "desk/system/links.h"

namespace brinvel {

using namespace setting_control;

// Draws both cards from the stored settings. The click handlers change those settings after a
// card's rows are drawn, so a new value appears in its row the next time the page is drawn.
float agents_page(Desk& desk, const PageColumn& c) {
  const Settings& s = desk.settings;
  // A stored index past the table shows the last mode instead of reading out of bounds. The modulo
  // in the click handler brings such a value back into range.
  const PermissionMode& mode = PERMISSION_MODES[std::min<uint64_t>(s.perm, PERMISSION_MODES.size() - 1)];
  std::vector<SettingRow> code;
  code.push_back(settings_row("Default access", mode.description, Choice{std::string(mode.name)}));
  // The literal 2 must stay a valid index of STEP_LIMITS.
  code.push_back(settings_row("Max steps per task", "Tool calls before the agent must stop and summarise",
                              Choice{std::to_string(STEP_LIMITS[std::min<uint64_t>(s.steps, 2)])}));
  float y = settings_card(desk, c.ui, c.p, c.x, c.top, c.width, "Code sessions", std::move(code), "agents",
                          c.opacity, [](Desk& d, size_t row) {
                            Settings& t = d.settings;
                            // Each click moves one entry on and wraps from the last to the first.
                            if (row == 0) t.perm = (t.perm + 1) % PERMISSION_MODES.size();
                            else t.steps = (t.steps + 1) % STEP_LIMITS.size();
                          });

  // The click handler below holds this local by reference. That works because settings_card calls
  // the handler before it returns and keeps no copy; a handler stored for later would need its own
  // path.
  const fs::path skills = desk_home_dir() / "skills";
  std::vector<SettingRow> learn;
  learn.push_back(settings_row("Learn from finished tasks",
                               "After a long task the agent saves what it learned as memory or a skill",
                               Switch{s.reflect}));
  learn.push_back(settings_row("Skills folder", skills.string(), Link{}));
  return settings_card(desk, c.ui, c.p, c.x, y, c.width, "Learning", std::move(learn), "learn", c.opacity,
                       [&skills](Desk& d, size_t row) {
                         if (row == 0) d.settings.reflect = !d.settings.reflect;
                         else d.pending_link = file_url(skills);  // the folder is not created here
                       });
}

}  // namespace brinvel
