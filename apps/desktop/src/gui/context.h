// The toolkit's context and the per-frame Ui handle that views are written in.
//
// A backend (native window or headless driver) runs frames:
//
//   Ui ui = ctx.begin_frame(raw_input);   // input, hit-testing, focus
//   app.update(ui);                       // views paint and interact
//   FrameOutput out = ctx.end_frame();    // commands, cursor, repaint, widgets
//   ctx.render(width_px, height_px);      // into the current framebuffer
//
// Views see only Ui: a cheap value naming an area, a clip, a layer, an
// opacity and whether it is enabled; `child`, `with_layer`, `with_opacity`
// and `with_enabled` derive new ones. Interaction is immediate-mode:
//
//   Response r = ui.interact(rect, Id::of("window_control", i), Sense::click());
//   if (r.clicked) ...
//
// Hit-testing uses the previous frame's widget list, so the topmost (last
// drawn, highest layer) widget under the pointer wins whatever the order of
// this frame's calls; clips apply. Tab and Shift+Tab move keyboard focus over
// clickable widgets; Enter or Space activates the focused one (`clicked`).
// Every interactive widget lands in the frame's accessibility list as (id,
// role, label, rect).
//
// Everything here runs on the UI thread, except the repaint requests and the
// texture free queue, which any thread may use.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "gui/fonts.h"
#include "gui/geometry.h"
#include "gui/id.h"
#include "gui/input.h"
#include "gui/painter.h"

namespace brinvel::gui {

struct Sense {
  bool clicks = false, drags = false;
  static constexpr Sense hover() { return {}; }
  static constexpr Sense click() { return {true, false}; }
  static constexpr Sense drag() { return {false, true}; }
  static constexpr Sense click_and_drag() { return {true, true}; }
  constexpr bool interactive() const { return clicks || drags; }
};

enum class Role : uint8_t {
  Unknown, Button, Link, TextInput, CheckBox, Slider, Label, Area, ComboBox, Menu, MenuItem, Window, Tooltip,
};

struct WidgetInfo {
  Id id;
  Role role = Role::Unknown;
  std::string label;
  Rect rect;  // the visible part, in points
  bool enabled = true;
};

struct Response {
  Id id;
  Rect rect;
  bool hovered = false;
  bool clicked = false;            // primary click, or Enter/Space while focused
  bool key_activated = false;      // the click came from the keyboard
  bool secondary_clicked = false;
  bool middle_clicked = false;
  bool double_clicked = false;     // primary
  bool drag_started = false;
  bool dragged = false;            // a drag of this widget is in progress
  bool drag_stopped = false;
  bool pointer_down_on = false;    // the primary button went down on it and is still held
  bool has_focus = false;
  Vec2 drag_delta;                 // pointer movement this frame while dragged
  std::optional<Vec2> pointer;     // pointer position when hovered or dragged
  int widget_index = -1;           // in this frame's widget list
};

enum class CursorIcon : uint8_t {
  Default, PointingHand, Text, ResizeHorizontal, ResizeVertical, ResizeNwSe, ResizeNeSw, Move, Grab, Grabbing,
  NotAllowed,
};

enum class ResizeDirection : uint8_t { North, South, East, West, NorthEast, SouthEast, NorthWest, SouthWest };
enum class AttentionLevel : uint8_t { Informational, Critical };

// Top-down RGBA pixels; premultiplied when they come from the frame buffer.
struct ImageRgba {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  Color32 at(int x, int y) const {
    const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

namespace viewport {
struct InnerSize { Vec2 size; };          // points
struct OuterPosition { Vec2 pos; };       // points
struct Close {};
struct Minimized { bool on = true; };
struct Maximized { bool on = true; };
struct Fullscreen { bool on = true; };
struct StartDrag {};
struct BeginResize { ResizeDirection direction; };
struct Screenshot { std::function<void(const ImageRgba&)> done; };
struct RequestAttention { AttentionLevel level = AttentionLevel::Informational; };
struct Title { std::string title; };
}  // namespace viewport
using ViewportCommand =
    std::variant<viewport::InnerSize, viewport::OuterPosition, viewport::Close, viewport::Minimized,
                 viewport::Maximized, viewport::Fullscreen, viewport::StartDrag, viewport::BeginResize,
                 viewport::Screenshot, viewport::RequestAttention, viewport::Title>;

// The window as views see it, in points.
struct ViewportInfo {
  Rect inner_rect;                      // the content area
  std::optional<Vec2> monitor_size;
  std::optional<Vec2> outer_position;
  bool fullscreen = false, maximized = false, minimized = false, focused = true;
};

struct OpenUrl {
  std::string url;
  bool new_tab = true;
};

struct FrameOutput {
  std::vector<ViewportCommand> commands;  // applied by the backend after the frame
  CursorIcon cursor = CursorIcon::Default;
  std::optional<double> repaint_after;    // seconds from this frame's time; 0 = at once
  std::vector<OpenUrl> open_urls;
  std::optional<std::string> copied_text;
  std::vector<WidgetInfo> widgets;        // the accessibility list
};

// The colours of the toolkit's dark theme that its own widgets draw with.
struct Theme {
  Color32 selection_background = Color32::grey(72);  // selected text in fields
  Color32 widget_text = Color32::grey(242);          // text and icons of widgets at rest, hovered or pressed
};

struct TextureOptions {
  bool linear = true;  // false: nearest
};

// A GPU texture with premultiplied RGBA texels, freed when the last handle
// goes (any thread may drop one; the GL object is deleted on the UI thread).
class Texture;
using TextureHandle = std::shared_ptr<Texture>;
class Texture {
 public:
  ~Texture();
  TextureId id() const { return {gl_name_}; }
  Vec2 size() const { return {static_cast<float>(width_), static_cast<float>(height_)}; }
  const std::string& name() const { return name_; }

