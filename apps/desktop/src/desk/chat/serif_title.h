// The headline of an empty chat or code view: the product mark and a serif
// line centred together as one group.
#pragma once
#include <string_view>

#include "gui/painter.h"

namespace brinvel {

inline constexpr float SERIF_TITLE_SIZE = 36, SERIF_MARK_SIZE = 30, SERIF_TEXT_INSET = 44;

// Draws the group centred on `center`; `opacity` (0 to 1) is the view's fade.
void serif_title(const gui::Painter& p, gui::Vec2 center, std::string_view text, float opacity);

}  // namespace brinvel
