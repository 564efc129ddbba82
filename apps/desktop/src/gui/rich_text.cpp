/*
 * Turns a job of formatted text sections into rows of placed glyphs and paints them. A call to
 * layout_text hashes the job with its wrap width and looks in a cache held by the GUI context; on
 * a miss, lay_out decodes the text, shapes it, reads the advances and breaks it into rows. Layout
 * adds up in pixels and stores points, and drawing multiplies by the pixel scale again. A glyph
 * refers to its section by index, so drawing picks fonts and colours from the formats stored in
 * the block, without the job.
 */
#include "gui/rich_text.h"

#include <utility>
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "base/text.h"

#include "gui/bidi.h"
#include "gui/context_impl.h"

namespace brinvel::gui {

namespace {

// Blocks not asked for within this many seconds of the GUI clock are dropped.
constexpr double KEEP_SECONDS = 4;

// Has to cover the same fields as job_hash. A field missing here would let a cached block be
// returned for a job that differs in it.
bool same_format(const TextFormat& a, const TextFormat& b) {
  return a.font.size == b.font.size && a.font.family == b.font.family && a.color == b.color &&
         a.line_height == b.line_height && a.underline.width == b.underline.width &&
         a.underline.color == b.underline.color;
}

// Sections are compared one by one, so "ab" in one section and "a", "b" in two of equal format are
// different jobs with separate cache entries.
bool same_job(const TextJob& a, const TextJob& b) {
  if (a.sections.size() != b.sections.size()) return false;
  for (size_t i = 0; i < a.sections.size(); ++i)
    if (a.sections[i].text != b.sections[i].text || !same_format(a.sections[i].format, b.sections[i].format))
      return false;
  return true;
}

// The result depends on how the data is split into calls, since each call ends with its own tail:
// 11 bytes are one word and three single bytes. The words are read in the machine's byte order, so
// the value is for use in memory.
uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Eight bytes a step: long replies are hashed every frame they are measured.
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0x100000001b3ull;
    // Multiplying carries differences only towards the high bits; the shift brings them back to
    // the low ones.
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  while (n--) h = (h ^ *p++) * 0x100000001b3ull;
  return h;
}

// Equal hashes only nominate an entry, and same_job decides. An absent line height hashes as -1,
// just like an explicit -1, and the comparison tells them apart. Widths 0.0 and -0.0 compare equal
// but hash differently, which costs one more layout.
uint64_t job_hash(const TextJob& job, float wrap) {
  uint64_t h = 0xcbf29ce484222325ull;
  h = fnv(h, &wrap, sizeof wrap);
  for (const TextSection& s : job.sections) {
    const TextFormat& f = s.format;
    const float lh = f.line_height.value_or(-1);
    const uint32_t fam = f.font.family.index();
    h = fnv(h, &f.font.size, sizeof f.font.size);
    h = fnv(h, &fam, sizeof fam);
    h = fnv(h, &f.color, sizeof f.color);
    h = fnv(h, &lh, sizeof lh);
    h = fnv(h, &f.underline.width, sizeof f.underline.width);
    h = fnv(h, &f.underline.color, sizeof f.underline.color);
    const size_t n = s.text.size();
    // The length goes in before the text, so that the hash also reflects where one section ends
    // and the next starts.
    h = fnv(h, &n, sizeof n);
    h = fnv(h, s.text.data(), n);
  }
  return h;
}

// Keeps its own copy of the job for the full comparison. The block is shared, so a caller still
// holding it is unaffected when the entry is dropped.
struct CacheEntry {
  TextJob job;
  float wrap = 0;
  std::shared_ptr<const LaidOutText> block;
  double used = 0;
};

// A multimap, because different jobs may share a hash. The two counters are running totals and
// survive the clearing of the entries.
struct LayoutCache {
  uint64_t generation = 0;
  double swept = 0;
  uint64_t layouts = 0;
  uint64_t glyphs = 0;
  std::unordered_multimap<uint64_t, CacheEntry> entries;
};

// Creates the cache on first use. The cast holds only as long as text_layouts is filled with
// nothing but a LayoutCache.
LayoutCache& cache_of(Context::Impl& m) {
  if (!m.text_layouts) m.text_layouts = std::make_shared<LayoutCache>();
  return *static_cast<LayoutCache*>(m.text_layouts.get());
}

struct Char {
  char32_t c;
  uint32_t section;
  float advance;  // pixels
};

// The no-break spaces and NUL are left out, so they count against the wrap width like letters and
// never end a row.
bool breaks_after(char32_t c) { return c != 0xA0 && c != 0x202F && c != 0x2007 && c != 0 && is_space(c); }

LaidOutText lay_out(Context::Impl& m, const TextJob& job, float wrap_width) {
  LaidOutText out;
  const float ppp = m.ppp;
  // Zero stands for no wrapping from here on, and NaN and positive infinity both give it. At two
  // pixels per point a width of 300 becomes 600, while 0.5, zero and negative widths become 2.
  const float wrap = std::isnan(wrap_width) ? 0.0f
                     : std::isinf(wrap_width) && wrap_width > 0 ? 0.0f
                                                                : std::max(1.0f, wrap_width) * ppp;
  struct SectionMetrics {
    FontPick pick;
    float height = 0;    // line height, pixels
    float baseline = 0;  // from the line's top, pixels
  };
  std::vector<SectionMetrics> metrics;
  metrics.reserve(job.sections.size());
  std::vector<Char> chars;
  for (uint32_t si = 0; si < job.sections.size(); ++si) {
    const TextSection& s = job.sections[si];
    out.formats.push_back(s.format);
    SectionMetrics sm;
    sm.pick = m.pick(s.format.font);
    const float font_h = sm.pick.px;
    sm.height = s.format.line_height ? std::max(0.0f, *s.format.line_height * ppp) : font_h;
    // Centres the font in the line height: a height of 30 with a font of 20 and an ascent of 16
    // puts the baseline at 5 + 16 = 21. A line height below the font's makes the first term
    // negative, and the glyphs reach outside the row.
    sm.baseline = (sm.height - font_h) / 2 + sm.pick.font->ascent * sm.pick.scale;
    metrics.push_back(sm);
    // The decoder moves k past each character, so the loop has no step of its own.
    for (size_t k = 0; k < s.text.size();) chars.push_back({decode_utf8(s.text, k), si, 0});
  }
  // Arabic joins across sections (a bold word part), so each paragraph is
  // shaped whole before the advances are read.
  {
    std::u32string para;
    for (size_t from = 0; from < chars.size();) {
      size_t to = from;
      bool arabic = false;
      para.clear();
      for (; to < chars.size() && chars[to].c != '\n'; ++to) {
        arabic |= is_arabic(chars[to].c);
        para += chars[to].c;
      }
      if (arabic) {
        shape_arabic(para);
        // Read back index for index, so shaping must leave the paragraph's length unchanged; each
        // character keeps its section.
        for (size_t k = from; k < to; ++k) chars[k].c = para[k - from];
      }
      from = to + 1;
    }
  }
  for (Char& ch : chars) {
    const SectionMetrics& sm = metrics[ch.section];
    // A tab is a fixed width, not a jump to a tab stop. Carriage returns and line breaks keep the
    // advance of 0 they were created with.
    if (ch.c == '\t') ch.advance = 4 * m.glyphs.glyph(*sm.pick.font, ' ').advance * sm.pick.scale;
    else if (ch.c != '\r' && ch.c != '\n') ch.advance = m.glyphs.glyph(*sm.pick.font, ch.c).advance * sm.pick.scale;
  }

  float y = 0, widest = 0;
  // Appends characters [first, last) as one row at the current y and then moves y down, so rows
  // must be emitted from top to bottom. The greatest height and the greatest baseline are taken
  // separately and may come from different sections. An empty row takes both from the fallback
  // section.
  auto emit_row = [&](size_t first, size_t last, float width, uint32_t fallback_section) {
    float height = 0, baseline = 0;
    bool any = false;
    for (size_t k = first; k < last; ++k) {
      const SectionMetrics& sm = metrics[chars[k].section];
      height = std::max(height, sm.height);
      baseline = std::max(baseline, sm.baseline);
      any = true;
    }
    if (!any && fallback_section < metrics.size()) {
      height = metrics[fallback_section].height;
      baseline = metrics[fallback_section].baseline;
    }
    TextRow row;
    row.y = y / ppp;
    row.height = height / ppp;
    row.width = width / ppp;
    row.first = static_cast<uint32_t>(out.glyphs.size());
    float x = 0;
    for (size_t k = first; k < last; ++k) {
      const Char& ch = chars[k];
      if (ch.c == '\n') continue;
      out.glyphs.push_back({ch.c, x / ppp, baseline / ppp, ch.advance / ppp, metrics[ch.section].pick.px / ppp,
                            ch.section});
      x += ch.advance;
    }
    row.last = static_cast<uint32_t>(out.glyphs.size());
    // A row holding right-to-left text is placed in display order, as the
    // painter draws it; the glyphs stay in logical order, only their x moves.
    // White space hanging at a wrapped row's end keeps to the right.
    const std::span<PlacedGlyph> placed(out.glyphs.data() + row.first, row.last - row.first);
    if (std::any_of(placed.begin(), placed.end(), [](const PlacedGlyph& g) { return is_rtl(g.c); })) {
      size_t shown = placed.size();
      if (last < chars.size() && chars[last].c != '\n')
        while (shown > 0 && breaks_after(placed[shown - 1].c)) --shown;
      std::u32string row_chars;
      for (size_t k = 0; k < shown; ++k) row_chars += placed[k].c;
      std::vector<int> order;
      visual_order(row_chars, order);
      // When the counts differ, the row keeps its logical positions. Otherwise the reordered
      // advances add up to the same total, so white space hanging after them already has the right
      // x.
      if (order.size() == shown) {
        float vx = 0;
        for (int k : order) {
          placed[static_cast<size_t>(k)].x = vx;
          vx += placed[static_cast<size_t>(k)].advance;
        }
        row.visual = true;
      }
    }
    out.rows.push_back(row);
    y += height;
    widest = std::max(widest, width);
  };

  // Paragraphs between breaks; a final break opens no row of its own.
  const size_t n = chars.size();
  // Ranges leave out the line break itself: "a\n\nb" gives [0,1), [2,2) and [3,4), while "a\n"
  // gives only [0,1).
  std::vector<std::pair<size_t, size_t>> paragraphs;
  size_t from = 0;
  for (size_t k = 0; k < n; ++k)
    if (chars[k].c == '\n') {
      paragraphs.push_back({from, k});
      from = k + 1;
    }
  if (from < n) paragraphs.push_back({from, n});
  for (auto [begin, end] : paragraphs) {
    if (begin == end) {
      // For an empty paragraph, begin is the index of its own line break, so the section holding
      // that break sets the row's height.
      emit_row(begin, begin, 0, chars[std::min(begin, n - 1)].section);
      continue;
    }
    size_t start = begin;
    while (start < end) {
      float w = 0;
      size_t k = start, last_break = start;
      for (; k < end; ++k) {
        const float adv = chars[k].advance;
        const bool space = breaks_after(chars[k].c);
        // The test k > start puts at least one character in each row, without which a glyph wider
        // than the wrap width would loop for ever. With advances of 10 and a wrap of 50, "abc
        // defgh" stops at "e" (50 + 10 > 50), goes back to the break after the space, and gives a
        // row of width 30 and then "defgh" of width 50.
        if (wrap > 0 && !space && k > start && w + adv > wrap) break;
        w += adv;
        if (space) last_break = k + 1;
      }
      size_t stop = k;
      // The last row of a paragraph keeps its trailing white space in the width; only wrapped rows
      // leave it out.
      float row_w = w;
      if (k < end) {
        if (last_break > start) stop = last_break;
        // White space hanging at a wrapped row's end takes no room.
        row_w = 0;
        size_t q = stop;
        while (q > start && breaks_after(chars[q - 1].c)) --q;
        for (size_t r = start; r < q; ++r) row_w += chars[r].advance;
      }
      emit_row(start, stop, row_w, chars[start].section);
      start = stop;
    }
  }
  out.size = {widest / ppp, y / ppp};
  return out;
}

}  // namespace

