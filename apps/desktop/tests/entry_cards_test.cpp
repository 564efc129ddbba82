// Transcript entry cards through the headless driver: row heights, approval
// titles, the buttons found by their labels, copy buttons, and a picture.
#include "desk/chat/entry_cards.h"

#include <gtest/gtest.h>

#include "desk/chat/markdown.h"
#include "desk/glass.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "gui/rich_text.h"
#include "support/pixels.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

// Draws transcript cards off screen and checks what comes back: row heights, button labels, click
// results and single pixels. Tests on this fixture start with a new 760 by 700 driver and pass it
// a callback that draws the cards. Input and clock changes show up only once another frame runs,
// so each is followed by a frame before its effect is read. The tables for approval titles, effort
// labels and usage colours call their functions directly and need no driver.
class EntryCardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clear grey of 32 differs from the bubble's 46 and the pending card's 38, so a card that
    // was not drawn cannot pass the pixel checks.
    auto created = Headless::create(HeadlessOptions{.size = {760, 700}, .clear = Color32::grey(32)});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use h without a
    // null check.
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  std::unique_ptr<Headless> h;
};

// Measures the height of text in the named face, so the expected row heights follow the installed
// font instead of fixed numbers.
float wrapped(const Painter& p, std::string_view text, float size, float wrap) {
  TextJob job;
  job.append(text, {.font = FontId::named(size, "Brinvel Interface")});
  return layout_text(p, job, wrap)->size.y;
}

}  // namespace

