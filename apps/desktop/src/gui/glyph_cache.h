// Inside the toolkit: glyphs rasterised by FreeType on first use into one
// RGBA atlas that is updated in place, never rebuilt. A character that none
// of a family's fonts has comes from the first system font that has it, in
// fontconfig's fallback order. Colour emoji keep their colours. Nothing
// outside src/gui includes this.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gui/fonts.h"

struct ImFont;
struct ImFontAtlas;

namespace brinvel::gui {

struct GlyphInfo {
  float advance = 0;                // pixels
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // quad from the pen, y from the line's top (pixels)
  float u0 = 0, v0 = 0, u1 = 0, v1 = 0;
  bool visible = false;             // has pixels
  bool colored = false;             // drawn in its own colours, not tinted
};

// One family at one whole pixel size (the line height, as Dear ImGui sizes
// fonts). Views never see it; the painter lays text out with it.
struct SizedFont {
  uint32_t family = 0;
  int px = 0;
  float ascent = 0;
  std::vector<GlyphInfo> glyphs;
  std::vector<int32_t> low;  // index into glyphs for U+0000..U+00FF, -1 when not yet made
  std::unordered_map<char32_t, int32_t> high;
  ImFont* imfont = nullptr;  // made for text fields on demand; owned by the atlas
};

class GlyphCache {
 public:
  static constexpr int ATLAS_SIZE = 2048;  // texels a side

  GlyphCache();
  ~GlyphCache();
  GlyphCache(const GlyphCache&) = delete;
  GlyphCache& operator=(const GlyphCache&) = delete;

  // Drops every glyph; the atlas starts again empty.
  void set_definitions(FontDefinitions defs);
  const FontDefinitions& definitions() const;
  SizedFont& font(uint32_t family, int px);
  // Rasterises on first use. A glyph that does not fit a full atlas comes
  // back invisible with `full()` set; the context empties the atlas between
  // frames and draws again.
  const GlyphInfo& glyph(SizedFont& font, char32_t c) {
    if (c < 256) {
      const int32_t i = font.low[c];
      if (i >= 0) return font.glyphs[static_cast<size_t>(i)];
    } else if (auto it = font.high.find(c); it != font.high.end()) {
      return font.glyphs[static_cast<size_t>(it->second)];
    }
    return make_glyph(font, c);
  }
  // A Dear ImGui font over the same glyphs for text fields, with the glyphs
  // of `text` (and ASCII) in it; true when glyphs were added.
  ImFont* imfont(SizedFont& font, ImFontAtlas* atlas);
  bool add_imfont_glyphs(SizedFont& font, std::string_view text);

  // Dear ImGui's text fields hold 16-bit characters in this build: characters
  // beyond them (emoji, rare ideographs) and private-use characters pass
  // through a field as private-use stand-ins, mapped one to one for the whole
  // run, drawn with the glyph of what they stand for. When all 6,400 are
  // taken, a new character shows as U+FFFD and `complete` is set false.
  std::string to_field_text(std::string_view utf8, bool* complete = nullptr);
  std::string from_field_text(std::string_view utf8) const;
  // True when a character found no stand-in since the table last started again.
  bool stand_ins_ran_out() const { return stand_ins_ran_out_; }
  // Starts the table again; only while no field holds a stand-in.
  void recycle_stand_ins();

  // The atlas: premultiplied RGBA texels, and the block changed since the
  // last take (false when none).
  const std::vector<uint8_t>& pixels() const { return pixels_; }
  bool take_dirty(int& x, int& y, int& w, int& h);
  bool full() const { return full_; }
  // Empties the atlas (between frames): every glyph is made again on use.
  void reset();
  // Points Dear ImGui's atlas at ours: white texel, baked line widths, sizes.
  void describe_atlas(ImFontAtlas* atlas) const;
  size_t glyph_count() const { return glyph_count_; }

 private:
  struct Face;
  struct Impl;
  const GlyphInfo& make_glyph(SizedFont& font, char32_t c);
  bool pack(int w, int h, int& x, int& y);
  void bake_fixed();
  void mark_dirty(int x, int y, int w, int h);

  std::unique_ptr<Impl> impl_;
  std::vector<uint8_t> pixels_;
  std::unordered_map<uint64_t, std::unique_ptr<SizedFont>> fonts_;
  struct Shelf {
    int y = 0, height = 0, x = 0;
  };
  std::vector<Shelf> shelves_;
  int next_shelf_y_ = 0;
  bool full_ = false;
  int dirty_x0_ = 0, dirty_y0_ = 0, dirty_x1_ = 0, dirty_y1_ = 0;
  float white_u_ = 0, white_v_ = 0;
  std::vector<float> lines_;  // 4 per baked width
  size_t glyph_count_ = 0;
  std::unordered_map<char32_t, char32_t> stand_in_for_, original_of_;
  char32_t next_stand_in_ = 0xE000;
  bool stand_ins_ran_out_ = false;
};

}  // namespace brinvel::gui
