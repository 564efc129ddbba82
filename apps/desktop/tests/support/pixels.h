// Pixel checks for the headless GUI tests.
#pragma once
#include "gui/geometry.h"

namespace brinvel::testing {

// Each channel of `got` within `tolerance` of `want`.
void expect_color(gui::Color32 got, gui::Color32 want, int tolerance = 2);

}  // namespace brinvel::testing
