// The headless driver: runs frames of a view on an EGL surfaceless context
// (Mesa's software renderer; no display needed) into an offscreen frame
// buffer, with scripted input and a clock that moves only when told. Tests
// and benchmarks use it to read back pixels and the accessibility list and to
// click widgets by their label:
//
//   auto h = Headless::create().value();
//   auto app = [&](Ui& ui) { ... };
//   h->frame(app);
//   h->click_label("Close", app);
//   EXPECT_EQ(h->pixel({10, 10}), Color32::grey(33));
//
// Input calls queue events for the next frame; positions are in points (of
// the last frame's zoom).
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gui/context.h"

namespace brinvel::gui {

struct HeadlessOptions {
  Vec2 size{884, 552};          // points
  float pixels_per_point = 1;
  bool system_fonts = true;     // install system_font_definitions()
  Color32 clear = Color32::transparent();
};

class Headless {
 public:
  using App = std::function<void(Ui&)>;

  static Result<std::unique_ptr<Headless>> create(HeadlessOptions options = {});
  ~Headless();

  Context& ctx() { return *ctx_; }
  // Runs one frame with the queued input, renders it and keeps its output.
  const FrameOutput& frame(const App& app);
  // Runs frames until none is asked for at once (at most `max_frames`).
  void settle(const App& app, int max_frames = 10);
  const FrameOutput& output() const { return output_; }

  // Scripted input for the next frame.
  void move(Vec2 pos);
  void leave();
  void press(PointerButton b = PointerButton::Primary);
  void release(PointerButton b = PointerButton::Primary);
  void scroll(Vec2 delta);
  void type(std::string_view text);
  void key(Key k, Modifiers mods = {});  // press and release
  void key_down(Key k, Modifiers mods = {});
  void key_up(Key k, Modifiers mods = {});
  void set_window(WindowState state) { window_ = state; }
  void drop_file(std::string path) { pending_.dropped_files.push_back(std::move(path)); }
  void paste_image(PastedImage image) { pending_.pasted_images.push_back(std::move(image)); }

  double time() const { return time_; }
  void advance(double seconds) { time_ += seconds; }

  // Read-back of the last rendered frame.
  Color32 pixel(Vec2 pos) const;  // the pixel under a point
  ImageRgba screenshot() const;
  Vec2 size() const { return size_; }
  const std::vector<WidgetInfo>& widgets() const { return output_.widgets; }
  std::optional<WidgetInfo> find(std::string_view label) const;
  // Moves to the labelled widget of the last frame, presses and releases it
  // over two frames. False when no widget has the label.
  bool click_label(std::string_view label, const App& app, PointerButton b = PointerButton::Primary);
  // Moves to `pos` in one frame, presses in the next and releases in a third,
  // so hover-dependent widgets see the pointer before the press.
  void click_at(Vec2 pos, const App& app, PointerButton b = PointerButton::Primary);

 private:
  Headless() = default;
  Result<void> init(const HeadlessOptions& options);
  void resize(Vec2 size);
  float scale() const;  // pixels per point of the last frame, zoom included
  Modifiers mods_;
  Vec2 size_;
  float ppp_ = 1;
  Color32 clear_;
  double time_ = 0;
  std::optional<Vec2> pointer_;
  RawInput pending_;
  WindowState window_;
  FrameOutput output_;
  std::unique_ptr<Context> ctx_;
  void* display_ = nullptr;
  void* context_ = nullptr;
  uint32_t fbo_ = 0, color_rb_ = 0;
  int width_px_ = 0, height_px_ = 0;
};

}  // namespace brinvel::gui
