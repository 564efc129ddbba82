#include "desk/serif.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "desk/glass.h"
#include "fonts_install.h"

namespace brinvel {

using gui::Color32;
using gui::Painter;
using gui::Rect;
using gui::Vec2;

namespace {

struct DisplayTextures {
  std::mutex mutex;
  uint64_t context = 0;  // the serial of the context that made the textures
  std::map<std::pair<std::string, uint32_t>, DisplayTexture> entries;
};

DisplayTextures& display_textures() {
  static DisplayTextures* t = new DisplayTextures();  // lives to the process's end
  return *t;
}

std::atomic<uint64_t> renders{0};

// The shortest decimal text that reads back as the same f32; the value is
// worked out in double first, so 0.05 x 36 writes as 1.8.
std::string shortest(double exact) {
  const float v = static_cast<float>(exact);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A font map whose fontconfig configuration holds only the embedded face.
// fontconfig needs a file, so the face is written once to an anonymous
// in-memory file that nothing else can replace or read.
PangoFontMap* serif_font_map() {
  static PangoFontMap* map = []() -> PangoFontMap* {
    std::span<const uint8_t> face = serif_face_bytes();
    if (face.empty()) return nullptr;
    int fd = memfd_create("brinvel-serif.ttf", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    size_t done = 0;
    while (done < face.size()) {
      ssize_t n = ::write(fd, face.data() + done, face.size() - done);
      if (n <= 0) {
        ::close(fd);
        return nullptr;
      }
      done += static_cast<size_t>(n);
    }
    // The descriptor stays open for the life of the process: the path is how
    // fontconfig and FreeType find the face.
    std::string path = fmt::format("/proc/self/fd/{}", fd);
    FcConfig* config = FcConfigCreate();
    if (config == nullptr) return nullptr;
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
      FcConfigDestroy(config);
      return nullptr;
    }
    PangoFontMap* fm = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (fm == nullptr) {
      FcConfigDestroy(config);
      return nullptr;
    }
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fm), config);  // takes its own reference
    FcConfigDestroy(config);
    return fm;
  }();
  return map;
}

// librsvg shapes text with the calling thread's default Pango font map; the
// private map is the default only while one document renders.
class SerifFontMapScope {
 public:
  explicit SerifFontMapScope(PangoFontMap* map) {
    previous_ = PANGO_FONT_MAP(g_object_ref(pango_cairo_font_map_get_default()));
    pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(map));
  }
  ~SerifFontMapScope() {
    pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(previous_));
    g_object_unref(previous_);
  }
  SerifFontMapScope(const SerifFontMapScope&) = delete;
  SerifFontMapScope& operator=(const SerifFontMapScope&) = delete;

 private:
  PangoFontMap* previous_ = nullptr;
};

// The logical and ink extents of `text` in Pango units, set as librsvg will
// set it: the embedded face at `px`, shaped by Pango in the private font map.
// Nothing without the face.
std::optional<std::pair<PangoRectangle, PangoRectangle>> shaped_extents(const std::string& text, uint32_t px) {
  PangoFontMap* map = serif_font_map();
  if (map == nullptr || text.empty() || px == 0) return std::nullopt;
  PangoContext* context = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, std::string(DISPLAY_FONT_FAMILY).c_str());
  pango_font_description_set_absolute_size(font, static_cast<double>(px) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  PangoRectangle ink{}, logical{};
  pango_layout_get_extents(layout, &ink, &logical);
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(context);
  return std::pair{ink, logical};
}

// The width in pixels that the rasterised text needs: its advances, or its
// ink where that reaches further.
float shaped_width(const std::string& text, uint32_t px) {
  auto extents = shaped_extents(text, px);
  if (!extents) return 0;
  PangoRectangle ink = extents->first, logical = extents->second;
  pango_extents_to_pixels(&ink, nullptr);
  pango_extents_to_pixels(&logical, nullptr);
  return static_cast<float>(std::max(ink.x + ink.width, logical.width));
}

