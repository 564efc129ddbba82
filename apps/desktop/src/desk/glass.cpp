/*
 * Works out shapes in points and hands them to the painter as rectangles, lines or triangle
 * meshes. The two mark painters scale the same design quads and fill them one by one through the
 * polygon fan, each with its own colour factor. The ring is built from the arc painter, which
 * takes its points from the arc sampler. Opacity and factors are applied by multiplying the
 * colour.
 */
#include "desk/glass.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "gui/context.h"

namespace brinvel {

using gui::Color32;
using gui::Painter;
using gui::Rect;
using gui::Vec2;

// Halves round up: 7.5 becomes 8.
float whole_radius(float radius) { return std::clamp(std::floor(radius + 0.5f), 0.0f, 255.0f); }

void paint_card(const Painter& p, const Rect& rect, float radius, float opacity) {
  const float r = whole_radius(radius);
  p.rect(rect, r, Color32::grey(38) * opacity, gui::Stroke{1, Color32::grey(52) * opacity});
}

void paint_chip(const Painter& p, const Rect& rect, float radius, Color32 base, float hover, float opacity) {
  if (rect.width() < 2 || rect.height() < 2 || opacity <= 0.01f) return;
  // Held to half the shorter side, so the corners cannot overlap.
  const float r = whole_radius(std::min({radius, rect.width() / 2, rect.height() / 2}));
  // Hover runs from 0 to 2, with 2 the full effect. At hover 1, a red of 38 moves halfway to 58
  // and gives 48. Alpha moves towards 255 as well, so a see-through base turns solid.
  const float t = std::clamp(hover / 2, 0.0f, 1.0f);
  auto toward = [t](uint8_t c, float target) {
    return static_cast<uint8_t>(std::clamp(std::floor(c + (target - c) * t + 0.5f), 0.0f, 255.0f));
  };
  const Color32 fill(toward(base.r, 58), toward(base.g, 58), toward(base.b, 58), toward(base.a, 255));
  p.rect(rect, r, fill * opacity, gui::Stroke{1, Color32::grey(52) * opacity});
}

float paint_text(const Painter& p, Vec2 top_left, std::string_view text, const gui::FontId& font, Color32 color,
                 float wrap_width) {
  if (text.empty()) return 0;
  return p.text_wrapped(top_left, text, font, color, wrap_width).x;
}

float text_width(const Painter& p, std::string_view text, const gui::FontId& font) {
  // The infinite width keeps the text from being wrapped.
  return text.empty() ? 0 : p.text_size(text, font, INFINITY).x;
}

float text_width_wrapped(const Painter& p, std::string_view text, const gui::FontId& font, float wrap_width) {
  return text.empty() ? 0 : p.text_size(text, font, wrap_width).x;
}

std::vector<MarkPiece> brand_mark_pieces(Vec2 center, float size, float appear) {
  const float s = size / 102;
  // Puts the design point (55, 50) on the given centre.
  const Vec2 o(center.x - 55 * s, center.y - 50 * s);
  std::vector<MarkPiece> out;
  for (int i = 0; i < 8; ++i) {
    // Staggers the pieces: piece i starts at an appear value of 0.05 i. The first is finished at
    // 0.625 and the last at 0.975, so appear 1 shows the whole mark at rest.
    const float pr = std::clamp(1.6f * appear - 0.08f * i, 0.0f, 1.0f);
    const float t = pr - 1;
    // Runs from 0 to 1 and overshoots on the way: it peaks at 1.08 when pr is 0.6, then settles
    // back.
    const float k = 1 + 2.5f * t * t * t + 1.5f * t * t;
    if (pr <= 0 || k <= 0) continue;  // not started yet
    const auto& quad = MARK_QUADS[i];
    Vec2 c;
    for (Vec2 v : quad) c += v;
    c = c / 4;
    MarkPiece piece{i, {}, std::min(k, 1.0f)};
    for (int j = 0; j < 4; ++j) {
      const Vec2 v = quad[j];
      // Each piece grows about its own centre while rising from 10 design units below its place.
      piece.corners[j] = Vec2(o.x + s * (c.x + k * (v.x - c.x)), o.y + s * (c.y + k * (v.y - c.y)) + 10 * s * (1 - k));
    }
    out.push_back(piece);
  }
  return out;
}

void paint_brand_mark(const Painter& p, Vec2 center, float size, Color32 color, float appear) {
  for (const MarkPiece& piece : brand_mark_pieces(center, size, appear))
    fill_convex_polygon(p, piece.corners, color * piece.factor);
}

std::array<float, 8> busy_mark_factors(float time) {
  std::array<float, 8> f{};
  f[0] = f[1] = 0.35f;
  // Seven steps a second round a loop of six, so one round takes 6/7 of a second.
  const float phase = std::fmod(7 * time, 6.0f);
  static constexpr int ORDER[6] = {5, 6, 7, 4, 3, 2};  // a loop: upper bar rightward, lower bar back
  for (int j = 0; j < 6; ++j) {
    // How far the light has moved past piece j; the glow fades out over 2.5 steps. At time 0 piece
    // 5 has 1.0, piece 2 about 0.69, piece 3 about 0.38, and the others of the loop 0.22.
    float d = std::fmod(phase - static_cast<float>(j), 6.0f);
    // fmod keeps the sign of its first argument, so a negative distance is wrapped forward.
    if (d < 0) d += 6;
    f[ORDER[j]] = 0.22f + 0.78f * std::max(0.0f, 1 - d / 2.5f);
  }
  return f;
}

void paint_busy_mark(const Painter& p, Vec2 center, float size, float time, Color32 color) {
  // The mark is drawn at 2.6 times the given size, so callers must leave more room than the size
  // suggests.
  const float size2 = 2.6f * size;
  const float s = size2 / 102;
  const Vec2 o(center.x - 55 * s, center.y - 50 * s + 0.07f * size2);
  const std::array<float, 8> factors = busy_mark_factors(time);
  for (int i : {0, 1, 5, 6, 7, 4, 3, 2}) {
    std::array<Vec2, 4> pts;
    for (int j = 0; j < 4; ++j) pts[j] = o + MARK_QUADS[i][j] * s;
    fill_convex_polygon(p, pts, color * factors[i]);
  }
  // A hidden mark asks for nothing and so does not keep frames running.
  if (p.is_visible()) p.context().request_repaint();
}

void fill_convex_polygon(const Painter& p, std::span<const Vec2> points, Color32 color) {
  const size_t n = points.size();
  if (n < 3) return;
  std::vector<gui::Vertex> verts;
  verts.reserve(n + 1);
  // A fan around the average of the corners: vertex 0 is that centre and the last triangle joins
  // corner n to corner 1. It fills correctly when the centre sees each edge, as it does in a
  // convex shape.
  Vec2 c;
  for (Vec2 v : points) c += v;
  c = c / static_cast<float>(n);
  verts.push_back({c, {}, color});
  for (Vec2 v : points) verts.push_back({v, {}, color});
  std::vector<uint32_t> idx;
  idx.reserve(n * 3);
  for (uint32_t i = 1; i < n; ++i) idx.insert(idx.end(), {0, i, i + 1});
  idx.insert(idx.end(), {0, static_cast<uint32_t>(n), 1});
  p.mesh(verts, idx);
}

void stroke_polyline(const Painter& p, std::span<const Vec2> points, float width, Color32 color) {
  for (size_t i = 1; i < points.size(); ++i) p.line_segment(points[i - 1], points[i], gui::Stroke{width, color});
}

int arc_segment_count(float radius, float start, float end) {
  // Half a circle of radius 10 is 31.4 points long and gets 11 segments.
  return std::max(static_cast<int>(std::ceil(std::abs(end - start) * radius / 3)), 6);
}

void stroke_arc(const Painter& p, Vec2 center, float radius, float start, float end, Color32 color) {
  const int n = arc_segment_count(radius, start, end);
  std::vector<Vec2> pts;
  pts.reserve(n + 1);
  for (int i = 0; i <= n; ++i) {
    const float a = start + (end - start) * static_cast<float>(i) / n;
    pts.emplace_back(center.x + radius * std::cos(a), center.y + radius * std::sin(a));
  }
  p.line(pts, gui::Stroke{1.25f, color});
}

std::vector<Vec2> arc_points(Vec2 center, float radius, float start, float sweep) {
  constexpr float TURN = 2 * std::numbers::pi_v<float>;
  // The small subtraction stops rounding noise from turning a full turn into 129 segments. A
  // quarter turn gets 32.
  const int n = std::max(4, static_cast<int>(std::ceil(std::abs(sweep) / TURN * 128 - 1e-4f)));
  std::vector<Vec2> pts;
  pts.reserve(n + 1);
  for (int i = 0; i <= n; ++i) {
    const float a = start + sweep * static_cast<float>(i) / n;
    pts.emplace_back(center.x + radius * std::cos(a), center.y + radius * std::sin(a));
  }
  return pts;
}

void paint_arc(const Painter& p, Vec2 center, float radius, float width, float start, float sweep, Color32 color) {
  if (width <= 0 || color.a == 0) return;
  const std::vector<Vec2> pts = arc_points(center, radius, start, sweep);
  // A disc at each end makes the round cap, reaching half the width beyond the arc.
  p.circle_filled(pts.front(), width / 2, color);
  p.circle_filled(pts.back(), width / 2, color);
  p.line(pts, gui::Stroke{width, color});
}

void paint_ring(const Painter& p, Vec2 center, float radius, float width, float fraction, Color32 color) {
  p.circle_stroke(center, radius, gui::Stroke{width, Color32::white_alpha(30)});
  // Starts at the top, which is minus a quarter turn because y grows downward; a fraction of 0.25
  // ends at the right.
  if (fraction > 0.002f)
    paint_arc(p, center, radius, width, -std::numbers::pi_v<float> / 2, fraction * 2 * std::numbers::pi_v<float>,
              color);
}

}  // namespace brinvel
