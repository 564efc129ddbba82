/*
 * Draws the built-in browser's panel and passes input between the desk and the page. The toolbar
 * acts on the web view directly, then the panel publishes visibility, scale and bounds, and the
 * page area uses them in the same frame to draw the newest page image and forward events. Two
 * flags in the GUI's memory carry over from frame to frame whether the page owns the keyboard and
 * whether a press began on it. Events are handled in arrival order, so a click and the typing
 * after it can share a frame.
 */
#include "desk/mod/browser_panel.h"

#include <cmath>

#include "desk/browser/browser.h"
#include "desk/glass.h"
#include "desk/mod/widgets.h"
#include "gui/text_field.h"

namespace brinvel {

using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Rect;
using gui::Vec2;

namespace {
constexpr float BUTTON_HALF = 13, PANEL_RADIUS = 14, CHIP_RADIUS = 15;
constexpr const char* PAGE_ID = "browser_page";
constexpr const char* PAGE_KEYS = "browser_page_keys";    // typed keys go to the page
constexpr const char* PAGE_PRESS = "browser_page_press";  // a button went down on the page

// One key as the page sees it: dom_key is the value the key produces, code names its physical
// position. They differ for keys such as Space, which is " " and "Space".
struct KeyName {
  gui::Key key;
  const char* dom_key;
  const char* code;
  int key_code;  // Windows virtual key code
};

// Keys that do something in a page besides typing a character; characters
// themselves arrive as the frame's text.
constexpr KeyName NAMED_KEYS[] = {
    {gui::Key::Enter, "Enter", "Enter", 13},          {gui::Key::Tab, "Tab", "Tab", 9},
    {gui::Key::Backspace, "Backspace", "Backspace", 8}, {gui::Key::Delete, "Delete", "Delete", 46},
    {gui::Key::Insert, "Insert", "Insert", 45},       {gui::Key::Home, "Home", "Home", 36},
    {gui::Key::End, "End", "End", 35},                {gui::Key::PageUp, "PageUp", "PageUp", 33},
    {gui::Key::PageDown, "PageDown", "PageDown", 34}, {gui::Key::ArrowLeft, "ArrowLeft", "ArrowLeft", 37},
    {gui::Key::ArrowUp, "ArrowUp", "ArrowUp", 38},    {gui::Key::ArrowRight, "ArrowRight", "ArrowRight", 39},
    {gui::Key::ArrowDown, "ArrowDown", "ArrowDown", 40}, {gui::Key::Space, " ", "Space", 32},
    {gui::Key::Comma, ",", "Comma", 188},             {gui::Key::Period, ".", "Period", 190},
    {gui::Key::Minus, "-", "Minus", 189},             {gui::Key::Equals, "=", "Equal", 187},
    {gui::Key::Slash, "/", "Slash", 191},             {gui::Key::Semicolon, ";", "Semicolon", 186},
    {gui::Key::Quote, "'", "Quote", 222},             {gui::Key::Backtick, "`", "Backquote", 192},
    {gui::Key::BracketLeft, "[", "BracketLeft", 219}, {gui::Key::BracketRight, "]", "BracketRight", 221},
    {gui::Key::Backslash, "\\", "Backslash", 220},
};

// Each held modifier adds its own bit, so Ctrl+Shift gives MOD_CTRL | MOD_SHIFT; the toolkit's
// super key becomes the page's Meta.
int web_modifiers(const gui::Modifiers& m) {
  return (m.alt ? WebInput::MOD_ALT : 0) | (m.ctrl ? WebInput::MOD_CTRL : 0) | (m.super ? WebInput::MOD_META : 0) |
         (m.shift ? WebInput::MOD_SHIFT : 0);
}

// The page's DOM names of a key; false for keys the page is not sent.
bool web_key(gui::Key k, const gui::Modifiers& m, WebInput& in) {
  const auto n = static_cast<int>(k);
  if (k >= gui::Key::A && k <= gui::Key::Z) {
    // The arithmetic needs A to Z to be consecutive in gui::Key, as the digits and F keys below
    // must be too. For C the offset is 2, giving code "KeyC", key code 67 and key "c", or "C" with
    // Shift.
    const char letter = static_cast<char>('A' + n - static_cast<int>(gui::Key::A));
    in.key = std::string(1, m.shift ? letter : static_cast<char>(letter - 'A' + 'a'));
    in.code = std::string("Key") + letter;
    in.key_code = letter;
    return true;
  }
  if (k >= gui::Key::Num0 && k <= gui::Key::Num9) {
    const char digit = static_cast<char>('0' + n - static_cast<int>(gui::Key::Num0));
    in.key = std::string(1, digit);
    in.code = std::string("Digit") + digit;
    in.key_code = digit;
    return true;
  }
  if (k >= gui::Key::F1 && k <= gui::Key::F12) {
    const int f = n - static_cast<int>(gui::Key::F1) + 1;
    in.key = in.code = "F" + std::to_string(f);
    // Virtual key codes of the function keys start at 112 for F1, so F5 becomes 116.
    in.key_code = 111 + f;
    return true;
  }
  for (const KeyName& name : NAMED_KEYS)
    if (name.key == k) {
      in.key = name.dom_key;
      in.code = name.code;
      in.key_code = name.key_code;
      // Enter is the one key here that carries text, a carriage return. For the others text stays
      // empty, since their characters come as separate Text events and would otherwise be typed
      // twice.
      if (k == gui::Key::Enter) in.text = "\r";
      return true;
    }
  return false;
}

// The newest page frame into the pane's texture; uploads only a frame not yet shown.
void upload_frame(const gui::Painter& p, BrowserPane& b) {
  auto frame = b.web_view->frame();
  gui::Context& ctx = p.context();
  // With no usable frame the previous texture stays as it is, so the page area keeps its last
  // picture.
  if (!frame || frame->width <= 0 || frame->height <= 0) return;
  // The serial alone is not enough: after the GUI context changes, the same frame has to be loaded
  // again into a texture of the new one.
  if (b.texture && b.texture_context == ctx.serial() && b.texture_frame == frame->serial) return;
  gui::ImageRgba image{frame->width, frame->height, frame->rgba};
  if (b.texture && b.texture_context == ctx.serial()) {
    ctx.update_texture(b.texture, image);
  } else {
    // A texture of another (gone) GUI context may share its GL name with one of ours.
    b.texture = ctx.load_texture("browser_page", image);
    b.texture_context = ctx.serial();
  }
  b.texture_frame = frame->serial;
}

// Draws the page and hands it the pointer over it and, after a press on it,
// the keyboard until Escape or a press elsewhere.
void page_area(const gui::Ui& ui, BrowserPane& b, const Rect& area) {
  const Id id = Id::of(PAGE_ID), keys_id = Id::of(PAGE_KEYS), press_id = Id::of(PAGE_PRESS);
  // A page that is missing or hidden loses both flags, so it does not take the keyboard by itself
  // when it is shown again.
  if (!b.web_view || !b.visible) {
    ui.set_memory_bool(keys_id, false);
    ui.set_memory_bool(press_id, false);
    b.texture_frame = 0;  // a frame shown again is uploaded again
    return;
  }
  const gui::Painter p = ui.painter();
  upload_frame(p, b);
  if (b.texture) p.image(b.texture->id(), area);

  const gui::Response r = ui.interact(area, id, gui::Sense::click());
  ui.describe(r, gui::Role::Area, PAGE_ID);
  WebView& view = *b.web_view;
  // Working copies that the event loop updates and the end of the function stores. A press
  // therefore already applies to the text that follows it in the same frame.
  bool keys = ui.memory_bool(keys_id).value_or(false), pressed = ui.memory_bool(press_id).value_or(false);
  const gui::InputState& in = ui.input();
  const int mods = web_modifiers(in.modifiers);
  // Turns desk positions into page positions: with the area starting at (300, 100), a pointer at
  // (310, 150) becomes (10, 50).
  auto at = [&](Vec2 pos) { return pos - area.min; };
  for (const gui::Event& ev : in.events) {
    WebInput w;
    w.modifiers = mods;
    if (auto* e = std::get_if<gui::event::PointerMoved>(&ev)) {
      // Moves outside the area still go to the page while a press that began on it is held, so
      // dragging a selection or scrollbar past the edge keeps working. Such positions can be
      // negative.
      if (!r.hovered && !pressed) continue;
      w.kind = WebInput::Kind::MouseMove;
      w.pos = at(e->pos);
    } else if (auto* e = std::get_if<gui::event::Button>(&ev)) {
      if (e->pressed && !r.hovered) {
        keys = false;  // a press anywhere else gives the keys back to the desk
        continue;
      }
      // A release is forwarded wherever the pointer is, provided the press was on the page; a
      // release belonging to a desk control is dropped.
      if (!e->pressed && !pressed) continue;
      pressed = e->pressed;
      if (e->pressed) {
        keys = true;
        b.focus_requested = true;
      }
      w.kind = e->pressed ? WebInput::Kind::MouseDown : WebInput::Kind::MouseUp;
      w.pos = at(e->pos);
      w.button = static_cast<int>(e->button);
    } else if (auto* e = std::get_if<gui::event::Scroll>(&ev)) {
      if (!r.hovered || !in.pointer) continue;
      w.kind = WebInput::Kind::Wheel;
      w.pos = at(*in.pointer);
      w.wheel = Vec2(-e->delta.x, -e->delta.y);  // the toolkit's scroll is positive upwards
    } else if (auto* e = std::get_if<gui::event::KeyInput>(&ev)) {
      if (!keys) continue;
      // Escape is kept for leaving the page and is never forwarded, neither its press nor its
      // release.
      if (e->key == gui::Key::Escape) {
        if (e->pressed) keys = false;
        continue;
      }
      if (!web_key(e->key, e->modifiers, w)) continue;
      w.kind = e->pressed ? WebInput::Kind::KeyDown : WebInput::Kind::KeyUp;
      // The modifiers stored with the key event replace the frame's, which may have changed since
      // the key was struck.
      w.modifiers = web_modifiers(e->modifiers);
    } else if (auto* e = std::get_if<gui::event::Text>(&ev)) {
      if (!keys || e->text.empty()) continue;
      w.kind = WebInput::Kind::Text;
      w.text = e->text;
    } else {
      continue;
    }
    // Reached only by events that filled in a kind; the ones not meant for the page have left the
    // loop body through continue.
    view.send_input(w);
  }
  // While the page has the keys no desk field does: they would take the typed text too.
  if (keys) ui.request_focus(id);
  else ui.surrender_focus(id);
  ui.set_memory_bool(keys_id, keys);
  ui.set_memory_bool(press_id, pressed);
}

}  // namespace

void browser_panel(const gui::Ui& ui, Desk& desk, const Rect& P, float level) {
  BrowserPane& b = desk.browser;
  const gui::Painter p = ui.painter();
  const float t = P.top() + 24;
  // Grey and alpha shrink together, so the card fades evenly: level 0.5 gives grey 17 and alpha
  // 128. The level must stay within 0 to 1 for the results to fit a byte.
  const uint8_t g = static_cast<uint8_t>(std::round(33 * level)), al = static_cast<uint8_t>(std::round(255 * level));
  p.rect(P, PANEL_RADIUS, Color32(g, g, g, al), {1, Color32::grey(52)});

  // Back, forward and reload act only on a web view that exists.
  if (icon_button(ui, p, {P.left() + 22, t}, BUTTON_HALF, Icon::ChevronLeft, "br_back", false).clicked && b.web_view)
    (void)b.web_view->execute("history.back()");
  if (icon_button(ui, p, {P.left() + 52, t}, BUTTON_HALF, Icon::ChevronRight, "br_fwd", false).clicked && b.web_view)
    (void)b.web_view->execute("history.forward()");
  if (icon_button(ui, p, {P.left() + 82, t}, BUTTON_HALF, Icon::Retry, "br_reload", false).clicked && b.web_view)
    (void)b.web_view->reload();

  const Rect chip(P.left() + 108, t - 15, P.right() - 48, t + 15);
  p.rect(chip, CHIP_RADIUS, Color32::black_alpha(60), {1, Color32::grey(52)});
  paint_icon(p, Icon::Search, P.left() + 124, t, 5.5f, Color32::grey(150));
  const gui::TextFieldResponse field =
      gui::text_field(ui, Rect(P.left() + 138, t - 8, P.right() - 60, t + 9), Id::of("browser_address"), b.target_url,
                      {.font = FontId::named(13, INTERFACE_FONT), .text_color = Color32::grey(237),
                       .hint = "Search or enter a URL"});
  // Losing focus by a click elsewhere does not navigate; Enter must be pressed in that frame. The
  // address is passed as a copy, so changing target_url during the call cannot alter the argument.
  if (field.lost_focus && ui.input().key_pressed(gui::Key::Enter)) browser_go(b, std::string(b.target_url));

  if (icon_button(ui, p, {P.right() - 26, t}, BUTTON_HALF, Icon::Close, "br_close", false).clicked) b.open = false;

  if (b.start_error)
    p.text_wrapped({P.left() + 22, P.top() + 64}, *b.start_error, FontId::named(13, INTERFACE_FONT),
                   Color32::grey(150), P.width() - 44);

  // These three fields must be set before page_area, which reads the flag at once and gets the
  // bounds as its area. At exactly BROWSER_VISIBLE_LEVEL the page is still hidden.
  b.visible = level > BROWSER_VISIBLE_LEVEL;
  b.content_scale = ui.pixels_per_point();
  b.bounds = Rect(P.left() + BROWSER_INSET, P.top() + BROWSER_TOOLBAR, P.right() - BROWSER_INSET,
                  P.bottom() - BROWSER_INSET);
  page_area(ui, b, b.bounds);
}

}  // namespace brinvel