std::shared_ptr<const LaidOutText> layout_text_uncached(const Painter& p, const TextJob& job, float wrap_width) {
  if (!p.has_context()) return std::make_shared<LaidOutText>();
  Context::Impl& m = p.context().impl();
  LayoutCache& cache = cache_of(m);
  auto block = std::make_shared<LaidOutText>(lay_out(m, job, wrap_width));
  cache.layouts++;
  cache.glyphs += block->glyphs.size();
  return block;
}

namespace {
// One flag per thread, so measuring on one thread does not stop another from caching.
thread_local bool measure_only = false;
}  // namespace

// The former value is kept, so when these objects nest, the end of an inner one leaves the outer
// one in force.
MeasureOnlyLayouts::MeasureOnlyLayouts() : was_(std::exchange(measure_only, true)) {}
MeasureOnlyLayouts::~MeasureOnlyLayouts() { measure_only = was_; }

std::shared_ptr<const LaidOutText> layout_text(const Painter& p, const TextJob& job, float wrap_width) {
  if (!p.has_context()) return std::make_shared<LaidOutText>();
  Context::Impl& m = p.context().impl();
  LayoutCache& cache = cache_of(m);
  const double now = m.input.time;
  // Must come before the lookup, as the stored advances and sizes belong to the old fonts.
  if (cache.generation != m.font_generation) {
    cache.entries.clear();
    cache.generation = m.font_generation;
  }
  // A sweep a second keeps the cost of eviction off every frame.
  if (now - cache.swept > 1 || now < cache.swept) {
    // The test for a clock behind the last sweep keeps sweeps going after the time is set back. An
    // entry can outlive the limit by about a second: used at 10.0, it passes a sweep at 13.9 and
    // goes at the next one, after 14.9.
    cache.swept = now;
    std::erase_if(cache.entries, [&](const auto& e) { return now - e.second.used > KEEP_SECONDS; });
  }
  const uint64_t key = job_hash(job, wrap_width);
  auto [first, last] = cache.entries.equal_range(key);
  for (auto it = first; it != last; ++it) {
    CacheEntry& e = it->second;
    // NaN never equals itself, so without the extra test each call with a NaN width would miss and
    // add another entry.
    if ((e.wrap == wrap_width || (std::isnan(e.wrap) && std::isnan(wrap_width))) && same_job(e.job, job)) {
      e.used = now;
      return e.block;
    }
  }
  // Laid out before the atlas is checked below, because this is the step that asks for the glyphs.
  // The caller gets the block even when it is not kept.
  auto block = std::make_shared<const LaidOutText>(lay_out(m, job, wrap_width));
  cache.layouts++;
  cache.glyphs += block->glyphs.size();
  // A glyph made while the atlas was full is made again after the rebuild;
  // keep nothing laid out in such a frame.
  if (!m.glyphs.full() && !measure_only) cache.entries.emplace(key, CacheEntry{job, wrap_width, block, now});
  return block;
}

