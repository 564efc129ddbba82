// The studio page's editor area and the windows over it, in the order the
// page draws them.
#include "studio/views.h"

#include "studio/code_view.h"
#include "studio/design.h"
#include "studio/dialogs.h"
#include "studio/workspace_icons.h"

namespace brinvel {

void studio_editor_area(Studio& studio, const gui::Ui& ui, const gui::Rect& area) {
  bool any_open = false;
  for (const StudioDocument& d : studio.documents) any_open = any_open || d.open;
  if (!any_open) {
    ui.painter().with_clip_rect(area).text(area.center(), gui::Align2::CENTER_CENTER, "Open a document from Explorer",
                                           interface_font(15), gui::Color32::grey(157));
    return;
  }
  if (studio.mode == StudioMode::Code)
    code_view(studio.editor_font_size, studio.documents, studio.selected_document, ui, area);
  else
    preview_area(studio, ui, area);
}

void studio_windows(Studio& studio, const gui::Ui& ui, const gui::Rect& page) {
  element_editor_window(studio, ui, page);
  studio_dialog_windows(studio, ui, page);
}

}  // namespace brinvel
