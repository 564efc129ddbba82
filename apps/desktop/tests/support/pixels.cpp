/*
 * Judges drawn pixels by colour and walks them by area. count_ink and most_frequent_color both go
 * through each_pixel, which clips the area to the picture, and count_ink asks shows_ink about each
 * pixel it is handed.
 */
#include "support/pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace brinvel::testing {

void expect_color(gui::Color32 got, gui::Color32 want, int tolerance) {
  EXPECT_NEAR(got.r, want.r, tolerance) << "red";
  EXPECT_NEAR(got.g, want.g, tolerance) << "green";
  EXPECT_NEAR(got.b, want.b, tolerance) << "blue";
  EXPECT_NEAR(got.a, want.a, tolerance) << "alpha";
}

// Projects the pixel onto the line from background to ink: `t` is the coverage, and what is left
// over per channel must stay within `tolerance`. White on black with grey 128 gives t = 0.50 and
// no remainder; (255, 128, 128) gives t = 0.67 but misses by 85 in red.
bool shows_ink(gui::Color32 got, gui::Color32 background, gui::Color32 ink, float min_coverage, int tolerance) {
  const float d[3] = {float(ink.r) - background.r, float(ink.g) - background.g, float(ink.b) - background.b};
  const float g[3] = {float(got.r) - background.r, float(got.g) - background.g, float(got.b) - background.b};
  const float len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  // Equal colours leave no line to project on, and the division below would be by zero.
  if (len2 == 0) return false;
  const float t = std::clamp((g[0] * d[0] + g[1] * d[1] + g[2] * d[2]) / len2, 0.0f, 1.0f);
  if (t < min_coverage) return false;
  for (int i = 0; i < 3; ++i)
    if (std::abs(g[i] - t * d[i]) > float(tolerance)) return false;
  return true;
}

namespace {
template <class F>
void each_pixel(const gui::ImageRgba& shot, const gui::Rect& area, F f) {
  // Rounds outwards, so a pixel the area only touches counts: 10.2 to 12.1 visits 10, 11 and 12.
  const int x0 = std::max(0, int(std::floor(area.left()))), x1 = std::min(shot.width, int(std::ceil(area.right())));
  const int y0 = std::max(0, int(std::floor(area.top()))), y1 = std::min(shot.height, int(std::ceil(area.bottom())));
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) f(shot.at(x, y));
}
}  // namespace

int count_ink(const gui::ImageRgba& shot, const gui::Rect& area, gui::Color32 background, gui::Color32 ink,
              float min_coverage) {
  int n = 0;
  each_pixel(shot, area, [&](gui::Color32 c) { n += shows_ink(c, background, ink, min_coverage) ? 1 : 0; });
  return n;
}

gui::Color32 most_frequent_color(const gui::ImageRgba& shot, const gui::Rect& area) {
  std::map<uint32_t, int> seen;
  each_pixel(shot, area, [&](gui::Color32 c) { ++seen[uint32_t(c.r) << 24 | uint32_t(c.g) << 16 | uint32_t(c.b) << 8 | c.a]; });
  if (seen.empty()) return {};
  // On a tie the lowest packed value wins, as the map is ordered.
  const uint32_t v = std::max_element(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

}  // namespace brinvel::testing
