#include <gtest/gtest.h>

#include "gui/headless.h"

using namespace brinvel::gui;

TEST(Smoke, RectFilled) {
  auto h = Headless::create();
  ASSERT_TRUE(h) << h.error();
  auto app = [](Ui& ui) { ui.painter().rect_filled(Rect(10, 10, 50, 50), 0, Color32::grey(200)); };
  (*h)->frame(app);
  EXPECT_EQ((*h)->pixel({30, 30}), Color32::grey(200));
  EXPECT_EQ((*h)->pixel({5, 5}), Color32::transparent());
}
