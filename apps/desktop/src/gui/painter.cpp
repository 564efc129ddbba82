#include "gui/painter.h"

#include <vector>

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
  return b.expand(width / 2);
}

}  // namespace

Rect Align2::anchor_rect(Vec2 pos, Vec2 size) const {
  Vec2 min = pos;
  if (x == Align::Center) min.x -= size.x / 2;
  if (x == Align::Max) min.x -= size.x;
  if (y == Align::Center) min.y -= size.y / 2;
  if (y == Align::Max) min.y -= size.y;
  return Rect::from_min_size(min, size);
}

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

void Painter::rect_filled(const Rect& r, float radius, Color32 fill) const {
  BRINVEL_TARGET(fill, r)
  dl->AddRectFilled(px(r.min, ppp), px(r.max, ppp), col, std::max(0.0f, radius) * ppp);
}

void Painter::rect_stroke(const Rect& r, float radius, Stroke stroke, StrokeKind kind) const {
  if (stroke.width <= 0) return;
  BRINVEL_TARGET(stroke.color, r.expand(stroke.width))
  const float w = stroke.width;
  const float inset = kind == StrokeKind::Inside ? w / 2 : kind == StrokeKind::Outside ? -w / 2 : 0;
  const Rect s = r.shrink(inset);
  const float rad = std::max(0.0f, radius - inset);
  dl->PathRect(px(s.min, ppp), px(s.max, ppp), rad * ppp);
  dl->PathStroke(col, ImDrawFlags_Closed, w * ppp);
}

void Painter::rect(const Rect& r, float radius, Color32 fill, Stroke stroke) const {
  rect_filled(r, radius, fill);
  rect_stroke(r, radius, stroke, StrokeKind::Inside);
}

void Painter::circle_filled(Vec2 c, float radius, Color32 fill) const {
  if (radius <= 0) return;
  BRINVEL_TARGET(fill, Rect::from_center_size(c, Vec2::splat(2 * radius)))
  dl->AddCircleFilled(px(c, ppp), radius * ppp, col);
}

void Painter::circle_stroke(Vec2 c, float radius, Stroke stroke) const {
  if (radius <= 0 || stroke.width <= 0) return;
  BRINVEL_TARGET(stroke.color, Rect::from_center_size(c, Vec2::splat(2 * radius)).expand(stroke.width))
  dl->AddCircle(px(c, ppp), radius * ppp, col, 0, stroke.width * ppp);
}

namespace {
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
  if (textured) dl->PushTextureID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture.value)));
  const ImVec2 white = dl->_Data->TexUvWhitePixel;
  dl->PrimReserve(static_cast<int>(indices.size()), static_cast<int>(vertices.size()));
  const ImDrawIdx base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
  for (const Vertex& v : vertices) {
    dl->_VtxWritePtr->pos = px(v.pos, ppp);
    dl->_VtxWritePtr->uv = textured ? ImVec2(v.uv.x, v.uv.y) : white;
    dl->_VtxWritePtr->col = to_imgui(v.color * opacity_);
    dl->_VtxWritePtr++;
  }
  for (uint32_t i : indices) *dl->_IdxWritePtr++ = static_cast<ImDrawIdx>(base + std::min<uint32_t>(i, static_cast<uint32_t>(vertices.size() - 1)));
  dl->_VtxCurrentIdx += static_cast<unsigned>(vertices.size());
  if (textured) dl->PopTextureID();
}

void Painter::image(TextureId texture, const Rect& r, const Rect& uv, Color32 tint) const {
  BRINVEL_TARGET(tint, r)
  dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture.value)), px(r.min, ppp), px(r.max, ppp),
               ImVec2(uv.min.x, uv.min.y), ImVec2(uv.max.x, uv.max.y), col);
}

#undef BRINVEL_TARGET

Vec2 Painter::text_size(std::string_view text, const FontId& font, float wrap_width) const {
  if (ctx_ == nullptr || text.empty()) return {0, text.empty() ? 0 : row_height(font)};
  Context::Impl& m = ctx_->impl();
  FontCache::Pick pick = m.fonts.get(font, m.ppp, m.frame);
  if (pick.font == nullptr) return {};
  const float wrap = std::isfinite(wrap_width) ? std::max(1.0f, wrap_width * m.ppp) : 0.0f;
  ImVec2 s = pick.font->CalcTextSizeA(pick.px, FLT_MAX, wrap, text.data(), text.data() + text.size());
  return {s.x / m.ppp, s.y / m.ppp};
}

float Painter::row_height(const FontId& font) const {
  if (ctx_ == nullptr) return font.size;
  Context::Impl& m = ctx_->impl();
  return m.fonts.get(font, m.ppp, m.frame).px / m.ppp;
}

std::string Painter::elide(std::string_view text, const FontId& font, float max_width, std::string_view ellipsis) const {
  if (text_size(text, font).x <= max_width) return std::string(text);
  // Character starts, then a binary search for the longest fitting prefix.
  std::vector<size_t> cuts;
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
    size_t mid = (lo + hi + 1) / 2;
    if (fits(mid)) lo = mid;
    else hi = mid - 1;
  }
  std::string out(text.substr(0, lo < cuts.size() ? cuts[lo] : text.size()));
  out += ellipsis;
  return out;
}

Rect Painter::text(Vec2 pos, Align2 anchor, std::string_view text, const FontId& font, Color32 color) const {
  const Vec2 size = text_size(text, font);
  const Rect r = anchor.anchor_rect(pos, size);
  text_wrapped(r.min, text, font, color, INFINITY);
  return r;
}

Vec2 Painter::text_wrapped(Vec2 top_left, std::string_view text, const FontId& font, Color32 color,
                           float wrap_width) const {
  const Vec2 size = text_size(text, font, wrap_width);
  if (!is_visible() || text.empty() || !clip_.is_positive()) return size;
  if (!clip_.intersects(Rect::from_min_size(top_left, size).expand(1))) return size;
  const Color32 c = color * opacity_;
  if (c.a == 0) return size;
  Context::Impl& m = ctx_->impl();
  FontCache::Pick pick = m.fonts.get(font, m.ppp, m.frame);
  if (pick.font == nullptr) return size;
  ImDrawList* dl = m.list_for(layer_, clip_);
  const float wrap = std::isfinite(wrap_width) ? std::max(1.0f, wrap_width * m.ppp) : 0.0f;
  dl->AddText(pick.font, pick.px, px(top_left, m.ppp), to_imgui(c), text.data(), text.data() + text.size(), wrap);
  return size;
}

void Painter::callback(const Rect& r, PaintCallback fn) const {
  if (!is_visible() || !clip_.is_positive() || !fn || !clip_.intersects(r)) return;
  Context::Impl& m = ctx_->impl();
  ImDrawList* dl = m.list_for(layer_, clip_);
  m.callbacks.push_back(PaintCallbackRecord{r, std::move(fn)});
  dl->AddCallback(&paint_callback_marker, &m.callbacks.back());
  dl->AddDrawCmd();  // shapes after the callback start a fresh command
}

}  // namespace brinvel::gui
