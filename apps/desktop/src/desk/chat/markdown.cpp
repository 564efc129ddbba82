/*
 * Turns a reply into a stack of blocks, measuring and painting in one pass. `render_markdown`
 * splits the text into lines and classifies each; fences and tables then take in the lines that
 * belong to them, and every block adds its height to a running offset that becomes the result.
 * Text passes through `build_text` and later `place_text`, and its link targets travel through the
 * thread's `pending_links` list. Each line built overwrites that list, so a BuiltText carries its
 * own targets until it is placed.
 */
#include "desk/chat/markdown.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "desk/chat/code_highlight.h"
#include "desk/chat/markdown_line.h"
#include "desk/glass.h"
#include "gui/rich_text.h"

namespace brinvel {

namespace {

using gui::Color32;
using gui::FontId;
using gui::Rect;
using gui::Vec2;

const char* const REGULAR = "Brinvel Interface";
const char* const STRONG = "Brinvel Interface Strong";
// The line height is 1.45 times the cell font size and has to be changed along with it.
constexpr float CELL_SIZE = 13.5f, CELL_LINE_HEIGHT = 19.575f, CELL_MARGIN = 12;

// True for an empty string, so callers check the length themselves.
bool all_of_bytes(std::string_view s, std::string_view allowed) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}
// Also true for an empty string; the caller makes sure there is at least one character.
bool ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// The same test that opens a code block. A closing fence may therefore be indented or have text
// after it.
bool is_fence(std::string_view line) {
  const std::string_view t = trim_start(line);
  return t.size() >= 3 && t.starts_with("```");
}

// The inline-code bands of a laid-out line under its text: the thin-space
// markers of code runs taken in pairs; a pair split over rows gets one band
// per row piece.
void paint_code_backgrounds(const gui::Painter& p, Vec2 origin, const gui::LaidOutText& text,
                            std::span<const RunKind> kinds) {
  const Color32 fill = Color32::white_alpha(14);
  // An open run is remembered across rows, with the left edge, font height and row of its opening
  // marker.
  bool open = false;
  float left = 0, f = 0;
  size_t open_row = 0;
  // Takes the end of the last glyph when that reaches past the row's own width.
  auto row_right = [&](const gui::TextRow& row) {
    float r = row.x + row.width;
    if (row.last > row.first) {
      const gui::PlacedGlyph& g = text.glyphs[row.last - 1];
      r = std::max(r, row.x + g.x + g.advance);
    }
    return r;
  };
  auto row_baseline = [&](const gui::TextRow& row) {
    // A row without glyphs has no baseline to read, so 80 % of its height is used.
    return row.y + (row.last > row.first ? text.glyphs[row.first].y : row.height * 0.8f);
  };
  auto band = [&](float l, float r, float baseline) {
    // The band reaches 0.92 font heights above the baseline and 0.32 below it: for a font height
    // of 10 it is 12.4 tall.
    p.rect_filled(Rect(origin.x + l, origin.y + baseline - 0.92f * f, origin.x + r, origin.y + baseline + 0.32f * f), 5,
                  fill);
  };
  for (size_t ri = 0; ri < text.rows.size(); ++ri) {
    const gui::TextRow& row = text.rows[ri];
    for (uint32_t k = row.first; k < row.last; ++k) {
      const gui::PlacedGlyph& g = text.glyphs[k];
      if (!open && is_opening_marker(text, kinds, k, RunKind::Code)) {
        open = true;
        left = row.x + g.x;
        f = g.font_height;
        open_row = ri;
      } else if (open && is_closing_marker(text, kinds, k, RunKind::Code)) {
        const float right = row.x + g.x + g.advance;
        if (open_row == ri) {
          band(left, right, row.y + g.y);
        } else {
          // The run began on an earlier row. A run from row 0 to row 2 gets three bands: from its
          // opening marker to the end of row 0, the whole of row 1, and from the start of row 2 to
          // its closing marker.
          band(left, row_right(text.rows[open_row]), row_baseline(text.rows[open_row]));
          for (size_t m = open_row + 1; m < ri; ++m) band(text.rows[m].x, row_right(text.rows[m]), row_baseline(text.rows[m]));
          band(row.x, right, row.y + g.y);
        }
        open = false;
      }
    }
  }
}

// One laid-out piece of text with what placing it needs: the run kinds that its glyphs' section
// numbers index, and its link targets in order.
struct BuiltText {
  MarkdownLine line;
  std::vector<std::string> links;
  std::shared_ptr<const gui::LaidOutText> block;
};

BuiltText build_text(const gui::Painter& p, std::string_view text, const FontId& font, Color32 color, float line_height,
                     float wrap) {
  BuiltText b;
  b.line = render_markdown_line(text, font, color, line_height);
  // Must be taken right after the line is rendered, since rendering the next one clears the list.
  b.links = pending_links();
  b.block = gui::layout_text(p, b.line.job, wrap);
  return b;
}

// Backgrounds, link areas, then the text itself, at `origin`.
void place_text(const gui::Painter& p, Vec2 origin, BuiltText& b) {
  // Painted first so that the bands lie under the glyphs.
  paint_code_backgrounds(p, origin, *b.block, b.line.kinds);
  // `register_link_areas` reads its targets from the shared list, so this text's own are put back
  // first. They are moved out, so a BuiltText can be placed with its links only once.
  pending_links() = std::move(b.links);
  register_link_areas(origin, *b.block, b.line.kinds);
  p.laid_out_text(origin, *b.block);
}

float code_block(const gui::Painter& p, float x, float top, float width, std::span<const std::string_view> lines,
                 bool paint) {
  // Three lines give 24 + 60 = 84; the 14 added on return is spacing below the box. An empty block
  // is still 24 high.
  const float height = 24 + 20 * static_cast<float>(lines.size());
  if (paint) {
    const Rect r(x, top, x + width, top + height);
    p.rect(r, 12, Color32::black_alpha(90), {1, palette::BORDER});
    const gui::Painter inside = p.with_clip_rect(r);
    for (size_t k = 0; k < lines.size(); ++k) {
      const float cy = top + 22 + 20 * static_cast<float>(k);
      // Lines well outside the clip skip the highlighting. Positions come from k, so skipping one
      // does not shift the others.
      if (cy + 20 < inside.clip_rect().min.y || cy - 20 > inside.clip_rect().max.y) continue;
      highlight_code(inside, x + 16, cy, lines[k], 13, 1);
    }
  }
  return height + 14;
}

float table_block(const gui::Painter& p, float x, float top, float width, const std::vector<std::string_view>& lines,
                  bool paint) {
  const TableRows t = table_rows(lines);
  // A table of separator rows alone paints nothing but still takes up its spacing.
  if (t.rows.empty()) return 18;
  // No column asks for less than 60, though fitting may still narrow it.
  std::vector<float> natural(t.columns, 60.0f);
  const FontId strong = FontId::named(CELL_SIZE, STRONG), regular = FontId::named(CELL_SIZE, REGULAR);
  // Measured on the raw cell text, Markdown marks included, and in the strong font for body rows
  // too. The result is only a wish; the real wrapping happens in `build_text`.
  for (const auto& row : t.rows)
    for (size_t c = 0; c < row.size(); ++c)
      natural[c] = std::max(natural[c], text_width(p, row[c], strong) + 2 * CELL_MARGIN);
  const std::vector<float> widths = fit_columns(natural, width);
  float table_width = 0;
  for (float w : widths) table_width += w;

  // Cells are built (and their link targets kept) before they are placed.
  std::vector<std::vector<BuiltText>> cells(t.rows.size());
  std::vector<float> heights(t.rows.size());
  float total = 0;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    float tallest = 0;
    for (size_t c = 0; c < t.columns; ++c) {
      // Short rows are filled with empty cells, because the painting loop below reads `t.columns`
      // cells from every row.
      const std::string_view text = c < t.rows[r].size() ? std::string_view(t.rows[r][c]) : std::string_view();
      // A column narrower than its margins still wraps at 1 point or more.
      const float wrap = std::max(1.0f, widths[c] - 2 * CELL_MARGIN);
      cells[r].push_back(build_text(p, text, r == 0 ? strong : regular, r == 0 ? palette::MAIN_TEXT : palette::SECONDARY_TEXT, CELL_LINE_HEIGHT, wrap));
      tallest = std::max(tallest, cells[r].back().block->size.y);
    }
    // The tallest cell sets the row's height, with 8 of padding above and below it.
    heights[r] = tallest + 16;
    total += heights[r];
  }
  if (paint) {
    const Rect frame(x, top, x + table_width, top + total);
    p.rect(frame, 10, Color32::black_alpha(40), {1, palette::BORDER});
    // Reading `heights[0]` relies on the early return for a table without rows.
    p.rect_filled_corners(Rect(x, top, x + table_width, top + heights[0]), 10, gui::CORNERS_TOP, Color32::white_alpha(8));
    const gui::Painter inside = p.with_clip_rect(frame);
    float row_top = top;
    for (size_t r = 0; r < t.rows.size(); ++r) {
      if (r > 0) p.line_segment(Vec2(x + 1, row_top), Vec2(x + table_width - 1, row_top), {1, palette::BORDER});
      float col_x = x;
      for (size_t c = 0; c < t.columns; ++c) {
        BuiltText& cell = cells[r][c];
        // Shorter cells are centred vertically in their row.
        const Vec2 origin(col_x + CELL_MARGIN, row_top + (heights[r] - cell.block->size.y) / 2);
        // Each cell is clipped to its column, so a squeezed table stays inside the reply.
        place_text(inside.with_clip_rect(Rect(col_x, row_top, col_x + widths[c], row_top + heights[r])), origin, cell);
        col_x += widths[c];
      }
      row_top += heights[r];
    }
  }
  return total + 18;
}

}  // namespace

