/*
 * Runs and paints the toolkit's stock controls in immediate mode: a call hit-tests through the Ui,
 * changes the caller's value, paints the result and returns what happened, all in one frame. Combo
 * boxes and menus share one chain of open popups per context; a popup stays in it while its owner
 * keeps drawing it frame after frame. Sizes that are known once the contents have run, such as a
 * menu's width or a scroll area's content height, are kept in the Ui's per-id memory and used by
 * the next frame, with a repaint requested when they change. Layout helpers and windows sit on top
 * and hand their rectangles to the same controls.
 */
#include "gui/controls.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "gui/context_impl.h"

namespace brinvel::gui {

namespace {

// What the controls keep per context: the style and the open popup chain
// (outermost first), with where each popup lay and when it was last drawn.
struct ControlsState {
  ControlStyle style;
  // The index is the depth: entry 0 belongs to a combo box or a menu bar's menu, entry 1 to a
  // sub-menu of entry 0, and so on.
  std::vector<Id> chain;
  // Entries stay after a popup closes, so a rectangle means something just while its id is in the
  // chain.
  std::unordered_map<Id, Rect, IdHash> rects;
  // The frame number of the last draw or opening, which popup_open compares with the current
  // frame.
  std::unordered_map<Id, uint64_t, IdHash> drawn_in;
  std::unordered_map<Id, Id, IdHash> group;  // a menu bar's menus share their bar as group
};

// Creates the state on first use. The context holds it as a pointer to void, so its header need
// not know this type; make_shared remembers the right destructor.
ControlsState& state(Context::Impl& m) {
  if (!m.controls) m.controls = std::make_shared<ControlsState>();
  return *static_cast<ControlsState*>(m.controls.get());
}

constexpr float FOLLOW_SLACK = 2;  // points from the bottom that still count as at the bottom
// Gap between a popup's frame and its rows. It counts twice in a height or width, once for each
// side.
constexpr float POPUP_PAD = 4;
constexpr float MENU_MIN_WIDTH = 150;
constexpr float CHECK_BOX = 16;

// Open at `depth` of the chain, and drawn in this frame or the last one (a
// popup whose owner went away is closed).
bool popup_open(Context::Impl& m, Id id, size_t depth) {
  ControlsState& st = state(m);
  // The id must sit at exactly this depth; the same id elsewhere in the chain does not count as
  // open here.
  if (st.chain.size() <= depth || st.chain[depth] != id) return false;
  auto it = st.drawn_in.find(id);
  // A popup is drawn later in the frame than this test, so a stamp from the last frame is the
  // normal case. In frame 10, a stamp of 9 passes and a stamp of 8 closes the popup.
  if (it == st.drawn_in.end() || it->second + 1 < m.frame) {
    // Cutting at this depth drops the popup's own sub-menus along with it, and leaves its parents
    // open.
    st.chain.resize(depth);
    return false;
  }
  return true;
}

void open_popup(Context::Impl& m, Id id, size_t depth) {
  ControlsState& st = state(m);
  // Closes whatever was open at this depth or deeper: with A, B, C open, opening D at depth 1
  // leaves A, D. The min keeps resize from padding a shorter chain with empty ids.
  st.chain.resize(std::min(st.chain.size(), depth));
  st.chain.push_back(id);
  // Opening counts as drawing. A stamp left from an earlier opening would make popup_open close
  // the popup again if it were asked before the first draw.
  st.drawn_in[id] = m.frame;
}

void close_popups(Context::Impl& m) { state(m).chain.clear(); }

// A root popup closes on a press outside every popup of its chain and its
// owner, and on Escape.
bool root_popup_dismissed(const Ui& ui, Context::Impl& m, const Rect& owner) {
  // The owner of the root popup calls this before drawing it, so the rectangles tested are those
  // of the last draw. A press on the owner counts as inside: the owner's own click toggles the
  // popup, and closing it here first would make that click open it again.
  ControlsState& st = state(m);
  for (Vec2 p : m.input.press_positions()) {
    bool inside = owner.contains(p);
    // The whole chain is tested because a sub-menu reaches outside its parent's frame, and a press
    // there must not close the root.
    for (Id id : st.chain)
      if (auto it = st.rects.find(id); it != st.rects.end() && it->second.contains(p)) inside = true;
    if (!inside) {
      close_popups(m);
      return true;
    }
  }
  // The key is taken out of the frame's input, so one Escape closes the popup without also
  // reaching controls that look for it later in the frame.
  if (consume_key(ui, {}, Key::Escape)) {
    close_popups(m);
    return true;
  }
  return false;
}

// Moves the rectangle without resizing it. The left and top edges are corrected last and so win
// when it is larger than the screen: on a screen from 0 to 800, a span of 700 to 900 moves to 600
// to 800, while -50 to 850 ends at 0 to 900.
Rect keep_on_screen(Rect r, const Rect& screen) {
  Vec2 d;
  if (r.right() > screen.right()) d.x = screen.right() - r.right();
  if (r.left() + d.x < screen.left()) d.x = screen.left() - r.left();
  if (r.bottom() > screen.bottom()) d.y = screen.bottom() - r.bottom();
  if (r.top() + d.y < screen.top()) d.y = screen.top() - r.top();
  return r.translate(d);
}

// Stacks four faint rectangles, each 2 points larger than the one before and all shifted down by
// 2. Their overlap makes the shadow darkest next to the frame. It has to be painted before the
// frame's own fill, which covers the middle.
void paint_shadow(const Painter& p, const Rect& r, float radius) {
  for (int i = 1; i <= 4; ++i)
    p.rect_filled(r.expand(2.0f * i).translate(Vec2(0, 2)), radius + 2.0f * i, Color32::black_alpha(14));
}

// A press outranks hovering. Callers pass `active` to keep the pressed look while a popup they own
// is open.
Color32 fill_for(const ControlStyle& s, const Response& r, bool active = false) {
  if (active || r.pointer_down_on) return s.active_fill;
  if (r.hovered) return s.hovered_fill;
  return s.widget_fill;
}

// The points are fractions of the box, so the same tick fits the 16-point check box and the
// 14-point mark in menus.
void paint_tick(const Painter& p, const Rect& box, Color32 color) {
  const Vec2 pts[3] = {
      {box.left() + box.width() * 0.22f, box.top() + box.height() * 0.52f},
      {box.left() + box.width() * 0.42f, box.top() + box.height() * 0.72f},
      {box.left() + box.width() * 0.78f, box.top() + box.height() * 0.30f},
  };
  p.line(pts, Stroke{1.8f, color});
}

void paint_chevron_down(const Painter& p, Vec2 c, Color32 color) {
  const Vec2 pts[3] = {{c.x - 4, c.y - 2}, {c.x, c.y + 2}, {c.x + 4, c.y - 2}};
  p.line(pts, Stroke{1.4f, color});
}

void paint_chevron_right(const Painter& p, Vec2 c, Color32 color) {
  const Vec2 pts[3] = {{c.x - 2, c.y - 4}, {c.x + 2, c.y}, {c.x - 2, c.y + 4}};
  p.line(pts, Stroke{1.4f, color});
}

// Steps are counted from `min`, not from zero: with min 1 and step 3, 5.6 becomes 7. Clamping
// comes after rounding, so `max` can be reached even off the grid: from 0 to 10 in steps of 4, 10
// rounds to 12 and is clamped back to 10. The finite test comes first because clamp would let NaN
// through. Needs min <= max.
float snap(float v, float min, float max, float step) {
  if (!std::isfinite(v)) v = min;
  if (step > 0) v = min + std::round((v - min) / step) * step;
  return std::clamp(v, min, max);
}

std::string format_value(float v, int decimals) {
  // Large enough for the longest float: a sign, 39 digits, the point, 6 decimals and the
  // terminator make 48.
  char buf[48];
  snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 6), static_cast<double>(v));
  return buf;
}

