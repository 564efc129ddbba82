#include "support/pixels.h"

#include <gtest/gtest.h>

namespace brinvel::testing {

void expect_color(gui::Color32 got, gui::Color32 want, int tolerance) {
  EXPECT_NEAR(got.r, want.r, tolerance) << "red";
  EXPECT_NEAR(got.g, want.g, tolerance) << "green";
  EXPECT_NEAR(got.b, want.b, tolerance) << "blue";
  EXPECT_NEAR(got.a, want.a, tolerance) << "alpha";
}

}  // namespace brinvel::testing