 private:
  friend class Context;
  struct Private {};

 public:
  Texture(Private, std::shared_ptr<void> owner, uint32_t gl_name, int w, int h, std::string name);

 private:
  std::shared_ptr<void> owner_;  // the free queue of the context that made it
  uint32_t gl_name_ = 0;
  int width_ = 0, height_ = 0;
  std::string name_;
};

// One glyph of a GlyphSheet, in pixels.
struct GlyphPlacement {
  uint32_t codepoint = 0;
  Vec2 offset;               // the bitmap's top-left from the pen, y from the line's top
  Vec2 size;                 // the bitmap's size; zero when the font lacks the glyph
  Vec2 atlas_min, atlas_max; // its texel rectangle in the sheet
  float advance = 0;
};

// Glyph bitmaps of one font: alpha texels and where each glyph sits.
struct GlyphSheet {
  int width = 0, height = 0;
  std::vector<uint8_t> alpha;          // width x height coverage, rows from the top
  std::vector<GlyphPlacement> glyphs;  // one per asked character, in order
};

class Ui;

class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Creates the OpenGL renderer; needs a current OpenGL 3.3 core context.
  Result<void> init_gl();
  bool has_gl() const;

  // Fonts and zoom; both take effect between frames.
  void set_fonts(FontDefinitions defs);
  void set_zoom_factor(float zoom);
  float zoom_factor() const;
  void set_theme(const Theme& theme);
  const Theme& theme() const;
  float pixels_per_point() const;  // native scale times zoom, of the current frame

  Ui begin_frame(const RawInput& input);
  FrameOutput end_frame();
  // Draws the last finished frame into the bound framebuffer, cleared to `clear`.
  void render(int width_px, int height_px, Color32 clear = Color32::transparent());
  // Reads the bound framebuffer, top-down.
  ImageRgba read_pixels(int width_px, int height_px) const;

  // Thread-safe: a frame at once, or after `seconds`. They wake the backend.
  void request_repaint();
  void request_repaint_after(double seconds);
  // Absolute time of the earliest pending request, on the backend's clock.
  std::optional<double> repaint_deadline() const;
  // The backend's clock (seconds) and how to wake its loop.
  void set_clock(std::function<double()> now);
  void set_wake(std::function<void()> wake);
  double now() const;

  // Where text fields read the clipboard from.
  void set_clipboard_reader(std::function<std::string()> read);
  // Asked on Ctrl+V and Shift+Insert for a picture on the clipboard; what it
  // gives joins the frame's pasted images.
  void set_picture_reader(std::function<std::optional<PastedImage>()> read);

