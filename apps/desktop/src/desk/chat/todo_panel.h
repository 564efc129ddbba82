// The session's todo list as a framed panel of rows, each with a status mark
// and its text: a busy mark for the item in progress, a checked disc for a
// completed one, a dashed ring for the rest. Draw-only; the transcript view
// decides when and where it shows.
#pragma once
#include <cstddef>
#include <span>

#include "gui/painter.h"
#include "transcript.h"

namespace brinvel {

inline constexpr float TODO_ROW_PITCH = 28, TODO_FIRST_ROW = 25;

// Draws the panel in `rect` (28 per item plus 22 high fits them all) and
// returns the number of rows drawn: every item, the rectangle and the clip
// decide what shows. Asks for frames while an item is in progress.
size_t todo_panel(const gui::Painter& p, const gui::Rect& rect, std::span<const SessionTodo> items, double time);

// The open mark: ten dashes of a ring around `center`.
void paint_dashed_ring(const gui::Painter& p, gui::Vec2 center);

}  // namespace brinvel
