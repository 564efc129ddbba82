#include "desk/chat/serif_title.h"

#include <algorithm>
#include <cmath>

#include "desk/glass.h"
#include "desk/serif.h"

namespace brinvel {

void serif_title(const gui::Painter& p, gui::Vec2 center, std::string_view text, float opacity) {
  // Centred on the width paint_display_text draws, which sets another face than the toolkit's.
  const float w = display_text_width(p, text, SERIF_TITLE_SIZE);
  const float left = center.x - (w + SERIF_TEXT_INSET) / 2;
  const float o = std::isfinite(opacity) ? std::clamp(opacity, 0.0f, 1.0f) : 0;
  const auto level = static_cast<uint8_t>(std::lround(o * 255));
  paint_brand_mark(p, {left + 14, center.y}, SERIF_MARK_SIZE, gui::Color32{level, level, level, level}, 1);
  if (!text.empty()) paint_display_text(p, text, left + SERIF_TEXT_INSET, center.y, SERIF_TITLE_SIZE, o);
}

}  // namespace brinvel
