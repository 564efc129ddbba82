// Pixel checks for the headless GUI tests.
#pragma once
#include "gui/context.h"
#include "gui/geometry.h"

namespace brinvel::testing {

// Each channel of `got` within `tolerance` of `want`.
void expect_color(gui::Color32 got, gui::Color32 want, int tolerance = 2);

// Text is drawn as a blend of its colour over the background, by how much of
// the pixel the glyph covers; how much depends on the face and its hinting.
// A pixel shows `ink` when it lies on that blend, within `tolerance` per
// channel, at a coverage of at least `min_coverage`. Counting such pixels
// tests the colour drawn, not one face's coverage.
bool shows_ink(gui::Color32 got, gui::Color32 background, gui::Color32 ink, float min_coverage = 0.35f,
               int tolerance = 14);
// The pixels of `area` (in pixels, clipped to the picture) that show `ink`
// over `background`.
int count_ink(const gui::ImageRgba& shot, const gui::Rect& area, gui::Color32 background, gui::Color32 ink,
              float min_coverage = 0.35f);
// The most frequent colour of `area`: the background behind a few words.
gui::Color32 most_frequent_color(const gui::ImageRgba& shot, const gui::Rect& area);

}  // namespace brinvel::testing
