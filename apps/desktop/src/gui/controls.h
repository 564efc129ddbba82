// Controls: the small immediate-mode widgets that dialogs and tool panels are
// built from. Each takes the rectangle it occupies (callers lay out by
// computed positions), keeps what it needs between frames in the toolkit's
// per-id memory and records itself in the accessibility list.
//
//   checkbox(ui, rect, id, value, label)          -> ControlResponse (.changed)
//   slider(ui, rect, id, value, min, max, opts)   -> ControlResponse; clamped; arrows/Home/End step it
//   button(ui, rect, id, label, opts)             -> Response
//   selectable(ui, rect, id, label, selected)     -> Response
//   combo_box(ui, rect, id, options, selected)    -> ControlResponse; popup below, list height <= 200
//   hyperlink(ui, pos, id, label, url)            -> Response; a click opens `url` (frame's open_urls)
//   tooltip(ui, response, text)                   -> shows after TOOLTIP_REST seconds of rest
//   menu_bar(ui, rect, id, [&](MenuBar& bar) { bar.menu("File", [&](Menu& m) { m.item("New"); }); })
//   window(ui, id, open, WindowOptions{...}, [&](Column& c) { c.label("Hi"); c.checkbox(...); })
//   ScrollArea area(ui, rect, id, {.stick_to_bottom = true}); ...draw at area.origin()...; area.end(size);
//   consume_key(ui, mods, key)                    -> true once; later views and text fields miss the key
//   set_control_style(ctx, style)                 -> colours, fonts and spacing of all of the above
//
// Popups (combo lists and menus) are drawn on the foreground layer and close
// on a press outside them, on Escape, or when their owner stops being drawn.
// Only one popup chain is open at a time.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/context.h"
#include "gui/text_field.h"

