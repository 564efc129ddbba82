#include "app.h"

#include <array>

namespace brinvel {

using gui::Color32;
using gui::CursorIcon;
using gui::Id;
using gui::Rect;
using gui::ResizeDirection;
using gui::Sense;
using gui::Stroke;
using gui::Vec2;

namespace {

constexpr Color32 HOVER_LIGHT = Color32::white_alpha(24);
constexpr Color32 HOVER_CLOSE = Color32::rgb(202, 56, 63);
constexpr Color32 FOCUS_OUTLINE = Color32::white_alpha(220);
constexpr Color32 GLYPH_LOGIN = Color32::rgb(26, 48, 65);
constexpr Color32 GLYPH = Color32::grey(155);
constexpr Color32 GLYPH_ON_RED = Color32::grey(242);
constexpr float GLYPH_WIDTH = 1.3f;

constexpr const char* BUTTON_LABELS[3] = {"Minimize", "Maximize or restore", "Close"};

struct Zone {
  Rect (*rect)(const Rect&);
  ResizeDirection direction;
  CursorIcon cursor;
};

const std::array<Zone, 8> ZONES = {{
    {[](const Rect& r) { return Rect(r.left(), r.top(), r.left() + 10, r.top() + 10); }, ResizeDirection::NorthWest,
     CursorIcon::ResizeNwSe},
    {[](const Rect& r) { return Rect(r.right() - 10, r.top(), r.right(), r.top() + 10); }, ResizeDirection::NorthEast,
     CursorIcon::ResizeNeSw},
    {[](const Rect& r) { return Rect(r.left(), r.bottom() - 10, r.left() + 10, r.bottom()); },
     ResizeDirection::SouthWest, CursorIcon::ResizeNeSw},
    {[](const Rect& r) { return Rect(r.right() - 10, r.bottom() - 10, r.right(), r.bottom()); },
     ResizeDirection::SouthEast, CursorIcon::ResizeNwSe},
    {[](const Rect& r) { return Rect(r.left() + 10, r.top(), r.right() - 10, r.top() + 4); }, ResizeDirection::North,
     CursorIcon::ResizeVertical},
    {[](const Rect& r) { return Rect(r.left() + 10, r.bottom() - 4, r.right() - 10, r.bottom()); },
     ResizeDirection::South, CursorIcon::ResizeVertical},
    {[](const Rect& r) { return Rect(r.left(), r.top() + 10, r.left() + 4, r.bottom() - 10); }, ResizeDirection::West,
     CursorIcon::ResizeHorizontal},
    {[](const Rect& r) { return Rect(r.right() - 4, r.top() + 10, r.right(), r.bottom() - 10); }, ResizeDirection::East,
     CursorIcon::ResizeHorizontal},
}};

}  // namespace

bool window_chrome(const gui::Ui& ui, const Rect& R, bool login_screen, std::optional<Rect> drag) {
  const gui::ViewportInfo& vp = ui.viewport();
  const bool fullscreen = vp.fullscreen;
  const bool maxed = fullscreen || vp.maximized;
  const gui::Painter painter = ui.painter();

  const Rect drag_rect = drag.value_or(Rect(R.left(), R.top(), R.right() - 126, R.top() + 42));
  const gui::Response d = ui.interact(drag_rect, Id::of("window_drag"), Sense::click_and_drag());
  if (!fullscreen) {
    if (d.double_clicked) ui.send(gui::viewport::Maximized{!maxed});
    else if (d.drag_started) ui.send(gui::viewport::StartDrag{});
  }

  bool close = false;
  for (int i = 0; i < 3; ++i) {
    const float top = R.top() + (drag ? 11.0f : 16.0f);
    const Rect b = Rect::from_min_size(Vec2(R.right() - 118 + 34.0f * i, top), Vec2(32, 24));
    const Vec2 c = b.center();
    const gui::Response r = ui.interact(b, Id::of("window_control", i), Sense::click());
    ui.describe(r, gui::Role::Button, BUTTON_LABELS[i]);
    if (r.hovered) ui.set_cursor(CursorIcon::PointingHand);
    const bool lit = r.hovered || r.has_focus;
    if (lit) painter.rect_filled(b, 6, i == 2 ? HOVER_CLOSE : HOVER_LIGHT);
    if (r.has_focus) painter.rect_stroke(b, 6, Stroke{1, FOCUS_OUTLINE}, gui::StrokeKind::Middle);
    const Color32 glyph = (i == 2 && lit) ? GLYPH_ON_RED : login_screen ? GLYPH_LOGIN : GLYPH;
    const Stroke s{GLYPH_WIDTH, glyph};
    if (i == 0) {
      painter.line_segment({c.x - 4.5f, c.y + 1.5f}, {c.x + 4.5f, c.y + 1.5f}, s);
      if (r.clicked) ui.send(gui::viewport::Minimized{true});
    } else if (i == 1) {
      if (maxed) {
        painter.line_segment({c.x - 1.5f, c.y - 4.5f}, {c.x + 4.5f, c.y - 4.5f}, s);
        painter.line_segment({c.x + 4.5f, c.y - 4.5f}, {c.x + 4.5f, c.y + 1.5f}, s);
        painter.rect_stroke(Rect(c.x - 4.5f, c.y - 2.5f, c.x + 2.5f, c.y + 4.5f), 1, s, gui::StrokeKind::Middle);
      } else {
        painter.rect_stroke(Rect(c.x - 4.5f, c.y - 4.5f, c.x + 4.5f, c.y + 4.5f), 1, s, gui::StrokeKind::Middle);
      }
      if (r.clicked) {
        if (fullscreen) ui.send(gui::viewport::Fullscreen{false});
        else ui.send(gui::viewport::Maximized{!maxed});
      }
    } else {
      painter.line_segment({c.x - 3.5f, c.y - 3.5f}, {c.x + 3.5f, c.y + 3.5f}, s);
      painter.line_segment({c.x + 3.5f, c.y - 3.5f}, {c.x - 3.5f, c.y + 3.5f}, s);
      if (r.clicked) close = true;
    }
  }

  if (!maxed) {
    for (size_t k = 0; k < ZONES.size(); ++k) {
      const gui::Response r = ui.interact(ZONES[k].rect(R), Id::of("resize_edge", static_cast<int>(k)), Sense::drag());
      if (r.hovered || r.dragged) ui.set_cursor(ZONES[k].cursor);
      if (r.drag_started) ui.send(gui::viewport::BeginResize{ZONES[k].direction});
    }
  }
  return close;
}

}  // namespace brinvel
