// Input of one frame. A backend (the native window or the headless driver)
// gathers events into RawInput; the context turns them into an InputState that
// views read: keys with modifiers, typed text, the pointer (its position may be
// absent), buttons with their press and release positions, scroll in points,
// dropped files and window focus.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gui/geometry.h"

namespace brinvel::gui {

enum class Key : uint16_t {
  None,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  Space, Enter, Escape, Tab, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
  ArrowLeft, ArrowRight, ArrowUp, ArrowDown,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Comma, Period, Minus, Equals, Slash, Semicolon, Quote, Backtick, BracketLeft, BracketRight, Backslash,
  Count,
};

struct Modifiers {
  bool ctrl = false, shift = false, alt = false, super = false;
  // The command modifier of shortcuts (Ctrl on this platform).
  bool command() const { return ctrl; }
  bool none() const { return !ctrl && !shift && !alt && !super; }
  bool operator==(const Modifiers&) const = default;
};

enum class PointerButton : uint8_t { Primary, Secondary, Middle };
inline constexpr int POINTER_BUTTONS = 3;

namespace event {
struct PointerMoved { Vec2 pos; };
struct PointerGone {};
struct Button { Vec2 pos; PointerButton button; bool pressed; Modifiers modifiers; };
struct KeyInput { Key key; bool pressed; bool repeat; Modifiers modifiers; };
struct Text { std::string text; };
struct Scroll { Vec2 delta; };  // points; positive y when the user scrolls up
struct WindowFocus { bool focused; };
}  // namespace event

using Event = std::variant<event::PointerMoved, event::PointerGone, event::Button, event::KeyInput, event::Text,
                           event::Scroll, event::WindowFocus>;

// An image pasted into the window: straight RGBA rows, top-down. The pixel
// data may be shorter than width x height x 4 when the source was damaged.
struct PastedImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// The window as the backend sees it, in physical pixels.
struct WindowState {
  std::optional<Vec2> monitor_size;     // of the monitor the window is on
  std::optional<Vec2> outer_position;   // on the desktop; absent when unknown
  bool fullscreen = false, maximized = false, minimized = false, focused = true;
};

// What a backend hands the context for one frame. Positions, sizes and scroll
// deltas are in physical pixels; the context converts them to points.
struct RawInput {
  double time = 0;                      // seconds since the program started
  Vec2 screen_size_px{884, 552};        // the drawable area
  float native_pixels_per_point = 1;    // the monitor's scale, before zoom
  WindowState window;
  std::vector<Event> events;
  std::vector<std::string> dropped_files;
  std::vector<PastedImage> pasted_images;
};

// The frame's input as views see it.
class InputState {
 public:
  double time = 0;
  float dt = 1.0f / 60;
  std::optional<Vec2> pointer;          // latest position; absent when the pointer left the window
  std::vector<Event> events;
  std::vector<std::string> dropped_files;
  std::vector<PastedImage> pasted_images;
  Modifiers modifiers;                  // held at the end of the frame
  Vec2 scroll_delta;                    // sum over the frame
  std::string text;                     // typed text of the frame
  bool window_focused = true;

  bool key_pressed(Key k) const;        // pressed during this frame (repeats count)
  bool key_released(Key k) const;
  bool key_down(Key k) const { return keys_down_[static_cast<size_t>(k)]; }
  // Pressed during this frame with exactly these modifiers (shift ignored when not asked).
  bool shortcut(Modifiers mods, Key k) const;
  bool any_key_pressed() const;
  bool pointer_pressed(PointerButton b = PointerButton::Primary) const;
  bool pointer_released(PointerButton b = PointerButton::Primary) const;
  bool any_pointer_pressed() const;
  bool pointer_down(PointerButton b = PointerButton::Primary) const { return buttons_down_[static_cast<size_t>(b)]; }
  // Positions of this frame's presses and releases, in order.
  std::vector<Vec2> press_positions(PointerButton b = PointerButton::Primary) const;
  std::vector<Vec2> release_positions(PointerButton b = PointerButton::Primary) const;

 private:
  friend class Context;
  std::array<bool, static_cast<size_t>(Key::Count)> keys_down_{};
  std::array<bool, POINTER_BUTTONS> buttons_down_{};
};

}  // namespace brinvel::gui
