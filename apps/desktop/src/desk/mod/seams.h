// Minimal stand-ins for desk pieces that later work replaces: the sidebar, the popups' contents (declared in
// popup.h; each stand-in draws nothing), the search overlay, the
// projects view, the browser panel, the conversation header. Each does the least the desk frame needs
// of it, under the name and shape the real piece will have.
#pragma once
#include <cstdint>
#include <string_view>

#include "desk/icons.h"
#include "desk/mod/footer.h"  // mic_button and composer_footer, which callers found here
#include "desk/mod/widgets.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;

// The left column: fills it and draws its edge line.
void desk_sidebar(const gui::Ui& ui, Desk& desk, const gui::Rect& column, float open);
// The search overlay, the projects view: nothing yet.
void search_overlay(const gui::Ui& ui, Desk& desk);
void projects_view(const gui::Ui& ui, Desk& desk, const gui::Rect& inner, float appear);
// The browser panel: marks the browser not visible.
void browser_panel(const gui::Ui& ui, Desk& desk, const gui::Rect& panel);
// The conversation's title as plain text in a 44-point strip; returns the strip.
gui::Rect conversation_header(const gui::Ui& ui, Desk& desk, const gui::Rect& inner, std::string_view title);

}  // namespace brinvel
