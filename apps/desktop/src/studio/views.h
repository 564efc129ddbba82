// The studio page's editor area and windows: the code, preview and design
// views with the element editor, and the palette, new-document, settings and
// overview dialogs. `studio_page` calls these at their place in the frame.
#pragma once
#include "gui/context.h"
#include "studio/studio.h"

namespace brinvel {

// The editor area ex..ax by T+38..B: the selected document in the current
// mode, or the empty message when no tab is open.
void studio_editor_area(Studio& studio, const gui::Ui& ui, const gui::Rect& area);

// The windows over the page, in this order: the element editor, the palette,
// the new-document dialog, the settings dialog and the overview dialog, each
// while its flag is set.
void studio_windows(Studio& studio, const gui::Ui& ui, const gui::Rect& page);

}  // namespace brinvel