// Draws a menu's frame at `top_left` (sized from its last frame), then its
// entries; keeps its rectangle for the chain's outside-press test.
void draw_menu_popup(const Ui& ui, Id menu_id, Vec2 top_left, int depth, const MenuContents& contents) {
  Context::Impl& m = ui.ctx().impl();
  ControlsState& st = state(m);
  const ControlStyle& s = st.style;
  // Leaves the caller's clip and layer, so the menu can reach past the bar or the parent menu that
  // opened it.
  const Ui over = ui.unclipped().with_layer(Layer::Foreground);
  // The frame has to be painted before its entries, yet its size depends on them. This frame
  // therefore uses the size measured last time; a menu with no stored size starts at the minimum
  // width and one row.
  const Id wid = menu_id.with("menu_width"), hid = menu_id.with("menu_height");
  const float w = static_cast<float>(ui.memory_double(wid).value_or(MENU_MIN_WIDTH));
  const float h = static_cast<float>(ui.memory_double(hid).value_or(s.row_height + 2 * POPUP_PAD));
  const Rect frame = keep_on_screen(Rect::from_min_size(top_left, Vec2(w, h)), ui.screen_rect());
  const Painter p = over.painter();
  paint_shadow(p, frame, 6);
  p.rect(frame, 6, s.window_fill, s.window_stroke);
  // Covers what lies beneath the menu. It is registered before the entries, so they are drawn
  // later and win the pointer over it.
  const Response area = over.interact(frame, menu_id.with("menu_area"), Sense::click());
  over.describe(area, Role::Menu, {});
  Menu menu(over, menu_id, frame, depth);
  // Runs the caller's entries, which may change the chain or come back into this function for a
  // sub-menu.
  contents(menu);
  const float want_w = std::max(MENU_MIN_WIDTH, menu.content_width());
  const float want_h = menu.content_height() + 2 * POPUP_PAD;
  // Once the stored size matches the contents no more frames are requested; the tolerance keeps
  // tiny float differences from repainting without end.
  if (std::abs(want_w - w) > 0.01f || std::abs(want_h - h) > 0.01f) {
    ui.set_memory_double(wid, want_w);
    ui.set_memory_double(hid, want_h);
    ui.request_repaint();
  }
  st.rects[menu_id] = frame;
  // Keeps popup_open true in the next frame. When the owner stops calling, the stamp ages and the
  // popup closes.
  st.drawn_in[menu_id] = m.frame;
}

}  // namespace

void set_control_style(Context& ctx, const ControlStyle& style) { state(ctx.impl()).style = style; }
// The reference points into the context's state, so a later set_control_style changes what it
// shows.
const ControlStyle& control_style(Context& ctx) { return state(ctx.impl()).style; }

// Removes the matching presses from this frame's events and tells whether there were any; releases
// stay. Shift is ignored unless asked for, so a plain Escape request also takes Shift+Escape, but
// not Ctrl+Escape. Whoever calls first in a frame gets the key.
bool consume_key(const Ui& ui, Modifiers mods, Key key) {
  Context::Impl& m = ui.ctx().impl();
  InputState& in = m.input;
  bool found = false;
  for (auto it = in.events.begin(); it != in.events.end();) {
    auto* e = std::get_if<event::KeyInput>(&*it);
    if (e && e->pressed && e->key == key) {
      Modifiers have = e->modifiers;
      if (!mods.shift) have.shift = false;
      if (have == mods) {
        found = true;
        // erase returns the following event, so the loop must not step forward as well.
        it = in.events.erase(it);
        continue;
      }
    }
    ++it;
  }
  if (!found) return false;
  // Dear ImGui already saw the key go down; make it look held rather than
  // newly pressed, so the fields drawn after this do not act on it.
  ImGuiIO& io = ImGui::GetIO();
  const size_t k = static_cast<size_t>(key);
  // Dear ImGui treats a duration of exactly zero as the frame of the press. A tiny positive value
  // turns it into a held key; keys already held longer are left as they are.
  if (k < IM_ARRAYSIZE(io.KeysDownDuration) && io.KeysDownDuration[k] == 0.0f) io.KeysDownDuration[k] = 1e-4f;
  return true;
}

// Opposite directions share a cursor, since it shows an axis and not a side.
CursorIcon resize_cursor(ResizeDirection d) {
  switch (d) {
    case ResizeDirection::East: case ResizeDirection::West: return CursorIcon::ResizeHorizontal;
    case ResizeDirection::North: case ResizeDirection::South: return CursorIcon::ResizeVertical;
    case ResizeDirection::NorthWest: case ResizeDirection::SouthEast: return CursorIcon::ResizeNwSe;
    case ResizeDirection::NorthEast: case ResizeDirection::SouthWest: return CursorIcon::ResizeNeSw;
  }
  return CursorIcon::Default;
}

// ---------------------------------------------------------------- simple controls

