/*
 * Turns shapes and text given in points into Dear ImGui geometry in physical pixels. A drawing
 * call checks visibility and the clip, asks the context for the draw list of its layer and clip,
 * then appends vertices faded by the painter's opacity. The methods that derive a painter return a
 * changed copy and leave the source alone. Text is measured and drawn through one layout function
 * that hands over finished rows, so both agree on sizes. OpenGL callbacks are only queued here, as
 * markers in the draw list, and run when the frame renders.
 */
#include "gui/painter.h"


#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"

#include "gui/bidi.h"
#include "gui/context_impl.h"

namespace brinvel::gui {

namespace {

struct Target {
  ImDrawList* list = nullptr;
  float ppp = 1;
};

ImVec2 px(Vec2 p, float ppp) { return ImVec2(p.x * ppp, p.y * ppp); }

// The points' bounding box grown by half a stroke and the anti-aliasing fringe.
Rect bounds_of(std::span<const Vec2> points, float width) {
  Rect b = Rect::nothing();
  for (Vec2 p : points) b = b.unite(Rect(p, p));
  // Only half the stroke is added here; BRINVEL_TARGET grows the bounds by one more point before
  // its clip test.
  return b.expand(width / 2);
}

}  // namespace

// For example, a size of (40, 20) at (100, 50) with x Center and y Max starts at (80, 30).
Rect Align2::anchor_rect(Vec2 pos, Vec2 size) const {
  Vec2 min = pos;
  if (x == Align::Center) min.x -= size.x / 2;
  if (x == Align::Max) min.x -= size.x;
  if (y == Align::Center) min.y -= size.y / 2;
  if (y == Align::Max) min.y -= size.y;
  return Rect::from_min_size(min, size);
}

// Intersecting means a derived painter can narrow the clip but not widen it.
Painter Painter::with_clip_rect(const Rect& r) const {
  Painter p = *this;
  p.clip_ = clip_.intersect(r);
  return p;
}
Painter Painter::with_layer(Layer layer) const {
  Painter p = *this;
  p.layer_ = layer;
  return p;
}
Painter Painter::with_opacity(float factor) const {
  Painter p = *this;
  p.opacity_ = opacity_ * std::clamp(factor, 0.0f, 1.0f);
  return p;
}
float Painter::pixels_per_point() const { return ctx_ ? ctx_->impl().ppp : 1.0f; }

// The list to draw into, or none when nothing would show: a shape wholly
// outside the clip emits no geometry, so a long list costs what is visible.
#define BRINVEL_TARGET(color, bounds)                                          \
  if (!is_visible() || !clip_.is_positive()) return;                          \
  if (!clip_.intersects((bounds).expand(1))) return;                          \
  const Color32 col_ = (color) * opacity_;                                     \
  if (col_.a == 0) return;                                                     \
  Context::Impl& m_ = ctx_->impl();                                            \
  const float ppp = m_.ppp;                                                    \
  ImDrawList* dl = m_.list_for(layer_, clip_);                                 \
  const ImU32 col = to_imgui(col_);

// BRINVEL_TARGET returns from the enclosing function when nothing would show, and otherwise
// declares the ppp, dl and col used after it. It therefore fits only void functions, once per
// scope, and its visibility test must come before ctx_ is dereferenced.
void Painter::rect_filled(const Rect& r, float radius, Color32 fill) const {
  BRINVEL_TARGET(fill, r)
  dl->AddRectFilled(px(r.min, ppp), px(r.max, ppp), col, std::max(0.0f, radius) * ppp);
}

void Painter::rect_filled_corners(const Rect& r, float radius, uint8_t corners, Color32 fill) const {
  BRINVEL_TARGET(fill, r)
  ImDrawFlags flags = 0;
  if (corners & CORNER_TOP_LEFT) flags |= ImDrawFlags_RoundCornersTopLeft;
  if (corners & CORNER_TOP_RIGHT) flags |= ImDrawFlags_RoundCornersTopRight;
  if (corners & CORNER_BOTTOM_LEFT) flags |= ImDrawFlags_RoundCornersBottomLeft;
  if (corners & CORNER_BOTTOM_RIGHT) flags |= ImDrawFlags_RoundCornersBottomRight;
  // Dear ImGui reads flags without any corner bit as all corners rounded, so square corners have
  // to be asked for explicitly.
  if (flags == 0) flags = ImDrawFlags_RoundCornersNone;
  dl->AddRectFilled(px(r.min, ppp), px(r.max, ppp), col, std::max(0.0f, radius) * ppp, flags);
}

void Painter::rect_stroke(const Rect& r, float radius, Stroke stroke, StrokeKind kind) const {
  if (stroke.width <= 0) return;
  // The bounds grow by the whole width because an Outside stroke reaches that far beyond the
  // rectangle.
  BRINVEL_TARGET(stroke.color, r.expand(stroke.width))
  const float w = stroke.width;
  // PathStroke centres the stroke on its path, so the path moves by half a width. With width 2 and
  // radius 8, Inside gives inset 1 and radius 7, Outside gives -1 and 9; adjusting the radius
  // keeps the curves concentric.
  const float inset = kind == StrokeKind::Inside ? w / 2 : kind == StrokeKind::Outside ? -w / 2 : 0;
  const Rect s = r.shrink(inset);
  const float rad = std::max(0.0f, radius - inset);
  dl->PathRect(px(s.min, ppp), px(s.max, ppp), rad * ppp);
  dl->PathStroke(col, ImDrawFlags_Closed, w * ppp);
}

// The stroke comes second so that it covers the edge of the fill.
void Painter::rect(const Rect& r, float radius, Color32 fill, Stroke stroke) const {
  rect_filled(r, radius, fill);
  rect_stroke(r, radius, stroke, StrokeKind::Inside);
}

void Painter::circle_filled(Vec2 c, float radius, Color32 fill) const {
  if (radius <= 0) return;
  BRINVEL_TARGET(fill, Rect::from_center_size(c, Vec2::splat(2 * radius)))
  dl->AddCircleFilled(px(c, ppp), radius * ppp, col);
}

// The segment count of 0 lets Dear ImGui choose one from the radius in pixels.
void Painter::circle_stroke(Vec2 c, float radius, Stroke stroke) const {
  if (radius <= 0 || stroke.width <= 0) return;
  BRINVEL_TARGET(stroke.color, Rect::from_center_size(c, Vec2::splat(2 * radius)).expand(stroke.width))
  dl->AddCircle(px(c, ppp), radius * ppp, col, 0, stroke.width * ppp);
}

namespace {
// Leaves the outline in the list's current path, so the caller must finish with PathFillConvex or
// PathStroke, which also clear it. The larger radius sets the segment count, at least 12. With y
// pointing down, growing angles run clockwise, the winding Dear ImGui's anti-aliased fill expects.
// The first point is not repeated; closing is left to the caller.
void ellipse_path(ImDrawList* dl, Vec2 c, Vec2 radii, float ppp) {
  const float r = std::max(radii.x, radii.y) * ppp;
  const int n = std::clamp(dl->_CalcCircleAutoSegmentCount(r), 12, 512);
  for (int i = 0; i < n; ++i) {
    const float a = 2 * IM_PI * i / n;
    dl->PathLineTo(ImVec2((c.x + std::cos(a) * radii.x) * ppp, (c.y + std::sin(a) * radii.y) * ppp));
  }
}
}  // namespace

void Painter::ellipse_filled(Vec2 c, Vec2 radii, Color32 fill) const {
  if (radii.x <= 0 || radii.y <= 0) return;
  BRINVEL_TARGET(fill, Rect::from_center_size(c, radii * 2))
  ellipse_path(dl, c, radii, ppp);
  dl->PathFillConvex(col);
}

void Painter::ellipse_stroke(Vec2 c, Vec2 radii, Stroke stroke) const {
  if (radii.x <= 0 || radii.y <= 0 || stroke.width <= 0) return;
  BRINVEL_TARGET(stroke.color, Rect::from_center_size(c, radii * 2).expand(stroke.width))
  ellipse_path(dl, c, radii, ppp);
  dl->PathStroke(col, ImDrawFlags_Closed, stroke.width * ppp);
}

void Painter::line_segment(Vec2 a, Vec2 b, Stroke stroke) const {
  if (stroke.width <= 0) return;
  const Vec2 ends[2] = {a, b};
  BRINVEL_TARGET(stroke.color, bounds_of(ends, stroke.width))
  dl->PathLineTo(px(a, ppp));
  dl->PathLineTo(px(b, ppp));
  dl->PathStroke(col, 0, stroke.width * ppp);
}

void Painter::line(std::span<const Vec2> points, Stroke stroke) const {
  // A single point has no segment to stroke.
  if (points.size() < 2 || stroke.width <= 0) return;
  BRINVEL_TARGET(stroke.color, bounds_of(points, stroke.width))
  for (Vec2 p : points) dl->PathLineTo(px(p, ppp));
  dl->PathStroke(col, 0, stroke.width * ppp);
}

void Painter::closed_line(std::span<const Vec2> points, Stroke stroke) const {
  if (points.size() < 2 || stroke.width <= 0) return;
  BRINVEL_TARGET(stroke.color, bounds_of(points, stroke.width))
  for (Vec2 p : points) dl->PathLineTo(px(p, ppp));
  dl->PathStroke(col, ImDrawFlags_Closed, stroke.width * ppp);
}

void Painter::convex_polygon(std::span<const Vec2> points, Color32 fill, Stroke stroke) const {
  if (points.size() < 3) return;
  {
    BRINVEL_TARGET(fill, bounds_of(points, 0))
    for (Vec2 p : points) dl->PathLineTo(px(p, ppp));
    dl->PathFillConvex(col);
  }
  closed_line(points, stroke);
}

void Painter::mesh(std::span<const Vertex> vertices, std::span<const uint32_t> indices, TextureId texture) const {
  if (!is_visible() || !clip_.is_positive() || vertices.empty() || indices.empty()) return;
  if (vertices.size() >= (1u << 16)) return;  // one draw call's worth; callers split larger meshes
  Rect bounds = Rect::nothing();
  for (const Vertex& v : vertices) bounds = bounds.unite(Rect(v.pos, v.pos));
  if (!clip_.intersects(bounds.expand(1))) return;
  Context::Impl& m = ctx_->impl();
  const float ppp = m.ppp;
  ImDrawList* dl = m.list_for(layer_, clip_);
  const bool textured = texture.value != 0;
  // The texture is pushed before space is reserved, because a texture change can start a new draw
  // command and PrimReserve adds its indices to the current one.
  if (textured) dl->PushTextureID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture.value)));
  // Untextured triangles share the atlas texture and sample its white texel, which leaves the
  // vertex colours unchanged.
  const ImVec2 white = dl->_Data->TexUvWhitePixel;
  dl->PrimReserve(static_cast<int>(indices.size()), static_cast<int>(vertices.size()));
  // Read only after PrimReserve, which may reset the current index when 16-bit indices would run
  // out.
  const ImDrawIdx base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
  for (const Vertex& v : vertices) {
    dl->_VtxWritePtr->pos = px(v.pos, ppp);
    dl->_VtxWritePtr->uv = textured ? ImVec2(v.uv.x, v.uv.y) : white;
    dl->_VtxWritePtr->col = to_imgui(v.color * opacity_);
    dl->_VtxWritePtr++;
  }
  // Indices are relative to this mesh, so the base is added. One past the end is clamped to the
  // last vertex: with 3 vertices, 7 becomes 2.
  for (uint32_t i : indices) *dl->_IdxWritePtr++ = static_cast<ImDrawIdx>(base + std::min<uint32_t>(i, static_cast<uint32_t>(vertices.size() - 1)));
  // Writing through the raw pointers does not advance this counter; without this step the next
  // primitive would index into this mesh's vertices.
  dl->_VtxCurrentIdx += static_cast<unsigned>(vertices.size());
  if (textured) dl->PopTextureID();
}

