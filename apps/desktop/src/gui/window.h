// The native window: a GLFW 3.3 window with an OpenGL 3.3 context that runs
// the toolkit's frames. It opens undecorated and transparent when asked,
// with 4x multisampling when available, a minimum size, centred, with an
// icon; it applies viewport commands after each frame. Window drag and edge
// resize go through the X11 window manager (_NET_WM_MOVERESIZE) and fall
// back to moving and sizing the window itself while the button is held when
// there is no manager (as under Xvfb).
//
// The loop draws only when there is a reason: input, a repaint request
// (from any thread; it wakes the loop) or an animation in flight, at most
// about 60 times a second.
//
//   run_native(options, [](Context& ctx) { return std::make_unique<MyApp>(ctx); });
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "gui/context.h"

namespace brinvel::gui {

struct WindowOptions {
  std::string title = "Brinvel";
  std::string app_id = "Brinvel";           // the X11 class name
  Vec2 inner_size{884, 552};                // points
  std::optional<Vec2> min_inner_size;       // points
  bool decorated = true;
  bool transparent = false;
  int samples = 4;                          // multisampling, when available
  bool centered = true;
  std::optional<ImageRgba> icon;            // straight RGBA
  Color32 clear = Color32::transparent();
  // Where links the views ask to open go (the program's system browser opener).
  std::function<void(const OpenUrl&)> open_url;
};

// The application the window drives.
class App {
 public:
  virtual ~App() = default;
  virtual void update(Ui& ui) = 0;
  // Once, when the window closes; `has_gl` tells whether the GL context is
  // still current for releasing GPU objects.
  virtual void on_exit(bool has_gl) { (void)has_gl; }
};
using AppCreator = std::function<std::unique_ptr<App>(Context& ctx)>;

class NativeWindow {
 public:
  static Result<std::unique_ptr<NativeWindow>> open(const WindowOptions& options);
  ~NativeWindow();

  Context& ctx();
  // Runs one frame of `update` now and applies its output.
  void run_frame(const std::function<void(Ui&)>& update);
  // Waits until a frame is due (input, a repaint request, the 60 Hz cap) or
  // `max_seconds` pass; true when a frame should run.
  bool wait(double max_seconds);
  // Drives a window drag or resize of our own, if one is running.
  void pump_manual_move();
  bool should_close() const;
  const FrameOutput& last_output() const;

  // On the desktop, in pixels.
  Vec2 position() const;
  Vec2 size() const;
  bool has_window_manager() const;
  void* x11_window() const;  // for tests that send real input

  struct Impl;

 private:
  NativeWindow() = default;
  std::unique_ptr<Impl> impl_;
};

// Opens the window, builds the app and runs the loop until the window
// closes; the app's on_exit runs before the window goes.
Result<void> run_native(const WindowOptions& options, const AppCreator& create);

}  // namespace brinvel::gui