// The tests run from top to bottom and the first match wins. The blank test has to come before
// those that read `t[0]`, and "---" is taken as a rule before the list marks are tried.
LineClass classify_markdown_line(std::string_view line) {
  LineClass out;
  const std::string_view t = trim_start(line);
  out.level = static_cast<int>((line.size() - t.size()) / 2);
  out.text = t;
  if (t.size() >= 3 && t.starts_with("```")) {
    out.kind = BlockKind::Code;
  } else if (t.empty()) {
    out.kind = BlockKind::Blank;
  } else if (t[0] == '|') {
    out.kind = BlockKind::Table;
  } else if (t.size() >= 3 && all_of_bytes(t, "-*_")) {
    // The three characters may be mixed but not spaced: "-*-" is a rule, "- - -" is a bullet.
    out.kind = BlockKind::Rule;
  } else if (size_t h = t.find_first_not_of('#'); h > 0 && h != std::string_view::npos && t[h] == ' ') {
    out.kind = BlockKind::Heading;
    // h is the index of the first character that is not '#', hence also their count: "## Title"
    // gives 2. A '#' run with no space after it stays a paragraph.
    out.heading = static_cast<int>(h);
    out.text = trim_start(t.substr(h));
  } else if (size_t dot = t.find(". "); dot != std::string_view::npos && dot >= 1 && dot <= 3 &&
                                        ascii_digits(t.substr(0, dot))) {
    // One to three digits are accepted: "12. x" gives number "12" and text "x", while "2024. x"
    // stays a paragraph.
    out.kind = BlockKind::Numbered;
    out.number = t.substr(0, dot);
    out.text = t.substr(dot + 2);
  } else if (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ")) {
    out.kind = BlockKind::Bullet;
    out.text = t.substr(2);
  } else if (size_t q = t.find_first_not_of('>'); q > 0 && (q == std::string_view::npos ? t.size() == 1 : t[q] == ' ')) {
    // "> text", a lone ">", and deeper quotes such as ">>> text".
    out.kind = BlockKind::Quote;
    // q is npos for a lone ">", and substr would throw on it, so the text is set to empty instead.
    out.text = trim_start(q == std::string_view::npos ? std::string_view() : t.substr(q));
  } else {
    out.kind = BlockKind::Paragraph;
  }
  return out;
}

