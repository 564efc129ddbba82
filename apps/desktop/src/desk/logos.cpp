/*
 * Picks a vendor mark for a model id and draws it, and prepares and draws the connector logos. A
 * mark goes from its embedded SVG text through a rasteriser into a cache shared by the whole
 * process, so later draws at the same pixel size reuse the texture. Connector PNGs skip that
 * cache: they are decoded together, and the caller keeps the returned handles and passes one to
 * each draw.
 */
#include "desk/logos.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "assets.h"
#include "base/text.h"
#include "gui/context.h"
#include "gui/image.h"

namespace brinvel {

using gui::Color32;

// The keys here must match those named in `provider_logo`, or the lookup there finds nothing.
const std::array<ProviderLogo, 8> PROVIDER_LOGOS = {{
    {"chatgpt", embedded_text("logos/chatgpt.svg")},
    {"codex", embedded_text("logos/codex.svg")},
    {"claude", embedded_text("logos/claude.svg")},
    {"gemini", embedded_text("logos/gemini.svg")},
    {"grok", embedded_text("logos/grok.svg")},
    {"deepseek", embedded_text("logos/deepseek.svg")},
    {"qwen", embedded_text("logos/qwen.svg")},
    {"zai", embedded_text("logos/zai.svg")},
}};

const std::array<ConnectorLogo, 5> CONNECTOR_LOGOS = {{
    {"gdrive", embedded_asset("connectors/gdrive.png"), false},
    {"gmail", embedded_asset("connectors/gmail.png"), false},
    {"gcal", embedded_asset("connectors/gcal.png"), false},
    {"github", embedded_asset("connectors/github.png"), true},
    {"notion", embedded_asset("connectors/notion.png"), false},
}};

namespace {
std::optional<ProviderLogo> logo_by_key(std::string_view key) {
  for (const ProviderLogo& logo : PROVIDER_LOGOS)
    if (logo.key == key) return logo;
  return std::nullopt;
}
}  // namespace

std::optional<ProviderLogo> provider_logo(std::string_view id, bool chatgpt_sign_in) {
  if (chatgpt_sign_in) return logo_by_key("chatgpt");
  // The shortest prefixes below, "gpt" and "glm", have three characters, so a shorter id can't
  // match.
  if (char_count(id) < 3) return std::nullopt;
  struct Rule {
    std::string_view prefix, key;
  };
  // The first match wins, but no prefix here begins another, so the order doesn't affect the
  // result. "openai/gpt-x" gets the codex mark through "openai/".
  static constexpr Rule RULES[] = {
      {"claude", "claude"}, {"anthropic/", "claude"}, {"gpt", "codex"},       {"openai/", "codex"},
      {"gemini", "gemini"}, {"google/", "gemini"},    {"grok", "grok"},       {"x-ai/", "grok"},
      {"deepseek", "deepseek"}, {"qwen", "qwen"},     {"z-ai/", "zai"},       {"glm", "zai"},
  };
  for (const Rule& rule : RULES)
    if (id.starts_with(rule.prefix)) return logo_by_key(rule.key);
  return std::nullopt;
}

TextureCache<std::string>& logo_textures() {
  static TextureCache<std::string> cache;
  return cache;
}

void paint_svg_logo(const gui::Painter& p, std::string_view key, std::string_view svg, float x, float y, float size,
                    float opacity) {
  const float ppp = p.pixels_per_point();
  // A size of 16 points at scale 1.5 gives 24 pixels; 4 points at scale 1 is raised to 8.
  const auto px = static_cast<uint32_t>(std::max(8.0f, std::round(size * ppp)));
  const std::string k(key);
  gui::TextureHandle texture;
  logo_textures().use_context(p.context().serial());
  if (auto found = logo_textures().find(k, px)) {
    texture = *found;
  } else {
    if (auto image = render_svg_square(svg, px))
      texture = p.context().load_texture(fmt::format("logo_{}_{}", key, px), *image, {.linear = true});
    // A failed rasterisation is stored too, as a null handle, so a bad document isn't rendered
    // again on every draw.
    logo_textures().insert(k, px, texture);
  }
  if (!texture) return;
  p.image(texture->id(), snapped_square(x, y, px, ppp), gui::Rect(0, 0, 1, 1), Color32::white() * opacity);
}

// Inverting comes before premultiplying: a fully transparent black texel turns white and is then
// multiplied to zero, whereas the other order would leave it bright. Alpha is untouched.
gui::ImageRgba connector_texels(gui::ImageRgba img, bool invert) {
  for (size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
    uint8_t* px = &img.pixels[i];
    if (invert)
      for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(255 - px[c]);
    const Color32 pm = Color32::from_unmultiplied(px[0], px[1], px[2], px[3]);
    px[0] = pm.r;
    px[1] = pm.g;
    px[2] = pm.b;
  }
  return img;
}

std::vector<gui::TextureHandle> load_connector_logos(gui::Context& ctx, std::span<const ConnectorLogo> rows) {
  std::vector<gui::TextureHandle> out;
  out.reserve(rows.size());
  for (const ConnectorLogo& row : rows) {
    auto decoded = gui::decode_png(std::string(reinterpret_cast<const char*>(row.png.data()), row.png.size()));
    if (!decoded) {
      std::fputs("bundled connector logo\n", stderr);
      std::abort();
    }
    // One handle is pushed per row, so index i of the result belongs to `rows[i]`.
    out.push_back(ctx.load_texture(fmt::format("logo_{}", row.id), connector_texels(std::move(*decoded), row.invert),
                                   {.linear = true}));
  }
  return out;
}

// A 128 x 64 texture in a box of 32 is scaled by 0.25 to 32 x 16. The larger side must not be
// zero, as it is the divisor.
gui::Rect texture_fit_rect(gui::Vec2 size, float x, float y, float box) {
  const float f = box / std::max(size.x, size.y);
  return gui::Rect::from_center_size({x, y}, size * f);
}

void paint_texture_fit(const gui::Painter& p, const gui::TextureHandle& texture, float x, float y, float box,
                       float opacity) {
  if (!texture || texture->size().x <= 0 || texture->size().y <= 0) return;
  p.image(texture->id(), texture_fit_rect(texture->size(), x, y, box), gui::Rect(0, 0, 1, 1),
          Color32::white() * opacity);
}

}  // namespace brinvel
