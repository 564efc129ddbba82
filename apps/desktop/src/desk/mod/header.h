// The conversation header: the open session's title as a button that toggles
// its title menu, or, while a rename is in progress, the inline rename field
// in its place. The chat and code session views lay out below the rectangle
// it returns.
#pragma once
#include <string_view>

#include "desk/mod/popup.h"
#include "gui/context.h"

namespace brinvel {

inline constexpr float HEADER_HEIGHT = 44, RENAME_MAX_WIDTH = 420;

// The title block's width for a title `title_width` wide in an area `area_width` wide.
float header_block_width(float title_width, float area_width);

// Draws the header at the top of `area`, its title toggling `menu`; returns the 44-point strip even when
// the title is empty and nothing is drawn.
gui::Rect conversation_header(const gui::Ui& ui, Desk& desk, const gui::Rect& area, std::string_view title,
                              PopupRequest menu);

}  // namespace brinvel
