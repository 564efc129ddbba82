// Rich text: a text job of sections, each with its own font, colour, line
// height and underline, laid out at a wrap width into rows of placed glyphs.
// Measuring and drawing read the same laid-out block, so they cannot
// disagree:
//
//   TextJob job;
//   job.append("Hello ", {.font = FontId::named(15, "Brinvel Interface")});
//   job.append("world", {.font = FontId::named(15, "Brinvel Interface Strong"), .color = Color32::grey(237)});
//   auto block = layout_text(painter, job, 300);   // cached: same job, width and fonts -> no new layout
//   painter.laid_out_text(top_left, *block);
//   float h = block->size.y;
//
// Wrap rule: a row breaks after white space; a word wider than the width
// breaks between characters; "\n" starts a row (a final one opens none); a
// wrap width below 1 point counts as 1, and infinity means no wrapping. White
// space at a break hangs past the edge and takes no room in the row's width.
// A tab advances four spaces, "\r" draws nothing and takes no room, a NUL is
// an ordinary character, invalid UTF-8 lays out as U+FFFD. A row is as high as
// its tallest section's line height (its font's row height when it has none);
// the glyphs of a row share one baseline. No kerning: glyphs are placed by
// their advances at the font cache's pixel size; Arabic takes its joined forms
// and a row holding right-to-left text is placed in display order (Unicode's
// bidirectional algorithm), as the painter draws text.
//
// Laid-out blocks are cached per context, keyed by the job, the wrap width and
// the font generation (which moves whenever the glyph atlas is emptied, new
// fonts are set or the pixel scale changes); a block unused for a few seconds
// is dropped.
#pragma once
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/painter.h"

namespace brinvel::gui {

struct TextFormat {
  FontId font;
  Color32 color = Color32::grey(237);
  std::optional<float> line_height;  // points; the font's row height when absent
  Stroke underline;                  // under the whole section; none when empty
};

struct TextSection {
  std::string text;
  TextFormat format;
};

struct TextJob {
  std::vector<TextSection> sections;
  void append(std::string_view text, const TextFormat& format) { sections.push_back({std::string(text), format}); }
  bool empty() const { return sections.empty(); }
};

struct PlacedGlyph {
  char32_t c = 0;
  float x = 0;            // from the row's left edge, points
  float y = 0;            // the baseline, from the row's top, points
  float advance = 0;      // points
  float font_height = 0;  // the font's size in points
  uint32_t section = 0;   // index into the job's sections
};

struct TextRow {
  float x = 0, y = 0;  // from the block's top-left, points
  float width = 0, height = 0;
  uint32_t first = 0, last = 0;  // glyphs [first, last) of the block
  bool visual = false;           // glyphs' x in display order, not rising with the index
};

struct LaidOutText {
  std::vector<TextRow> rows;
  std::vector<PlacedGlyph> glyphs;
  std::vector<TextFormat> formats;  // one per section of the job
  Vec2 size;                        // widest row and total height, points

  std::span<const PlacedGlyph> row_glyphs(const TextRow& row) const {
    return std::span<const PlacedGlyph>(glyphs).subspan(row.first, row.last - row.first);
  }
};

// The job laid out at `wrap_width` points, from the cache when the same job
// was laid out at that width with the same fonts. A painter without a context
// gives an empty block.
std::shared_ptr<const LaidOutText> layout_text(const Painter& p, const TextJob& job, float wrap_width);
// The same, always laid out afresh and never cached.
std::shared_ptr<const LaidOutText> layout_text_uncached(const Painter& p, const TextJob& job, float wrap_width);

// While one lives on the thread, layout_text keeps no new block in the cache
// (blocks already there are still used): for measuring many texts that will
// not be drawn soon, so that their glyphs do not stay in memory.
class MeasureOnlyLayouts {
 public:
  MeasureOnlyLayouts();
  ~MeasureOnlyLayouts();
  MeasureOnlyLayouts(const MeasureOnlyLayouts&) = delete;
  MeasureOnlyLayouts& operator=(const MeasureOnlyLayouts&) = delete;

 private:
  bool was_;
};

// Bytes of the characters of `text` in `font` that start before `width`
// points on one unwrapped line (tabs four spaces): what a line cut at that
// edge shows. All of it when the width is infinite.
size_t text_prefix_reaching(const Painter& p, std::string_view text, const FontId& font, float width);

struct TextLayoutStats {
  uint64_t layouts = 0;  // blocks laid out (cache misses and uncached calls)
  uint64_t glyphs = 0;   // glyphs placed by those layouts
  size_t cached = 0;     // blocks held now
  uint64_t generation = 0;
};
TextLayoutStats text_layout_stats(Context& ctx);

}  // namespace brinvel::gui