// The logical width (the advances) in pixels; 0 without the face.
float shaped_logical_width(const std::string& text, uint32_t px) {
  auto extents = shaped_extents(text, px);
  return extents ? static_cast<float>(extents->second.width) / PANGO_SCALE : 0;
}

std::optional<DisplayTexture> lookup(const std::string& text, uint32_t px) {
  DisplayTextures& t = display_textures();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find({text, px});
  if (it == t.entries.end()) return std::nullopt;
  return it->second;
}

DisplayTexture rasterise(const Painter& p, const std::string& text, float size, uint32_t px) {
  const float ppp = p.pixels_per_point();
  // The toolkit's measure sets the canvas; where it falls short of the width
  // librsvg will draw, the canvas grows so that the headline is never cut.
  const float w = std::max(text_width(p, text, gui::FontId::named(size, "Brinvel Serif")),
                           shaped_width(text, px) / ppp);
  DisplayDocument doc = display_document(text, w, size, ppp);
  DisplayTexture out{.texture = nullptr, .width = doc.width, .height = doc.height};
  if (doc.width == 0 || doc.height == 0) return out;
  renders.fetch_add(1, std::memory_order_relaxed);
  auto image = render_display_svg(doc.svg, doc.width, doc.height);
  if (!image) return out;
  out.texture = p.context().load_texture(fmt::format("display_{}_{}", px, text), *image, {.linear = true});
  return out;
}

}  // namespace

uint32_t display_pixel_size(float size, float pixels_per_point) {
  float px = std::round(size * pixels_per_point);
  return px <= 0 ? 0 : static_cast<uint32_t>(px);
}

DisplayDocument display_document(std::string_view text, float width_points, float size, float pixels_per_point) {
  DisplayDocument d;
  d.px = display_pixel_size(size, pixels_per_point);
  const float px = static_cast<float>(d.px);
  d.pad = static_cast<uint32_t>(std::ceil(0.25f * px));
  d.width = static_cast<uint32_t>(std::ceil(2.0f * static_cast<float>(d.pad) + width_points * pixels_per_point));
  d.height = static_cast<uint32_t>(std::ceil(1.6f * px));
  const std::string escaped = escape_markup(text);
  const double baseline = 0.66 * d.height;
  const double shadow = baseline + 0.03 * d.px;
  d.svg = fmt::format(
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}">)svg"
      R"svg(<defs><filter id="b" x="-10%" y="-30%" width="120%" height="160%">)svg"
      R"svg(<feGaussianBlur stdDeviation="{blur}"/></filter></defs>)svg"
      R"svg(<text x="{pad}" y="{shadow}" font-family="{family}" font-size="{px}" fill="#000" fill-opacity="0.32" filter="url(#b)">{text}</text>)svg"
      R"svg(<text x="{pad}" y="{baseline}" font-family="{family}" font-size="{px}" fill="#fff">{text}</text>)svg"
      R"svg(</svg>)svg",
      fmt::arg("w", d.width), fmt::arg("h", d.height), fmt::arg("blur", shortest(0.05 * d.px)),
      fmt::arg("pad", d.pad), fmt::arg("shadow", shortest(shadow)), fmt::arg("baseline", shortest(baseline)),
      fmt::arg("family", DISPLAY_FONT_FAMILY), fmt::arg("px", d.px), fmt::arg("text", escaped));
  return d;
}

