// An assistant reply's Markdown as rich text: fenced code blocks, headings,
// bullets, numbered items, quotes, pipe tables, rules and paragraphs, one
// block per line. One routine measures and paints, so the transcript's row
// heights and the painted replies cannot disagree.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gui/painter.h"

namespace brinvel {

enum class BlockKind : uint8_t { Code, Blank, Table, Rule, Heading, Numbered, Bullet, Quote, Paragraph };

struct LineClass {
  BlockKind kind = BlockKind::Paragraph;
  int level = 0;          // two bytes of leading white space per level
  int heading = 0;        // number of '#' for a heading
  std::string_view text;  // what the block shows (the number of an item is `number`)
  std::string_view number;
};

// How one line of a reply is read; pure.
LineClass classify_markdown_line(std::string_view line);

// The rows of a table and the width of each column, before any painting.
struct TableRows {
  std::vector<std::vector<std::string>> rows;
  size_t columns = 0;
};
// Cells of table lines, separator rows dropped.
TableRows table_rows(const std::vector<std::string_view>& lines);
// Column widths fitted into `width` (natural widths kept when they fit).
std::vector<float> fit_columns(std::vector<float> natural, float width);

// Lays out (and with `paint`, draws) `text` with its column's top-left corner
// at (x, y) and `width` wide; returns the height used. The paint pass also
// registers the replies' link areas.
float render_markdown(const gui::Painter& p, float x, float y, std::string_view text, float width, bool paint);

}  // namespace brinvel
