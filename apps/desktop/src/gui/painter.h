// The painter: a cheap value that draws shapes and text into one layer of the
// current frame, clipped to a rectangle and faded by an opacity. Coordinates
// and sizes are in points; colours are premultiplied. Derive painters instead
// of pushing and popping state:
//
//   Painter p = ui.painter().with_clip_rect(card).with_opacity(0.5f);
//   p.rect(card, 14, Color32::grey(38), {1, Color32::grey(52)});
//   p.text(card.center(), Align2::CENTER_CENTER, "Hello", FontId::proportional(14), Color32::grey(237));
//
// A shape drawn with a fully transparent colour, or by a painter at opacity 0,
// is dropped. Paint callbacks run custom OpenGL inside a rectangle while the
// frame is rendered; the renderer restores its own GL state after each one.
#pragma once
#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "gui/fonts.h"
#include "gui/geometry.h"

namespace brinvel::gui {

class Context;
struct LaidOutText;

// Which corners of a rectangle are rounded.
enum Corners : uint8_t {
  CORNER_TOP_LEFT = 1,
  CORNER_TOP_RIGHT = 2,
  CORNER_BOTTOM_LEFT = 4,
  CORNER_BOTTOM_RIGHT = 8,
  CORNERS_TOP = CORNER_TOP_LEFT | CORNER_TOP_RIGHT,
  CORNERS_ALL = 15,
};

enum class Layer : uint8_t { Background, Middle, Foreground, Tooltip, Debug };
inline constexpr int LAYER_COUNT = 5;

struct Stroke {
  float width = 0;
  Color32 color;
  bool is_empty() const { return width <= 0 || color.is_transparent(); }
};

// Where a rectangle's stroke lies relative to its edge.
enum class StrokeKind : uint8_t { Inside, Middle, Outside };

enum class Align : uint8_t { Min, Center, Max };
struct Align2 {
  Align x = Align::Min, y = Align::Min;
  static const Align2 LEFT_TOP, LEFT_CENTER, LEFT_BOTTOM, CENTER_TOP, CENTER_CENTER, CENTER_BOTTOM, RIGHT_TOP,
      RIGHT_CENTER, RIGHT_BOTTOM;
  // The rectangle of `size` placed so that this anchor of it sits at `pos`.
  Rect anchor_rect(Vec2 pos, Vec2 size) const;
};
inline constexpr Align2 Align2::LEFT_TOP{Align::Min, Align::Min};
inline constexpr Align2 Align2::LEFT_CENTER{Align::Min, Align::Center};
inline constexpr Align2 Align2::LEFT_BOTTOM{Align::Min, Align::Max};
inline constexpr Align2 Align2::CENTER_TOP{Align::Center, Align::Min};
inline constexpr Align2 Align2::CENTER_CENTER{Align::Center, Align::Center};
inline constexpr Align2 Align2::CENTER_BOTTOM{Align::Center, Align::Max};
inline constexpr Align2 Align2::RIGHT_TOP{Align::Max, Align::Min};
inline constexpr Align2 Align2::RIGHT_CENTER{Align::Max, Align::Center};
inline constexpr Align2 Align2::RIGHT_BOTTOM{Align::Max, Align::Max};

// A GPU texture as painters name it; 0 is the font atlas (its white texel is
// what untextured shapes sample).
struct TextureId {
  uint32_t value = 0;
  bool operator==(const TextureId&) const = default;
};

struct Vertex {
  Vec2 pos;  // points
  Vec2 uv;
  Color32 color;
};

// Handed to a paint callback while the frame renders. Pixel rectangles are in
// OpenGL's convention (origin bottom-left), ready for glViewport/glScissor.
struct PaintCallbackInfo {
  Rect rect;  // points
  Rect clip;  // points
  float pixels_per_point = 1;
  int viewport_px[4] = {};  // x, y, width, height
  int clip_px[4] = {};
  int screen_width_px = 0, screen_height_px = 0;
};
using PaintCallback = std::function<void(const PaintCallbackInfo&)>;

class Painter {
 public:
  Painter() = default;

  Painter with_clip_rect(const Rect& r) const;  // intersected with the current clip
  Painter with_layer(Layer layer) const;
  Painter with_opacity(float factor) const;     // multiplies the current opacity
  const Rect& clip_rect() const { return clip_; }
  Layer layer() const { return layer_; }
  float opacity() const { return opacity_; }
  bool is_visible() const { return ctx_ != nullptr && opacity_ > 0; }
  float pixels_per_point() const;
  Context& context() const { return *ctx_; }
  bool has_context() const { return ctx_ != nullptr; }

  // Shapes.
  void rect_filled(const Rect& r, float radius, Color32 fill) const;
  void rect_stroke(const Rect& r, float radius, Stroke stroke, StrokeKind kind = StrokeKind::Inside) const;
  void rect(const Rect& r, float radius, Color32 fill, Stroke stroke) const;  // stroke inside
  // Filled with only the `corners` rounded (a table's header band).
  void rect_filled_corners(const Rect& r, float radius, uint8_t corners, Color32 fill) const;
  void circle_filled(Vec2 center, float radius, Color32 fill) const;
  void circle_stroke(Vec2 center, float radius, Stroke stroke) const;
  void ellipse_filled(Vec2 center, Vec2 radii, Color32 fill) const;
  void ellipse_stroke(Vec2 center, Vec2 radii, Stroke stroke) const;
  void line_segment(Vec2 a, Vec2 b, Stroke stroke) const;
  void line(std::span<const Vec2> points, Stroke stroke) const;         // open path
  void closed_line(std::span<const Vec2> points, Stroke stroke) const;  // closed outline
  void convex_polygon(std::span<const Vec2> points, Color32 fill, Stroke stroke) const;  // anti-aliased
  // Triangles exactly as given: no anti-aliasing feather.
  void mesh(std::span<const Vertex> vertices, std::span<const uint32_t> indices, TextureId texture = {}) const;
  void image(TextureId texture, const Rect& r, const Rect& uv = Rect(0, 0, 1, 1),
             Color32 tint = Color32::white()) const;

  // Text. `text` lays out one block (line breaks start new rows) anchored at
  // `pos` and returns its rectangle; `text_wrapped` wraps at `wrap_width` and
  // returns the block's size. Measuring lays out exactly as drawing does.
  Rect text(Vec2 pos, Align2 anchor, std::string_view text, const FontId& font, Color32 color) const;
  Vec2 text_wrapped(Vec2 top_left, std::string_view text, const FontId& font, Color32 color,
                    float wrap_width) const;
  Vec2 text_size(std::string_view text, const FontId& font, float wrap_width = INFINITY) const;
  float row_height(const FontId& font) const;
  // The longest start of `text` that fits `max_width` with `ellipsis` after
  // it, cut between characters; `text` itself when it fits.
  std::string elide(std::string_view text, const FontId& font, float max_width,
                    std::string_view ellipsis = "\u2026") const;

  // Draws a block laid out by gui/rich_text.h with its top-left corner at the
  // point, each section in its own colour times the opacity.
  void laid_out_text(Vec2 top_left, const LaidOutText& text) const;

  // Custom OpenGL drawing inside `r` while the frame renders.
  void callback(const Rect& r, PaintCallback fn) const;

 private:
  friend class Context;
  friend class Ui;
  Painter(Context* ctx, Layer layer, Rect clip, float opacity) : ctx_(ctx), layer_(layer), clip_(clip), opacity_(opacity) {}
  Context* ctx_ = nullptr;
  Layer layer_ = Layer::Middle;
  Rect clip_ = Rect::everything();
  float opacity_ = 1;
};

}  // namespace brinvel::gui
