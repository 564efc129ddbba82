// The workspace dashboard: a screen the application builds but no screen
// change leads to. For now an empty canvas whose drag area is all of it.
#pragma once
#include "gui/context.h"

namespace brinvel {

struct Dashboard {};

Dashboard dashboard_new(gui::Context& ctx);
// Draws the screen in `content`; returns the window's drag area.
gui::Rect dashboard_ui(Dashboard& dashboard, const gui::Ui& ui, const gui::Rect& content);

}  // namespace brinvel
