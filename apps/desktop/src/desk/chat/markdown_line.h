// One line of a reply's Markdown as rich text: plain and bold runs, inline
// code spans and links (written ones and bare http/https addresses). Code
// spans are wrapped in THIN SPACE and links in HAIR SPACE so that, once laid
// out, the block renderer can find where they landed. The markers are told
// from thin and hair spaces of the reply itself by the run they open and
// close, never by their character alone.
//
//   MarkdownLine line = render_markdown_line(text, font, colour, 22.5f);
//   auto block = gui::layout_text(p, line.job, width);
//   p.laid_out_text(origin, *block);
//   register_link_areas(origin, *block, line.kinds);   // paint pass only
//
// The link lists are per thread and used on the UI thread only.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/rich_text.h"

namespace brinvel {

inline constexpr char32_t CODE_MARKER = 0x2009;  // THIN SPACE
inline constexpr char32_t LINK_MARKER = 0x200A;  // HAIR SPACE

enum class RunKind : uint8_t { Plain, Bold, Code, Link };

// A built line: the text job and what each of its sections is.
struct MarkdownLine {
  gui::TextJob job;
  std::vector<RunKind> kinds;
};

struct LinkArea {
  gui::Rect rect;  // screen points
  std::string target;
};

// Targets of the links of the line built last, in order.
std::vector<std::string>& pending_links();
// The link hit areas registered in this transcript frame, in order.
std::vector<LinkArea>& link_areas();

// Builds the sections of one line. Empties `pending_links()` first, then
// appends one target per link.
MarkdownLine render_markdown_line(std::string_view text, const gui::FontId& font, gui::Color32 color,
                                  float line_height);

// Takes `pending_links()` (leaving it empty) and appends to `link_areas()` an
// area per row piece of each link of `text`, its top-left corner at `origin`.
void register_link_areas(gui::Vec2 origin, const gui::LaidOutText& text, std::span<const RunKind> kinds);

// Whether the glyph at `index` of a laid-out line is the opening (or closing)
// marker of a run of `kind`.
bool is_opening_marker(const gui::LaidOutText& text, std::span<const RunKind> kinds, size_t index, RunKind kind);
bool is_closing_marker(const gui::LaidOutText& text, std::span<const RunKind> kinds, size_t index, RunKind kind);

}  // namespace brinvel
