// The studio's editor area outside the code view: the native preview of the
// starter page, drawn with the toolkit's own painter from the three element
// texts; design mode's clickable element regions; and the "Edit element"
// window, which writes an element's text into index.html or turns it into a
// brief for the assistant.
#pragma once
#include <array>
#include <string>

#include "gui/context.h"
#include "studio/studio.h"

namespace brinvel {

inline constexpr gui::Color32 PREVIEW_PAPER = gui::Color32::rgb(246, 245, 240);
inline constexpr gui::Color32 PREVIEW_INK = gui::Color32::rgb(26, 26, 26);
inline constexpr gui::Color32 STUDIO_ACCENT = gui::Color32::rgb(119, 159, 244);
inline constexpr float ELEMENT_EDITOR_WIDTH = 344, ELEMENT_EDITOR_HEIGHT = 300;
inline constexpr std::string_view MISSING_ELEMENT_NOTICE =
    "The template element was removed. Restore its id in Code to edit it here.";

// The preview canvas inside the editor area (ex..ax by T+38..B).
gui::Rect preview_canvas(const gui::Rect& area);
// Where the three template elements sit in `canvas`: they depend only on its
// size, not on the laid-out text.
std::array<gui::Rect, 3> preview_element_rects(const gui::Rect& canvas);

// Paints the starter page into `canvas` (the painter clipped to it) and
// returns the element rectangles.
std::array<gui::Rect, 3> native_preview(const gui::Painter& painter, const gui::Rect& canvas,
                                        const std::array<std::string, 3>& texts);

// The Preview and Design modes over the editor area.
void preview_area(Studio& studio, const gui::Ui& ui, const gui::Rect& area);

// Where the element editor opens for `anchor`, kept inside the page.
gui::Vec2 element_editor_position(gui::Vec2 anchor, const gui::Rect& page);
// The "Edit element" window while `studio.element_edit` is set, and what its
// buttons do.
void element_editor_window(Studio& studio, const gui::Ui& ui, const gui::Rect& page);

}  // namespace brinvel