ControlResponse checkbox(const Ui& ui, const Rect& rect, Id id, bool& value, std::string_view label) {
  const ControlStyle& s = control_style(ui.ctx());
  ControlResponse r;
  // Assigns just the Response part and leaves `changed` at its default, to be set below.
  static_cast<Response&>(r) = ui.interact(rect, id, Sense::click());
  ui.describe(r, Role::CheckBox, label);
  if (r.clicked) {
    // Flipped before painting, so the box shows the new state in the frame of the click.
    value = !value;
    r.changed = true;
  }
  const Painter p = ui.painter();
  // The box sits at the left edge, but the whole rectangle, label included, takes the click.
  const Rect box = Rect::from_min_size(Vec2(rect.left(), rect.center().y - CHECK_BOX / 2), Vec2(CHECK_BOX, CHECK_BOX));
  if (value) {
    p.rect_filled(box, s.widget_radius, r.hovered ? s.accent * 1.1f : s.accent);
    paint_tick(p, box, Color32::white());
  } else {
    p.rect(box, s.widget_radius, fill_for(s, r), s.widget_stroke);
  }
  if (r.has_focus) p.rect_stroke(box.expand(2), s.widget_radius + 2, Stroke{1, s.accent});
  p.with_clip_rect(rect).text(Vec2(box.right() + 8, rect.center().y), Align2::LEFT_CENTER, label, s.body_font, s.text);
  return r;
}

// Lays out track, value and label from left to right, then works out the new value from the
// pointer and the keys before painting. The value is snapped on each call, so one that arrives out
// of range or off its step is corrected and reported as changed even without input.
ControlResponse slider(const Ui& ui, const Rect& rect, Id id, float& value, float min, float max, const SliderOptions& o) {
  const ControlStyle& s = control_style(ui.ctx());
  // Written as a negation because comparisons with NaN are false; `max >= min` has to hold for the
  // clamp in snap.
  if (!(max >= min)) max = min;  // NaN or reversed bounds
  const Painter p = ui.painter();
  const std::string shown = format_value(snap(value, min, max, o.step), o.decimals);
  // The column for the value is sized by the bound of larger magnitude, not by the current value,
  // so the track keeps its width while dragging. For -100 to 50 it measures "-100".
  const std::string widest = format_value(std::abs(max) > std::abs(min) ? max : min, o.decimals);
  const float value_w = p.text_size(widest, s.body_font).x + 8;
  const float label_w = o.label.empty() ? 0 : p.text_size(o.label, s.body_font).x + 8;
  // A 200-point row with 40 for the value and 60 for the label leaves a track of 92. The floor of
  // 20 keeps some travel for the knob in a narrow row.
  const float track_w = std::max(20.0f, rect.width() - value_w - label_w - 8);
  const Rect track_area(rect.left(), rect.top(), rect.left() + track_w, rect.bottom());

  ControlResponse r;
  static_cast<Response&>(r) = ui.interact(track_area, id, Sense::click_and_drag());
  ui.describe(r, Role::Slider, o.label);
  const float knob = 7;
  // The knob's centre stops one radius short of each end, so the knob stays within the track.
  const float x0 = track_area.left() + knob, x1 = track_area.right() - knob;
  const float before = value;
  float v = snap(value, min, max, o.step);
  // Pressing the track takes the keyboard focus, so the arrow keys can then adjust the value.
  if (r.pointer_down_on && !r.has_focus) ui.request_focus(id);
  if ((r.pointer_down_on || r.dragged) && r.pointer && x1 > x0) {
    // A press alone moves the knob to the pointer, without waiting for a drag. With x0 at 7, x1 at
    // 107 and a range of 0 to 50, a pointer at 57 gives 0.5 and so 25; beyond the ends the value
    // stays at the bound.
    const float f = std::clamp((r.pointer->x - x0) / (x1 - x0), 0.0f, 1.0f);
    v = snap(min + f * (max - min), min, max, o.step);
  }
  if (r.has_focus) {
    const InputState& in = ui.input();
    // Without a step, an arrow key moves by a hundredth of the range.
    const float step = o.step > 0 ? o.step : (max - min) / 100;
    int steps = 0;
    // Presses are added up and applied once after the loop, so several in one frame all count.
    // Keys with a modifier held are left for shortcuts.
    for (const Event& ev : in.events)
      if (auto* e = std::get_if<event::KeyInput>(&ev); e && e->pressed && e->modifiers.none()) {
        switch (e->key) {
          case Key::ArrowLeft: case Key::ArrowDown: steps -= 1; break;
          case Key::ArrowRight: case Key::ArrowUp: steps += 1; break;
          case Key::PageDown: steps -= 10; break;
          case Key::PageUp: steps += 10; break;
          case Key::Home: v = min; break;
          case Key::End: v = max; break;
          default: break;
        }
      }
    if (steps != 0) v = snap(v + steps * step, min, max, o.step);
  }
  value = v;
  // Compared with the value as passed in, so correction by snapping counts too.
  r.changed = value != before;

  // An empty range would divide by zero; the knob rests at the left instead.
  const float f = max > min ? (value - min) / (max - min) : 0;
  const float cy = rect.center().y;
  const Rect rail(x0, cy - 2, x1, cy + 2);
  p.rect_filled(rail, 2, s.widget_fill);
  p.rect_filled(Rect(x0, cy - 2, x0 + (x1 - x0) * f, cy + 2), 2, s.accent);
  const Vec2 kc(x0 + (x1 - x0) * f, cy);
  p.circle_filled(kc, knob, r.hovered || r.dragged ? Color32::grey(245) : Color32::grey(222));
  if (r.has_focus) p.circle_stroke(kc, knob + 2, Stroke{1, s.accent});
  const Painter clipped = p.with_clip_rect(rect);
  clipped.text(Vec2(track_area.right() + 8, cy), Align2::LEFT_CENTER, format_value(value, o.decimals), s.body_font, s.text);
  if (!o.label.empty())
    clipped.text(Vec2(track_area.right() + 8 + value_w, cy), Align2::LEFT_CENTER, o.label, s.body_font, s.text);
  return r;
}

