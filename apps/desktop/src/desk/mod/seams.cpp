#include "desk/mod/seams.h"

#include "desk/mod/desk.h"

namespace brinvel {

using gui::Color32;
using gui::Rect;
using gui::Vec2;

void paint_icon_glyph(const gui::Painter& p, Vec2 c, float h, uint8_t icon, Color32 color) {
  const gui::Stroke s{1.4f, color};
  switch (icon) {
    case icon::CHEVRON_LEFT:
      p.line_segment({c.x + h * 0.3f, c.y - h * 0.55f}, {c.x - h * 0.3f, c.y}, s);
      p.line_segment({c.x - h * 0.3f, c.y}, {c.x + h * 0.3f, c.y + h * 0.55f}, s);
      break;
    case icon::CHEVRON_RIGHT:
      p.line_segment({c.x - h * 0.3f, c.y - h * 0.55f}, {c.x + h * 0.3f, c.y}, s);
      p.line_segment({c.x + h * 0.3f, c.y}, {c.x - h * 0.3f, c.y + h * 0.55f}, s);
      break;
    case icon::PLUS:
      p.line_segment({c.x - h * 0.6f, c.y}, {c.x + h * 0.6f, c.y}, s);
      p.line_segment({c.x, c.y - h * 0.6f}, {c.x, c.y + h * 0.6f}, s);
      break;
    case icon::CLOSE:
      p.line_segment({c.x - h * 0.6f, c.y - h * 0.6f}, {c.x + h * 0.6f, c.y + h * 0.6f}, s);
      p.line_segment({c.x + h * 0.6f, c.y - h * 0.6f}, {c.x - h * 0.6f, c.y + h * 0.6f}, s);
      break;
    case icon::STOP:
      p.rect_filled(Rect::from_center_size(c, Vec2::splat(h)), 2, color);
      break;
    case icon::ARROW_UP:
      p.line_segment({c.x, c.y + h * 0.6f}, {c.x, c.y - h * 0.6f}, s);
      p.line_segment({c.x - h * 0.5f, c.y - h * 0.1f}, {c.x, c.y - h * 0.6f}, s);
      p.line_segment({c.x + h * 0.5f, c.y - h * 0.1f}, {c.x, c.y - h * 0.6f}, s);
      break;
    default:
      p.circle_stroke(c, h * 0.7f, s);
      break;
  }
}

gui::Response icon_button(const gui::Ui& ui, const gui::Painter& p, Vec2 center, float half, uint8_t icon,
                          std::string_view key, bool active) {
  const Rect r = Rect::from_center_size(center, Vec2::splat(2 * half));
  const gui::Response resp = ui.interact(r, gui::Id::of("icon_btn", key), gui::Sense::click());
  ui.describe(resp, gui::Role::Button, key);
  const float hover = ui.animate_bool(gui::Id::of("icon_btn_h", key), resp.hovered, 0.14f);
  if (hover > 0) p.circle_filled(center, half, Color32::white_alpha(static_cast<uint8_t>(14 * hover)));
  paint_icon_glyph(p, center, half * 0.5f, icon, active || resp.hovered ? Color32::grey(237) : Color32::grey(150));
  return resp;
}

void desk_sidebar(const gui::Ui& ui, Desk&, const Rect& column, float) {
  const gui::Painter p = ui.painter();
  p.rect_filled(column, 0, Color32::grey(24));
  p.line_segment({column.right() - 0.5f, column.top()}, {column.right() - 0.5f, column.bottom()},
                 {1, Color32::grey(40)});
}

void desk_popup(const gui::Ui&, Desk&) {}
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