namespace brinvel::gui {

// Looks of the controls, per context. Points and premultiplied colours.
struct ControlStyle {
  FontId body_font = FontId::proportional(13);
  FontId button_font = FontId::proportional(13);
  FontId small_font = FontId::proportional(11);
  FontId heading_font = FontId::proportional(19);
  Color32 text = Color32::grey(232);
  Color32 weak_text = Color32::grey(157);
  Color32 window_fill = Color32::grey(33);    // windows, menus, combo lists, tooltips
  Stroke window_stroke{1, Color32::grey(60)};
  Color32 panel_fill = Color32::grey(25);
  Color32 widget_fill = Color32::grey(42);    // at rest
  Color32 hovered_fill = Color32::grey(53);
  Color32 active_fill = Color32::grey(58);    // pressed, or a popup's owner while open
  Stroke widget_stroke{1, Color32::grey(48)};
  Color32 selection = Color32::grey(60);      // selected rows and slider tracks
  Color32 accent = Color32::rgb(119, 159, 244);
  Color32 link = Color32::rgb(119, 159, 244);
  Vec2 item_spacing{8, 8};
  float widget_radius = 4;
  float window_radius = 10;
  float window_margin = 14;
  float title_height = 34;
  float row_height = 24;                      // menu entries, combo options, selectable rows
};

void set_control_style(Context& ctx, const ControlStyle& style);
const ControlStyle& control_style(Context& ctx);

// True when `key` was pressed in this frame with exactly `mods` (see
// InputState::shortcut). The press is then taken out of the frame: views
// that read the input later and text fields drawn later do not see it.
bool consume_key(const Ui& ui, Modifiers mods, Key key);

// The cursor of a resize grip or window edge in `direction`.
CursorIcon resize_cursor(ResizeDirection direction);

struct ControlResponse : Response {
  bool changed = false;
};

// A box with a tick, and `label` after it; a click anywhere in `rect` flips
// `value`.
ControlResponse checkbox(const Ui& ui, const Rect& rect, Id id, bool& value, std::string_view label);

struct SliderOptions {
  std::string label;      // drawn right of the value; also the accessible name
  float step = 1;         // keys move by it and values snap to it; 0: no snapping, keys move 1/100
  int decimals = 0;       // of the value drawn
};
// A track with a knob over `rect`, the value and the label at its right. The
// value always ends within [min, max] (NaN becomes min). Dragging or
// clicking the track sets it; while focused (Tab, or a press on it), Left/Down
// and Right/Up move it by a step, PageDown/PageUp by ten, Home/End to the ends.
ControlResponse slider(const Ui& ui, const Rect& rect, Id id, float& value, float min, float max,
                       const SliderOptions& options = {});

struct ButtonOptions {
  std::optional<Color32> fill;        // the style's widget fill when absent
  std::optional<Color32> text_color;  // the style's text colour when absent
  std::optional<FontId> font;         // the style's button font when absent
};
Response button(const Ui& ui, const Rect& rect, Id id, std::string_view label, const ButtonOptions& options = {});

// A row that reads as one choice of a list: hover fill, `selected` fill,
// label left-centred.
Response selectable(const Ui& ui, const Rect& rect, Id id, std::string_view label, bool selected);

// Height limit of a combo box's list; taller lists scroll.
inline constexpr float COMBO_LIST_MAX_HEIGHT = 200;

// The box shows options[selected]; a click opens the list below it (above it
// when there is no room), at least as wide as the box and as wide as the
// longest option, never wrapped. Picking one sets `selected` and closes the
// list. `selected` outside the options shows an empty box.
ControlResponse combo_box(const Ui& ui, const Rect& rect, Id id, std::span<const std::string> options,
                          size_t& selected, std::string_view label = {});
// Where the open list of the combo box `id` lay in the last frame it was
// drawn, for tests and for callers that place things around it.
std::optional<Rect> combo_list_rect(const Ui& ui, Id id);

// `label` in the link colour with its left-centre at `pos`, underlined while
// hovered, with the pointing-hand cursor. A click asks the backend to open
// `url` (http and https only; the toolkit drops other schemes).
Response hyperlink(const Ui& ui, Vec2 pos, Id id, std::string_view label, std::string_view url,
                   std::optional<FontId> font = {});

// Seconds the pointer must rest on a widget before its tooltip shows.
inline constexpr double TOOLTIP_REST = 0.5;
// Shows `text` near the pointer once it has rested TOOLTIP_REST seconds on
// `r`'s widget; asks for the frame in which that happens.
void tooltip(const Ui& ui, const Response& r, std::string_view text);

// ---------------------------------------------------------------- menus

class Menu;
using MenuContents = std::function<void(Menu&)>;

// The entries of an open menu, top to bottom.
class Menu {
 public:
  // True in the frame the entry is used; the whole menu chain closes.
  bool item(std::string_view label, bool enabled = true);
  // An entry with a tick bound to `value`; using it flips the value and
  // leaves the menu open.
  bool checkbox(std::string_view label, bool& value);
  void separator();
  // An entry that opens `contents` as a sub-menu to its right while hovered.
  void menu(std::string_view label, const MenuContents& contents);
  // Closes the whole chain after this frame.
  void close();

  Menu(const Ui& ui, Id id, const Rect& frame, int depth);
  float content_width() const { return width_; }
  float content_height() const { return y_ - top_; }

 private:
  Rect next_row(float height);
  Ui ui_;
  Id id_;
  Rect frame_;
  int depth_;
  float top_, y_, width_ = 0;
  int index_ = 0;
};

class MenuBar {
 public:
  MenuBar(const Ui& ui, const Rect& rect, Id id) : ui_(ui), rect_(rect), id_(id), x_(rect.left()) {}
  // A button `label` in the bar; while its menu is open, `contents` draws it.
  // Returns whether the menu is open.
  bool menu(std::string_view label, const MenuContents& contents);

