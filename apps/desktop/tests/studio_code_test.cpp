// The studio's code colouring: the state machine over quotes and tags, runs
// of one colour, and windows of lines that colour exactly as the whole text.
#include "studio/code_view.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "support/program_fonts.h"
#include "studio/studio.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

using Runs = std::vector<std::pair<std::string, Color32>>;

// Sections are kept as they are, so two neighbours that should have been one run make the
// comparison fail. The per-character form below hides such splits.
Runs runs_of(const TextJob& job) {
  Runs out;
  for (const TextSection& s : job.sections) out.emplace_back(s.text, s.format.color);
  return out;
}

// One colour per character, as the layout decodes characters.
std::vector<std::pair<std::string, Color32>> per_char(const TextJob& job) {
  // Flattening the sections lets two jobs be compared even when their runs begin and end in
  // different places, as happens when a window starts in the middle of a string.
  std::vector<std::pair<std::string, Color32>> out;
  for (const TextSection& s : job.sections) {
    size_t pos = 0;
    while (pos < s.text.size()) {
      size_t at = pos;
      // Called for its effect on pos, which it moves past one character; the bytes in between are
      // kept undecoded. The loop ends only because pos advances even on a stray byte.
      decode_utf8(s.text, pos);
      out.emplace_back(s.text.substr(at, pos - at), s.format.color);
    }
  }
  return out;
}

// The name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
struct HighlightCase {
  const char* name;
  std::string text;
  Runs runs;
};

class Highlight : public ::testing::TestWithParam<HighlightCase> {};

TEST_P(Highlight, ColoursRunsOfCharacters) {
  const HighlightCase& c = GetParam();
  TextJob job = studio_highlight_code(c.text, 14);
  // Text and colour are compared together, so a lost or repeated character fails as surely as a
  // wrong colour.
  EXPECT_EQ(runs_of(job), c.runs);
  for (size_t i = 0; i < job.sections.size(); ++i) {
    const TextFormat& f = job.sections[i].format;
    EXPECT_EQ(f.font.family.name(), "Brinvel Code");
    EXPECT_FLOAT_EQ(f.font.size, 14);
    ASSERT_TRUE(f.line_height.has_value());
    // At size 14 the line height is 21.7 points, carried by every section so that rows are evenly
    // spaced.
    EXPECT_FLOAT_EQ(*f.line_height, 1.55f * 14);
    EXPECT_TRUE(f.underline.is_empty());
    // Runs are merged: no two neighbours share a colour.
    if (i > 0) {
      EXPECT_NE(job.sections[i - 1].format.color, f.color) << i;
    }
  }
}

constexpr Color32 S = CODE_STRING, A = CODE_ACCENT, T = CODE_TAG, B = CODE_BRACE, P = CODE_PLAIN;