TableRows table_rows(const std::vector<std::string_view>& lines) {
  TableRows out;
  for (std::string_view line : lines) {
    std::string_view s = trim(line);
    while (!s.empty() && s.front() == '|') s.remove_prefix(1);
    while (!s.empty() && s.back() == '|') s.remove_suffix(1);
    // With the outer bars gone, "| a | b |" splits into "a" and "b". The loop adds a cell before
    // it tests for the end, so every line gives at least one.
    std::vector<std::string> cells;
    size_t from = 0;
    while (true) {
      const size_t bar = s.find('|', from);
      cells.emplace_back(trim(s.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from)));
      if (bar == std::string_view::npos) break;
      from = bar + 1;
    }
    // Every cell must be non-empty and hold only dashes, colons or spaces. A row with one empty
    // cell is therefore kept as data.
    const bool separator = std::all_of(cells.begin(), cells.end(), [](const std::string& c) {
      return !c.empty() && all_of_bytes(c, "-: ");
    });
    if (separator) continue;
    // The widest row sets the column count; shorter rows are not filled up here.
    out.columns = std::max(out.columns, cells.size());
    out.rows.push_back(std::move(cells));
  }
  return out;
}

std::vector<float> fit_columns(std::vector<float> natural, float width) {
  float sum = 0;
  for (float w : natural) sum += w;
  if (natural.empty() || sum <= width) return natural;
  // Columns up to the fair share keep their width and the rest divide what remains in proportion.
  // For {60, 160, 320} in 300 the share is 100, so 60 stays and the other two split 240 into 80
  // and 160.
  const float fair = width / static_cast<float>(natural.size());
  float small = 0, big = 0;
  for (float w : natural) (w > fair ? big : small) += w;
  for (float& w : natural)
    if (w > fair) w = (width - small) * w / big;
  return natural;
}

