// Vendor marks beside model names and service logos on connector rows. The
// model marks are SVG documents rasterised on demand per pixel size and
// cached for the life of the process; the connector logos are PNGs decoded
// into textures once per desk. The marks are their owners' trademarks, shown
// only to name the vendor or service.
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "desk/svg_image.h"
#include "gui/painter.h"

namespace brinvel {

struct ProviderLogo {
  std::string_view key;  // "chatgpt", "codex", "claude", ...
  std::string_view svg;
};
// The eight model-vendor marks.
extern const std::array<ProviderLogo, 8> PROVIDER_LOGOS;

// The mark for a model id (case-sensitive prefixes); the ChatGPT sign-in
// always shows the ChatGPT mark.
std::optional<ProviderLogo> provider_logo(std::string_view model_id, bool chatgpt_sign_in);

struct ConnectorLogo {
  std::string_view id;  // "gdrive", "gmail", "gcal", "github", "notion"
  std::span<const unsigned char> png;
  bool invert = false;  // a dark mark shown light
};
extern const std::array<ConnectorLogo, 5> CONNECTOR_LOGOS;

// The process-wide cache of rasterised marks, keyed by (key, pixel size).
TextureCache<std::string>& logo_textures();

// Draws the mark as a square of about `size` points centred on (x, y). The
// document is read only when (key, pixel size) isn't cached yet, so one key
// must always come with the same document.
void paint_svg_logo(const gui::Painter& p, std::string_view key, std::string_view svg, float x, float y, float size,
                    float opacity);

// The connector textures in the order of `rows`. The PNGs are part of the
// program: one that doesn't decode stops it.
std::vector<gui::TextureHandle> load_connector_logos(gui::Context& ctx,
                                                     std::span<const ConnectorLogo> rows = CONNECTOR_LOGOS);

// Straight RGBA turned into the premultiplied texels of a connector logo,
// the colours inverted first when asked.
gui::ImageRgba connector_texels(gui::ImageRgba straight, bool invert);

// Draws the texture centred on (x, y), its larger side `box` points long.
void paint_texture_fit(const gui::Painter& p, const gui::TextureHandle& texture, float x, float y, float box,
                       float opacity);
// Where `paint_texture_fit` puts a texture of `size` pixels.
gui::Rect texture_fit_rect(gui::Vec2 size, float x, float y, float box);

}  // namespace brinvel