Response button(const Ui& ui, const Rect& rect, Id id, std::string_view label, const ButtonOptions& o) {
  const ControlStyle& s = control_style(ui.ctx());
  Response r = ui.interact(rect, id, Sense::click());
  ui.describe(r, Role::Button, label);
  const Painter p = ui.painter();
  Color32 fill = fill_for(s, r);
  // A custom fill has no hover or press colours of its own, so they are derived by scaling: darker
  // while pressed, lighter while hovered.
  if (o.fill) fill = r.pointer_down_on ? *o.fill * 0.9f : (r.hovered ? *o.fill * 1.15f : *o.fill);
  // A disabled button drops its custom fill for the dimmed standard one. The border depends on
  // `o.fill` alone.
  p.rect(rect, s.widget_radius, ui.enabled() ? fill : s.widget_fill * 0.8f, o.fill ? Stroke{} : s.widget_stroke);
  if (r.has_focus) p.rect_stroke(rect.expand(2), s.widget_radius + 2, Stroke{1, s.accent});
  const Color32 text = ui.enabled() ? o.text_color.value_or(s.text) : s.weak_text;
  p.with_clip_rect(rect).text(rect.center(), Align2::CENTER_CENTER, label, o.font.value_or(s.button_font), text);
  return r;
}

// The caller keeps the selection; a click is just reported. The selected look outranks hovering.
Response selectable(const Ui& ui, const Rect& rect, Id id, std::string_view label, bool selected) {
  const ControlStyle& s = control_style(ui.ctx());
  Response r = ui.interact(rect, id, Sense::click());
  ui.describe(r, Role::Button, label);
  const Painter p = ui.painter();
  if (selected || r.pointer_down_on) p.rect_filled(rect, s.widget_radius, s.active_fill);
  else if (r.hovered) p.rect_filled(rect, s.widget_radius, s.hovered_fill);
  p.with_clip_rect(rect).text(Vec2(rect.left() + 8, rect.center().y), Align2::LEFT_CENTER, label, s.body_font, s.text);
  return r;
}

// ---------------------------------------------------------------- combo box

ControlResponse combo_box(const Ui& ui, const Rect& rect, Id id, std::span<const std::string> options, size_t& selected,
                          std::string_view label) {
  Context::Impl& m = ui.ctx().impl();
  ControlsState& st = state(m);
  const ControlStyle& s = st.style;
  // An index past the end, as with an empty list, shows as no text, and picking any option then
  // counts as a change.
  const std::string_view current = selected < options.size() ? std::string_view(options[selected]) : std::string_view();
  ControlResponse r;
  static_cast<Response&>(r) = ui.interact(rect, id, Sense::click());
  ui.describe(r, Role::ComboBox, label.empty() ? current : label);
  // Asked before the click is handled, so a list that was not drawn last frame counts as closed
  // and the click opens it.
  bool open = popup_open(m, id, 0);
  if (r.clicked) {
    if (open) close_popups(m);
    else open_popup(m, id, 0);
    open = !open;
  }
  const Painter p = ui.painter();
  p.rect(rect, s.widget_radius, fill_for(s, r, open), s.widget_stroke);
  const Painter clipped = p.with_clip_rect(rect.shrink(1));
  // The 30 points are the left inset of 8 plus room for the chevron, so long text is elided before
  // it reaches the arrow.
  clipped.text(Vec2(rect.left() + 8, rect.center().y), Align2::LEFT_CENTER,
               p.elide(current, s.body_font, std::max(0.0f, rect.width() - 30)), s.body_font, s.text);
  paint_chevron_down(clipped, Vec2(rect.right() - 12, rect.center().y), s.weak_text);
  if (!open) return r;
  // Returns before the list is painted, so it disappears in the frame of the press or Escape.
  if (root_popup_dismissed(ui, m, rect)) return r;

  // The list: as wide as the box or the longest option, never wrapped;
  // scrolling once taller than the limit.
  float widest = 0;
  for (const std::string& o : options) widest = std::max(widest, p.text_size(o, s.body_font).x);
  const float content_h = s.row_height * static_cast<float>(options.size());
  // Five options in rows of 24 points need 5 * 24 + 8 = 128 points; beyond the limit the list
  // keeps the limit's height and scrolls.
  const float list_h = std::min(content_h + 2 * POPUP_PAD, COMBO_LIST_MAX_HEIGHT);
  const bool scrolls = content_h + 2 * POPUP_PAD > COMBO_LIST_MAX_HEIGHT;
  const float list_w = std::max(rect.width(), widest + 24 + (scrolls ? 10.0f : 0.0f));
  const Rect screen = ui.screen_rect();
  Rect list = Rect::from_min_size(Vec2(rect.left(), rect.bottom() + 2), Vec2(list_w, list_h));
  // Goes above the box when it would pass the bottom of the screen and fits above. When neither
  // side has room it stays below and keep_on_screen slides it up, possibly over the box.
  if (list.bottom() > screen.bottom() && rect.top() - 2 - list_h >= screen.top())
    list = Rect::from_min_size(Vec2(rect.left(), rect.top() - 2 - list_h), Vec2(list_w, list_h));
  list = keep_on_screen(list, screen);

  const Ui over = ui.unclipped().with_layer(Layer::Foreground);
  const Painter lp = over.painter();
  paint_shadow(lp, list, 6);
  lp.rect(list, 6, s.window_fill, s.window_stroke);
  // Registered before the options, so it blocks what lies beneath without taking the pointer from
  // them.
  const Response area = over.interact(list, id.with("combo_list"), Sense::click());
  over.describe(area, Role::Menu, label.empty() ? current : label);
  ScrollArea scroll(over, list.shrink(POPUP_PAD), id.with("combo_scroll"));
  const Vec2 o = scroll.origin();
  const Rect visible = scroll.visible();
  for (size_t i = 0; i < options.size(); ++i) {
    const float top = s.row_height * static_cast<float>(i);
    // Rows outside the visible part are neither painted nor registered, so a long list costs about
    // as much as a short one. Both sides of the test are measured from the top of the content.
    if (top + s.row_height < visible.top() || top > visible.bottom()) continue;
    const Rect row = Rect::from_min_size(Vec2(o.x, o.y + top), Vec2(list.width() - 2 * POPUP_PAD - (scrolls ? 8.0f : 0.0f), s.row_height));
    const Response rr = scroll.ui().interact(row, id.with("combo_option").with(i), Sense::click());
    scroll.ui().describe(rr, Role::MenuItem, options[i]);
    const Painter rp = scroll.ui().painter();
    if (i == selected || rr.hovered) rp.rect_filled(row, s.widget_radius, rr.hovered ? s.hovered_fill : s.selection);
    rp.text(Vec2(row.left() + 8, row.center().y), Align2::LEFT_CENTER, options[i], s.body_font, s.text);
    if (rr.clicked) {
      // Picking the current option again closes the list without reporting a change.
      r.changed = selected != i;
      selected = i;
      close_popups(m);
    }
  }
  // Gets the height of all the rows, skipped ones included; otherwise the scroll range would
  // shrink to what is on view.
  scroll.end(Vec2(list.width() - 2 * POPUP_PAD, content_h));
  st.rects[id] = list;
  st.drawn_in[id] = m.frame;
  return r;
}