// The character that crosses the edge is included: with advances of 10 pixels and a limit of 25,
// characters start at 0, 10 and 20, so three are counted. The negated comparison also sends a NaN
// width to the whole text. Whole characters are decoded, so the result never falls inside one.
size_t text_prefix_reaching(const Painter& p, std::string_view text, const FontId& font, float width) {
  if (!p.has_context() || !(width < INFINITY)) return text.size();
  if (width <= 0) return 0;
  Context::Impl& m = p.context().impl();
  const FontPick pick = m.pick(font);
  const float space = m.glyphs.glyph(*pick.font, ' ').advance * pick.scale;
  const float limit = width * m.ppp;
  float x = 0;
  size_t i = 0;
  while (i < text.size() && x < limit) {
    const char32_t c = decode_utf8(text, i);
    if (c == '\t') x += 4 * space;
    else if (c != '\r' && c != '\n') x += m.glyphs.glyph(*pick.font, c).advance * pick.scale;
  }
  return i;
}

TextLayoutStats text_layout_stats(Context& ctx) {
  Context::Impl& m = ctx.impl();
  LayoutCache& cache = cache_of(m);
  // The number held may include expired or outdated entries, since only layout_text removes them.
  return {cache.layouts, cache.glyphs, cache.entries.size(), m.font_generation};
}

