// Serif display text: large headlines in Libre Baskerville with a soft drop
// shadow, which the toolkit's text painter cannot draw. Each (text, pixel
// size) is written once as a small SVG document, rasterised by librsvg into a
// texture and cached for the life of the process; every later frame draws one
// textured quad on the pixel grid.
//
//   Rect r = paint_display_text(ui.painter(), "Good evening", x, y, 36, 1.0f);
//
// librsvg finds the face through a private fontconfig configuration holding
// only the embedded face, so the headline never changes with the machine's
// fonts and the rest of the program keeps fontconfig's own configuration.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gui/context.h"

namespace brinvel {

// The family the document names; it resolves to the embedded face only.
inline constexpr std::string_view DISPLAY_FONT_FAMILY = "Libre Baskerville";

// The canvas and the document of one headline.
struct DisplayDocument {
  uint32_t px = 0;      // font size in physical pixels
  uint32_t pad = 0;     // inset of the text, pixels
  uint32_t width = 0;   // canvas, pixels
  uint32_t height = 0;
  std::string svg;
};

// Font size in physical pixels: size x ppp rounded, no minimum.
uint32_t display_pixel_size(float size, float pixels_per_point);
// The document for `text` whose width in "Brinvel Serif" at `size` is
// `width_points`.
DisplayDocument display_document(std::string_view text, float width_points, float size, float pixels_per_point);

// Rasterises an SVG document onto a transparent width x height canvas, one
// document unit per pixel; premultiplied RGBA.
Result<gui::ImageRgba> render_display_svg(const std::string& svg, uint32_t width, uint32_t height);

// Draws `text` anchored left-centre at (x, y) in points, `size` points high,
// white x opacity with its shadow; returns the rect of the text without the
// document's insets. Without a texture (a size under half a pixel, a failed
// rendering) the plain "Brinvel Serif" painter draws it without shadow.
gui::Rect paint_display_text(const gui::Painter& p, std::string_view text, float x, float y, float size,
                             float opacity);

// The width in points of `text` as paint_display_text sets it: the embedded
// face shaped at the pixel size of `size` (the plain "Brinvel Serif" painter's
// measure where that face cannot be loaded), for centring a headline.
float display_text_width(const gui::Painter& p, std::string_view text, float size);

// How many headlines have been rasterised so far in this process.
uint64_t display_text_renders();

// The cache's entry for (text, pixel size): none before the first attempt; a
// null texture after a failed one.
struct DisplayTexture {
  gui::TextureHandle texture;
  uint32_t width = 0, height = 0;
};
std::optional<DisplayTexture> cached_display_texture(std::string_view text, uint32_t px);

}  // namespace brinvel