TEST_F(EntryCardsTest, EntryHeights) {
  const float W = 700;
  const std::string long_text(400, 'w');
  h->frame([&](Ui& ui) {
    const Painter p = ui.painter();
    // A wrap width of 1000 keeps "short" on one line, which makes this the height of a single row.
    const float row15 = wrapped(p, "short", 15, 1000);
    // The replies with text share this measurement and differ only in the space added below: 42
    // for the final one, 26 while streaming, 14 for an earlier one.
    const float md = render_markdown(p, 0, 0, "Reply", W, false);
    const json input = {{"command", "ls"}};
    struct Case {
      const char* what;
      TranscriptEntry entry;
      bool streaming, final;
      float want;
    };
    // The long message has no spaces, so it must break inside the word; its text wraps at 546 - 36
    // = 510. Thinking text takes 40 only while streaming, and an entry with nothing to show takes
    // 0. An approval's last field is 2 while it waits for an answer.
    const Case cases[] = {
        {"user", entry::User{"short"}, false, false, row15 + 46},
        {"long user", entry::User{long_text}, false, false, wrapped(p, long_text, 15, 546 - 36) + 46},
        {"final reply", entry::Assistant{"Reply", ""}, false, true, md + 6 + 42},
        {"streaming reply", entry::Assistant{"Reply", ""}, true, false, md + 6 + 26},
        {"earlier reply", entry::Assistant{"Reply", ""}, false, false, md + 6 + 14},
        {"thinking", entry::Assistant{"", "hmm"}, true, false, 40},
        {"empty", entry::Assistant{"", ""}, true, false, 0},
        {"thinking, not streaming", entry::Assistant{"", "hmm"}, false, true, 0},
        {"pending approval", entry::Approval{"shell", input, 2}, false, false, 74},
        {"answered approval", entry::Approval{"shell", input, 1}, false, false, 34},
        {"notice", entry::Notice{"A notice"}, false, false, wrapped(p, "A notice", 12.5f, W) + 16},
        {"error", entry::Error{"Failed"}, false, false, wrapped(p, "Failed", 13.5f, W - 30) + 16},
        {"tool", entry::Tool{}, false, false, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_FLOAT_EQ(entry_height(p, c.entry, W, c.streaming, c.final), c.want);
    }
    // A short message's bubble is 36 wider than its text; a long one is 78 % of the column.
    EXPECT_NEAR(0.78f * W, 546, 0.001f);
  });
}

TEST(ApprovalTitle, Table) {
  struct Case {
    std::string tool;
    json input;
    std::string title, detail;
  };
  const Case cases[] = {
      {"shell", {{"command", "ls -la\nwc"}}, "Run a command", "ls -la wc"},
      {"patch", {{"patch", "*** Begin Patch\n*** Update File: a.txt\n*** End Patch"}}, "Change files", "a.txt"},
      {"edit_file", {{"path", "src/a.cpp"}}, "Edit a file", "src/a.cpp"},
      {"write_file", {{"path", 7}}, "Create a file", ""},
      {"web_fetch", {{"url", "https://https://x"}}, "Open a web page", "x"},
      {"browser_open", {{"url", "http://a.b/c"}}, "Open a page in the browser", "a.b/c"},
      {"browser_type", {{"text", "hello"}}, "Type on the page", "\"hello\""},
      {"browser_click", {{"id", 12}}, "Click on the page", "Element 12"},
      {"browser_click", json::object(), "Click on the page", "Element null"},
      {"mcp__github__create_issue", {{"title", "x"}}, "Use mcp__github__create_issue", ""},
      {"read_file", {{"path", "a\nb"}}, "Use read_file", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto [title, detail] = approval_title(c.tool, c.input);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(detail, c.detail);
  }
}

TEST_F(EntryCardsTest, ButtonsAndCopy) {
  TranscriptEntry approval = entry::Approval{"shell", {{"command", "ls"}}, 2};
  TranscriptEntry user = entry::User{"Hello there"};
  TranscriptEntry reply = entry::Assistant{"**Done** `x`", ""};
  // The callback captures these by reference, so changing them later changes what the same
  // callback draws.
  bool streaming = false, final = true;
  std::vector<CardResult> results;
  const EntryKey key{0, false, 3};
  auto app = [&](Ui& ui) {
    const Painter p = ui.painter();
    const Rect clip = ui.painter().clip_rect();
    for (auto* e : {&approval, &user, &reply}) {
      // Fixed tops keep the rows apart, and the top also serves as the card's key, which makes it
      // distinct and the same in every frame.
      const float y = e == &approval ? 20.0f : e == &user ? 120.0f : 240.0f;
      CardResult r = transcript_entry_card(ui, p, *e, 30, y, 700, clip, EntryKey{0, false, static_cast<uint64_t>(y)},
                                           streaming, final, 1.0);
      if (!std::holds_alternative<card::Nothing>(r)) results.push_back(r);
    }
  };
  (void)key;
  h->move({5, 5});
  h->frame(app);
  // A new card's buttons answer nothing at first: a double click on the card
  // before would otherwise answer this one unseen.
  ASSERT_TRUE(h->click_label("Allow", app));
  EXPECT_TRUE(results.empty());
  h->advance(APPROVAL_ARM_SECONDS);
  h->frame(app);
  // Allow and Deny, by their labels.
  ASSERT_TRUE(h->click_label("Allow", app));
  // The test does not write the first answer into the entry, so it is still pending and Deny can
  // still be clicked.
  ASSERT_TRUE(h->click_label("Deny", app));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], CardResult(card::ApprovalAnswer{true}));
  EXPECT_EQ(results[1], CardResult(card::ApprovalAnswer{false}));
  results.clear();

  // The user's copy button exists only while the pointer is over the message's row.
  auto copies = [&] {
    int n = 0;
    for (const WidgetInfo& w : h->widgets()) n += w.label == "Copy";
    return n;
  };
  h->move({5, 5});
  h->frame(app);
  h->frame(app);
  EXPECT_EQ(copies(), 1);  // the final reply's
  // y 135 is 15 below the top of the user's row at 120 and well above the reply at 240.
  h->move({600, 135});
  h->frame(app);
  h->frame(app);
  EXPECT_EQ(copies(), 2);
  // Clicking the user's copy returns its text; the reply's returns the Markdown.
  float user_h = 0;
  h->frame([&](Ui& ui) {
    app(ui);
    user_h = entry_height(ui.painter(), user, 700, false, false);
  });
  // The widgets are copied because the frames drawn while clicking replace the driver's list; the
  // fixed tops keep the copied rectangles valid.
  std::vector<WidgetInfo> buttons;
  for (const WidgetInfo& w : h->widgets())
    if (w.label == "Copy") buttons.push_back(w);
  ASSERT_EQ(buttons.size(), 2u);
  // Moving, pressing and releasing each get a frame of their own, so the card sees a whole click.
  for (const WidgetInfo& b : buttons) {
    h->move(b.rect.center());
    h->frame(app);
    h->press();
    h->frame(app);
    h->release();
    h->frame(app);
  }
  ASSERT_EQ(results.size(), 2u);
  std::vector<std::string> texts;
  for (const CardResult& r : results) texts.push_back(std::get<card::CopyText>(r).text);
  // Sorting frees the check from the order of the widgets; '*' (42) comes before 'H' (72).
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"**Done** `x`", "Hello there"}));
  (void)user_h;

  // A streaming reply has no copy button.
  streaming = true;
  final = false;
  // Away from the user's row its button is hidden too, so the count of 0 speaks for the reply.
  h->move({5, 5});
  h->frame(app);
  h->frame(app);
  EXPECT_EQ(copies(), 0);
}