// Gives the place of the last draw, and nothing unless this combo box owns the root popup.
std::optional<Rect> combo_list_rect(const Ui& ui, Id id) {
  Context::Impl& m = ui.ctx().impl();
  ControlsState& st = state(m);
  if (st.chain.empty() || st.chain[0] != id) return std::nullopt;
  auto it = st.rects.find(id);
  if (it == st.rects.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- links and tooltips

Response hyperlink(const Ui& ui, Vec2 pos, Id id, std::string_view label, std::string_view url, std::optional<FontId> font) {
  const ControlStyle& s = control_style(ui.ctx());
  const FontId f = font.value_or(s.body_font);
  const Painter p = ui.painter();
  // The pointer area is exactly the measured text, with `pos` at the middle of its left edge.
  const Rect rect = Align2::LEFT_CENTER.anchor_rect(pos, p.text_size(label, f));
  Response r = ui.interact(rect, id, Sense::click());
  ui.describe(r, Role::Link, label);
  p.text(rect.min, Align2::LEFT_TOP, label, f, s.link);
  if (r.hovered) {
    ui.set_cursor(CursorIcon::PointingHand);
    p.line_segment(Vec2(rect.left(), rect.bottom()), Vec2(rect.right(), rect.bottom()), Stroke{1, s.link});
  }
  if (r.clicked) ui.open_url(std::string(url));
  return r;
}

// Meant to be called each frame with the widget's response. The time the pointer came to rest is
// kept in memory under an id derived from the widget.
void tooltip(const Ui& ui, const Response& r, std::string_view text) {
  Context::Impl& m = ui.ctx().impl();
  const Id rest = r.id.with("tooltip_rest");
  if (!r.hovered || !r.pointer || text.empty()) {
    // Forgetting the time makes the next hover wait the full delay again.
    ui.forget(rest);
    return;
  }
  const double now = ui.time();
  std::optional<double> since = ui.memory_double(rest);
  // Movement restarts the wait, which also hides a tooltip already showing.
  if (!since || m.pointer_delta.length() > 0) {
    since = now;
    ui.set_memory_double(rest, now);
  }
  if (now - *since < TOOLTIP_REST) {
    // A resting pointer brings no input and so no frames; this asks for one just when the delay
    // ends.
    ui.request_repaint_after(TOOLTIP_REST - (now - *since));
    return;
  }
  const ControlStyle& s = state(m).style;
  const Ui over = ui.unclipped().with_layer(Layer::Tooltip);
  const Painter p = over.painter();
  // Measured with the same wrap width of 320 as the text drawn below; the extra 16 by 10 is the
  // inset of 8 and 5 on each side.
  const Vec2 size = p.text_size(text, s.small_font, 320) + Vec2(16, 10);
  const Rect box = keep_on_screen(Rect::from_min_size(*r.pointer + Vec2(12, 20), size), ui.screen_rect());
  p.rect(box, 5, s.window_fill, s.window_stroke);
  p.text_wrapped(box.min + Vec2(8, 5), text, s.small_font, s.text, 320);
  // Lists the tooltip for accessibility. Hover sense is not interactive, so it does not take the
  // pointer from what it covers.
  const Response tr = over.interact(box, r.id.with("tooltip"), Sense::hover());
  over.describe(tr, Role::Tooltip, text);
}

// ---------------------------------------------------------------- menus

Menu::Menu(const Ui& ui, Id id, const Rect& frame, int depth)
    : ui_(ui), id_(id), frame_(frame), depth_(depth), top_(frame.top() + POPUP_PAD), y_(frame.top() + POPUP_PAD) {}

// Rows follow each other without gaps, at the width of the frame, which was measured last time.
Rect Menu::next_row(float height) {
  const Rect r(frame_.left() + POPUP_PAD, y_, frame_.right() - POPUP_PAD, y_ + height);
  y_ += height;
  ++index_;
  return r;
}

namespace {

// One entry row: hover fill, label, and an optional mark at the right. A
// hovered plain entry closes sub-menus deeper than its menu.
Response menu_row(const Ui& ui, Context::Impl& m, Id id, const Rect& row, std::string_view label, Role role,
                  size_t depth, bool enabled, bool keeps_sub = false) {
  const ControlStyle& s = state(m).style;
  const Ui u = ui.with_enabled(enabled);
  Response r = u.interact(row, id, Sense::click());
  u.describe(r, role, label);
  const Painter p = u.painter();
  if (r.hovered) p.rect_filled(row, s.widget_radius, s.hovered_fill);
  p.text(Vec2(row.left() + 10, row.center().y), Align2::LEFT_CENTER, label, s.body_font, enabled ? s.text : s.weak_text);
  ControlsState& st = state(m);
  // Pointing at an entry of the outer menu, depth 0, cuts a chain of three to just that menu. Rows
  // that open a sub-menu pass `keeps_sub`, or hovering them would close the sub-menu they own.
  if (r.hovered && !keeps_sub && st.chain.size() > depth + 1) st.chain.resize(depth + 1);
  return r;
}

}  // namespace

bool Menu::item(std::string_view label, bool enabled) {
  Context::Impl& m = ui_.ctx().impl();
  const ControlStyle& s = state(m).style;
  // Collects the widest entry for draw_menu_popup, which applies it to the frame after the entries
  // have run.
  width_ = std::max(width_, ui_.painter().text_size(label, s.body_font).x + 2 * POPUP_PAD + 28);
  const Rect row = next_row(s.row_height);
  // The id comes from the label, so labels must differ within one menu for entries to be told
  // apart.
  const Response r = menu_row(ui_, m, id_.with("item").with(label), row, label, Role::MenuItem, depth_, enabled);
  // Choosing an entry closes the whole chain, not just the menu it is in.
  if (r.clicked) close_popups(m);
  return r.clicked;
}

bool Menu::checkbox(std::string_view label, bool& value) {
  Context::Impl& m = ui_.ctx().impl();
  const ControlStyle& s = state(m).style;
  width_ = std::max(width_, ui_.painter().text_size(label, s.body_font).x + 2 * POPUP_PAD + 28 + 24);
  const Rect row = next_row(s.row_height);
  const Response r = menu_row(ui_, m, id_.with("check").with(label), row, label, Role::CheckBox, depth_, true);
  // Leaves the chain alone, so the menu stays open and several boxes can be switched in a row.
  if (r.clicked) value = !value;
  const Rect box = Rect::from_center_size(Vec2(row.right() - 14, row.center().y), Vec2(14, 14));
  const Painter p = ui_.painter();
  if (value) {
    p.rect_filled(box, 3, s.accent);
    paint_tick(p, box, Color32::white());
  } else {
    p.rect_stroke(box, 3, s.widget_stroke);
  }
  return r.clicked;
}

void Menu::separator() {
  const ControlStyle& s = control_style(ui_.ctx());
  const Rect row = next_row(9);
  ui_.painter().line_segment(Vec2(row.left() + 4, row.center().y), Vec2(row.right() - 4, row.center().y), s.widget_stroke);
}

void Menu::menu(std::string_view label, const MenuContents& contents) {
  Context::Impl& m = ui_.ctx().impl();
  const ControlStyle& s = state(m).style;
  width_ = std::max(width_, ui_.painter().text_size(label, s.body_font).x + 2 * POPUP_PAD + 28 + 20);
  const Rect row = next_row(s.row_height);
  // `sub` names the popup in the chain, and the row that opens it gets an id derived from it, so
  // the two do not clash in the widget list.
  const Id sub = id_.with("sub").with(label);
  const size_t depth = static_cast<size_t>(depth_) + 1;
  const Response r = menu_row(ui_, m, sub.with("row"), row, label, Role::Menu, static_cast<size_t>(depth_), true, true);
  paint_chevron_right(ui_.painter(), Vec2(row.right() - 10, row.center().y), s.weak_text);
  bool open = popup_open(m, sub, depth);
  // Hovering is enough to open. A click does not close it again, as the pointer is on the row
  // anyway.
  if (!open && (r.hovered || r.clicked)) {
    open_popup(m, sub, depth);
    open = true;
  }
  // Overlaps the parent by 2 points. Raising it by the padding puts the first row of the sub-menu
  // level with this one, unless the screen edge pushes it away.
  if (open) draw_menu_popup(ui_, sub, Vec2(frame_.right() - 2, row.top() - POPUP_PAD), depth_ + 1, contents);
}

void Menu::close() { close_popups(ui_.ctx().impl()); }

bool MenuBar::menu(std::string_view label, const MenuContents& contents) {
  Context::Impl& m = ui_.ctx().impl();
  ControlsState& st = state(m);
  const ControlStyle& s = st.style;
  const Painter p = ui_.painter();
  const float w = p.text_size(label, s.body_font).x + 20;
  const Rect button_rect(x_, rect_.top(), x_ + w, rect_.bottom());
  x_ += w + 2;
  const Id mid = id_.with("menu").with(label);
  // Lets the other buttons of the bar see that an open root menu belongs to their bar, and not to
  // a combo box or another bar.
  st.group[mid] = id_;
  const Response r = ui_.interact(button_rect, mid, Sense::click());
  ui_.describe(r, Role::Menu, label);
  bool open = popup_open(m, mid, 0);
  // While a menu of this bar is open, hovering another button moves to it.
  const bool sibling_open = !open && !st.chain.empty() && st.group.count(st.chain[0]) && st.group[st.chain[0]] == id_ &&
                            popup_open(m, st.chain[0], 0);
  if (r.clicked) {
    if (open) close_popups(m);
    else open_popup(m, mid, 0);
    open = !open;
  } else if (sibling_open && r.hovered) {
    // Opening at depth 0 replaces the whole chain, so the sibling and its sub-menus close
    // together.
    open_popup(m, mid, 0);
    open = true;
  }
  if (open || r.hovered) p.rect_filled(button_rect.shrink(1), s.widget_radius, open ? s.active_fill : s.hovered_fill);
  p.with_clip_rect(button_rect).text(button_rect.center(), Align2::CENTER_CENTER, label, s.body_font, s.text);
  if (!open) return false;
  // Tested against this button alone; the menu is not drawn in the frame that dismisses it.
  if (root_popup_dismissed(ui_, m, button_rect)) return false;
  draw_menu_popup(ui_, mid, Vec2(button_rect.left(), button_rect.bottom() + 2), 0, contents);
  return true;
}

void menu_bar(const Ui& ui, const Rect& rect, Id id, const std::function<void(MenuBar&)>& contents) {
  MenuBar bar(ui, rect, id);
  contents(bar);
}

// ---------------------------------------------------------------- layout

Column::Column(const Ui& ui, const Rect& area)
    : ui_(ui), area_(area), y_(area.top()), spacing_(control_style(ui.ctx()).item_spacing.y) {}

// The spacing is added after the row: at y 100, a height of 22 with a spacing of 6 gives 100 to
// 122, and the next row starts at 128.
Rect Column::next(float height) {
  const Rect r(area_.left(), y_, area_.right(), y_ + height);
  y_ += height + spacing_;
  return r;
}

// Adds the bare height, without item spacing.
void Column::space(float height) { y_ += height; }

Rect Column::label(std::string_view text, std::optional<FontId> font, std::optional<Color32> color) {
  const ControlStyle& s = control_style(ui_.ctx());
  // Painted before its row is reserved, because the wrapped height is known once the text has been
  // laid out.
  const Vec2 size = ui_.painter().text_wrapped(Vec2(area_.left(), y_), text, font.value_or(s.body_font),
                                               color.value_or(s.text), area_.width());
  return next(size.y);
}

void Column::separator() {
  const ControlStyle& s = control_style(ui_.ctx());
  const Rect r = next(1);
  // The half point centres the line in its row, so a stroke one point wide fills that row exactly.
  ui_.painter().line_segment(Vec2(r.left(), r.top() + 0.5f), Vec2(r.right(), r.top() + 0.5f), s.widget_stroke);
}

bool Column::checkbox(Id id, std::string_view label, bool& value) {
  return gui::checkbox(ui_, next(22), id, value, label).changed;
}

bool Column::slider(Id id, std::string_view label, float& value, float min, float max, float step) {
  return gui::slider(ui_, next(22), id, value, min, max, SliderOptions{.label = std::string(label), .step = step}).changed;
}

bool Column::button(Id id, std::string_view label, const ButtonOptions& o) {
  const ControlStyle& s = control_style(ui_.ctx());
  // As wide as its text plus 12 points on each side, while the row it reserves spans the column.
  const float w = ui_.painter().text_size(label, o.font.value_or(s.button_font)).x + 24;
  const Rect band = next(28);
  return gui::button(ui_, Rect(band.left(), band.top(), band.left() + w, band.bottom()), id, label, o).clicked;
}

bool Column::selectable(Id id, std::string_view label, bool selected) {
  return gui::selectable(ui_, next(control_style(ui_.ctx()).row_height), id, label, selected).clicked;
}

TextFieldResponse Column::text_field(Id id, std::string& text, const TextFieldOptions& options, float height) {
  return gui::text_field(ui_, next(height), id, text, options);
}

Response Column::hyperlink(Id id, std::string_view label, std::string_view url) {
  const Rect r = next(ui_.painter().row_height(control_style(ui_.ctx()).body_font));
  return gui::hyperlink(ui_, Vec2(r.left(), r.center().y), id, label, url);
}

// ---------------------------------------------------------------- windows

WindowResponse window(const Ui& ui, Id id, bool& open, const WindowOptions& o, const std::function<void(Column&)>& contents) {
  WindowResponse out;
  // A closed window draws nothing, and its contents are not called.
  if (!open) return out;
  const ControlStyle& s = control_style(ui.ctx());
  const Ui over = ui.unclipped().with_layer(Layer::Foreground);
  const Rect screen = ui.screen_rect();
  const float title_h = o.title_bar ? s.title_height : 0;
  const Id hid = id.with("window_height");
  // Without a fixed height the window takes the one measured last frame; the first time it has
  // room for one row.
  const float height = o.height.value_or(
      static_cast<float>(ui.memory_double(hid).value_or(title_h + 2 * o.margin + s.row_height)));
  // The pivot names the point of the window that lands here; keep_on_screen may still move the
  // result.
  const Vec2 at = o.position.value_or(screen.center()) + o.offset;
  Rect rect = o.pivot.anchor_rect(at, Vec2(o.width, height));
  rect = keep_on_screen(rect, screen);
  out.rect = rect;

  const float radius = o.radius.value_or(s.window_radius);
  const Painter p = over.painter();
  if (o.shadow) paint_shadow(p, rect, radius);
  p.rect(rect, radius, o.fill.value_or(s.window_fill), o.stroke.value_or(s.window_stroke));
  // The window's body takes the pointer, so nothing beneath it answers.
  const Response body = over.interact(rect, id, Sense::click());
  over.describe(body, Role::Window, o.title);

  const Ui inside = over.child(rect);
  if (o.title_bar) {
    const Rect bar(rect.left(), rect.top(), rect.right(), rect.top() + title_h);
    inside.painter().with_clip_rect(bar.shrink(1)).text(Vec2(bar.left() + o.margin, bar.center().y), Align2::LEFT_CENTER,
                                                        o.title, s.body_font, s.text);
    const Rect close = Rect::from_center_size(Vec2(bar.right() - o.margin - 8, bar.center().y), Vec2(22, 22));
    const Response c = inside.interact(close, id.with("window_close"), Sense::click());
    inside.describe(c, Role::Button, "Close " + o.title);
    const Painter cp = inside.painter();
    if (c.hovered) cp.rect_filled(close, s.widget_radius, s.hovered_fill);
    const Color32 glyph = c.hovered ? s.text : s.weak_text;
    const Vec2 cc = close.center();
    cp.line_segment(cc + Vec2(-4.5f, -4.5f), cc + Vec2(4.5f, 4.5f), Stroke{1.4f, glyph});
    cp.line_segment(cc + Vec2(4.5f, -4.5f), cc + Vec2(-4.5f, 4.5f), Stroke{1.4f, glyph});
    if (c.clicked) {
      // The contents still run in this frame; the window is gone from the next call on.
      open = false;
      out.closed = true;
    }
    cp.line_segment(Vec2(rect.left() + 1, bar.bottom() - 0.5f), Vec2(rect.right() - 1, bar.bottom() - 0.5f), s.widget_stroke);
  }
  // With automatic height the column gets an area reaching far below the screen, so that contents
  // can lay themselves out at their natural height and be measured.
  const Rect content(rect.left() + o.margin, rect.top() + title_h + o.margin, rect.right() - o.margin,
                     o.height ? rect.bottom() - o.margin : screen.bottom() + 1e4f);
  // Painting stops at the window's real bottom, however far the layout area reaches.
  const Ui content_ui = inside.with_clip_rect(Rect(content.left(), content.top(), content.right(), rect.bottom() - 1));
  Column col(content_ui, content);
  contents(col);
  if (!o.height) {
    // Runs after the contents, whose used height is what is being measured. The new size shows in
    // the next frame.
    const float want = title_h + 2 * o.margin + col.used_height();
    if (std::abs(want - height) > 0.01f) {
      ui.set_memory_double(hid, want);
      ui.request_repaint();
    }
  }
  return out;
}

// ---------------------------------------------------------------- scrolling

ScrollArea::ScrollArea(const Ui& ui, const Rect& viewport, Id id, ScrollAreaOptions options)
    : ui_(ui), viewport_(viewport), id_(id), options_(options) {
  offset_.x = static_cast<float>(ui.memory_double(id.with("scroll_x")).value_or(0));
  offset_.y = static_cast<float>(ui.memory_double(id.with("scroll_y")).value_or(0));
  // The sizes stored by the last end(). On first use they are zero, so the range is empty and the
  // offset starts at zero.
  const float content_w = static_cast<float>(ui.memory_double(id.with("content_w")).value_or(0));
  const float content_h = static_cast<float>(ui.memory_double(id.with("content_h")).value_or(0));
  const float max_x = std::max(0.0f, content_w - viewport.width());
  const float max_y = std::max(0.0f, content_h - viewport.height());
  // Following is the default until the user scrolls away or scroll_to turns it off.
  const bool following = options.stick_to_bottom && ui.memory_bool(id.with("follow")).value_or(true);
  if (following) offset_.y = max_y;
  // Tested before the clamp, which would let NaN through.
  if (!std::isfinite(offset_.x) || !options.horizontal) offset_.x = 0;
  if (!std::isfinite(offset_.y) || !options.vertical) offset_.y = 0;
  offset_.x = std::clamp(offset_.x, 0.0f, max_x);
  offset_.y = std::clamp(offset_.y, 0.0f, max_y);
  inner_ = ui.child(viewport);
}

void ScrollArea::scroll_to(float y) {
  // Changes the memory and not the offset in use, so the next frame's constructor applies and
  // clamps it. It belongs after end(), which stores its own offset under the same id.
  ui_.set_memory_double(id_.with("scroll_y"), y);
  // Otherwise an area that follows its bottom would jump straight back there.
  ui_.set_memory_bool(id_.with("follow"), false);
  ui_.request_repaint();
}

void ScrollArea::end(Vec2 content) {
  // A second call would handle the wheel and register the bars again.
  if (ended_) return;
  ended_ = true;
  Context::Impl& m = ui_.ctx().impl();
  if (!std::isfinite(content.x) || content.x < 0) content.x = 0;
  if (!std::isfinite(content.y) || content.y < 0) content.y = 0;
  // Content of 500 points in a viewport of 200 can move by 300; an axis that is switched off gets
  // no range.
  const Vec2 max_off(options_.horizontal ? std::max(0.0f, content.x - viewport_.width()) : 0,
                     options_.vertical ? std::max(0.0f, content.y - viewport_.height()) : 0);
  Vec2 off = offset_;
  bool user_moved = false;

  // The wheel, over the viewport and not under a widget of a higher layer.
  const InputState& in = m.input;
  // Clipping counts, so the part of a nested area hidden by its parent does not react to the
  // wheel.
  const bool over = in.pointer && viewport_.intersect(ui_.clip_rect()).contains(*in.pointer) &&
                    !(m.top_z >= 0 && m.prev_widgets[m.z_order[m.top_z]].layer > ui_.layer());
  if (over && ui_.enabled()) {
    Vec2 wheel = in.scroll_delta;
    if (options_.horizontal && !options_.vertical && wheel.x == 0) wheel.x = wheel.y;
    // An area with nothing to scroll leaves the wheel to the one around it. One that can scroll
    // takes it even when already at its end. This relies on the inner area ending before the outer
    // one.
    if (options_.vertical && wheel.y != 0 && max_off.y > 0) {
      off.y = std::clamp(off.y - wheel.y, 0.0f, max_off.y);
      m.input.scroll_delta.y = 0;  // an outer area does not scroll too
      user_moved = true;
    }
    if (options_.horizontal && wheel.x != 0 && max_off.x > 0) {
      off.x = std::clamp(off.x - wheel.x, 0.0f, max_off.x);
      m.input.scroll_delta.x = 0;
      user_moved = true;
    }
  }

  // Bars, with draggable thumbs.
  const Painter p = ui_.painter();
  auto bar = [&](bool vertical) {
    const float view = vertical ? viewport_.height() : viewport_.width();
    const float total = vertical ? content.y : content.x;
    const float max = vertical ? max_off.y : max_off.x;
    if (max <= 0) return;
    const float bw = options_.bar_width;
    const Rect track = vertical ? Rect(viewport_.right() - bw - 2, viewport_.top() + 2, viewport_.right() - 2, viewport_.bottom() - 2)
                                : Rect(viewport_.left() + 2, viewport_.bottom() - bw - 2, viewport_.right() - 2, viewport_.bottom() - 2);
    const float len = vertical ? track.height() : track.width();
    // The thumb is to the track as the view is to the content: a track of 196 with 200 of 500
    // visible gives 78.4. It keeps at least 20 points for grabbing, or the whole track if that is
    // shorter.
    const float thumb_len = std::clamp(len * view / std::max(total, 1.0f), std::min(20.0f, len), len);
    // A reference, so that dragging changes the offset stored at the end.
    float& o = vertical ? off.y : off.x;
    // Halfway through the range, the 78.4-point thumb starts at 58.8, half of the 117.6 points it
    // can travel.
    const float start = (len - thumb_len) * (o / max);
    const Rect thumb = vertical ? Rect(track.left(), track.top() + start, track.right(), track.top() + start + thumb_len)
                                : Rect(track.left() + start, track.top(), track.left() + start + thumb_len, track.bottom());
    // Registered after the content, so the thumb wins the pointer over what lies under it.
    const Response r = ui_.interact(thumb, id_.with(vertical ? "vbar" : "hbar"), Sense::drag());
    if (r.dragged && len > thumb_len) {
      // Scales pointer movement to content: 117.6 points of thumb travel cover a range of 300, so
      // each point dragged scrolls about 2.55. The test above keeps a thumb that fills the track
      // from dividing by zero.
      o = std::clamp(o + (vertical ? r.drag_delta.y : r.drag_delta.x) * max / (len - thumb_len), 0.0f, max);
      user_moved = true;
    }
    p.rect_filled(thumb, bw / 2, r.hovered || r.dragged ? Color32::grey(120) : Color32::grey(80));
  };
  if (options_.vertical) bar(true);
  if (options_.horizontal) bar(false);

  if (options_.stick_to_bottom) {
    bool following = ui_.memory_bool(id_.with("follow")).value_or(true);
    // Only the user's own scrolling changes this: moving up stops the following, and coming back
    // to within the slack resumes it. With a range of 300, 298.5 follows and 290 does not.
    if (user_moved) following = off.y >= max_off.y - FOLLOW_SLACK;
    // Uses the range measured just now, so content added in this frame is followed.
    if (following) off.y = max_off.y;
    ui_.set_memory_bool(id_.with("follow"), following);
  }
  // The default of -1 differs from any real size, so the first frame asks for a second one that
  // knows the content.
  const float prev_w = static_cast<float>(ui_.memory_double(id_.with("content_w")).value_or(-1));
  const float prev_h = static_cast<float>(ui_.memory_double(id_.with("content_h")).value_or(-1));
  ui_.set_memory_double(id_.with("scroll_x"), off.x);
  ui_.set_memory_double(id_.with("scroll_y"), off.y);
  ui_.set_memory_double(id_.with("content_w"), content.x);
  ui_.set_memory_double(id_.with("content_h"), content.y);
  // What was drawn used the old offset or size: show the new ones at once.
  if (off.x != offset_.x || off.y != offset_.y || prev_w != content.x || prev_h != content.y) ui_.request_repaint();
}

}  // namespace brinvel::gui
