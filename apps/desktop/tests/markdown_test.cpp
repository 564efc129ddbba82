// Replies as rich text: how lines are classified, the heights and geometry
// of every block, inline runs and link areas, the code highlighter, hostile
// replies, the layout cache, and pictures checked by pixels.
#include "desk/chat/markdown.h"

#include <gtest/gtest.h>

#include <random>

#include "base/text.h"
#include "desk/chat/code_highlight.h"
#include "desk/chat/markdown_line.h"
#include "desk/glass.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "gui/rich_text.h"
#include "support/pixels.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::count_ink;
using brinvel::testing::expect_color;

namespace {

// Gives each test a window of 700 by 900 cleared to grey 32. Tests that look for unpainted ground
// compare with this same grey, so changing the clear colour changes them too.
class MarkdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Headless::create(HeadlessOptions{.size = {700, 900}, .clear = Color32::grey(32)});
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  // Runs fn inside one whole frame, the only place where a Painter is at hand. A later call is a
  // new frame, so pixels read afterwards belong to the last paint.
  void paint(const std::function<void(const Painter&)>& fn) {
    h->frame([&](Ui& ui) { fn(ui.painter()); });
  }
  // The last argument of render_markdown is false here, which returns the height without drawing.
  // It still takes a frame, so a picture has to be painted again after measuring.
  float measure(std::string_view text, float width) {
    float out = 0;
    paint([&](const Painter& p) { out = render_markdown(p, 0, 0, text, width, false); });
    return out;
  }
  std::unique_ptr<Headless> h;
};

// The kind's value is the index, so the names must stay in the order of the enum. They make a
// failed comparison readable, where the bare values would print as numbers.
const char* kind_name(BlockKind k) {
  static const char* const NAMES[] = {"code", "blank", "table", "rule", "heading", "numbered", "bullet", "quote", "paragraph"};
  return NAMES[static_cast<int>(k)];
}

}  // namespace