TEST_F(EntryCardsTest, Picture) {
  TranscriptEntry user = entry::User{"A message in its bubble"};
  TranscriptEntry approval = entry::Approval{"web_fetch", {{"url", "https://example.org"}}, 2};
  TranscriptEntry error = entry::Error{"Something failed"};
  TranscriptEntry notice = entry::Notice{"A notice"};
  TranscriptEntry reply = entry::Assistant{"A reply with **bold** text.", ""};
  TranscriptEntry denied = entry::Approval{"shell", {{"command", "rm -rf x"}}, 0};
  const float X = 30, W = 700;
  std::vector<float> ys;
  auto app = [&](Ui& ui) {
    const Painter p = ui.painter();
    float y = 20;
    ys.clear();
    // Each row is drawn and measured with the same width and flags, so the recorded tops match the
    // picture and the samples below can be taken relative to them.
    for (auto* e : {&user, &approval, &error, &notice, &reply, &denied}) {
      ys.push_back(y);
      transcript_entry_card(ui, p, *e, X, y, W, p.clip_rect(), EntryKey{0, false, ys.size()}, false, true, 0.5);
      y += entry_height(p, *e, W, false, true);
    }
  };
  h->move({5, 690});
  h->frame(app);
  h->frame(app);
  ASSERT_TRUE(write_png("cards.png", h->screenshot()));
  // The bubble, and its right edge's border column.
  expect_color(h->pixel({X + W - 10, ys[0] + 24}), Color32::grey(46));
  // Half a unit inside the edge at 730 hits the middle of the border column; the tolerance of 6
  // allows for blending.
  expect_color(h->pixel({X + W - 0.5f, ys[0] + 24}), Color32::grey(52), 6);
  // The pending card, and the Allow button clear of its label.
  expect_color(h->pixel({X + 200, ys[1] + 52}), Color32::grey(38));
  // 30 + 700 - 86 + 4 = 648, four units inside the button's left edge.
  expect_color(h->pixel({X + W - 86 + 4, ys[1] + 30}), Color32::grey(228));
  // The error icon's red at its centre.
  bool red = false;
  // Steps of 0.5 are exact in a float, so both ends are reached: 7 by 7 samples, of which one red
  // match is enough.
  for (float dx = -1.5f; dx <= 1.5f; dx += 0.5f)
    for (float dy = -1.5f; dy <= 1.5f; dy += 0.5f) {
      const Color32 c = h->pixel({X + 8 + dx, ys[2] + 13 + dy});
      red |= std::abs(c.r - 248) <= 6 && std::abs(c.g - 113) <= 6 && std::abs(c.b - 113) <= 6;
    }
  EXPECT_TRUE(red);
}

TEST(EntryHelpers, EffortLabelAndUsageColor) {
  // Indexes from 3 upwards read as Max, so an out-of-range setting still has a label.
  const std::pair<uint64_t, const char*> efforts[] = {{0, "Low"}, {1, "Medium"}, {2, "High"}, {3, "Max"}, {7, "Max"}};
  for (auto [i, want] : efforts) EXPECT_EQ(effort_label(i), want) << i;
  struct Case {
    float f;
    Color32 want;
  };
  // Between 0.5 and 0.8 blue blends into amber: 0.56 is a fifth of the way, so red is 150 + 0.2 *
  // 101 = 170. From 0.95 the colour stays red, even beyond 1.
  const Case cases[] = {
      {0, Color32::rgb(150, 172, 255)},    {0.5f, Color32::rgb(150, 172, 255)}, {0.56f, Color32::rgb(170, 176, 211)},
      {0.8f, Color32::rgb(251, 191, 36)},  {0.95f, Color32::rgb(248, 113, 113)}, {3, Color32::rgb(248, 113, 113)},
  };
  for (const Case& c : cases) EXPECT_EQ(usage_color(c.f), c.want) << c.f;
}
