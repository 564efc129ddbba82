// Until the code, preview and design views and the dialogs exist, the editor
// area shows the selected document's text and the windows show nothing.
#include "studio/views.h"

#include "base/text.h"
#include "studio/workspace_icons.h"

namespace brinvel {

void studio_editor_area(Studio& studio, const gui::Ui& ui, const gui::Rect& area) {
  const gui::Painter p = ui.painter().with_clip_rect(area);
  p.rect_filled(area, 0, gui::Color32::grey(24));
  if (studio.selected_document >= studio.documents.size()) return;
  const StudioDocument& d = studio.documents[studio.selected_document];
  if (!d.open) return;
  const std::string_view start = std::string_view(d.content).substr(0, floor_char_boundary(d.content, 4096));
  p.text_wrapped(area.min + gui::Vec2(24, 18), start,
                 code_font(studio.editor_font_size), gui::Color32::grey(205), area.width() - 48);
}

void studio_windows(Studio&, const gui::Ui&, const gui::Rect&) {}

}  // namespace brinvel
