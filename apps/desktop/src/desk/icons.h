// The icon set: every icon of the interface is one `Icon`, drawn by
// `paint_icon` from the bundled sprite. The first draw at a pixel size
// rasterises the symbol in white and caches the texture; every later draw is
// one quad tinted with the caller's colour. Icons whose texture can't be made
// fall back on a hand-drawn vector picture (none for User to Database).
//
//   paint_icon(ui.painter(), Icon::Search, centre.x, centre.y, 9, Color32::grey(205));
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desk/svg_image.h"
#include "gui/painter.h"

namespace brinvel {

enum class Icon : uint8_t {
  User, SignOut, Help, Keyboard, Lock, Card, Bell, Palette, Robot, Database,
  Plus, Search, Chat, Code, Folder, Grid, Plug, Star, Settings, Sidebar,
  ChevronDown, ChevronRight, ChevronLeft, Paperclip, Sliders, Globe, Brain, Mic, ArrowUp, Stop,
  Copy, Retry, ThumbUp, ThumbDown, Edit, Share, Ghost, Close, Check, Branch,
  Terminal, Diff, Eye, Play, File, Image, Camera, Drive, GitHub, Mail,
  Calendar, Book, Download, Upload, Dots, Clock, Bolt, Shield, Map, Spark,
  Trash, Pin, At, Slash, Rewind, Window, Sun,
};
inline constexpr int ICON_COUNT = 67;

// Each icon's name, which is also its symbol id in the sprite.
inline constexpr std::array<std::string_view, ICON_COUNT> ICON_NAMES = {
    "User", "SignOut", "Help", "Keyboard", "Lock", "Card", "Bell", "Palette", "Robot", "Database",
    "Plus", "Search", "Chat", "Code", "Folder", "Grid", "Plug", "Star", "Settings", "Sidebar",
    "ChevronDown", "ChevronRight", "ChevronLeft", "Paperclip", "Sliders", "Globe", "Brain", "Mic", "ArrowUp", "Stop",
    "Copy", "Retry", "ThumbUp", "ThumbDown", "Edit", "Share", "Ghost", "Close", "Check", "Branch",
    "Terminal", "Diff", "Eye", "Play", "File", "Image", "Camera", "Drive", "GitHub", "Mail",
    "Calendar", "Book", "Download", "Upload", "Dots", "Clock", "Bolt", "Shield", "Map", "Spark",
    "Trash", "Pin", "At", "Slash", "Rewind", "Window", "Sun",
};
inline std::string_view icon_name(Icon icon) { return ICON_NAMES[static_cast<size_t>(icon)]; }

// The bundled sprite: one <symbol> per icon, 512 units high.
extern const std::string_view ICON_SPRITE;

// One symbol cut out of `sprite` as a document of its own, drawn in white;
// nothing when the sprite has no such symbol.
std::optional<std::string> icon_document(std::string_view sprite, std::string_view name);

// 2 x half-size points at this scale, in whole pixels, at least 8.
uint32_t icon_pixel_size(float half_size, float pixels_per_point);

// The icon textures of one sprite. The lock is held only to look up and to
// insert; a failed rasterisation is remembered and not tried again.
class IconTextures {
 public:
  using Rasterizer = std::function<Result<gui::ImageRgba>(std::string_view svg, uint32_t px)>;
  explicit IconTextures(std::string_view sprite, Rasterizer rasterize = render_svg_square);

  // The cached texture of (icon, px), built on first use; null when it can't
  // be made.
  gui::TextureHandle texture(gui::Context& ctx, Icon icon, uint32_t px);
  // What a draw of (icon, px) would find, without building anything.
  std::optional<gui::TextureHandle> cached(Icon icon, uint32_t px) const { return cache_.find(icon, px); }

 private:
  std::string_view sprite_;
  Rasterizer rasterize_;
  TextureCache<Icon> cache_;
};

// The process-wide cache of the bundled sprite, made on first use.
IconTextures& icon_textures();

// Draws the icon as a square of about 2 x half_size points centred on (x, y),
// in `color` (premultiplied, alpha included).
void paint_icon(const gui::Painter& p, Icon icon, float x, float y, float half_size, gui::Color32 color);
// The same through the given cache.
void paint_icon(IconTextures& textures, const gui::Painter& p, Icon icon, float x, float y, float half_size,
                gui::Color32 color);

// One piece of an icon's vector picture, in units of the half-size from the
// icon's centre.
struct IconShape {
  enum Kind : uint8_t { Line, Polyline, FilledPolygon, Circle, Disc, Ellipse, RoundRect, FilledRoundRect, Arc, Sparkle };
  Kind kind = Line;
  std::vector<gui::Vec2> points;  // Ellipse/Circle/Disc/Arc/Sparkle: the centre; rectangles: two corners
  float radius = 0, radius_y = 0;  // radius_y: the ellipse's vertical radius
  float start = 0, end = 0;        // arc angles, radians
  float width = 1.25f;             // stroke width, points
};
// The picture drawn when the icon has no texture; empty for User to Database.
std::vector<IconShape> icon_fallback_shapes(Icon icon);
void paint_icon_fallback(const gui::Painter& p, Icon icon, float x, float y, float half_size, gui::Color32 color);

}  // namespace brinvel
