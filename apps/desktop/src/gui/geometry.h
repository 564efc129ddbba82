// Points, rectangles and premultiplied colours: the value types every view and
// painter passes around. Coordinates are in points (logical pixels), y grows
// downward; colours are 8-bit RGBA with alpha already multiplied in.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brinvel::gui {

// Serves as position, size and offset alike; Rect adds a size to one corner to get the opposite
// one.
struct Vec2 {
  float x = 0, y = 0;

  constexpr Vec2() = default;
  constexpr Vec2(float x_, float y_) : x(x_), y(y_) {}
  static constexpr Vec2 splat(float v) { return {v, v}; }

  constexpr Vec2 operator+(Vec2 o) const { return {x + o.x, y + o.y}; }
  constexpr Vec2 operator-(Vec2 o) const { return {x - o.x, y - o.y}; }
  constexpr Vec2 operator*(float f) const { return {x * f, y * f}; }
  // Zero is not checked: dividing by it gives infinities or NaN.
  constexpr Vec2 operator/(float f) const { return {x / f, y / f}; }
  constexpr Vec2 operator-() const { return {-x, -y}; }
  constexpr Vec2& operator+=(Vec2 o) { x += o.x; y += o.y; return *this; }
  constexpr Vec2& operator-=(Vec2 o) { x -= o.x; y -= o.y; return *this; }
  constexpr bool operator==(const Vec2&) const = default;
  float length() const { return std::hypot(x, y); }
};

// min is the top-left corner and max the bottom-right. Nothing enforces that order: an inverted
// rectangle is a legal value meaning empty, and is_positive() tests for it.
struct Rect {
  Vec2 min, max;

  constexpr Rect() = default;
  constexpr Rect(Vec2 min_, Vec2 max_) : min(min_), max(max_) {}
  constexpr Rect(float left, float top, float right, float bottom) : min(left, top), max(right, bottom) {}
  static constexpr Rect from_min_size(Vec2 min, Vec2 size) { return {min, min + size}; }
  static constexpr Rect from_center_size(Vec2 c, Vec2 size) { return {c - size / 2, c + size / 2}; }
  // Covers nothing and takes any rectangle it is united with.
  static constexpr Rect nothing() { return {1e30f, 1e30f, -1e30f, -1e30f}; }
  // Leaves a rectangle unchanged when intersected with it, for coordinates within ±1e30.
  static constexpr Rect everything() { return {-1e30f, -1e30f, 1e30f, 1e30f}; }

  constexpr float left() const { return min.x; }
  constexpr float top() const { return min.y; }
  constexpr float right() const { return max.x; }
  constexpr float bottom() const { return max.y; }
  // Negative for an inverted rectangle, so check is_positive() before using it as an extent.
  constexpr float width() const { return max.x - min.x; }
  constexpr float height() const { return max.y - min.y; }
  constexpr Vec2 size() const { return max - min; }
  constexpr Vec2 center() const { return (min + max) / 2; }
  constexpr bool is_positive() const { return min.x < max.x && min.y < max.y; }
  // All four edges are inclusive, so a point on the border shared by two adjacent rectangles is in
  // both.
  constexpr bool contains(Vec2 p) const { return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y; }
  // Touching edges count. (0, 0, 10, 10) and (10, 0, 20, 10) intersect, yet their intersection has
  // zero width and is not positive.
  constexpr bool intersects(const Rect& o) const {
    return min.x <= o.max.x && o.min.x <= max.x && min.y <= o.max.y && o.min.y <= max.y;
  }
  // Disjoint inputs give an inverted result: x ranges 0..10 and 20..30 yield min.x = 20 and max.x
  // = 10.
  constexpr Rect intersect(const Rect& o) const {
    return {std::max(min.x, o.min.x), std::max(min.y, o.min.y), std::min(max.x, o.max.x), std::min(max.y, o.max.y)};
  }
  // Only corners are compared, so a zero-size rectangle at (50, 50) still stretches the result to
  // that point.
  constexpr Rect unite(const Rect& o) const {
    return {std::min(min.x, o.min.x), std::min(min.y, o.min.y), std::max(max.x, o.max.x), std::max(max.y, o.max.y)};
  }
  // A negative d can turn the rectangle inside out, as nothing is clamped: shrinking x range 0..10
  // by 6 gives 6..4.
  constexpr Rect expand(float d) const { return {min - Vec2::splat(d), max + Vec2::splat(d)}; }
  constexpr Rect shrink(float d) const { return expand(-d); }
  constexpr Rect translate(Vec2 d) const { return {min + d, max + d}; }
  constexpr bool operator==(const Rect&) const = default;
};

// 8-bit RGBA with premultiplied alpha, the one colour type of the toolkit.
struct Color32 {
  uint8_t r = 0, g = 0, b = 0, a = 0;

  constexpr Color32() = default;
  // Channels are stored as given, so the caller must already have multiplied them by alpha;
  // from_unmultiplied does that for straight colours.
  constexpr Color32(uint8_t r_, uint8_t g_, uint8_t b_, uint8_t a_) : r(r_), g(g_), b(b_), a(a_) {}
  static constexpr Color32 rgb(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }
  static constexpr Color32 grey(uint8_t n) { return {n, n, n, 255}; }
  // Translucent white: (a, a, a, a).
  static constexpr Color32 white_alpha(uint8_t a) { return {a, a, a, a}; }
  static constexpr Color32 black_alpha(uint8_t a) { return {0, 0, 0, a}; }
  static constexpr Color32 transparent() { return {}; }
  static constexpr Color32 white() { return {255, 255, 255, 255}; }
  static constexpr Color32 black() { return {0, 0, 0, 255}; }
  // From straight (unmultiplied) alpha, rounding to nearest.
  static constexpr Color32 from_unmultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // The product is computed as int, so it cannot overflow a byte; adding 127 before dividing
    // does the rounding. For c = 200 and a = 128, (25600 + 127) / 255 gives 100.
    auto m = [a](uint8_t c) { return static_cast<uint8_t>((c * a + 127) / 255); };
    return {m(r), m(g), m(b), a};
  }

  // Every channel times f, rounded to nearest and clamped to 0..255.
  Color32 operator*(float f) const {
    auto m = [f](uint8_t c) {
      float v = std::floor(static_cast<float>(c) * f + 0.5f);
      // Clamping must come before the cast, since converting an out-of-range float to uint8_t is
      // undefined. 200 times 2 becomes 400, then 255.
      return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
    };
    return {m(r), m(g), m(b), m(a)};
  }
  // Alpha alone does not decide it: with premultiplied blending, a colour with a = 0 and a nonzero
  // channel still adds light.
  constexpr bool is_transparent() const { return a == 0 && r == 0 && g == 0 && b == 0; }
  constexpr bool operator==(const Color32&) const = default;
};

// t is not clamped, so values outside 0..1 extrapolate: lerp(10, 20, 1.5) is 25.
inline float lerp(float a, float b, float t) { return a + (b - a) * t; }

}  // namespace brinvel::gui