  // Rasterises the characters (bytes, one glyph each) in `font`'s family at
  // `font.size` pixels, for pictures drawn offscreen.
  Result<GlyphSheet> glyph_sheet(const FontId& font, std::string_view chars) const;

  TextureHandle load_texture(std::string name, const ImageRgba& premultiplied, TextureOptions options = {});
  void update_texture(const TextureHandle& texture, const ImageRgba& premultiplied);

  // The widgets of the last finished frame.
  const std::vector<WidgetInfo>& last_widgets() const;
  // Vertices the last finished frame emitted (for tests and benchmarks).
  size_t vertex_count() const;
  // The glyph atlas, for tests and benchmarks: glyphs in it, its texture and
  // how often it was emptied because it was full.
  struct FontStats {
    size_t glyphs = 0;
    uint32_t atlas_texture = 0;
    uint64_t atlas_resets = 0;
  };
  FontStats font_stats() const;
  // Distinct for every context the process makes, so caches of textures can
  // tell that their GL objects belong to a context that is gone.
  uint64_t serial() const { return serial_; }

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  uint64_t serial_;
};

class Ui {
 public:
  Context& ctx() const { return *ctx_; }
  const InputState& input() const;
  double time() const;                 // the GUI clock: seconds since start
  const Rect& max_rect() const { return rect_; }
  const Rect& clip_rect() const { return clip_; }
  Rect screen_rect() const;
  const ViewportInfo& viewport() const;
  float pixels_per_point() const;
  float zoom_factor() const;
  void set_zoom_factor(float zoom) const;
  Layer layer() const { return layer_; }
  float opacity() const { return opacity_; }
  bool enabled() const { return enabled_; }

  Painter painter() const { return Painter(ctx_, layer_, clip_, opacity_); }
  // A Ui over `rect`, clipped to it (and to this one's clip).
  Ui child(const Rect& rect) const;
  Ui with_layer(Layer layer) const;
  Ui with_opacity(float factor) const;
  // A disabled Ui's widgets answer nothing but are listed (as disabled) and
  // still cover what lies beneath them.
  Ui with_enabled(bool enabled) const;
  Ui with_clip_rect(const Rect& clip) const;
  // The same Ui clipped to the screen only: for popups and windows that float
  // outside the area that opened them.
  Ui unclipped() const;

  Response interact(const Rect& rect, Id id, Sense sense) const;
  // Names the widget of `r` for accessibility.
  void describe(const Response& r, Role role, std::string_view label) const;
  bool is_pointer_over(const Rect& rect) const;  // inside, and no widget above covers it

  bool has_focus(Id id) const;
  void request_focus(Id id) const;
  void surrender_focus(Id id) const;
  // Whether the keyboard focus is on an enabled text field (drawn this frame
  // or the last), so typed keys are that field's text and not shortcuts.
  bool text_field_has_focus() const;

  // Linear from the value at the last change. A bool takes `seconds` for the
  // whole way from 0 to 1; a value takes `seconds` from wherever it was. The
  // first call for an id starts at the target. In flight, they ask for frames.
  float animate_bool(Id id, bool on, float seconds) const;
  float animate_value(Id id, float target, float seconds) const;

  // Per-id memory that lives until forgotten.
  std::optional<bool> memory_bool(Id id) const;
  void set_memory_bool(Id id, bool value) const;
  std::optional<double> memory_double(Id id) const;
  void set_memory_double(Id id, double value) const;
  void forget(Id id) const;

  void request_repaint() const;
  void request_repaint_after(double seconds) const;
  void send(ViewportCommand command) const;
  void set_cursor(CursorIcon icon) const;
  // Asks the backend to open an http(s) link in the system browser; other
  // schemes are dropped.
  void open_url(std::string url, bool new_tab = true) const;
  void copy_text(std::string text) const;

 private:
  friend class Context;
  Context* ctx_ = nullptr;
  Rect rect_, clip_;
  Layer layer_ = Layer::Middle;
  float opacity_ = 1;
  bool enabled_ = true;
};

}  // namespace brinvel::gui
