#include "desk/chat/todo_panel.h"

#include <numbers>

#include "desk/glass.h"
#include "desk/icons.h"
#include "desk/mod/widgets.h"

namespace brinvel {

namespace {

using gui::Color32;
using gui::Rect;
using gui::Vec2;

// Ten dashes start 2 * pi / 10, about 0.628 radians, apart; a sweep of 0.32 leaves gaps about as
// long as the dashes.
constexpr float RING_RADIUS = 6.5f, RING_WIDTH = 1.3f, DASH_SWEEP = 0.32f;
constexpr int DASHES = 10;
constexpr Color32 DISC = Color32::grey(120);
constexpr Color32 CHECK_ON_DISC = Color32::rgb(14, 14, 16);

}  // namespace

void paint_dashed_ring(const gui::Painter& p, Vec2 center) {
  for (int k = 0; k < DASHES; ++k)
    paint_arc(p, center, RING_RADIUS, RING_WIDTH, static_cast<float>(k) * 2 * std::numbers::pi_v<float> / DASHES,
              DASH_SWEEP, palette::FAINT_TEXT);
}

size_t todo_panel(const gui::Painter& p, const Rect& rect, std::span<const SessionTodo> items, double time) {
  p.rect_stroke(rect, 12, {1, palette::BORDER});
  const gui::FontId font = gui::FontId::named(14, "Brinvel Interface");
  const Rect clip = p.clip_rect();
  for (size_t i = 0; i < items.size(); ++i) {
    // The centre of the row: three items sit at 25, 53 and 81, the last one 25 above the bottom of
    // a panel 106 high.
    const float cy = rect.top() + TODO_FIRST_ROW + TODO_ROW_PITCH * static_cast<float>(i);
    // Rows beyond the clip cost nothing: a list of hundreds shows a few.
    if (cy + TODO_ROW_PITCH < clip.min.y || cy - TODO_ROW_PITCH > clip.max.y) continue;
    const SessionTodo& item = items[i];
    const Vec2 mark(rect.left() + 22, cy);
    Color32 text = palette::SECONDARY_TEXT;
    if (item.status == "in_progress") {
      paint_busy_mark(p, mark, 5.5f, static_cast<float>(time), palette::ACCENT);
      text = palette::MAIN_TEXT;
    } else if (item.status == "completed") {
      p.circle_filled(mark, 7, DISC);
      paint_icon(p, Icon::Check, mark.x, mark.y, 3.8f, CHECK_ON_DISC);
      text = palette::MUTED_TEXT;
    } else {
      paint_dashed_ring(p, mark);
      if (item.status == "cancelled") text = palette::MUTED_TEXT;
    }
    p.text(Vec2(rect.left() + 40, cy), gui::Align2::LEFT_CENTER, elide_to_width(p, item.content, font, rect.width() - 60),
           font, text);
  }
  // Rows skipped by the clip count too.
  return items.size();
}

}  // namespace brinvel