// ---------------------------------------------------------------- drawing

void Painter::laid_out_text(Vec2 top_left, const LaidOutText& text) const {
  if (!is_visible() || !clip_.is_positive() || text.rows.empty()) return;
  // The margin of 2 points allows for ink that reaches past the block's measured box.
  if (!clip_.intersects(Rect::from_min_size(top_left, text.size).expand(2))) return;
  Context::Impl& m = ctx_->impl();
  const float ppp = m.ppp;
  std::vector<FontPick> picks;
  std::vector<ImU32> tints, untinted;
  std::vector<bool> shown;
  picks.reserve(text.formats.size());
  for (const TextFormat& f : text.formats) {
    picks.push_back(m.pick(f.font));
    const Color32 c = f.color * opacity_;
    tints.push_back(to_imgui(c));
    // Glyphs with colours of their own take only the alpha, so the text colour does not tint them.
    untinted.push_back(to_imgui(Color32::white_alpha(c.a)));
    shown.push_back(c.a != 0);
  }
  // Snaps the block's origin to a whole pixel: at 1.5 pixels per point, x = 10.5 gives 15.75 and
  // then 15.
  const float ox = std::floor(top_left.x * ppp), oy = std::floor(top_left.y * ppp);
  ImDrawList* dl = nullptr;
  for (const TextRow& row : text.rows) {
    const Rect rr = Rect::from_min_size(top_left + Vec2(row.x, row.y), Vec2(row.width, row.height));
    if (rr.max.y < clip_.min.y - 1 || rr.min.y > clip_.max.y + 1) continue;
    // Fetched at the first row that meets the clip, then used for the rest of the block.
    if (dl == nullptr) dl = m.list_for(layer_, clip_);
    const float clip_left = clip_.min.x * ppp - 1, clip_right = clip_.max.x * ppp + 1;
    for (const PlacedGlyph& pg : text.row_glyphs(row)) {
      if (pg.c == '\t' || pg.c == '\r' || !shown[pg.section]) continue;
      const FontPick& pick = picks[pg.section];
      const float gx = ox + (row.x + pg.x) * ppp;
      // In a logical row x does not fall as the index rises, so nothing further can be visible. In
      // a display-order row a later glyph may lie further left, so only this one is skipped.
      if (gx > clip_right) {
        if (row.visual) continue;
        break;
      }
      if (gx + pg.advance * ppp < clip_left) continue;
      const GlyphInfo& g = m.glyphs.glyph(*pick.font, pg.c);
      if (!g.visible) continue;
      const float s = pick.scale;
      // Goes from the row's shared baseline up by this font's own ascent, which lines up fonts of
      // different sizes.
      const float top = oy + (row.y + pg.y) * ppp - pick.font->ascent * s;
      dl->PrimReserve(6, 4);
      dl->PrimRectUV(ImVec2(gx + g.x0 * s, top + g.y0 * s), ImVec2(gx + g.x1 * s, top + g.y1 * s), ImVec2(g.u0, g.v0),
                     ImVec2(g.u1, g.v1), g.colored ? untinted[pg.section] : tints[pg.section]);
    }
    // Underlines: one stroke per run of a section that has one.
    auto glyphs = text.row_glyphs(row);
    for (size_t k = 0; k < glyphs.size();) {
      const uint32_t sec = glyphs[k].section;
      size_t e = k;
      while (e < glyphs.size() && glyphs[e].section == sec) ++e;
      const Stroke& u = text.formats[sec].underline;
      if (!u.is_empty()) {
        const PlacedGlyph& a = glyphs[k];
        // In a display-order row the run's first glyph may be its rightmost, so the stroke's ends
        // are searched over the whole run.
        float from = a.x, to = a.x + a.advance;
        for (size_t g = k; g < e; ++g) {
          from = std::min(from, glyphs[g].x);
          to = std::max(to, glyphs[g].x + glyphs[g].advance);
        }
        // The stroke lies 12% of the font height below the baseline, but at least 1 point: 2.4 for
        // a 20-point font, 1 for a 5-point one. These coordinates stay in points, unlike those of
        // the glyphs above.
        const float base = top_left.y + row.y + a.y + std::max(1.0f, 0.12f * a.font_height);
        line_segment(Vec2(top_left.x + row.x + from, base), Vec2(top_left.x + row.x + to, base), u);
      }
      k = e;
    }
  }
}

}  // namespace brinvel::gui