 private:
  Ui ui_;
  Rect rect_;
  Id id_;
  float x_;
};

// A row of menu buttons over `rect`, left to right.
void menu_bar(const Ui& ui, const Rect& rect, Id id, const std::function<void(MenuBar&)>& contents);

// ---------------------------------------------------------------- layout

// Stacks full-width items downwards from the top of an area, with the style's
// item spacing after each one.
class Column {
 public:
  Column(const Ui& ui, const Rect& area);
  const Ui& ui() const { return ui_; }
  const Rect& area() const { return area_; }
  float width() const { return area_.width(); }
  float cursor() const { return y_; }            // the top of the next item
  float used_height() const { return std::max(0.0f, y_ - area_.top() - spacing_); }

  Rect next(float height);                       // a full-width band for one item
  void space(float height);                      // extra empty space
  // Text wrapped to the width; default font and colour from the style.
  Rect label(std::string_view text, std::optional<FontId> font = {}, std::optional<Color32> color = {});
  void separator();
  bool checkbox(Id id, std::string_view label, bool& value);
  bool slider(Id id, std::string_view label, float& value, float min, float max, float step = 1);
  bool button(Id id, std::string_view label, const ButtonOptions& options = {});
  bool selectable(Id id, std::string_view label, bool selected);
  TextFieldResponse text_field(Id id, std::string& text, const TextFieldOptions& options, float height = 28);
  Response hyperlink(Id id, std::string_view label, std::string_view url);

 private:
  Ui ui_;
  Rect area_;
  float y_;
  float spacing_;
};

// ---------------------------------------------------------------- windows

struct WindowOptions {
  std::string title;
  bool title_bar = true;           // with the title and a close button
  float width = 360;               // outer width, fixed
  std::optional<float> height;     // outer height, fixed; fits the contents when absent
  // Placement: the window's `pivot` point sits at `position` (the screen's
  // centre when absent) moved by `offset`; the window stays on the screen.
  Align2 pivot = Align2::CENTER_CENTER;
  std::optional<Vec2> position;
  Vec2 offset;
  float margin = 14;               // inner margin around the contents
  std::optional<Color32> fill;     // the style's window fill when absent
  std::optional<Stroke> stroke;    // the style's window stroke when absent
  std::optional<float> radius;     // the style's window radius when absent
  bool shadow = true;
};

struct WindowResponse {
  Rect rect;                       // the outer rectangle of this frame
  bool closed = false;             // its close button was used in this frame
};

// Draws a floating window over everything beneath it while `open` is set; its
// close button clears `open`. Clicks on it never reach what lies under it.
// A fitted window takes its height from the contents of the last frame and
// asks for another frame when that changes.
WindowResponse window(const Ui& ui, Id id, bool& open, const WindowOptions& options,
                      const std::function<void(Column&)>& contents);

// ---------------------------------------------------------------- scrolling

struct ScrollAreaOptions {
  bool horizontal = false, vertical = true;
  bool stick_to_bottom = false;  // follows the bottom while the view is there
  float bar_width = 6;
};

// A clipped viewport over content larger than it. Construct, draw the
// content at `origin()` through `ui()`, then `end(content_size)`. The wheel
// over the viewport scrolls it (an inner area first); bars are drawn when the
// content overflows and can be dragged. With stick_to_bottom the view follows
// the bottom until the user scrolls up, and again once back within 2 points
// of it.
class ScrollArea {
 public:
  ScrollArea(const Ui& ui, const Rect& viewport, Id id, ScrollAreaOptions options = {});
  const Ui& ui() const { return inner_; }
  Vec2 origin() const { return viewport_.min - offset_; }
  Vec2 offset() const { return offset_; }
  const Rect& viewport() const { return viewport_; }
  // The part of the content in view, in content coordinates.
  Rect visible() const { return Rect::from_min_size(offset_, viewport_.size()); }
  void end(Vec2 content_size);
  // Scrolls so that the content point `y` is at the top (applies next frame).
  void scroll_to(float y);

 private:
  Ui ui_, inner_;
  Rect viewport_;
  Id id_;
  ScrollAreaOptions options_;
  Vec2 offset_;
  bool ended_ = false;
};

}  // namespace brinvel::gui
