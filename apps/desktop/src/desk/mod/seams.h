// Minimal stand-ins for desk pieces that later work replaces: the popups, the
// composer footer and the microphone button. Each does the least the desk frame needs
// of it, under the name and shape the real piece will have.
#pragma once
#include <cstdint>
#include <string_view>

#include "desk/icons.h"
#include "desk/mod/widgets.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;

// The open popup: nothing yet.
void desk_popup(const gui::Ui& ui, Desk& desk);
// The composer's microphone button centred at `center`, and the row of chips
// under the composer rectangle: nothing yet.
void mic_button(Desk& desk, const gui::Ui& ui, const gui::Painter& p, gui::Vec2 center, const gui::Rect& composer,
                bool code);
void composer_footer(Desk& desk, const gui::Ui& ui, const gui::Painter& p, const gui::Rect& composer, bool code,
                     std::string_view salt);

}  // namespace brinvel
