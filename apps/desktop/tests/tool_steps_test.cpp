// A tool step's output panel on the headless driver: what it draws of output
// that holds terminal escape sequences and carriage returns.
#include "desk/chat/tool_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "desk/glass.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "support/program_fonts.h"

using namespace brinvel;
using namespace brinvel::gui;

TEST(ToolSteps, OutputPanelShowsWhatATerminalShows) {
  auto created = brinvel::testing::headless_with_program_fonts({.size = {700, 260}, .clear = Color32::grey(32)});
  ASSERT_TRUE(created) << created.error();
  Headless& h = **created;
  TranscriptEntry entry = entry::Tool{.name = "shell",
                                      .input = json{{"command", "ls --color; fetch"}},
                                      .output = "\x1b[01;34mdir\x1b[0m\n10%\r20%\r30%\n",
                                      .expanded = true};
  const float x = 20, y = 10;
  float dir_w = 0, pct_w = 0;
  for (int i = 0; i < 2; ++i)
    h.frame([&](Ui& ui) {
      tool_output_lines(ui, ui.painter(), entry, x, y, 640, ui.screen_rect(), EntryKey{}, 0);
      dir_w = text_width(ui.painter(), "dir", FontId::named(12, "Brinvel Code"));
      pct_w = text_width(ui.painter(), "30%", FontId::named(12, "Brinvel Code"));
    });
  ASSERT_TRUE(write_png("tool-output-clean.png", h.screenshot()));
  // The rightmost ink of output line k (text from x + 66, centred on y + 70 + 18 k)
  // over the panel's fill.
  const Color32 fill = h.pixel({x + 600, y + 90});
  auto ink_right = [&](int k) {
    const float cy = y + 70 + 18.0f * static_cast<float>(k);
    float right = x + 66;
    for (float py = cy - 7; py < cy + 7; py += 1)
      for (float px = x + 64.5f; px < x + 620; px += 1) {
        const Color32 c = h.pixel({px, py});
        if (std::max({std::abs(c.r - fill.r), std::abs(c.g - fill.g), std::abs(c.b - fill.b)}) > 30)
          right = std::max(right, px);
      }
    return right;
  };
  EXPECT_LE(ink_right(0), x + 66 + dir_w + 2) << "no escape sequence drawn around \"dir\"";
  EXPECT_GT(ink_right(0), x + 66 + dir_w / 2);
  EXPECT_LE(ink_right(1), x + 66 + pct_w + 2) << "the progress line in its last state";
  EXPECT_GT(ink_right(1), x + 66 + pct_w / 2);
}
