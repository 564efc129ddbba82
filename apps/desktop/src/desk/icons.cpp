/*
 * Paints an icon by one of two routes. The first cuts the icon's symbol out of the sprite,
 * rasterises it in white at the exact pixel size, caches the texture and tints it when drawing.
 * When that gives no texture, the second draws a simple picture from lines, arcs and fills. Those
 * pictures are laid out around (0, 0), with 1 standing for half the icon's size and y downward,
 * and are scaled at paint time.
 */
#include "desk/icons.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "assets.h"
#include "desk/glass.h"
#include "gui/context.h"

namespace brinvel {

using gui::Color32;
using gui::Painter;
using gui::Vec2;

// Read when the shared texture store is first built, so icons must not be painted while globals
// are still being initialised.
const std::string_view ICON_SPRITE = embedded_text("icons/sprite.svg");

// Finds the symbol by plain text search, not by parsing XML, so the sprite must keep to a form: id
// as the first attribute, double quotes and a closing tag. If a needed piece is missing the result
// is nullopt.
std::optional<std::string> icon_document(std::string_view sprite, std::string_view name) {
  // The closing quote is part of the search, so a name does not match a longer one that begins
  // with it.
  const std::string open = "<symbol id=\"" + std::string(name) + "\"";
  const size_t start = sprite.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t close = sprite.find("</symbol>", start);
  if (close == std::string_view::npos) return std::nullopt;
  // Ends before the closing tag, which keeps the searches below from running into the next symbol.
  const std::string_view symbol = sprite.substr(start, close - start);

  constexpr std::string_view VIEW_BOX = "viewBox=\"";
  const size_t vb = symbol.find(VIEW_BOX);
  if (vb == std::string_view::npos) return std::nullopt;
  const size_t vb_end = symbol.find('"', vb + VIEW_BOX.size());
  if (vb_end == std::string_view::npos) return std::nullopt;
  const std::string_view view_box = symbol.substr(vb + VIEW_BOX.size(), vb_end - vb - VIEW_BOX.size());

  // The first '>' is taken as the end of the opening tag, so no attribute in that tag may contain
  // one. Of the tag's attributes just viewBox is carried over; stroke or fill settings have to sit
  // on the elements inside.
  const size_t tag_end = symbol.find('>');
  if (tag_end == std::string_view::npos) return std::nullopt;
  std::string inner(symbol.substr(tag_end + 1));
  constexpr std::string_view CURRENT = "currentColor";
  // White is what lets the tint work: multiplied by the paint colour it gives that colour. The
  // search resumes 7 characters on, the length of "#ffffff", and so skips what was just written.
  for (size_t at = inner.find(CURRENT); at != std::string::npos; at = inner.find(CURRENT, at + 7))
    inner.replace(at, CURRENT.size(), "#ffffff");

  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"" + std::string(view_box) + "\" color=\"#fff\">" +
         inner + "</svg>";
}

// The full side in physical pixels: a half size of 8 at 1.5 pixels per point gives 24. Small icons
// are held at 8 pixels.
uint32_t icon_pixel_size(float half_size, float ppp) {
  return static_cast<uint32_t>(std::max(8.0f, std::round(2 * half_size * ppp)));
}

IconTextures::IconTextures(std::string_view sprite, Rasterizer rasterize)
    : sprite_(sprite), rasterize_(std::move(rasterize)) {}

// Returns the texture for this icon and pixel size, making it on the first request. An empty
// handle means the symbol was missing or could not be rasterised, and tells the painter to use the
// fallback.
gui::TextureHandle IconTextures::texture(gui::Context& ctx, Icon icon, uint32_t px) {
  // Has to come before the lookup, since texture handles belong to one context and must not be
  // served to another.
  cache_.use_context(ctx.serial());
  if (auto found = cache_.find(icon, px)) return *found;
  gui::TextureHandle texture;
  if (auto doc = icon_document(sprite_, icon_name(icon))) {
    if (auto image = rasterize_(*doc, px))
      texture = ctx.load_texture(fmt::format("web_icon_{}_{}", icon_name(icon), px), *image, {.linear = true});
  }
  // A failure is stored too, as an empty handle, so that a missing icon is not searched for and
  // rasterised again on each frame.
  cache_.insert(icon, px, texture);
  return texture;
}

// Built at the first call and kept until the program ends, so icons painted through the short
// overload share one cache.
IconTextures& icon_textures() {
  static IconTextures textures(ICON_SPRITE);
  return textures;
}

void paint_icon(const Painter& p, Icon icon, float x, float y, float half_size, Color32 color) {
  paint_icon(icon_textures(), p, icon, x, y, half_size, color);
}

void paint_icon(IconTextures& textures, const Painter& p, Icon icon, float x, float y, float half_size,
                Color32 color) {
  const float ppp = p.pixels_per_point();
  // The texture is made for this pixel count, and the square below is built from the same number
  // rather than from half_size, so the picture is not scaled by a differing size.
  const uint32_t px = icon_pixel_size(half_size, ppp);
  if (gui::TextureHandle texture = textures.texture(p.context(), icon, px)) {
    p.image(texture->id(), snapped_square(x, y, px, ppp), gui::Rect(0, 0, 1, 1), color);
    return;
  }
  paint_icon_fallback(p, icon, x, y, half_size, color);
}

namespace {

constexpr float PI = std::numbers::pi_v<float>;

// These builders fill IconShape in the order kind, points, radius, second radius, start, end,
// width. Points and radii are in icon units and grow with the icon; the width is in points and
// stays the same at any size.
IconShape line(Vec2 a, Vec2 b, float w = 1.25f) { return {IconShape::Line, {a, b}, 0, 0, 0, 0, w}; }
IconShape poly(std::vector<Vec2> pts, float w = 1.25f) { return {IconShape::Polyline, std::move(pts), 0, 0, 0, 0, w}; }
IconShape fill(std::vector<Vec2> pts) { return {IconShape::FilledPolygon, std::move(pts)}; }
IconShape circle(Vec2 c, float r) { return {IconShape::Circle, {c}, r}; }
IconShape disc(Vec2 c, float r) { return {IconShape::Disc, {c}, r}; }
IconShape ellipse(Vec2 c, float rx, float ry, float w = 1.25f) { return {IconShape::Ellipse, {c}, rx, ry, 0, 0, w}; }
// Takes two opposite corners, upper left first, then the corner radius.
IconShape rect(Vec2 a, Vec2 b, float r) { return {IconShape::RoundRect, {a, b}, r}; }
IconShape rect_filled(Vec2 a, Vec2 b, float r) { return {IconShape::FilledRoundRect, {a, b}, r}; }
// Angles are in radians and grow clockwise on screen, because y points down: 0 is right and PI / 2
// is the bottom, so 0 to PI is the lower half. There is no width parameter because stroke_arc has
// a fixed one.
IconShape arc(Vec2 c, float r, float from, float to) { return {IconShape::Arc, {c}, r, 0, from, to}; }
IconShape sparkle(Vec2 c, float r) { return {IconShape::Sparkle, {c}, r}; }

// `count` segments from radius r0 to r1 at angles k x 2pi / count.
void rays(std::vector<IconShape>& out, int count, float r0, float r1, float w = 1.25f) {
  for (int k = 0; k < count; ++k) {
    // With a count of 8 the rays are 45 degrees apart, the first pointing right.
    const float a = static_cast<float>(k) * 2 * PI / static_cast<float>(count);
    out.push_back(line({r0 * std::cos(a), r0 * std::sin(a)}, {r1 * std::cos(a), r1 * std::sin(a)}, w));
  }
}

}  // namespace

// The shapes are painted in list order, so later ones lie on top.
std::vector<IconShape> icon_fallback_shapes(Icon icon) {
  std::vector<IconShape> s;
  switch (icon) {
    case Icon::Plus: s = {line({-0.8f, 0}, {0.8f, 0}), line({0, -0.8f}, {0, 0.8f})}; break;
    case Icon::Search: s = {circle({-0.15f, -0.15f}, 0.58f), line({0.3f, 0.3f}, {0.82f, 0.82f})}; break;
    case Icon::Chat:
      // The tail is left open where it meets the bubble's lower edge at y 0.5, which already draws
      // that side.
      s = {rect({-0.85f, -0.75f}, {0.85f, 0.5f}, 0.38f), poly({{-0.45f, 0.5f}, {-0.55f, 0.9f}, {-0.05f, 0.5f}})};
      break;
    case Icon::Code:
      s = {poly({{-0.35f, -0.6f}, {-0.9f, 0}, {-0.35f, 0.6f}}), poly({{0.35f, -0.6f}, {0.9f, 0}, {0.35f, 0.6f}})};
      break;
    case Icon::Folder:
      // A polyline does not close by itself, so the first point is repeated at the end; other
      // closed outlines below do the same.
      s = {poly({{-0.85f, 0.7f}, {-0.85f, -0.65f}, {-0.25f, -0.65f}, {-0.05f, -0.4f}, {0.85f, -0.4f}, {0.85f, 0.7f},
                 {-0.85f, 0.7f}})};
      break;
    case Icon::Grid:
      s = {rect({-0.76f, -0.76f}, {-0.14f, -0.14f}, 0.18f), rect({0.14f, -0.76f}, {0.76f, -0.14f}, 0.18f),
           rect({-0.76f, 0.14f}, {-0.14f, 0.76f}, 0.18f), rect({0.14f, 0.14f}, {0.76f, 0.76f}, 0.18f)};
      break;
    case Icon::Plug:
      s = {line({-0.3f, -0.9f}, {-0.3f, -0.45f}), line({0.3f, -0.9f}, {0.3f, -0.45f}),
           rect({-0.65f, -0.45f}, {0.65f, 0.2f}, 0.3f), line({0, 0.2f}, {0, 0.9f})};
      break;
    case Icon::Star: {
      std::vector<Vec2> pts;
      // Eleven points: five tips at radius 0.9 and five notches at 0.42 in turn, 36 degrees apart
      // from the top, then the first tip again to close the outline.
      for (int k = 0; k <= 10; ++k) {
        const float a = static_cast<float>(k) * PI / 5 - PI / 2;
        const float r = k % 2 == 0 ? 0.9f : 0.42f;
        pts.emplace_back(r * std::cos(a), r * std::sin(a));
      }
      s = {poly(std::move(pts), 1.0625f)};
      break;
    }
    case Icon::Settings:
      s = {circle({0, 0}, 0.3f)};
      // The teeth start at 0.62, the radius of the outer circle added next, so they stand on its
      // rim.
      rays(s, 8, 0.62f, 0.86f, 1.375f);
      s.push_back(circle({0, 0}, 0.62f));
      break;
    case Icon::Sidebar: s = {rect({-0.9f, -0.75f}, {0.9f, 0.75f}, 0.3f), line({-0.25f, -0.75f}, {-0.25f, 0.75f})}; break;
    case Icon::ChevronDown: s = {poly({{-0.55f, -0.25f}, {0, 0.3f}, {0.55f, -0.25f}})}; break;
    case Icon::ChevronRight: s = {poly({{-0.25f, -0.55f}, {0.3f, 0}, {-0.25f, 0.55f}})}; break;
    case Icon::ChevronLeft: s = {poly({{0.25f, -0.55f}, {-0.3f, 0}, {0.25f, 0.55f}})}; break;
    case Icon::Paperclip:
      s = {arc({0, 0.25f}, 0.45f, 0, PI), line({-0.45f, 0.25f}, {-0.45f, -0.5f}), line({0.45f, 0.25f}, {0.45f, -0.3f}),
           arc({0.17f, -0.5f}, 0.28f, PI, 2 * PI), line({-0.1f, -0.5f}, {-0.1f, 0.2f})};
      break;
    case Icon::Sliders:
      // Each knob comes after its track and so covers the line beneath it.
      s = {line({-0.85f, -0.5f}, {0.85f, -0.5f}), disc({0.3f, -0.5f}, 0.22f), line({-0.85f, 0}, {0.85f, 0}),
           disc({-0.35f, 0}, 0.22f), line({-0.85f, 0.5f}, {0.85f, 0.5f}), disc({0.15f, 0.5f}, 0.22f)};
      break;
    case Icon::Globe:
      s = {circle({0, 0}, 0.85f), line({-0.85f, 0}, {0.85f, 0}, 1), ellipse({0, 0}, 0.38f, 0.85f, 1)};
      break;
    case Icon::Brain:
      // The right half mirrors the left: an angle a on one side becomes PI - a on the other, so
      // 0.5 PI to 1.6 PI turns into -0.6 PI to 0.5 PI. Change both together.
      s = {arc({-0.25f, -0.1f}, 0.5f, 0.5f * PI, 1.6f * PI), arc({0.25f, -0.1f}, 0.5f, -0.6f * PI, 0.5f * PI),
           line({0, -0.75f}, {0, 0.8f}), arc({-0.25f, 0.4f}, 0.4f, 0.5f * PI, 1.2f * PI),
           arc({0.25f, 0.4f}, 0.4f, -0.2f * PI, 0.5f * PI)};
      break;
    case Icon::Mic:
      s = {rect({-0.3f, -0.9f}, {0.3f, 0.25f}, 0.3f), arc({0, 0}, 0.6f, 0, PI), line({0, 0.6f}, {0, 0.9f})};
      break;
    case Icon::ArrowUp:
      s = {line({0, 0.8f}, {0, -0.75f}, 1.375f), poly({{-0.6f, -0.15f}, {0, -0.78f}, {0.6f, -0.15f}}, 1.375f)};
      break;
    case Icon::Stop: s = {rect_filled({-0.5f, -0.5f}, {0.5f, 0.5f}, 0.22f)}; break;
    case Icon::Copy:
      // The front sheet is a whole rectangle; of the one behind, just the part that sticks out is
      // drawn, so no line crosses the front sheet.
      s = {rect({-0.35f, -0.35f}, {0.85f, 0.85f}, 0.25f),
           poly({{0.35f, -0.6f}, {0.35f, -0.85f}, {-0.85f, -0.85f}, {-0.85f, 0.35f}, {-0.6f, 0.35f}})};
      break;
    case Icon::Retry:
      s = {arc({0, 0}, 0.7f, -0.1f * PI, 1.6f * PI), poly({{0.35f, -0.95f}, {0.72f, -0.62f}, {0.3f, -0.35f}})};
      break;
    case Icon::ThumbUp:
      s = {rect({-0.9f, -0.1f}, {-0.55f, 0.85f}, 0.1f),
           poly({{-0.4f, -0.1f}, {0, -0.85f}, {0.2f, -0.75f}, {0.1f, -0.15f}, {0.75f, -0.15f}, {0.85f, 0.05f},
                 {0.65f, 0.85f}, {-0.4f, 0.85f}})};
      break;
    case Icon::ThumbDown:
      // The thumb-up picture with each y negated; a change to one has to be repeated in the other.
      s = {rect({-0.9f, -0.85f}, {-0.55f, 0.1f}, 0.1f),
           poly({{-0.4f, 0.1f}, {0, 0.85f}, {0.2f, 0.75f}, {0.1f, 0.15f}, {0.75f, 0.15f}, {0.85f, -0.05f},
                 {0.65f, -0.85f}, {-0.4f, -0.85f}})};
      break;
    case Icon::Edit:
      s = {poly({{-0.8f, 0.8f}, {-0.75f, 0.4f}, {0.45f, -0.8f}, {0.8f, -0.45f}, {-0.4f, 0.75f}, {-0.8f, 0.8f}})};
      break;
    case Icon::Share:
      s = {line({0, 0.3f}, {0, -0.85f}), poly({{-0.45f, -0.45f}, {0, -0.88f}, {0.45f, -0.45f}}),
           poly({{-0.4f, -0.05f}, {-0.8f, -0.05f}, {-0.8f, 0.85f}, {0.8f, 0.85f}, {0.8f, -0.05f}, {0.4f, -0.05f}})};
      break;
    case Icon::Ghost:
      // The dome ends at (-0.7, -0.15) and (0.7, -0.15), exactly where the body's outline starts
      // and stops.
      s = {arc({0, -0.15f}, 0.7f, PI, 2 * PI),
           poly({{-0.7f, -0.15f}, {-0.7f, 0.8f}, {-0.35f, 0.55f}, {0, 0.8f}, {0.35f, 0.55f}, {0.7f, 0.8f},
                 {0.7f, -0.15f}}),
           disc({-0.25f, -0.2f}, 0.12f), disc({0.25f, -0.2f}, 0.12f)};
      break;
    case Icon::Close: s = {line({-0.6f, -0.6f}, {0.6f, 0.6f}), line({0.6f, -0.6f}, {-0.6f, 0.6f})}; break;
    case Icon::Check: s = {poly({{-0.7f, 0.05f}, {-0.2f, 0.55f}, {0.75f, -0.5f}}, 1.375f)}; break;
    case Icon::Branch:
      // The links start and stop about at the rims, not the centres: a circle at y -0.65 with
      // radius 0.22 ends at -0.43, and the line begins at -0.42. The circles are hollow, so a
      // longer line would show inside.
      s = {circle({-0.45f, -0.65f}, 0.22f), circle({-0.45f, 0.65f}, 0.22f), circle({0.5f, -0.3f}, 0.22f),
           line({-0.45f, -0.42f}, {-0.45f, 0.42f}), poly({{0.5f, -0.08f}, {0.5f, 0.1f}, {-0.3f, 0.45f}})};
      break;
    case Icon::Terminal:
      s = {rect({-0.9f, -0.75f}, {0.9f, 0.75f}, 0.28f), poly({{-0.5f, -0.3f}, {-0.15f, 0}, {-0.5f, 0.3f}}),
           line({0.05f, 0.35f}, {0.5f, 0.35f})};
      break;
    case Icon::Diff:
      s = {line({-0.45f, -0.75f}, {-0.45f, -0.05f}), line({-0.8f, -0.4f}, {-0.1f, -0.4f}),
           line({0.1f, 0.45f}, {0.8f, 0.45f}), line({-0.6f, 0.85f}, {0.6f, -0.85f}, 1)};
      break;
    case Icon::Eye: s = {ellipse({0, 0}, 0.9f, 0.52f), disc({0, 0}, 0.24f)}; break;
    case Icon::Play: s = {fill({{-0.45f, -0.7f}, {0.75f, 0}, {-0.45f, 0.7f}})}; break;
    case Icon::File:
      // One stroke draws everything: round the page, back to (0.15, -0.9), then down and across
      // for the folded corner.
      s = {poly({{0.15f, -0.9f}, {-0.7f, -0.9f}, {-0.7f, 0.9f}, {0.7f, 0.9f}, {0.7f, -0.35f}, {0.15f, -0.9f},
                 {0.15f, -0.35f}, {0.7f, -0.35f}})};
      break;
    case Icon::Image:
      s = {rect({-0.9f, -0.75f}, {0.9f, 0.75f}, 0.25f),
           poly({{-0.6f, 0.5f}, {-0.15f, 0}, {0.15f, 0.3f}, {0.35f, 0.1f}, {0.65f, 0.5f}}), disc({0.4f, -0.35f}, 0.14f)};
      break;
    case Icon::Camera:
      s = {rect({-0.9f, -0.5f}, {0.9f, 0.8f}, 0.25f), poly({{-0.35f, -0.5f}, {-0.2f, -0.8f}, {0.2f, -0.8f}, {0.35f, -0.5f}}),
           circle({0, 0.15f}, 0.32f)};
      break;
    case Icon::Drive:
      s = {poly({{-0.3f, -0.8f}, {0.3f, -0.8f}, {0.9f, 0.3f}, {0.6f, 0.8f}, {-0.6f, 0.8f}, {-0.9f, 0.3f}, {-0.3f, -0.8f}}),
           line({-0.6f, 0.8f}, {0, -0.25f}, 1)};
      break;
    case Icon::GitHub:
      s = {circle({0, 0}, 0.85f), arc({0, 0.05f}, 0.35f, PI, 2 * PI), line({-0.35f, 0.05f}, {-0.25f, 0.7f}),
           line({0.35f, 0.05f}, {0.25f, 0.7f})};
      break;
    case Icon::Mail:
      s = {rect({-0.9f, -0.65f}, {0.9f, 0.65f}, 0.22f), poly({{-0.75f, -0.45f}, {0, 0.1f}, {0.75f, -0.45f}})};
      break;
    case Icon::Calendar:
      s = {rect({-0.85f, -0.65f}, {0.85f, 0.85f}, 0.25f), line({-0.85f, -0.2f}, {0.85f, -0.2f}),
           line({-0.4f, -0.9f}, {-0.4f, -0.5f}), line({0.4f, -0.9f}, {0.4f, -0.5f})};
      break;
    case Icon::Book:
      // The outline closes at the top of the spine and the same stroke then runs down it to y
      // 0.85.
      s = {poly({{0, -0.6f}, {-0.85f, -0.8f}, {-0.85f, 0.65f}, {0, 0.85f}, {0.85f, 0.65f}, {0.85f, -0.8f}, {0, -0.6f},
                 {0, 0.85f}})};
      break;
    case Icon::Download:
      s = {line({0, -0.85f}, {0, 0.35f}), poly({{-0.45f, -0.05f}, {0, 0.4f}, {0.45f, -0.05f}}),
           line({-0.8f, 0.85f}, {0.8f, 0.85f})};
      break;
    case Icon::Upload:
      s = {line({0, 0.35f}, {0, -0.85f}), poly({{-0.45f, -0.4f}, {0, -0.88f}, {0.45f, -0.4f}}),
           line({-0.8f, 0.85f}, {0.8f, 0.85f})};
      break;
    case Icon::Dots: s = {disc({-0.65f, 0}, 0.15f), disc({0, 0}, 0.15f), disc({0.65f, 0}, 0.15f)}; break;
    case Icon::Clock: s = {circle({0, 0}, 0.85f), poly({{0, -0.5f}, {0, 0}, {0.4f, 0.3f}})}; break;
    case Icon::Bolt:
      // Not convex, yet the fan fills it properly: the average of the six corners lies near
      // (-0.01, 0) and sees all six edges. Moving a corner can break that.
      s = {fill({{0.15f, -0.95f}, {-0.6f, 0.15f}, {-0.05f, 0.15f}, {-0.2f, 0.95f}, {0.6f, -0.15f}, {0.05f, -0.15f}})};
      break;
    case Icon::Shield:
      s = {poly({{0, -0.9f}, {0.8f, -0.55f}, {0.7f, 0.25f}, {0, 0.9f}, {-0.7f, 0.25f}, {-0.8f, -0.55f}, {0, -0.9f}}),
           poly({{-0.35f, 0}, {-0.05f, 0.3f}, {0.4f, -0.25f}})};
      break;
    case Icon::Map:
      s = {poly({{-0.85f, -0.6f}, {-0.3f, -0.85f}, {0.3f, -0.6f}, {0.85f, -0.85f}, {0.85f, 0.6f}, {0.3f, 0.85f},
                 {-0.3f, 0.6f}, {-0.85f, 0.85f}, {-0.85f, -0.6f}}),
           line({-0.3f, -0.85f}, {-0.3f, 0.6f}, 1), line({0.3f, -0.6f}, {0.3f, 0.85f}, 1)};
      break;
    case Icon::Spark: s = {sparkle({-0.12f, 0.12f}, 0.82f), sparkle({0.62f, -0.62f}, 0.34f)}; break;
    case Icon::Trash:
      s = {line({-0.85f, -0.55f}, {0.85f, -0.55f}), poly({{-0.3f, -0.55f}, {-0.3f, -0.85f}, {0.3f, -0.85f}, {0.3f, -0.55f}}),
           poly({{-0.6f, -0.55f}, {-0.5f, 0.85f}, {0.5f, 0.85f}, {0.6f, -0.55f}})};
      break;
    case Icon::Pin: s = {circle({0, -0.3f}, 0.45f), line({0, 0.15f}, {0, 0.9f})}; break;
    case Icon::At:
      s = {circle({0, 0}, 0.32f), arc({0, 0}, 0.82f, -0.1f * PI, 1.75f * PI), line({0.32f, -0.2f}, {0.32f, 0.25f}),
           arc({0.57f, 0.25f}, 0.25f, 0, PI)};
      break;
    case Icon::Slash: s = {rect({-0.9f, -0.8f}, {0.9f, 0.8f}, 0.3f), line({-0.25f, 0.45f}, {0.25f, -0.45f})}; break;
    case Icon::Rewind:
      s = {arc({0, 0}, 0.72f, 0.9f * PI, 2.6f * PI), poly({{-0.95f, -0.55f}, {-0.72f, -0.05f}, {-0.25f, -0.25f}}),
           poly({{0, -0.4f}, {0, 0.05f}, {0.3f, 0.25f}})};
      break;
    case Icon::Window: s = {rect({-0.9f, -0.75f}, {0.9f, 0.75f}, 0.28f), line({-0.9f, -0.3f}, {0.9f, -0.3f})}; break;
    case Icon::Sun:
      s = {circle({0, 0}, 0.38f)};
      // Unlike the settings teeth, these rays start well outside the disc's rim at 0.38 and float
      // free of it.
      rays(s, 8, 0.68f, 0.9f);
      break;
    default: break;  // User to Database have no vector picture
  }
  // Empty for an icon without a picture, in which case the fallback paints nothing.
  return s;
}

void paint_icon_fallback(const Painter& p, Icon icon, float x, float y, float h, Color32 color) {
  const Vec2 c(x, y);
  // Turns icon units into points: with h 8, an offset of 0.5 lands 4 points from the centre.
  auto at = [&](Vec2 v) { return c + v * h; };
  for (const IconShape& s : icon_fallback_shapes(icon)) {
    std::vector<Vec2> pts;
    pts.reserve(s.points.size());
    for (Vec2 v : s.points) pts.push_back(at(v));
    const gui::Stroke stroke{s.width, color};
    switch (s.kind) {
      // Cases index pts without checking its size; they rely on the builders above, which give a
      // line two points, a rectangle two and a round shape one.
      case IconShape::Line: p.line_segment(pts[0], pts[1], stroke); break;
      case IconShape::Polyline: stroke_polyline(p, pts, s.width, color); break;
      case IconShape::FilledPolygon: fill_convex_polygon(p, pts, color); break;
      case IconShape::Circle: p.circle_stroke(pts[0], s.radius * h, stroke); break;
      case IconShape::Disc: p.circle_filled(pts[0], s.radius * h, color); break;
      case IconShape::Ellipse: p.ellipse_stroke(pts[0], {s.radius * h, s.radius_y * h}, stroke); break;
      case IconShape::RoundRect:
        // The corner radius is rounded to whole points after scaling: 0.3 at h 8 is 2.4 and
        // becomes 2.
        p.rect_stroke(gui::Rect(pts[0], pts[1]), whole_radius(s.radius * h), stroke, gui::StrokeKind::Middle);
        break;
      case IconShape::FilledRoundRect: p.rect_filled(gui::Rect(pts[0], pts[1]), whole_radius(s.radius * h), color); break;
      // The shape's own width is not passed on; arcs come out 1.25 points wide.
      case IconShape::Arc: stroke_arc(p, pts[0], s.radius * h, s.start, s.end, color); break;
      case IconShape::Sparkle: {
        const float r = s.radius;
        constexpr float K = 0.26f;
        // Four tips at distance r, alternating with four points at 0.26 r both across and down,
        // which pull the sides inward into a star.
        const Vec2 offsets[8] = {{0, -r}, {K * r, -K * r}, {r, 0}, {K * r, K * r}, {0, r}, {-K * r, K * r}, {-r, 0}, {-K * r, -K * r}};
        std::vector<gui::Vertex> verts{{pts[0], {}, color}};
        for (Vec2 o : offsets) verts.push_back({pts[0] + o * h, {}, color});
        std::vector<uint32_t> idx;
        // A fan round the centre, which sees each edge although the star is not convex. The
        // remainder wraps the last triangle: for i 8 it joins corner 8 to corner 1.
        for (uint32_t i = 1; i <= 8; ++i) idx.insert(idx.end(), {0, i, i % 8 + 1});
        p.mesh(verts, idx);
        break;
      }
    }
  }
}

}  // namespace brinvel