// A string ends only at the quote that opened it and may cross line feeds. In "don't stop\nuntil
// it's" it opens at the first apostrophe and closes at the second, leaving "s " plain. After a
// string inside a tag the tag colour resumes, and a ">" within quotes does not close the tag.
// Braces and "#" get their own colour only outside tags and strings.
INSTANTIATE_TEST_SUITE_P(
    Studio, Highlight,
    ::testing::Values(
        HighlightCase{"empty", "", {}},
        HighlightCase{"brand_link",
                      "    <a class=\"brand\" href=\"#\">Brinvel</a>",
                      {{"    ", P}, {"<", A}, {"a class=", T}, {"\"brand\"", S}, {" href=", T}, {"\"#\"", S},
                       {">", A}, {"Brinvel", P}, {"<", A}, {"/a", T}, {">", A}}},
        HighlightCase{"apostrophe_value_in_tag", "<x a='1>2'>", {{"<", A}, {"x a=", T}, {"'1>2'", S}, {">", A}}},
        HighlightCase{"brace_inside_tag_is_tag", "<div {x}>#", {{"<", A}, {"div {x}", T}, {">", A}, {"#", B}}},
        HighlightCase{"css_rule",
                      "p { line-height: 1.6; }\n",
                      {{"p ", P}, {"{", B}, {" line-height: 1.6; ", P}, {"}", B}, {"\n", P}}},
        HighlightCase{"css_quoted_font",
                      "  font-family: \"system-ui, sans-serif\";",
                      {{"  font-family: ", P}, {"\"system-ui, sans-serif\"", S}, {";", P}}},
        HighlightCase{"markdown_heading", "# Your next idea\n\n- Open", {{"#", B}, {" Your next idea\n\n- Open", P}}},
        HighlightCase{"contraction_runs_across_lines",
                      "don't stop\nuntil it's <b>",
                      {{"don", P}, {"'t stop\nuntil it'", S}, {"s ", P}, {"<", A}, {"b", T}, {">", A}}},
        HighlightCase{"unclosed_quote_at_end", "a \"b<c>\n#{", {{"a ", P}, {"\"b<c>\n#{", S}}},
        HighlightCase{"other_quote_inside_string", "\"it's\" '\"'", {{"\"it's\"", S}, {" ", P}, {"'\"'", S}}},
        HighlightCase{"non_ascii_stays_whole", "<é>é#", {{"<", A}, {"é", T}, {">", A}, {"é", P}, {"#", B}}},
        // A stray byte is a character of its own (drawn as U+FFFD) and takes
        // the colour of where it stands, not of the "<" before it.
        HighlightCase{"invalid_utf8", std::string("<\x80>\xff#"),
                      {{"<", A}, {"\x80", T}, {">", A}, {"\xff", P}, {"#", B}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The starter page's brand link, as the whole file colours it.
TEST(Highlight, StarterPageBrandLink) {
  const std::string html = studio_new().documents[0].content;
  const size_t at = html.find("<a class=\"brand\"");
  ASSERT_NE(at, std::string::npos);
  const size_t end = html.find('\n', at);
  std::string line_colours;
  size_t pos = 0;
  for (auto& [ch, col] : per_char(studio_highlight_code(html, 14))) {
    // Positions are counted in bytes, to match the offsets from find, so characters before the
    // link may be of any length. A colour outside the four expected ones shows as "?".
    if (pos >= at && pos < end) line_colours += col == A ? 'A' : col == T ? 'T' : col == S ? 'S' : col == P ? 'P' : '?';
    pos += ch.size();
  }
  const std::string line = html.substr(at, end - at);
  // The text is checked before its colours, so an edit to the starter page fails here with a
  // readable message instead of as a puzzling row of letters.
  ASSERT_EQ(line, "<a class=\"brand\" href=\"#\">Brinvel</a>");
  const std::string want = "A" + std::string(8, 'T') + std::string(7, 'S') + std::string(6, 'T') + "SSS" + "A" +
                           std::string(7, 'P') + "A" + "TT" + "A";
  EXPECT_EQ(line_colours, want) << line;
}

TEST(CodeLines, CountsLineFeedsPlusOne) {
  // A line feed at the very end opens one more, empty line, so "a\n" counts 2, and empty text
  // still has one line.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", 1}, {"a", 1}, {"a\n", 2}, {"a\nb", 2}, {"\n\n", 3}};
  for (const auto& [text, n] : cases) EXPECT_EQ(code_line_count(text), n) << text;
}

// A document of about 100 KB mixing markup, rules, prose with apostrophes
// (strings that run over many lines) and an unclosed tag.
std::string large_document() {
  const std::string parts[] = {
      "<section class=\"workspace\" id=\"workspace\">\n",
      "  <h2>From the first thought to the final draft.</h2>\n",
      "body { margin: 0; background: var(--paper); }\n",
      "# Notes\n",
      "It's a long way\n",
      "to the next line and 'quoted' text.\n",
      "<p data-x='a\n",
      "b'>done</p> é ü\n",
      "<unclosed attr=1\n",
  };
  std::string out;
  // Stepping by 7 through nine parts visits them all before repeating, in the order 0 7 5 3 1 8 6
  // 4 2. Quotes and tags therefore open and close across unrelated lines, yet the text is the same
  // on every run.
  for (size_t i = 0; out.size() < 100 * 1024; ++i) out += parts[(i * 7) % std::size(parts)];
  return out;
}

TEST(CodeLines, WindowsColourAsTheWholePass) {
  const Studio starter = studio_new();
  const std::vector<std::string> docs = {
      starter.documents[0].content,
      starter.documents[1].content,
      starter.documents[2].content,
      "",
      "one line",
      "a\n",
      "don't\nstop\nhere'\n<x\ny>\n",
      large_document(),
  };
  for (const std::string& doc : docs) {
    // The whole pass, split into lines at its line feeds.
    std::vector<std::vector<std::pair<std::string, Color32>>> lines(1);
    for (auto& ch : per_char(studio_highlight_code(doc, 13))) {
      if (ch.first == "\n")
        lines.emplace_back();
      else
        lines.back().push_back(ch);
    }
    ASSERT_EQ(lines.size(), code_line_count(doc));
    const size_t n = lines.size();
    // Besides ordinary windows these cover one that runs past the last line, one that starts
    // beyond the end and one of no lines. For short documents the tail window starts at 0 instead
    // of going below zero.
    const std::vector<std::pair<size_t, size_t>> windows = {
        {0, 1}, {0, n}, {n - 1, 1}, {n / 2, 40}, {n / 3, 1}, {n > 5 ? n - 5 : 0, 30}, {n + 3, 10}, {2, 0}};
    for (auto [first, count] : windows) {
      size_t first_byte = 0;
      auto got = per_char(studio_highlight_lines(doc, 13, first, count, &first_byte));
      std::vector<std::pair<std::string, Color32>> want;
      // The end is clamped to the document, so a window starting past it expects nothing. Line
      // feeds stand between lines, with none after the last line of the window.
      for (size_t l = first; l < std::min(n, first + count); ++l) {
        if (l > first) want.emplace_back("\n", P);
        want.insert(want.end(), lines[l].begin(), lines[l].end());
      }
      // Line feeds inside the window may be in the string colour; compare
      // the characters and, apart from line feeds, their colours.
      ASSERT_EQ(got.size(), want.size()) << "doc of " << doc.size() << " bytes, window " << first << "+" << count;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first);
        if (got[i].first != "\n") {
          EXPECT_EQ(got[i].second, want[i].second) << "line " << first << " char " << i;
        }
      }
      if (first < n) {
        std::string_view rest(doc);
        size_t line = 0, at = 0;
        while (line < first) at = rest.find('\n', at) + 1, ++line;
        EXPECT_EQ(first_byte, at);
      }
    }
  }
}

// The code view through frames, in an editor area of a 1,280 x 800 window.
class CodeView : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = brinvel::testing::headless_with_program_fonts({.size = {1280, 800}, .clear = Color32::grey(24)});
    // A fatal failure here keeps the test body from running, so the tests can use h without
    // checking it.
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  // Runs one frame and hands back the range of text that the view laid out. The documents are
  // passed in directly, so typing during a frame changes the studio held by this fixture.
  TextSpan frame() {
    TextSpan span;
    h->frame([&](Ui& ui) {
      ui.painter().rect_filled(ui.max_rect(), 0, Color32::grey(24));
      span = code_view(studio.editor_font_size, studio.documents, studio.selected_document, ui, AREA);
    });
    return span;
  }
  static constexpr Rect AREA{300, 88, 1000, 776};  // ex..ax by T+38..B
  // Inside the fixture this name is a height of 50 and hides the colour constant of the same name.
  // The tests take the first row of code to begin 80 below it, at 130.
  static constexpr float T = 88 - 38;
  std::unique_ptr<Headless> h;
  Studio studio = studio_new();
};

TEST_F(CodeView, ColoursOnlyTheLinesInViewOfALargeDocument) {
  studio.documents[2].content = large_document();
  studio.selected_document = 2;
  const size_t n = code_line_count(studio.documents[2].content);
  // The rows run from 130 to 776, which is 646 points. With rows of 21.7 points that is 29 whole
  // ones, and one is added for the row cut off at the bottom.
  const size_t rows_in_view = static_cast<size_t>((AREA.bottom() - (T + 80)) / (CODE_LINE_HEIGHT * 14)) + 1;
  frame();
  TextSpan span = frame();
  EXPECT_EQ(span.first_line, 0u);
  EXPECT_GE(span.line_count, rows_in_view);
  // Lines beyond the view are allowed up to the layout margin on either side, plus two for rows
  // that are partly in view.
  EXPECT_LE(span.line_count, rows_in_view + 2 * LAYOUT_MARGIN_LINES + 2);
  EXPECT_LT(span.line_count * 20, n);

  // Scrolled far down, the window moves with the view and stays as small.
  h->move(AREA.center());
  for (int i = 0; i < 4; ++i) {
    // Four steps of 3000 make 12000 points, or about 550 rows of 21.7, comfortably past the 300
    // lines asked for below.
    h->scroll({0, -3000});
    frame();
  }
  span = frame();
  EXPECT_GT(span.first_line, 300u);
  EXPECT_LE(span.line_count, rows_in_view + 2 * LAYOUT_MARGIN_LINES + 2);
  const std::string& doc = studio.documents[2].content;
  size_t want_begin = 0;
  // The expected offset is found by stepping over line feeds from the start, independently of how
  // the view keeps track of its position.
  for (size_t l = 0; l < span.first_line; ++l) want_begin = doc.find('\n', want_begin) + 1;
  EXPECT_EQ(span.begin, want_begin);
}

TEST_F(CodeView, TabAndTypingEditTheDocument) {
  studio.selected_document = 2;
  frame();
  // Into the first line.
  h->move({AREA.left() + CODE_GUTTER_WIDTH + 400, T + 80 + 8});
  h->press();
  // Press and release each get a frame of their own, so the view sees the button go down and then
  // come up.
  frame();
  h->release();
  frame();
  h->type("x");
  frame();
  h->key(Key::Tab);
  frame();
  h->type("y");
  frame();
  const StudioDocument& d = studio.documents[2];
  EXPECT_TRUE(document_edited(d));
  // Tab went into the text between the two typed letters: focus stayed.
  const std::string first = d.content.substr(0, d.content.find('\n'));
  EXPECT_NE(first.find("x\ty"), std::string::npos) << first;
  // Exactly three bytes were added, so the typing replaced nothing and the tab was stored as one
  // character, not as spaces.
  EXPECT_EQ(d.content.size(), d.saved.size() + 3);
}


}  // namespace