TEST(MarkdownClassify, EdgeCases) {
  struct Case {
    std::string line;
    BlockKind kind;
    int level;
    std::string text;
  };
  // Two leading characters make one level, and a tab counts as one character: two spaces or two
  // tabs give level 1, four spaces give level 2. A list number has at most three digits, so "123."
  // is an item and "1234." a paragraph. A rule needs at least three marks and nothing else: "-_-"
  // passes, while "**", "-- -" and "--- " with its trailing space do not.
  const Case cases[] = {
      {"```", BlockKind::Code, 0, "```"},
      {"```rust", BlockKind::Code, 0, "```rust"},
      {"  - item", BlockKind::Bullet, 1, "item"},
      {"\t\t- tabs", BlockKind::Bullet, 1, "tabs"},
      {"1. Item", BlockKind::Numbered, 0, "Item"},
      {"12. Item", BlockKind::Numbered, 0, "Item"},
      {"123. Item", BlockKind::Numbered, 0, "Item"},
      {"1234. Item", BlockKind::Paragraph, 0, "1234. Item"},
      {"1.5. Item", BlockKind::Paragraph, 0, "1.5. Item"},
      {"1.", BlockKind::Paragraph, 0, "1."},
      {"07. Seven", BlockKind::Numbered, 0, "Seven"},
      {"-- -", BlockKind::Paragraph, 0, "-- -"},
      {"***", BlockKind::Rule, 0, "***"},
      {"-_-", BlockKind::Rule, 0, "-_-"},
      {"--- ", BlockKind::Paragraph, 0, "--- "},
      {"**", BlockKind::Paragraph, 0, "**"},
      {"#Title", BlockKind::Paragraph, 0, "#Title"},
      {"# ", BlockKind::Heading, 0, ""},
      {"### Deep", BlockKind::Heading, 0, "Deep"},
      {">", BlockKind::Quote, 0, ""},
      {"> said", BlockKind::Quote, 0, "said"},
      {">>> deep", BlockKind::Quote, 0, "deep"},
      {"| |---|", BlockKind::Table, 0, "| |---|"},
      {"", BlockKind::Blank, 0, ""},
      {"    ", BlockKind::Blank, 2, ""},
      {"- ", BlockKind::Bullet, 0, ""},
      {"+ plus", BlockKind::Bullet, 0, "plus"},
      {"plain words", BlockKind::Paragraph, 0, "plain words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const LineClass lc = classify_markdown_line(c.line);
    EXPECT_STREQ(kind_name(lc.kind), kind_name(c.kind));
    EXPECT_EQ(lc.level, c.level);
    EXPECT_EQ(std::string(lc.text), c.text);
  }
  // The number is kept as text, so a leading zero survives to be drawn.
  EXPECT_EQ(classify_markdown_line("07. Seven").number, "07");
  EXPECT_EQ(classify_markdown_line("### Deep").heading, 3);
}

TEST(MarkdownTable, RowsAndFit) {
  // Two of the six lines are separators and drop out, leaving four rows. "| |---|" stays a row
  // because its first cell is empty, and its dashes become ordinary text. The column count comes
  // from the widest row, "|x|y|z|", not from the header.
  const TableRows t = table_rows({"|a|b|", "|---|:-:|", "|1|2|", "| |---|", "|x|y|z|", "|-|"});
  ASSERT_EQ(t.rows.size(), 4u);
  EXPECT_EQ(t.columns, 3u);
  EXPECT_EQ(t.rows[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.rows[2], (std::vector<std::string>{"", "---"}));
  EXPECT_TRUE(table_rows({"|---|", "| :-: | - |"}).rows.empty());

  struct Fit {
    std::vector<float> natural;
    float width;
    std::vector<float> want;
  };
  // Columns that fit together keep their natural widths, as 100 + 150 does in 300. Otherwise a
  // narrow column keeps its own and the wide ones share what is left: 60 stays, so 400 is cut to
  // 240. Three equally wide columns get 100 each.
  const Fit fits[] = {
      {{60, 400}, 300, {60, 240}},
      {{100, 150}, 300, {100, 150}},
      {{300, 300, 300}, 300, {100, 100, 100}},
  };
  for (const Fit& f : fits) {
    const auto got = fit_columns(f.natural, f.width);
    ASSERT_EQ(got.size(), f.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], f.want[i]);
  }
}

TEST_F(MarkdownTest, HeightsAndGeometry) {
  float para = 0, heading = 0, title = 0, table = 0, missing = 0, extra = 0;
  paint([&](const Painter& p) {
    // The row heights are taken from the layout itself, so the expected values below add only the
    // block spacing. Line heights follow the font size: 15 and 21 times 1.5 give 22.5 and 31.5,
    // and 13.5 times 1.45 gives 19.575.
    const float row15 = layout_text(p, render_markdown_line("x", FontId::named(15, "Brinvel Interface"), {}, 22.5f).job, 600)->size.y;
    para = row15 + 4;
    heading = layout_text(p, render_markdown_line("T", FontId::named(21, "Brinvel Interface Strong"), {}, 31.5f).job, 600)->size.y;
    // "#Title" has no space after the mark, so it is set in the body font as a paragraph, yet it
    // advances by 6 where other paragraphs advance by 4.
    title = layout_text(p, render_markdown_line("#Title", FontId::named(15, "Brinvel Interface"), {}, 22.5f).job, 600)->size.y;
    table = layout_text(p, render_markdown_line("a", FontId::named(13.5f, "Brinvel Interface"), {}, 19.575f).job, 600)->size.y;
  });
  EXPECT_FLOAT_EQ(para, 22.5f + 4);
  struct Case {
    const char* what;
    std::string text;
    float width, want;
  };
  // A code block is 24 + 20 for each line + 14, so an empty one is 38 and three lines make 98. A
  // blank line adds 6. A heading adds 6 after itself and 10 before when something precedes it. A
  // table row is its text + 16, with 18 for the table as a whole, which is what remains when it
  // has separators only. Missing or extra cells do not change the height.
  const Case cases[] = {
      {"an empty code block", "```", 600, 38},
      {"a code block of two lines, closed with a word", "```py\na\nb\n``` end\n", 600, 24 + 40 + 14},
      {"an unclosed fence runs to the end", "```\na\nb\nc", 600, 24 + 60 + 14},
      {"blank lines", "\n\n", 600, 12},
      {"a rule", "---", 600, 20},
      {"a paragraph", "words", 600, para},
      {"a heading first", "# T", 600, heading + 6},
      {"a heading after a paragraph", "words\n# T", 600, para + 10 + heading + 6},
      {"#Title advances 6", "#Title", 600, title + 6},
      {"separator rows only", "|---|\n|:-:|", 600, 18},
      {"a table", "|a|b|\n|---|---|\n|c|d|", 600, 2 * (table + 16) + 18},
      {"a header with a missing cell", "|a|\n|c|d|", 600, 2 * (table + 16) + 18},
      {"a row with an extra cell", "|a|b|\n|c|d|e|", 600, 2 * (table + 16) + 18},
      {"CRLF lines", "words\r\nwords\r\n", 600, 2 * para},
      {"a lone quote marker is one line high", ">", 600, para},
      {"an empty line inside a quote", "> a\n>\n> b", 600, 3 * para},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FLOAT_EQ(measure(c.text, c.width), c.want);
    float painted = 0;
    // The same reply is now drawn, and must report the height that measuring gave.
    paint([&](const Painter& p) { painted = render_markdown(p, 0, 0, c.text, c.width, true); });
    EXPECT_FLOAT_EQ(painted, c.want);
  }
  (void)missing;
  (void)extra;
}

TEST(MarkdownInline, Runs) {
  using K = RunKind;
  // The thin space T stands on both sides of a code run and the hair space H on both sides of a
  // link. They are part of the section text, so expected runs must include them.
  const std::string T = "\u2009", H = "\u200A";
  struct Case {
    std::string line;
    std::vector<std::pair<std::string, K>> runs;
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {"**bold", {{"bold", K::Bold}}, {}},
      {"a **b** c", {{"a ", K::Plain}, {"b", K::Bold}, {" c", K::Plain}}, {}},
      {"2 ** 3", {{"2 ", K::Plain}, {" 3", K::Bold}}, {}},
      {"a ` b", {{"a ` b", K::Plain}}, {}},
      {"x``y", {{"x", K::Plain}, {T + T, K::Code}, {"y", K::Plain}}, {}},
      {"`**no [b](c)**`", {{T + "**no [b](c)**" + T, K::Code}}, {}},
      {"[label](target", {{"[label](target", K::Plain}}, {}},
      {"[a [b](c)", {{"[a ", K::Plain}, {H + "b" + H, K::Link}}, {"c"}},
      {"[**x**](t)", {{H + "**x**" + H, K::Link}}, {"t"}},
      {"[](empty)", {{H + H, K::Link}}, {"empty"}},
      {"(see https://x.org/a).", {{"(see ", K::Plain}, {H + "https://x.org/a" + H, K::Link}, {").", K::Plain}}, {"https://x.org/a"}},
      {"(https://x.org)", {{"(", K::Plain}, {H + "https://x.org" + H, K::Link}, {")", K::Plain}}, {"https://x.org"}},
      {"see:https://x.org", {{"see:https://x.org", K::Plain}}, {}},
      {"`c`https://x.org", {{T + "c" + T, K::Code}, {H + "https://x.org" + H, K::Link}}, {"https://x.org"}},
      {"http://", {{H + "http://" + H, K::Link}}, {"http://"}},
      {"go http://a.b/c?\"';", {{"go ", K::Plain}, {H + "http://a.b/c" + H, K::Link}, {"?\"';", K::Plain}}, {"http://a.b/c"}},
      {"thin\u2009and\u200Ahair", {{"thin\u2009and\u200Ahair", K::Plain}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const MarkdownLine line = render_markdown_line(c.line, FontId::named(15, "Brinvel Interface"), Color32::grey(200), 22.5f);
    std::vector<std::pair<std::string, K>> got;
    // The kinds run parallel to the job's sections, one for one, so the same index serves both.
    for (size_t i = 0; i < line.job.sections.size(); ++i) got.emplace_back(line.job.sections[i].text, line.kinds[i]);
    EXPECT_EQ(got, c.runs);
    // Nothing places these lines, so their targets are still pending. The list must hold those of
    // the current line alone, with no leftovers from the case before.
    EXPECT_EQ(pending_links(), c.links);
  }
  // The four formats.
  const MarkdownLine l = render_markdown_line("a**b**`c`[d](e)", FontId::named(20, "Brinvel Interface"), Color32::grey(100), 30);
  ASSERT_EQ(l.job.sections.size(), 4u);
  const TextFormat& plain = l.job.sections[0].format;
  EXPECT_EQ(plain.color, Color32::grey(100));
  EXPECT_EQ(plain.line_height, 30.0f);
  const TextFormat& bold = l.job.sections[1].format;
  EXPECT_EQ(bold.font.family.name(), "Brinvel Interface Strong");
  // Bold text has its own grey 237 and does not take the grey 100 passed in.
  EXPECT_EQ(bold.color, Color32::grey(237));
  const TextFormat& code = l.job.sections[2].format;
  EXPECT_EQ(code.font.family.name(), "Brinvel Code");
  // Code is set at 0.86 of the body size: 20 becomes 17.2.
  EXPECT_FLOAT_EQ(code.font.size, 17.2f);
  EXPECT_EQ(code.color, Color32::rgb(232, 196, 160));
  EXPECT_FALSE(code.line_height.has_value());
  const TextFormat& link = l.job.sections[3].format;
  EXPECT_EQ(link.color, Color32::rgb(150, 172, 255));
  EXPECT_EQ(link.underline.width, 1);
  // This is the link colour at half strength with the alpha multiplied in: 150, 172 and 255 halve
  // to 75, 86 and 128, with alpha 128.
  EXPECT_EQ(link.underline.color, Color32(75, 86, 128, 128));
}

TEST_F(MarkdownTest, LinkAreas) {
  const FontId font = FontId::named(15, "Brinvel Interface");
  struct Case {
    const char* what;
    std::string line;
    float wrap;
    std::vector<std::string> targets;  // one per area, in order
  };
  // A link broken by the wrap width gives one area for each row, so its target appears twice. The
  // last case has the same thin and hair spaces in the reply's own text, which must not be taken
  // for the marks around a link.
  const Case cases[] = {
      {"no links", "plain words", 600, {}},
      {"two links", "[a](1) and [b](2)", 600, {"1", "2"}},
      {"a link over two rows", "go [alpha beta gamma delta](t)", 90, {"t", "t"}},
      {"thin and hair spaces of the reply are text", "x\u200Ay [a](1) z\u200A\u2009", 600, {"1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list of areas is shared and grows with each registration, so it is emptied before a case
    // starts.
    link_areas().clear();
    paint([&](const Painter& p) {
      const MarkdownLine line = render_markdown_line(c.line, font, Color32::grey(237), 22.5f);
      auto block = layout_text(p, line.job, c.wrap);
      // Building the line leaves its targets pending, and this call pairs them with the laid-out
      // glyphs. The origin is away from zero so that a forgotten offset would show in the checks
      // below.
      register_link_areas({100, 200}, *block, line.kinds);
      std::vector<std::string> got;
      for (const LinkArea& a : link_areas()) {
        got.push_back(a.target);
        EXPECT_GE(a.rect.min.x, 100);
        EXPECT_LE(a.rect.max.x, 100 + block->size.x + 0.01f);
        EXPECT_GT(a.rect.height(), 0);
        // An area covers link text only.
        for (const TextRow& row : block->rows)
          for (uint32_t k = row.first; k < row.last; ++k) {
            const PlacedGlyph& g = block->glyphs[k];
            // The glyph's position is relative to its row and the row's to the block, so both are
            // added to the origin to get the centre in window coordinates.
            const Vec2 centre(100 + row.x + g.x + g.advance / 2, 200 + row.y + row.height / 2);
            if (a.rect.contains(centre)) {
              EXPECT_EQ(line.kinds[g.section], RunKind::Link) << k;
            }
          }
      }
      EXPECT_EQ(got, c.targets);
      if (c.targets.size() == 2 && c.targets[0] == c.targets[1]) {
        EXPECT_FLOAT_EQ(link_areas()[1].rect.min.x, 100);  // the next row's piece starts at the left edge
        EXPECT_FLOAT_EQ(link_areas()[1].rect.min.y, link_areas()[0].rect.max.y);
      }
      // Taken: a second registration without a build adds nothing.
      const size_t n = link_areas().size();
      register_link_areas({100, 200}, *block, line.kinds);
      EXPECT_EQ(link_areas().size(), n);
    });
  }
  // Table cells are built before they are placed; each keeps its own targets.
  link_areas().clear();
  // With three links in four cells, the second column of the header has none; the targets must
  // still come out in reading order without shifting to a neighbouring cell.
  paint([&](const Painter& p) { render_markdown(p, 10, 10, "|[h](head)|x|\n|[a](one)|[b](two)|", 600, true); });
  std::vector<std::string> got;
  for (const LinkArea& a : link_areas()) got.push_back(a.target);
  EXPECT_EQ(got, (std::vector<std::string>{"head", "one", "two"}));
  ASSERT_EQ(link_areas().size(), 3u);
  EXPECT_LT(link_areas()[1].rect.max.x, link_areas()[2].rect.min.x);
}

TEST(CodeHighlight, Tokens) {
  // KEY is for keywords, CAP for words that begin with a capital, WORD for other words and ONE for
  // single characters that belong to no other group.
  const Color32 CMT = Color32::grey(105), STR = Color32::rgb(160, 230, 170), NUM = Color32::rgb(251, 191, 36),
                KEY = Color32::rgb(150, 172, 255), CAP = Color32::rgb(140, 210, 255), WORD = Color32::rgb(205, 205, 212),
                ONE = Color32::grey(150);
  struct Case {
    std::string line;
    std::vector<CodeToken> tokens;
    float fade = 1;
  };
  // A comment is recognised only at the start of a line, after any indent; the "//" behind "x = 1"
  // becomes two single characters. An unclosed string runs to the end of the line, and a backslash
  // before a quote does not stop the quote from opening one. A number takes digits and inner dots,
  // so "0x1F" splits after the 0 and ".5" after the dot. Keywords come before the capital rule, as
  // with "Some", and match whole words only, so "selfish" is plain.
  const Case cases[] = {
      {"    # heading", {{"    # heading", CMT}}},
      {"// note", {{"// note", CMT}}},
      {"x = 1 // note", {{"x", WORD}, {" ", ONE}, {"=", ONE}, {" ", ONE}, {"1", NUM}, {" ", ONE}, {"/", ONE}, {"/", ONE}, {" ", ONE}, {"note", WORD}}},
      {"say \"hi", {{"say", WORD}, {" ", ONE}, {"\"hi", STR}}},
      {"\\\"a\"b", {{"\\", ONE}, {"\"a\"", STR}, {"b", WORD}}},
      {"'a' `b`", {{"'a'", STR}, {" ", ONE}, {"`b`", STR}}},
      {"0x1F", {{"0", NUM}, {"x1F", WORD}}},
      {"1.2.3", {{"1.2.3", NUM}}},
      {".5", {{".", ONE}, {"5", NUM}}},
      {"Option<String>", {{"Option", CAP}, {"<", ONE}, {"String", CAP}, {">", ONE}}},
      {"self.value", {{"self", KEY}, {".", ONE}, {"value", WORD}}},
      {"selfish", {{"selfish", WORD}}},
      {"Some None Self", {{"Some", KEY}, {" ", ONE}, {"None", KEY}, {" ", ONE}, {"Self", KEY}}},
      {"Über été x²", {{"Über", CAP}, {" ", ONE}, {"été", WORD}, {" ", ONE}, {"x²", WORD}}},
      {"fn", {{"fn", Color32(75, 86, 128, 128)}}, 0.5f},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The fade scales the colour with its alpha: the keyword blue at 0.5 is (75, 86, 128, 128).
    EXPECT_EQ(code_tokens(c.line, c.fade), c.tokens);
  }
  for (std::string_view k : CODE_KEYWORDS) EXPECT_EQ(code_tokens(k).at(0).color, KEY) << k;
}

TEST_F(MarkdownTest, HugeCodeLineIsCutBeforeLayout) {
  const std::string line(5'000'000, 'a');
  // The quote stands behind the five million letters, so an open string near the end of the line
  // is part of the test as well.
  const std::string reply = "```\n" + line + " \"tail\n```";
  std::shared_ptr<const LaidOutText> cut;
  paint([&](const Painter& p) {
    // The counters keep adding up, so the cost of this one call is the difference between the two
    // readings.
    const TextLayoutStats before = text_layout_stats(p.context());
    render_markdown(p, 0, 0, reply, 400, true);
    const TextLayoutStats after = text_layout_stats(p.context());
    EXPECT_EQ(after.layouts, before.layouts + 1);
    // The line must be cut to about the visible width of 400 before it is laid out; without the
    // cut this count would run into the millions.
    EXPECT_LT(after.glyphs - before.glyphs, 400u);  // what reaches the edge, not five million
  });
  // The cut is invisible: the block looks the same as one drawn from a short line.
  expect_color(h->pixel({390, 44}), Color32::grey(21));
}

// A seeded mix of every construct, broken bytes, NULs and stray markers.
std::string random_reply(std::mt19937& rng) {
  // The NUL piece gives its length of 1, since a view made from the literal alone would end at the
  // NUL and be empty.
  static const std::string_view PIECES[] = {
      "# Head", "## Sub **bold", "### x", "- item `code` [link](https://a.b)", "  * deep", "1. one", "07. seven",
      "> quote", ">>> deep", "| a | b |", "|---|---|", "| `c` | [d](e) |", "```", "```rust", "fn main() { \"s\" }",
      "---", "", "plain http://x.y/z). words", "**", "`", "[", "](", "\u2009", "\u200A", "\xff\xfe", std::string_view("\0", 1),
      "\t\ttabbed", "very long wordwordwordwordwordwordwordwordwordwordwordwordwordwordword", "| | | | | | | | | | | | |",
      "\r", "é à Über 漢字", "> ", "#", "|", "1234. x", "- ",
  };
  // Both ends of each range are included, hence the size less one. A reply has 0 to 12 rounds, so
  // an empty reply can occur too.
  std::uniform_int_distribution<size_t> pick(0, std::size(PIECES) - 1), len(0, 12), nul(0, 30);
  std::string out;
  const size_t n = len(rng);
  for (size_t i = 0; i < n; ++i) {
    out += PIECES[pick(rng)];
    // The two nul draws are separate, each with a chance of 1 in 31. The first adds a stray NUL;
    // the second puts another piece where the newline would be, so that constructs collide on one
    // line. Adding or moving a draw changes every later reply from the same seed.
    if (nul(rng) == 0) out += '\0';
    if (nul(rng) == 1) out += PIECES[pick(rng)];
    else out += '\n';
  }
  return out;
}

TEST_F(MarkdownTest, GeneratedRepliesMeasureAsTheyPaint) {
  // The fixed seed makes a failing reply come back on the next run.
  std::mt19937 rng(20261217);
  const float widths[] = {700, 300, 40, 1};
  for (int batch = 0; batch < 100; ++batch) {
    paint([&](const Painter& p) {
      for (int k = 0; k < 100; ++k) {
        const std::string reply = random_reply(rng);
        // Adding the batch number shifts the order: batch 0 starts with 700, 300, 40, 1 and batch
        // 1 with 300, 40, 1, 700.
        const float w = widths[(batch + k) % std::size(widths)];
        const float measured = render_markdown(p, 0, 0, reply, w, false);
        const float painted = render_markdown(p, 0, 0, reply, w, true);
        // The heights must be exactly equal, with no tolerance, for 10,000 replies in frames of
        // 100. A failure leaves the lambda and prints the reply.
        ASSERT_EQ(measured, painted) << reply;
        ASSERT_TRUE(std::isfinite(measured)) << reply;
        ASSERT_GE(measured, 0) << reply;
      }
    });
  }
}

TEST_F(MarkdownTest, BadInputStaysFinite) {
  std::string wide_table = "|";
  for (int i = 0; i < 1000; ++i) wide_table += "c|";
  // The last case passes its length of 6, because it begins with NULs that would otherwise end it
  // at once; its other bytes are not valid UTF-8.
  const std::string cases[] = {
      std::string(1'000'000, 'x'),
      std::string(10'000, '>'),
      wide_table,
      "```\nunclosed\n",
      "**unclosed bold [and link(",
      "`\n`\n``\n[\n]\n(\n)",
      std::string("\0\0\xc3\x28\xa0\xa1", 6),
  };
  for (const std::string& c : cases) {
    // Only the first 20 characters go into the trace, as one case is a million long.
    SCOPED_TRACE(c.substr(0, 20));
    float m = 0, d = 0;
    paint([&](const Painter& p) {
      m = render_markdown(p, 0, 0, c, 300, false);
      d = render_markdown(p, 0, 0, c, 300, true);
    });
    EXPECT_TRUE(std::isfinite(m));
    EXPECT_EQ(m, d);
  }
}

TEST_F(MarkdownTest, CacheDrawsAgainWithoutNewLayouts) {
  std::mt19937 rng(7);
  std::vector<std::string> replies;
  for (int i = 0; i < 50; ++i) replies.push_back(random_reply(rng));
  std::vector<float> first;
  // The first frame fills the cache and records the heights that the later passes must repeat.
  paint([&](const Painter& p) {
    for (const auto& r : replies) first.push_back(render_markdown(p, 0, 0, r, 500, true));
  });
  paint([&](const Painter& p) {
    // The count is read inside the second frame, so it covers only the repeated draws. Since it
    // must not move, the 50 replies have to come from the cache without one new layout.
    const uint64_t before = text_layout_stats(p.context()).layouts;
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(render_markdown(p, 0, 0, replies[i], 500, true), first[i]);
    EXPECT_EQ(text_layout_stats(p.context()).layouts, before);
  });
  // A cached and an uncached measure agree: a new generation drops the cache.
  h->ctx().set_fonts(*system_font_definitions());
  paint([&](const Painter& p) {
    const uint64_t before = text_layout_stats(p.context()).layouts;
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(render_markdown(p, 0, 0, replies[i], 500, false), first[i]);
    // New layouts are required here, while the heights above must stay as they were: the old
    // entries are dropped, but the result does not depend on them.
    EXPECT_GT(text_layout_stats(p.context()).layouts, before);
  });
  // A new width and a zoom change lay out afresh.
  paint([&](const Painter& p) {
    const uint64_t before = text_layout_stats(p.context()).layouts;
    render_markdown(p, 0, 0, replies[0] + "\nwords", 321, false);
    EXPECT_GT(text_layout_stats(p.context()).layouts, before);
  });
}

TEST_F(MarkdownTest, Picture) {
  const std::string reply =
      "# Heading\n"
      "Some text with `code` and a [link](https://example.org).\n"
      "- first\n"
      "  - second\n"
      "1. number\n"
      "> quoted words\n"
      "---\n"
      "| Name | Value |\n"
      "|---|---|\n"
      "| a | b |\n"
      "```rust\n"
      "let s = \"hi\";\n"
      "```\n";
  float height = 0;
  const float X = 20, Y = 20, W = 600;
  paint([&](const Painter& p) { height = render_markdown(p, X, Y, reply, W, true); });
  ASSERT_TRUE(write_png("markdown.png", h->screenshot()));
  EXPECT_GT(height, 200);

  // Offsets of each block, from the same measures the renderer uses.
  auto prefix_height = [&](int lines) {
    // Gives the height of the first lines of the reply, which is where the next block starts. With
    // 2 it covers the heading and the paragraph, so Y plus the result is the top of the first
    // bullet.
    size_t pos = 0;
    for (int i = 0; i < lines; ++i) pos = reply.find('\n', pos) + 1;
    return measure(reply.substr(0, pos), W);
  };
  const float bullet0 = Y + prefix_height(2), bullet1 = Y + prefix_height(3), quote = Y + prefix_height(5);
  // The table and the code block are drawn 4 below the place where their space begins.
  const float table_top = Y + prefix_height(7) + 4, code_top = Y + prefix_height(10) + 4;
  // The measuring above ran frames that drew nothing, so the reply is painted once more before any
  // pixel is read.
  paint([&](const Painter& p) { render_markdown(p, X, Y, reply, W, true); });

  // The bullet is sampled 13 left of its text, which starts at 22 for the first level and 44 for
  // the second, and 0.78 of the font size down: 11.7 for size 15. The two levels have different
  // greys.
  expect_color(h->pixel({X + 22 - 13, bullet0 + 0.78f * 15}), Color32::rgb(205, 205, 212), 12);
  expect_color(h->pixel({X + 44 - 13, bullet1 + 0.78f * 15}), Color32::grey(150), 12);
  expect_color(h->pixel({X + 3.5f, quote + 8}), Color32::grey(67));
  // The table's body and header band, clear of text at the row's right end.
  expect_color(h->pixel({X + 5, table_top + 8}), Color32::grey(34));
  float header_h = 0;
  paint([&](const Painter& p) {
    header_h = layout_text(p, render_markdown_line("a", FontId::named(13.5f, "Brinvel Interface"), {}, 19.575f).job, 600)->size.y + 16;
    // This frame replaces the last one, so the reply is drawn again along with the measuring of
    // the header.
    render_markdown(p, X, Y, reply, W, true);
  });
  expect_color(h->pixel({X + 3, table_top + header_h + 4}), Color32::grey(27));
  // Inside the code block, its left edge and the colours of its first line.
  expect_color(h->pixel({X + W - 30, code_top + 6}), Color32::grey(21));
  expect_color(h->pixel({X + 0.5f, code_top + 12}), Color32::grey(52), 6);
  // The keyword blue and the string green, counted as ink over the block's
  // background, whatever coverage the monospaced face gives its thin stems.
  const ImageRgba shot = h->screenshot();
  // The screenshot is counted in image pixels and the layout in points; the ratio of the widths
  // converts the rectangle before the ink is counted.
  const float scale = float(shot.width) / h->size().x;
  const Rect first_line = Rect(X + 16, code_top + 14, X + 200, code_top + 30);
  const Rect px(first_line.min * scale, first_line.max * scale);
  EXPECT_GT(count_ink(shot, px, Color32::grey(21), Color32::rgb(150, 172, 255)), 3) << "the keyword";
  EXPECT_GT(count_ink(shot, px, Color32::grey(21), Color32::rgb(160, 230, 170)), 3) << "the string";
  // The inline-code band inside its opening marker.
  const float para_top = Y + prefix_height(1);
  std::shared_ptr<const LaidOutText> para;
  MarkdownLine line;
  // The paragraph is laid out separately with the same font and width to learn where its glyphs
  // sit, and the whole reply is painted in the same frame for the pixel check.
  paint([&](const Painter& p) {
    line = render_markdown_line("Some text with `code` and a [link](https://example.org).", FontId::named(15, "Brinvel Interface"),
                                Color32::grey(237), 22.5f);
    para = layout_text(p, line.job, W);
    render_markdown(p, X, Y, reply, W, true);
  });
  for (size_t i = 0; i < para->glyphs.size(); ++i)
    if (is_opening_marker(*para, line.kinds, i, RunKind::Code)) {
      const PlacedGlyph& g = para->glyphs[i];
      // The marker is a blank glyph, so its centre, a little above g.y, shows the band's own grey
      // with no ink over it.
      const Vec2 at(X + g.x + g.advance / 2, para_top + g.y - 0.3f * g.font_height);
      expect_color(h->pixel(at), Color32::grey(44));
    }
}

TEST_F(MarkdownTest, NarrowTablePicture) {
  std::string header = "|", row = "|";
  // Twenty columns in a width of 300 leave an even share of 15 each, less than their headers need.
  for (int i = 0; i < 20; ++i) {
    header += "Column" + std::to_string(i) + "|";
    row += "W" + std::to_string(i) + "|";
  }
  const std::string reply = header + "\n" + row + "\n";
  float height = 0;
  paint([&](const Painter& p) { height = render_markdown(p, 20, 20, reply, 300, true); });
  ASSERT_TRUE(write_png("markdown-narrow.png", h->screenshot()));
  EXPECT_TRUE(std::isfinite(height));
  EXPECT_GT(height, 0);
  // The table covers x from 20 to 320. From 322 on, with 2 points to spare, each sample must still
  // be the clear colour, so nothing may spill past the right edge. The fatal check stops at the
  // first bad pixel instead of reporting thousands.
  for (float y = 0; y < h->size().y; y += 1)
    for (float x = 322; x < h->size().x; x += 1) ASSERT_EQ(h->pixel({x + 0.5f, y + 0.5f}), Color32::grey(32)) << x << "," << y;
}

TEST_F(MarkdownTest, CodeBandsFollowTheirOwnMarkers) {
  const FontId font = FontId::named(15, "Brinvel Interface");
  struct Case {
    const char* what;
    std::string text;
    float width;
  };
  // In the first case the reply has thin spaces of its own on both sides of a real code run, so a
  // band drawn from the character alone would land on plain text. In the second a width of 120
  // breaks the code run over rows.
  const Case cases[] = {
      {"thin spaces of the reply are text", "a\u2009b `c` d\u2009e f\u2009g", 600},
      {"a span over two rows gets a band per row piece", "go `alpha beta gamma delta epsilon` end", 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MarkdownLine line;
    std::shared_ptr<const LaidOutText> block;
    paint([&](const Painter& p) {
      line = render_markdown_line(c.text, font, Color32::grey(237), 22.5f);
      block = layout_text(p, line.job, c.width);
      render_markdown(p, 10, 10, c.text, c.width, true);
    });
    size_t bands_seen = 0;
    for (const TextRow& row : block->rows)
      for (uint32_t k = row.first; k < row.last; ++k) {
        const PlacedGlyph& g = block->glyphs[k];
        // Only blanks are sampled, since a letter's ink would hide the ground or the band.
        if (g.c != 0x2009 && g.c != ' ') continue;
        const bool in_code = line.kinds[g.section] == RunKind::Code;
        // The block was laid out apart from the drawing, so the origin (10, 10) given to
        // render_markdown is added to find the same glyph on screen.
        const Color32 px = h->pixel({10 + row.x + g.x + g.advance / 2, 10 + row.y + g.y - 0.3f * g.font_height});
        // A blank glyph shows the band beneath it inside a code run, the ground elsewhere.
        if (g.advance < 2) continue;
        expect_color(px, in_code ? Color32::grey(44) : Color32::grey(32));
        bands_seen += in_code;
      }
    // Guards against a pass in which the loop met no blank inside a code run and so checked no
    // band.
    EXPECT_GT(bands_seen, 0u);
  }
}

TEST_F(MarkdownTest, AnEmptyQuoteLineDrawsAnUprightBar) {
  // The bar of ">" alone runs down from 2 points below its top, a line high.
  paint([&](const Painter& p) { render_markdown(p, 10, 10, ">", 600, true); });
  ASSERT_TRUE(write_png("markdown-empty-quote.png", h->screenshot()));
  float first = -1, last = -1;
  // The column at 13.5 lies 3.5 into the reply, on the quote's bar. The limit of 45 falls between
  // the clear grey 32 and the brighter bar, and the half steps sample pixel centres.
  for (float y = 0.5f; y < 60; y += 1)
    if (h->pixel({13.5f, y}).r > 45) {
      if (first < 0) first = y;
      last = y;
    }
  ASSERT_GE(first, 0) << "no bar";
  EXPECT_NEAR(first, 12.5f, 1.0f);
  // The bar should end near y 30, from 10 + 22.5 - 2.5. With a start near 12.5 it is about 18
  // high; a bar drawn upside down or flat would miss one of the two ends.
  EXPECT_NEAR(last, 10 + 22.5f - 2.5f, 1.5f);
}
