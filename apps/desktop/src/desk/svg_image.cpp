/*
 * Turns SVG text into a square RGBA image and works out where such a square goes on screen. The
 * document is parsed by librsvg, measured, drawn scaled and centred onto a cairo surface, and
 * copied out with its channels reordered. Failures along the way come back as messages, and the
 * owning pointers release the library objects on each path.
 */
#include "desk/svg_image.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace brinvel {

namespace {
// An RsvgHandle is a GObject, so it is given up by dropping a reference. unique_ptr calls these
// deleters only for non-null pointers.
struct GObjectUnref {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Both numbers returned are above zero, which the caller relies on when it divides by the larger
// one.
Result<std::pair<double, double>> document_size(RsvgHandle* handle) {
  gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
  RsvgLength width{}, height{};
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &width, &has_height, &height, &has_viewbox, &viewbox);
  if (has_viewbox && viewbox.width > 0 && viewbox.height > 0) return std::pair{viewbox.width, viewbox.height};
  double w = 0, h = 0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) && w > 0 && h > 0) return std::pair{w, h};
  return fail("The SVG document has no size");
}
}  // namespace

Result<gui::ImageRgba> render_svg_square(std::string_view svg, uint32_t px) {
  // At the upper limit the pixel buffer takes 8192 * 8192 * 4 bytes, 256 MiB.
  if (px == 0 || px > 8192) return fail("Unsupported icon size");
  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
  if (!handle) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("Couldn't read the SVG document: " + message);
  }
  auto size = document_size(handle.get());
  if (!size) return fail(size.error());
  const auto [w, h] = *size;

  const int side = static_cast<int>(px);
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return fail("Couldn't make the canvas");
  {
    // This block ends the drawing context's life before the surface is flushed and read.
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
    // A 200 x 100 document at 64 px gets s = 0.32 and covers 64 x 32, so it moves down by 16. The
    // translation comes before the scale to keep that offset in pixels.
    const double s = px / std::max(w, h);
    cairo_translate(cr.get(), (px - w * s) / 2, (px - h * s) / 2);
    cairo_scale(cr.get(), s, s);
    const RsvgRectangle viewport{0, 0, w, h};
    // error is still null here, as GLib requires, because a failed parse has already returned.
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail("Couldn't draw the SVG document: " + message);
    }
  }
  // cairo requires a flush before the pixel memory is read directly.
  cairo_surface_flush(surface.get());

  // cairo's ARGB32 is premultiplied, one native-endian word per pixel: only
  // the channel order changes; unpremultiplying would lose the edges.
  gui::ImageRgba image{side, side, std::vector<uint8_t>(static_cast<size_t>(side) * side * 4)};
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < side; ++y) {
    // Rows are stepped by cairo's stride, which may be wider than side * 4; the output rows are
    // packed.
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    uint8_t* out = &image.pixels[static_cast<size_t>(y) * side * 4];
    for (int x = 0; x < side; ++x) {
      const uint32_t argb = row[x];
      // The word 0x80402010 becomes the bytes 40 20 10 80.
      out[4 * x + 0] = static_cast<uint8_t>(argb >> 16);
      out[4 * x + 1] = static_cast<uint8_t>(argb >> 8);
      out[4 * x + 2] = static_cast<uint8_t>(argb);
      out[4 * x + 3] = static_cast<uint8_t>(argb >> 24);
    }
  }
  return image;
}

// Only the corner is rounded; the side stays px / ppp so that one texel covers one physical pixel.
// With px 33, ppp 2 and x 10.3, the left edge moves from 2.05 to 2.
gui::Rect snapped_square(float x, float y, uint32_t px, float ppp) {
  const float side = static_cast<float>(px) / ppp;
  const float left = std::round((x - side / 2) * ppp) / ppp;
  const float top = std::round((y - side / 2) * ppp) / ppp;
  return gui::Rect::from_min_size({left, top}, {side, side});
}

}  // namespace brinvel