void Painter::image(TextureId texture, const Rect& r, const Rect& uv, Color32 tint) const {
  BRINVEL_TARGET(tint, r)
  dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture.value)), px(r.min, ppp), px(r.max, ppp),
               ImVec2(uv.min.x, uv.min.y), ImVec2(uv.max.x, uv.max.y), col);
}

#undef BRINVEL_TARGET

namespace {

// Where a line may wrap besides after a space: around characters of scripts
// written without spaces (CJK ideographs, kana, Hangul, their punctuation).
bool breaks_anywhere(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// The character stays beside its glyph because trimming and right-to-left ordering look at
// characters while drawing needs the glyph.
struct Placed {
  char32_t c;
  GlyphInfo g;
};

// Lays `text` out in pixels from (0, 0): rows at each line break and, with
// `wrap` > 0, greedily at spaces (or between characters when a word alone is
// too long). Calls row(first, last, y, width) for each row, and gives the
// block's size. Rows are one font size apart, as Dear ImGui lays text out.
template <class Row>
Vec2 layout_text(GlyphCache& cache, const FontPick& pick, std::string_view text, float wrap, Row&& row) {
  // Reused between calls to save allocations. The pointers given to row point into it and are
  // valid only during that call.
  static thread_local std::vector<Placed> line;
  const float line_h = pick.px;
  float width = 0, y = 0;
  int rows = 0;
  bool last_row_empty = false;
  size_t i = 0;
  // The test includes the end position so that a final line break still gets its empty pass; the
  // break at the bottom ends the loop.
  while (i <= text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    static thread_local std::u32string chars;
    chars.clear();
    bool arabic = false;
    for (size_t k = i; k < end;) {
      const char32_t c = decode_utf8(text, k);
      // Dropping carriage returns makes CRLF count as a single line break.
      if (c == '\r') continue;
      arabic |= is_arabic(c);
      chars += c;
    }
    // Shaping comes before the glyph lookup, so widths and wrapping use the shaped characters.
    if (arabic) shape_arabic(chars);
    line.clear();
    for (char32_t c : chars) line.push_back({c, cache.glyph(*pick.font, c)});
    size_t start = 0;
    // Runs at least once, so an empty line still takes a row of height.
    do {
      float w = 0;
      size_t k = start, last_break = start;
      float width_at_break = 0;
      for (; k < line.size(); ++k) {
        const float adv = line[k].g.advance * pick.scale;
        // A row takes at least one character however narrow the wrap is, which guarantees
        // progress. Spaces may overhang the edge without forcing a break.
        if (wrap > 0 && w + adv > wrap && k > start && line[k].c != ' ') break;
        w += adv;
        const bool space = line[k].c == ' ' || line[k].c == '\t';
        if (space || breaks_anywhere(line[k].c) || (k + 1 < line.size() && breaks_anywhere(line[k + 1].c))) {
          last_break = k + 1;
          width_at_break = w;
        }
      }
      size_t stop = k;
      // With wrap 50 and advances of 10, "abc defg" overflows at "e". The row goes back to the
      // break after the space at width 40, trimming makes it "abc" at 30, and "defg" starts the
      // next row. Without a break in the row, the word is cut where it overflowed.
      if (k < line.size() && last_break > start) {
        stop = last_break;
        w = width_at_break;
      }
      size_t shown = stop;
      if (k < line.size()) {  // wrapped: spaces at the cut take no room
        while (shown > start && line[shown - 1].c == ' ') w -= line[--shown].g.advance * pick.scale;
      }
      row(line.data() + start, line.data() + shown, y, w);
      width = std::max(width, w);
      y += line_h;
      ++rows;
      last_row_empty = stop == start;
      start = stop;
      // Spaces at the cut are skipped, so the next row does not start indented.
      if (k < line.size())
        while (start < line.size() && line[start].c == ' ') ++start;
    } while (start < line.size());
    if (end == text.size()) break;
    i = end + 1;
  }
  // A break at the very end opens no row of its own.
  if (rows > 1 && last_row_empty) --rows;
  return {width, rows * line_h};
}

}  // namespace

Vec2 Painter::text_size(std::string_view text, const FontId& font, float wrap_width) const {
  if (text.empty()) return {};
  if (ctx_ == nullptr) return {0, font.size};
  Context::Impl& m = ctx_->impl();
  const FontPick pick = m.pick(font);
  // Zero means no wrapping to layout_text, so an infinite width maps to 0 and a finite one is held
  // to at least one pixel; a width of 0 then gives one character per row.
  const float wrap = std::isfinite(wrap_width) ? std::max(1.0f, wrap_width * m.ppp) : 0.0f;
  const Vec2 s = layout_text(m.glyphs, pick, text, wrap, [](const Placed*, const Placed*, float, float) {});
  return {s.x / m.ppp, s.y / m.ppp};
}

float Painter::row_height(const FontId& font) const {
  if (ctx_ == nullptr) return font.size;
  Context::Impl& m = ctx_->impl();
  // The picked pixel size is also the row step in layout_text, so this matches the spacing of
  // drawn rows.
  return m.pick(font).px / m.ppp;
}

std::string Painter::elide(std::string_view text, const FontId& font, float max_width, std::string_view ellipsis) const {
  if (text_size(text, font).x <= max_width) return std::string(text);
  // Character starts, then a binary search for the longest fitting prefix.
  std::vector<size_t> cuts;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a cut does not split a
  // character.
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
  size_t lo = 0, hi = cuts.size();  // prefixes of cuts[k] bytes, k characters
  std::string candidate;
  auto fits = [&](size_t k) {
    candidate.assign(text.substr(0, cuts.size() > k ? cuts[k] : text.size()));
    candidate += ellipsis;
    return text_size(candidate, font).x <= max_width;
  };
  while (lo < hi) {
    // Rounding up ensures progress: with lo 2 and hi 3 it tries 3, whereas rounding down would
    // retry 2 forever.
    size_t mid = (lo + hi + 1) / 2;
    if (fits(mid)) lo = mid;
    else hi = mid - 1;
  }
  // When not even one character fits, lo stays 0 and the result is the ellipsis alone, even if
  // that is wider than max_width.
  std::string out(text.substr(0, lo < cuts.size() ? cuts[lo] : text.size()));
  out += ellipsis;
  return out;
}

Rect Painter::text(Vec2 pos, Align2 anchor, std::string_view text, const FontId& font, Color32 color) const {
  const Vec2 size = text_size(text, font);
  const Rect r = anchor.anchor_rect(pos, size);
  // The rectangle is returned even when drawing is skipped, so callers can lay out around text
  // outside the clip.
  if (clip_.intersects(r.expand(1))) text_wrapped(r.min, text, font, color, INFINITY);
  return r;
}

Vec2 Painter::text_wrapped(Vec2 top_left, std::string_view text, const FontId& font, Color32 color,
                           float wrap_width) const {
  if (text.empty()) return {};
  if (ctx_ == nullptr) return text_size(text, font, wrap_width);
  Context::Impl& m = ctx_->impl();
  const float ppp = m.ppp;
  const FontPick pick = m.pick(font);
  const float wrap = std::isfinite(wrap_width) ? std::max(1.0f, wrap_width * ppp) : 0.0f;
  const Color32 c = color * opacity_;
  // Layout still runs when nothing is drawn, because the caller needs the size.
  const bool drawn = is_visible() && clip_.is_positive() && c.a != 0;
  // Coloured glyphs keep their own colours and take only the alpha.
  const ImU32 tint = to_imgui(c), untinted = to_imgui(Color32::white_alpha(c.a));
  // The block starts on a whole pixel: 10.3 points at scale 1.5 is 15.45 and becomes 15. Advances
  // within a row are not rounded.
  const float ox = std::floor(top_left.x * ppp), oy = std::floor(top_left.y * ppp);
  const float clip_top = clip_.min.y * ppp - 1, clip_bottom = clip_.max.y * ppp + 1;
  const float clip_left = clip_.min.x * ppp - 1, clip_right = clip_.max.x * ppp + 1;
  const float line_h = pick.px;
  ImDrawList* dl = nullptr;
  const Vec2 size = layout_text(m.glyphs, pick, text, wrap, [&](const Placed* first, const Placed* last, float y, float w) {
    // Rows outside the clip emit nothing, so neither does text wholly outside it.
    if (!drawn || first == last || oy + y + line_h < clip_top || oy + y > clip_bottom) return;
    if (ox + w < clip_left || ox > clip_right) return;
    // The list is fetched at the first row that shows, so fully clipped text does not ask for one.
    if (dl == nullptr) dl = m.list_for(layer_, clip_);
    const float s = pick.scale;
    float x = ox;
    static thread_local std::vector<int> order;
    // Ordering is done per row, after wrapping, because wrapping follows reading order while the
    // pen below moves from left to right on screen.
    const bool rtl = std::any_of(first, last, [](const Placed& p) { return is_rtl(p.c); });
    if (rtl) {
      static thread_local std::u32string row;
      row.clear();
      for (const Placed* q = first; q != last; ++q) row += q->c;
      visual_order(row, order);
    }
    const int count = static_cast<int>(last - first);
    for (int k = 0; k < count; ++k) {
      // order maps a screen position to a character of the row; positions beyond its length fall
      // back to reading order.
      const GlyphInfo& g = first[rtl && k < static_cast<int>(order.size()) ? order[static_cast<size_t>(k)] : k].g;
      if (g.visible) {
        // A glyph is one quad, 6 indices and 4 vertices; invisible glyphs only move the pen.
        dl->PrimReserve(6, 4);
        dl->PrimRectUV(ImVec2(x + g.x0 * s, oy + y + g.y0 * s), ImVec2(x + g.x1 * s, oy + y + g.y1 * s),
                       ImVec2(g.u0, g.v0), ImVec2(g.u1, g.v1), g.colored ? untinted : tint);
      }
      x += g.advance * s;
    }
  });
  return {size.x / ppp, size.y / ppp};
}

// Opacity only decides whether the callback is queued; PaintCallbackInfo does not carry it.
void Painter::callback(const Rect& r, PaintCallback fn) const {
  if (!is_visible() || !clip_.is_positive() || !fn || !clip_.intersects(r)) return;
  Context::Impl& m = ctx_->impl();
  ImDrawList* dl = m.list_for(layer_, clip_);
  m.callbacks.push_back(PaintCallbackRecord{r, std::move(fn)});
  // The draw command keeps the record's address, so the record must stay in place until the frame
  // has rendered.
  dl->AddCallback(&paint_callback_marker, &m.callbacks.back());
  dl->AddDrawCmd();  // shapes after the callback start a fresh command
}

}  // namespace brinvel::gui
