#include "desk/mod/seams.h"

#include "desk/mod/desk.h"
#include "desk/mod/popup.h"

namespace brinvel {

using gui::Color32;
using gui::Rect;
using gui::Vec2;

void desk_sidebar(const gui::Ui& ui, Desk&, const Rect& column, float) {
  const gui::Painter p = ui.painter();
  p.rect_filled(column, 0, Color32::grey(24));
  p.line_segment({column.right() - 0.5f, column.top()}, {column.right() - 0.5f, column.bottom()},
                 {1, Color32::grey(40)});
}

// Popup contents still to come.
void title_menu_popup(Desk&, const gui::Ui&, const Rect&, float) {}
void user_menu_popup(Desk&, const gui::Ui&, const Rect&, float) {}
void usage_popup(Desk&, const gui::Ui&, const Rect&, float) {}
void history_menu_popup(Desk&, const gui::Ui&, const Rect&, float) {}
void tab_menu_popup(Desk&, const gui::Ui&, const Rect&, float) {}
void api_key_popup(Desk&, const gui::Ui&, const Rect&, float) {}
void add_server_popup(Desk&, const gui::Ui&, const Rect&, float) {}

void search_overlay(const gui::Ui&, Desk&) {}
void projects_view(const gui::Ui&, Desk&, const Rect&, float) {}

void browser_panel(const gui::Ui&, Desk& desk, const Rect& panel) {
  desk.browser.visible = false;
  desk.browser.bounds = panel;
}

Rect conversation_header(const gui::Ui& ui, Desk&, const Rect& inner, std::string_view title) {
  const Rect strip(inner.left(), inner.top(), inner.right(), inner.top() + 44);
  const gui::Painter p = ui.painter().with_clip_rect(strip);
  p.text({strip.left() + 4, strip.center().y}, gui::Align2::LEFT_CENTER, title, gui::FontId::proportional(15),
         Color32::grey(237));
  return strip;
}


}  // namespace brinvel