float render_markdown(const gui::Painter& p, float x, float y, std::string_view text, float width, bool paint) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line, since the loop ends once `from` reaches the size. The
  // views point into `text`, which must outlive them.
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(from, end - from);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    from = end + 1;
  }
  // Painting skips what lies outside the clip; measuring never does.
  const Rect clip = p.clip_rect();
  // Counted from y, so measuring at y = 0 and painting elsewhere give the same height.
  float offset = 0;
  // Each case must move i forward itself, or the loop would never end.
  for (size_t i = 0; i < lines.size();) {
    const LineClass lc = classify_markdown_line(lines[i]);
    switch (lc.kind) {
      case BlockKind::Code: {
        size_t j = i + 1;
        while (j < lines.size() && !is_fence(lines[j])) ++j;
        // Without a closing fence the body runs to the end of the text, as it does while a reply
        // is still arriving. A fence on the last line gives an empty body.
        const std::span<const std::string_view> body(lines.data() + i + 1, j - i - 1);
        const float top = y + offset + 4;
        // Repeats the box height of `code_block` without its lower spacing; the two must stay in
        // step.
        const bool visible = paint && top < clip.max.y && top + 24 + 20 * static_cast<float>(body.size()) > clip.min.y;
        // Called even when out of view, because its height moves every block below.
        offset += code_block(p, x, top, width, body, visible);
        i = j < lines.size() ? j + 1 : j;
        break;
      }
      case BlockKind::Blank:
        offset += 6;
        ++i;
        break;
      case BlockKind::Rule:
        if (paint) p.line_segment(Vec2(x, y + offset + 10), Vec2(x + width, y + offset + 10), {1, palette::BORDER});
        offset += 20;
        ++i;
        break;
      case BlockKind::Table: {
        std::vector<std::string_view> rows;
        // The first line is taken without a test, so i moves forward in any case.
        size_t j = i;
        while (j < lines.size() && (j == i || trim_start(lines[j]).starts_with("|"))) rows.push_back(lines[j++]);
        offset += table_block(p, x, y + offset + 4, width, rows, paint);
        i = j;
        break;
      }
      default: {
        float size = 15, indent = 0;
        Color32 color = palette::MAIN_TEXT;
        FontId font = FontId::named(15, REGULAR);
        float extra = 0;
        switch (lc.kind) {
          case BlockKind::Heading:
            size = lc.heading == 1 ? 21.0f : lc.heading == 2 ? 18.0f : 16.0f;
            font = FontId::named(size, STRONG);
            // A heading gets extra space above it unless it opens the reply.
            if (offset > 0) extra = 10;
            break;
          // Each level adds 22, so a level 1 item is indented by 48.
          case BlockKind::Numbered: indent = 26 + 22.0f * static_cast<float>(lc.level); break;
          case BlockKind::Bullet: indent = 22 + 22.0f * static_cast<float>(lc.level); break;
          case BlockKind::Quote:
            indent = 16;
            color = palette::SECONDARY_TEXT;
            break;
          default: break;
        }
        const float top = y + offset + extra;
        // Built when measuring too, because the height depends on how the text wraps in the width
        // left by the indent.
        BuiltText b = build_text(p, lc.text, font, color, 1.5f * size, width - indent);
        // An empty quote line (a lone ">") is a line high, so its bar stands upright.
        const float h = lc.kind == BlockKind::Quote ? std::max(b.block->size.y, 1.5f * size) : b.block->size.y;
        // A block outside the clip is not placed, so its links get no areas either.
        if (paint && top < clip.max.y && top + h > clip.min.y) {
          if (lc.kind == BlockKind::Numbered) {
            // Right-aligned to a point 8 before the text, so the dots of "9." and "10." line up.
            p.text(Vec2(x + indent - 8, top + 0.75f * size), gui::Align2::RIGHT_CENTER, fmt::format("{}.", lc.number),
                   font, palette::MUTED_TEXT);
          } else if (lc.kind == BlockKind::Bullet) {
            p.circle_filled(Vec2(x + indent - 13, top + 0.78f * size), 2.4f, lc.level == 0 ? palette::SECONDARY_TEXT : palette::MUTED_TEXT);
          } else if (lc.kind == BlockKind::Quote) {
            p.rect_filled(Rect(x + 2, top + 2, x + 5, top + h - 2), 2, Color32::white_alpha(40));
          }
          place_text(p, Vec2(x + indent, top), b);
        }
        offset += extra + h + (trim_start(lines[i]).starts_with("#") ? 6.0f : 4.0f);
        ++i;
        break;
      }
    }
  }
  return offset;
}

}  // namespace brinvel
