// The dashboard screen's geometry, shared by `dashboard_ui` and its tests.
#pragma once
#include "dashboard/dashboard.h"

namespace brinvel {

struct DashboardGeometry {
  float sidebar = 0;  // s: the sidebar's drawn width, eased while it slides
  float context = 0;  // c: the context panel's width, 0 when hidden
  float main_left = 0, main_right = 0;  // M and R′
};

// With `slide` the sidebar animation's value (0 hidden, 1 shown).
DashboardGeometry dashboard_geometry(const Dashboard& d, const gui::Rect& screen, float slide);
// The empty stretch of the header between the menus and the tabs.
gui::Rect dashboard_drag_rect(const gui::Rect& screen, float main_left, float main_right);

}  // namespace brinvel
