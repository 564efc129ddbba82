// Our OpenGL 3.3 renderer for Dear ImGui draw lists: premultiplied blending
// (vertex colours arrive straight and are premultiplied in the vertex shader,
// so anti-aliasing fringes fade to transparent), scissor clips, 32-bit vertex
// offsets, and paint callbacks that run custom GL with the renderer's own
// state restored after each. libepoxy loads the GL entry points.
#pragma once
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"
#include "gui/geometry.h"
#include "gui/painter.h"

struct ImDrawList;
struct ImDrawCmd;

namespace brinvel::gui {

// What a paint callback command carries through the draw list.
struct PaintCallbackRecord {
  Rect rect;
  PaintCallback fn;
};
// The marker put in ImDrawCmd::UserCallback; never called itself.
void paint_callback_marker(const ImDrawList*, const ImDrawCmd*);

class GlRenderer {
 public:
  static Result<std::unique_ptr<GlRenderer>> create();
  ~GlRenderer();

  void render(std::span<ImDrawList* const> lists, int width_px, int height_px, float pixels_per_point,
              Color32 clear);

  // RGBA8 premultiplied texels, or one alpha byte per texel shown as
  // premultiplied white (the font atlas).
  uint32_t create_texture(const uint8_t* rgba, int w, int h, bool linear);
  uint32_t create_alpha_texture(const uint8_t* alpha, int w, int h);
  void update_texture(uint32_t name, const uint8_t* rgba, int w, int h);
  // Replaces a w x h block at (x, y); `rgba` points at its first texel in an
  // image `row_pixels` wide.
  void update_texture_region(uint32_t name, int x, int y, int w, int h, const uint8_t* rgba, int row_pixels);
  void delete_texture(uint32_t name);

 private:
  GlRenderer() = default;
  void setup_state(int width_px, int height_px);
  uint32_t program_ = 0, vao_ = 0, vbo_ = 0, ebo_ = 0;
  int proj_location_ = -1, tex_location_ = -1;
  int target_framebuffer_ = 0;
};

}  // namespace brinvel::gui