Result<gui::ImageRgba> render_display_svg(const std::string& svg, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return fail("Empty canvas");
  PangoFontMap* map = serif_font_map();
  if (map == nullptr) return fail("The headline face could not be loaded");
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (handle == nullptr) {
    std::string message = error != nullptr ? error->message : "SVG parse error";
    if (error != nullptr) g_error_free(error);
    return fail(message);
  }
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    return fail("The canvas could not be made");
  }
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
  gboolean ok = FALSE;
  {
    SerifFontMapScope scope(map);
    ok = rsvg_handle_render_document(handle, cr, &viewport, &error);
  }
  cairo_destroy(cr);
  g_object_unref(handle);
  if (!ok) {
    std::string message = error != nullptr ? error->message : "SVG render error";
    if (error != nullptr) g_error_free(error);
    cairo_surface_destroy(surface);
    return fail(message);
  }
  cairo_surface_flush(surface);
  gui::ImageRgba image{.width = static_cast<int>(width), .height = static_cast<int>(height), .pixels = {}};
  image.pixels.resize(static_cast<size_t>(width) * height * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Cairo's ARGB32 is premultiplied, one native-endian 32-bit word a pixel.
  for (uint32_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    uint8_t* out = &image.pixels[static_cast<size_t>(y) * width * 4];
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t v = row[x];
      out[x * 4 + 0] = static_cast<uint8_t>(v >> 16);
      out[x * 4 + 1] = static_cast<uint8_t>(v >> 8);
      out[x * 4 + 2] = static_cast<uint8_t>(v);
      out[x * 4 + 3] = static_cast<uint8_t>(v >> 24);
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

Rect paint_display_text(const Painter& p, std::string_view text, float x, float y, float size, float opacity) {
  const float ppp = p.pixels_per_point();
  const uint32_t px = display_pixel_size(size, ppp);
  const std::string key(text);
  {
    // A new context may reuse a gone one's GL names: its textures start afresh.
    DisplayTextures& t = display_textures();
    std::lock_guard lock(t.mutex);
    if (t.context != p.context().serial()) {
      t.entries.clear();
      t.context = p.context().serial();
    }
  }
  std::optional<DisplayTexture> entry = lookup(key, px);
  if (!entry) {
    DisplayTexture made = rasterise(p, key, size, px);
    DisplayTextures& t = display_textures();
    std::lock_guard lock(t.mutex);
    t.entries[{key, px}] = made;
    entry = made;
  }
  if (!entry->texture) {
    const gui::FontId font = gui::FontId::named(size, "Brinvel Serif");
    if (text.empty()) return Rect(x, y, x, y);
    return p.text(Vec2(x, y), gui::Align2::LEFT_CENTER, text, font, Color32::white() * opacity);
  }
  const float pad = std::ceil(0.25f * static_cast<float>(px)) / ppp;
  const float w = static_cast<float>(entry->width) / ppp;
  const float h = static_cast<float>(entry->height) / ppp;
  const float left = std::round((x - pad) * ppp) / ppp;
  const float top = std::round((y - h / 2) * ppp) / ppp;
  const Rect quad(left, top, left + w, top + h);
  p.image(entry->texture->id(), quad, Rect(0, 0, 1, 1), Color32::white() * opacity);
  return Rect(left + pad, top, left + w - pad, top + h);
}

float display_text_width(const Painter& p, std::string_view text, float size) {
  if (text.empty()) return 0;
  const float ppp = p.pixels_per_point();
  const uint32_t px = display_pixel_size(size, ppp);
  // Measured once per (text, pixel size): the headline is asked for every frame.
  static std::mutex mutex;
  static auto* widths = new std::map<std::pair<std::string, uint32_t>, float>();  // lives to the process's end
  float shaped = 0;
  {
    std::lock_guard lock(mutex);
    const std::pair<std::string, uint32_t> key(text, px);
    auto it = widths->find(key);
    if (it == widths->end()) {
      if (widths->size() > 256) widths->clear();
      it = widths->emplace(key, px == 0 ? 0 : shaped_logical_width(key.first, px)).first;
    }
    shaped = it->second;
  }
  if (shaped > 0) return shaped / ppp;
  return text_width(p, text, gui::FontId::named(size, "Brinvel Serif"));
}

uint64_t display_text_renders() { return renders.load(std::memory_order_relaxed); }

std::optional<DisplayTexture> cached_display_texture(std::string_view text, uint32_t px) {
  return lookup(std::string(text), px);
}

}  // namespace brinvel
