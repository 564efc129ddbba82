/*
 * Draws the workspace's stroke icons, its two kinds of button and its one-line clipped labels. The
 * public button functions only turn their names into an id and hand over to `icon_button` or
 * `row_button`, which take the input first and then paint a fill, an icon and, for rows, a label.
 * Row labels go through `paint_clipped_text`, which has `clip_text_line` shorten the string before
 * it is painted. Nothing is kept between calls except the font families.
 */
#include "studio/workspace_icons.h"

#include <array>
#include <cmath>

#include "base/text.h"
#include "gui/controls.h"

namespace brinvel {

using gui::Color32;
using gui::Rect;
using gui::Vec2;

namespace {

constexpr float ICON_OUTLINE_RADIUS = 2;
constexpr float ICON_BUTTON_RADIUS = 5, ROW_BUTTON_RADIUS = 6;
constexpr uint8_t SELECTED_FILL = 53, ICON_HOVER_FILL = 43, ROW_HOVER_FILL = 42;
// Measured from the row's left edge, except the last, which is the gap kept at the right. The icon
// is centred at 16 and no icon reaches more than 7 to the right, so it ends by 23, clear of the
// label at 34.
constexpr float ROW_ICON_X = 16, ROW_LABEL_X = 34, ROW_LABEL_X_BARE = 10, ROW_LABEL_RIGHT = 8;
constexpr float ROW_LABEL_SIZE = 13;

}  // namespace

gui::FontId interface_font(float size, bool strong) {
  // Function-local statics: each family is built from its name on the first call and reused, since
  // text asks for a font on every draw.
  static const gui::FontFamily regular = gui::FontFamily::named(INTERFACE_FAMILY);
  static const gui::FontFamily semibold = gui::FontFamily::named(INTERFACE_STRONG_FAMILY);
  return {size, strong ? semibold : regular};
}

gui::FontId code_font(float size) {
  static const gui::FontFamily mono = gui::FontFamily::named(CODE_FAMILY);
  return {size, mono};
}

// Offsets are relative to the centre (x, y), with negative y upwards, and stay within 7 points of
// it on either axis. The switch has no default, so a new enum value draws nothing until it gets a
// case here.
void paint_workspace_icon(const gui::Painter& p, float x, float y, WorkspaceIcon kind, Color32 color) {
  const gui::Stroke s{WORKSPACE_ICON_STROKE, color};
  auto line = [&](float ax, float ay, float bx, float by) { p.line_segment({x + ax, y + ay}, {x + bx, y + by}, s); };
  auto outline = [&](float left, float top, float w, float h) {
    p.rect_stroke(Rect::from_min_size({x + left, y + top}, {w, h}), ICON_OUTLINE_RADIUS, s);
  };
  auto polyline = [&](std::initializer_list<Vec2> pts) {
    // Room for nine points, which Sparkle uses in full; a longer list needs a larger array, as the
    // copy below does not check. A closed shape must repeat its first point at the end.
    std::array<Vec2, 9> at{};
    size_t n = 0;
    for (Vec2 q : pts) at[n++] = {x + q.x, y + q.y};
    p.line(std::span<const Vec2>(at.data(), n), s);
  };
  switch (kind) {
    case WorkspaceIcon::Sidebar:
      outline(-6.5f, -5.5f, 13, 11);
      line(-2, -5, -2, 5);
      break;
    case WorkspaceIcon::ContextPanel:
      outline(-6.5f, -5.5f, 13, 11);
      line(2, -5, 2, 5);
      break;
    case WorkspaceIcon::Plus:
      line(-5, 0, 5, 0);
      line(0, -5, 0, 5);
      break;
    case WorkspaceIcon::Search:
      // The ring's lower right edge lies about 2.2 from the icon's centre on both axes (-1 + 4.5 ×
      // 0.707), so the handle starting at 2.5 just meets it.
      p.circle_stroke({x - 1, y - 1}, 4.5f, s);
      line(2.5f, 2.5f, 6, 6);
      break;
    case WorkspaceIcon::Chat:
      outline(-6, -5, 12, 9);
      line(-3, 4, -5, 7);
      break;
    case WorkspaceIcon::Folder:
      polyline({{-6.5f, 5}, {-6.5f, -4}, {-2, -4}, {0, -2}, {6.5f, -2}, {6.5f, 5}, {-6.5f, 5}});
      break;
    case WorkspaceIcon::Document:
      outline(-4.5f, -6.5f, 9, 13);
      line(-2, -2, 2, -2);
      line(-2, 1, 2, 1);
      break;
    case WorkspaceIcon::Sparkle:
      polyline({{0, -7}, {2, -2}, {7, 0}, {2, 2}, {0, 7}, {-2, 2}, {-7, 0}, {-2, -2}, {0, -7}});
      break;
    case WorkspaceIcon::Send:
      line(0, 5, 0, -5);
      line(-4, -1, 0, -5);
      line(0, -5, 4, -1);
      break;
    case WorkspaceIcon::Back:
      line(2, -4, -2, 0);
      line(-2, 0, 2, 4);
      break;
    case WorkspaceIcon::Gear:
      p.circle_stroke({x, y}, 5, s);
      p.circle_stroke({x, y}, 1.8f, s);
      line(-7, 0, -5, 0);
      line(5, 0, 7, 0);
      line(0, -7, 0, -5);
      line(0, 5, 0, 7);
      break;
    case WorkspaceIcon::Canvas:
      outline(-6, -6, 12, 12);
      line(-3, -2, 3, -2);
      line(-3, 1, 1, 1);
      break;
  }
}

namespace {

gui::Response icon_button(const gui::Ui& ui, const Rect& rect, gui::Id id, std::string_view tooltip,
                          WorkspaceIcon icon, bool selected) {
  // The response comes first because the cursor, fill and icon colour below all depend on it.
  gui::Response r = ui.interact(rect, id, gui::Sense::click());
  if (r.hovered) ui.set_cursor(gui::CursorIcon::PointingHand);
  ui.describe(r, gui::Role::Button, tooltip);
  const gui::Painter p = ui.painter();
  if (selected) p.rect_filled(rect, ICON_BUTTON_RADIUS, Color32::grey(SELECTED_FILL));
  else if (r.hovered || r.has_focus) p.rect_filled(rect, ICON_BUTTON_RADIUS, Color32::grey(ICON_HOVER_FILL));
  const Vec2 c = rect.center();
  paint_workspace_icon(p, c.x, c.y, icon, selected || r.hovered ? WORKSPACE_BRIGHT : WORKSPACE_MIDDLE);
  gui::tooltip(ui, r, tooltip);
  return r;
}

gui::Response row_button(const gui::Ui& ui, const Rect& rect, gui::Id id, std::string_view label,
                         std::optional<WorkspaceIcon> icon, bool selected) {
  gui::Response r = ui.interact(rect, id, gui::Sense::click());
  if (r.hovered) ui.set_cursor(gui::CursorIcon::PointingHand);
  ui.describe(r, gui::Role::Button, label);
  const gui::Painter p = ui.painter();
  if (selected) p.rect_filled(rect, ROW_BUTTON_RADIUS, Color32::grey(SELECTED_FILL));
  else if (r.hovered || r.has_focus) p.rect_filled(rect, ROW_BUTTON_RADIUS, Color32::grey(ROW_HOVER_FILL));
  const Color32 c = selected || r.hovered ? WORKSPACE_BRIGHT : WORKSPACE_MIDDLE;
  const float mid = rect.center().y;
  if (icon) paint_workspace_icon(p, rect.left() + ROW_ICON_X, mid, *icon, c);
  if (!label.empty()) {
    const float left = rect.left() + (icon ? ROW_LABEL_X : ROW_LABEL_X_BARE);
    // With an icon, a row 200 wide leaves its label 158 (34 to 192); without one, 182. A row too
    // narrow for both margins gives a rectangle without width, and no label is painted. `selected`
    // also picks the strong font.
    paint_clipped_text(p, Rect(left, rect.top(), rect.right() - ROW_LABEL_RIGHT, rect.bottom()), label,
                       ROW_LABEL_SIZE, c, selected);
  }
  return r;
}

}  // namespace

gui::Response workspace_icon_button(const gui::Ui& ui, const Rect& rect, std::string_view id,
                                    std::string_view tooltip, WorkspaceIcon icon, bool selected) {
  return icon_button(ui, rect, gui::Id::of(id), tooltip, icon, selected);
}
gui::Response workspace_icon_button(const gui::Ui& ui, const Rect& rect, std::string_view id, size_t index,
                                    std::string_view tooltip, WorkspaceIcon icon, bool selected) {
  // The index keeps buttons that share one name, such as those made in a loop, apart.
  return icon_button(ui, rect, gui::Id::of(id, index), tooltip, icon, selected);
}
gui::Response workspace_row_button(const gui::Ui& ui, const Rect& rect, std::string_view id, std::string_view label,
                                   std::optional<WorkspaceIcon> icon, bool selected) {
  return row_button(ui, rect, gui::Id::of(id), label, icon, selected);
}
gui::Response workspace_row_button(const gui::Ui& ui, const Rect& rect, std::string_view id, size_t index,
                                   std::string_view label, std::optional<WorkspaceIcon> icon, bool selected) {
  return row_button(ui, rect, gui::Id::of(id, index), label, icon, selected);
}

std::string clip_text_line(const gui::Painter& p, std::string_view text, const gui::FontId& font, float max_width) {
  // Written as a negation so that a NaN width also gives an empty string.
  if (!(max_width > 0)) return {};
  // Repaired before any cutting, because the character counting and offsets below work on UTF-8.
  std::string clean = is_valid_utf8(text) ? std::string(text) : sanitize_utf8(text);
  bool cut = false;
  // Stopping at either character cuts "\r\n" before the "\r". Even a lone trailing line break
  // counts as dropped text, so "a\n" becomes "a…".
  if (const size_t nl = clean.find_first_of("\r\n"); nl != std::string::npos) {
    clean.resize(nl);
    cut = true;
  }
  // Text glyphs are wider than an eighth of the font size, so characters past
  // this many would not show (short of zero-width marks); measuring them
  // would only cost time.
  const size_t most = static_cast<size_t>(max_width / std::max(font.size, 1.0f) * 8) + 16;
  if (char_count(clean) > most) {
    // Converts the character limit to a byte offset, so the cut never lands inside a multi-byte
    // character.
    clean.resize(byte_offset_of_char(clean, most));
    cut = true;
  }
  static constexpr std::string_view ELLIPSIS = "\u2026";
  if (!cut) return p.elide(clean, font, max_width, ELLIPSIS);
  // Text was dropped: the ellipsis shows even if the kept start would fit.
  return p.elide(clean + std::string(ELLIPSIS), font, max_width, ELLIPSIS);
}

void paint_clipped_text(const gui::Painter& p, const Rect& rect, std::string_view text, float size, Color32 color,
                        bool strong) {
  if (!(rect.width() > 0) || text.empty()) return;
  // The same font must serve for measuring and painting, or the shortened line could overrun the
  // rectangle.
  const gui::FontId font = interface_font(size, strong);
  const std::string line = clip_text_line(p, text, font, rect.width());
  if (line.empty()) return;
  p.text({rect.left(), rect.center().y}, gui::Align2::LEFT_CENTER, line, font, color);
}

}  // namespace brinvel
