// One line of source code drawn in the monospaced face with a small colouring
// that knows no particular language: whole-line comments, quoted strings,
// numbers, keywords of several common languages, capitalised names, other
// words and single characters. Lines are coloured one at a time: a string or
// comment never continues onto the next line.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "gui/painter.h"

namespace brinvel {

inline constexpr std::array<std::string_view, 30> CODE_KEYWORDS = {
    "fn",     "let",     "mut",      "pub",    "impl", "use",   "return", "if",     "else",  "for",
    "in",     "match",   "const",    "export", "default", "function", "import", "from", "Some", "None",
    "self",   "Self",    "def",      "class",  "async", "await", "struct", "enum",   "type",  "interface"};

struct CodeToken {
  std::string text;
  gui::Color32 color;
  bool operator==(const CodeToken&) const = default;
};

// The line's tokens in order with their colours, each scaled by `fade`
// (premultiplied, all four channels).
std::vector<CodeToken> code_tokens(std::string_view line, float fade = 1);

// Draws the line in "Brinvel Code" at `size` with its left edge at x and its
// vertical centre at y, unwrapped. Characters past the painter's clip edge are
// left out before layout, so a huge line costs what is visible.
void highlight_code(const gui::Painter& p, float x, float y, std::string_view text, float size, float fade);

}  // namespace brinvel
