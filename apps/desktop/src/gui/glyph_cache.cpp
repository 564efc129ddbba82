#include "gui/glyph_cache.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>

#include "base/text.h"

namespace brinvel::gui {

namespace {

constexpr int PADDING = 1;      // empty texels around each glyph, so filtering never bleeds
constexpr int LINES_MAX = IM_DRAWLIST_TEX_LINES_WIDTH_MAX;

// A system font that can stand in for missing characters.
struct FallbackFont {
  std::string path;
  int index = 0;
  FcCharSet* charset = nullptr;  // owned (a copy)
};

// fontconfig's fallback order for `pattern`, each font with what it covers;
// built once, on the first character a family lacks.
std::vector<FallbackFont> system_fallbacks(const char* pattern) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::vector<FallbackFont> out;
  if (!FcInit()) return out;
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
  if (pat == nullptr) return out;
  FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  FcFontSet* set = FcFontSort(nullptr, pat, FcTrue, nullptr, &result);
  FcPatternDestroy(pat);
  if (set == nullptr) return out;
  for (int i = 0; i < set->nfont; ++i) {
    FcChar8* file = nullptr;
    FcCharSet* cs = nullptr;
    int index = 0;
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch || file == nullptr) continue;
    if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &cs) != FcResultMatch || cs == nullptr) continue;
    FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
    out.push_back({reinterpret_cast<const char*>(file), index, FcCharSetCopy(cs)});
  }
  FcFontSetDestroy(set);
  return out;
}

// Shrinks a premultiplied RGBA bitmap by averaging the source area under each
// target texel (colour emoji come as one large strike).
std::vector<uint8_t> downscale(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh) {
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 4);
  const float fx = static_cast<float>(sw) / dw, fy = static_cast<float>(sh) / dh;
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      const int x0 = static_cast<int>(x * fx), x1 = std::max(x0 + 1, static_cast<int>((x + 1) * fx));
      const int y0 = static_cast<int>(y * fy), y1 = std::max(y0 + 1, static_cast<int>((y + 1) * fy));
      uint32_t sum[4] = {};
      int n = 0;
      for (int yy = y0; yy < std::min(y1, sh); ++yy)
        for (int xx = x0; xx < std::min(x1, sw); ++xx, ++n)
          for (int k = 0; k < 4; ++k) sum[k] += src[(static_cast<size_t>(yy) * sw + xx) * 4 + k];
      for (int k = 0; k < 4; ++k) dst[(static_cast<size_t>(y) * dw + x) * 4 + k] = static_cast<uint8_t>(n ? sum[k] / n : 0);
    }
  return dst;
}

}  // namespace

struct GlyphCache::Face {
  FT_Face face = nullptr;
  std::shared_ptr<const std::vector<uint8_t>> bytes;  // kept alive for FreeType
  ~Face() {
    if (face) FT_Done_Face(face);
  }
};

struct GlyphCache::Impl {
  FT_Library library = nullptr;
  FontDefinitions defs;
  std::map<std::string, std::unique_ptr<Face>> fonts;        // by font name; null when unusable
  std::map<uint32_t, std::vector<Face*>> families;           // by family index, in order
  bool fallbacks_loaded = false;
  size_t emoji_fallbacks = 0;  // the first ones, for emoji only
  std::vector<FallbackFont> fallbacks;
  std::map<size_t, std::unique_ptr<Face>> fallback_faces;    // by index into fallbacks
  std::unordered_map<char32_t, Face*> fallback_for;          // characters looked up, null: none has it

  ~Impl() {
    fonts.clear();
    fallback_faces.clear();
    for (auto& f : fallbacks) FcCharSetDestroy(f.charset);
    if (library) FT_Done_FreeType(library);
  }

  Face* load(const std::string& name) {
    auto it = fonts.find(name);
    if (it != fonts.end()) return it->second.get();
    std::unique_ptr<Face> face;
    auto data = defs.fonts.find(name);
    if (data != defs.fonts.end() && data->second.bytes && !data->second.bytes->empty()) {
      face = std::make_unique<Face>();
      face->bytes = data->second.bytes;
      if (FT_New_Memory_Face(library, face->bytes->data(), static_cast<FT_Long>(face->bytes->size()),
                             data->second.face_index, &face->face) != 0) {
        face->face = nullptr;
        face.reset();
      }
    }
    return (fonts[name] = std::move(face)).get();
  }

  const std::vector<Face*>& family(uint32_t index) {
    auto it = families.find(index);
    if (it != families.end()) return it->second;
    std::vector<Face*> faces;
    const std::string& name = FontFamily::from_index(index).name();
    const std::vector<std::string>* list = nullptr;
    if (auto f = defs.families.find(name); f != defs.families.end() && !f->second.empty()) list = &f->second;
    else if (auto p = defs.families.find("proportional"); p != defs.families.end()) list = &p->second;
    if (list)
      for (const std::string& font : *list)
        if (Face* face = load(font)) faces.push_back(face);
    return families[index] = std::move(faces);
  }

  Face* fallback(char32_t c) {
    if (auto it = fallback_for.find(c); it != fallback_for.end()) return it->second;
    if (!fallbacks_loaded) {
      // Colour emoji first for the characters shown as emoji by default, then
      // the sans-serif order for everything.
      fallbacks = system_fallbacks("emoji");
      emoji_fallbacks = fallbacks.size();
      auto rest = system_fallbacks("sans-serif");
      fallbacks.insert(fallbacks.end(), rest.begin(), rest.end());
      fallbacks_loaded = true;
    }
    const bool emoji = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
    Face* found = nullptr;
    for (size_t i = emoji ? 0 : emoji_fallbacks; i < fallbacks.size() && !found; ++i) {
      if (!FcCharSetHasChar(fallbacks[i].charset, c)) continue;
      auto& slot = fallback_faces[i];
      if (!slot) {
        slot = std::make_unique<Face>();
        if (FT_New_Face(library, fallbacks[i].path.c_str(), fallbacks[i].index, &slot->face) != 0) slot->face = nullptr;
      }
      if (slot->face && FT_Get_Char_Index(slot->face, c) != 0) found = slot.get();
    }
    fallback_for[c] = found;
    return found;
  }
};

// Sets `face` to `px` pixels of line height (ascender to descender, as Dear
// ImGui sizes fonts). Bitmap-only fonts pick their nearest strike and report
// how much to scale it.
static float size_face(FT_Face face, int px) {
  if (FT_IS_SCALABLE(face)) {
    FT_Size_RequestRec req{};
    req.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    req.height = static_cast<FT_Long>(px) * 64;
    FT_Request_Size(face, &req);
    return 1;
  }
  if (face->num_fixed_sizes <= 0) return 1;
  int best = 0;
  for (int i = 1; i < face->num_fixed_sizes; ++i) {
    const FT_Pos have = face->available_sizes[best].y_ppem, cand = face->available_sizes[i].y_ppem;
    // The smallest strike at least as large, else the largest.
    if ((cand >= px * 64 && (have < px * 64 || cand < have)) || (have < px * 64 && cand > have)) best = i;
  }
  FT_Select_Size(face, best);
  const FT_Pos height = face->size->metrics.ascender - face->size->metrics.descender;
  return height > 0 ? static_cast<float>(px) * 64 / static_cast<float>(height) : 1.0f;
}

GlyphCache::GlyphCache() : impl_(std::make_unique<Impl>()), pixels_(static_cast<size_t>(ATLAS_SIZE) * ATLAS_SIZE * 4, 0) {
  FT_Init_FreeType(&impl_->library);
  reset();
}

GlyphCache::~GlyphCache() = default;

void GlyphCache::set_definitions(FontDefinitions defs) {
  impl_->fonts.clear();
  impl_->families.clear();
  impl_->defs = std::move(defs);
  // Dear ImGui fonts made so far stay with the atlas (one of them may be its
  // default) but are no longer handed out.
  fonts_.clear();
  reset();
}

const FontDefinitions& GlyphCache::definitions() const { return impl_->defs; }

void GlyphCache::reset() {
  std::fill(pixels_.begin(), pixels_.end(), 0);
  shelves_.clear();
  next_shelf_y_ = 0;
  full_ = false;
  glyph_count_ = 0;
  bake_fixed();
  mark_dirty(0, 0, ATLAS_SIZE, ATLAS_SIZE);
  for (auto& [key, f] : fonts_) {
    f->glyphs.clear();
    std::fill(f->low.begin(), f->low.end(), -1);
    f->high.clear();
    if (ImFont* im = f->imfont) {
      im->Glyphs.clear();
      im->IndexAdvanceX.clear();
      im->IndexLookup.clear();
      im->FallbackGlyph = nullptr;
      add_imfont_glyphs(*f, "");
    }
  }
}

void GlyphCache::mark_dirty(int x, int y, int w, int h) {
  if (dirty_x1_ <= dirty_x0_ || dirty_y1_ <= dirty_y0_) {
    dirty_x0_ = x, dirty_y0_ = y, dirty_x1_ = x + w, dirty_y1_ = y + h;
    return;
  }
  dirty_x0_ = std::min(dirty_x0_, x);
  dirty_y0_ = std::min(dirty_y0_, y);
  dirty_x1_ = std::max(dirty_x1_, x + w);
  dirty_y1_ = std::max(dirty_y1_, y + h);
}

bool GlyphCache::take_dirty(int& x, int& y, int& w, int& h) {
  if (dirty_x1_ <= dirty_x0_ || dirty_y1_ <= dirty_y0_) return false;
  x = dirty_x0_, y = dirty_y0_, w = dirty_x1_ - dirty_x0_, h = dirty_y1_ - dirty_y0_;
  dirty_x0_ = dirty_y0_ = dirty_x1_ = dirty_y1_ = 0;
  return true;
}

bool GlyphCache::pack(int w, int h, int& x, int& y) {
  w += PADDING;
  h += PADDING;
  if (w > ATLAS_SIZE || h > ATLAS_SIZE) return false;
  Shelf* best = nullptr;
  for (Shelf& s : shelves_)
    if (s.height >= h && s.height <= h + h / 3 + 2 && s.x + w <= ATLAS_SIZE && (!best || s.height < best->height)) best = &s;
  if (!best) {
    if (next_shelf_y_ + h > ATLAS_SIZE) return false;
    shelves_.push_back(Shelf{next_shelf_y_, h, 0});
    next_shelf_y_ += h;
    best = &shelves_.back();
  }
  x = best->x;
  y = best->y;
  best->x += w;
  return true;
}

// The white texels untextured shapes sample and the rows of anti-aliased
// lines of each width, laid out as Dear ImGui's own atlas has them.
void GlyphCache::bake_fixed() {
  auto put = [&](int x, int y, uint8_t a) {
    uint8_t* p = &pixels_[(static_cast<size_t>(y) * ATLAS_SIZE + x) * 4];
    p[0] = p[1] = p[2] = p[3] = a;
  };
  int wx = 0, wy = 0;
  pack(3, 3, wx, wy);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) put(wx + x, wy + y, 255);
  white_u_ = (wx + 1.5f) / ATLAS_SIZE;
  white_v_ = (wy + 1.5f) / ATLAS_SIZE;

  const int lw = LINES_MAX + 2, lh = LINES_MAX + 1;
  int lx = 0, ly = 0;
  pack(lw, lh, lx, ly);
  lines_.assign(static_cast<size_t>(LINES_MAX + 1) * 4, 0);
  for (int n = 0; n <= LINES_MAX; ++n) {
    const int pad_left = (lw - n) / 2;
    for (int i = 0; i < n; ++i) put(lx + pad_left + i, ly + n, 255);
    const float u0 = static_cast<float>(lx + pad_left - 1) / ATLAS_SIZE;
    const float u1 = static_cast<float>(lx + pad_left + n + 1) / ATLAS_SIZE;
    const float v = (ly + n + 0.5f) / ATLAS_SIZE;
    lines_[n * 4 + 0] = u0, lines_[n * 4 + 1] = v, lines_[n * 4 + 2] = u1, lines_[n * 4 + 3] = v;
  }
}

void GlyphCache::describe_atlas(ImFontAtlas* atlas) const {
  atlas->TexWidth = atlas->TexHeight = ATLAS_SIZE;
  atlas->TexUvScale = ImVec2(1.0f / ATLAS_SIZE, 1.0f / ATLAS_SIZE);
  atlas->TexUvWhitePixel = ImVec2(white_u_, white_v_);
  for (int n = 0; n <= LINES_MAX; ++n)
    atlas->TexUvLines[n] = ImVec4(lines_[n * 4], lines_[n * 4 + 1], lines_[n * 4 + 2], lines_[n * 4 + 3]);
  atlas->TexPixelsUseColors = true;
  atlas->TexReady = true;
}

SizedFont& GlyphCache::font(uint32_t family, int px) {
  const uint64_t key = (static_cast<uint64_t>(family) << 32) | static_cast<uint32_t>(px);
  auto it = fonts_.find(key);
  if (it != fonts_.end()) return *it->second;
  auto f = std::make_unique<SizedFont>();
  f->family = family;
  f->px = px;
  f->low.assign(256, -1);
  const auto& faces = impl_->family(family);
  if (!faces.empty()) {
    FT_Face face = faces.front()->face;
    const float scale = size_face(face, px);
    f->ascent = std::ceil(static_cast<float>(face->size->metrics.ascender) / 64 * scale);
  } else {
    f->ascent = std::ceil(px * 0.8f);
  }
  return *(fonts_[key] = std::move(f));
}

const GlyphInfo& GlyphCache::make_glyph(SizedFont& font, char32_t c) {
  auto remember = [&](GlyphInfo g) -> const GlyphInfo& {
    const int32_t index = static_cast<int32_t>(font.glyphs.size());
    font.glyphs.push_back(g);
    if (c < 256) font.low[c] = index;
    else font.high[c] = index;
    return font.glyphs.back();
  };
  // Tabs are four spaces wide; other control characters take no room.
  if (c == '\t') {
    GlyphInfo tab;
    tab.advance = glyph(font, ' ').advance * 4;
    return remember(tab);
  }
  // Controls and the invisible format characters (joiners, direction marks,
  // variation selectors) take no room and draw nothing.
  if (c < 0x20 || c == 0x7F || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
    return remember(GlyphInfo{});

  const auto& faces = impl_->family(font.family);
  Face* face = nullptr;
  FT_UInt index = 0;
  // Characters shown as emoji by default come in colour when a colour font has them.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION) && (face = impl_->fallback(c)) != nullptr)
    index = FT_Get_Char_Index(face->face, c);
  if (!face) {
    for (Face* f : faces)
      if ((index = FT_Get_Char_Index(f->face, c)) != 0) {
        face = f;
        break;
      }
  }
  if (!face && (face = impl_->fallback(c)) != nullptr) index = FT_Get_Char_Index(face->face, c);
  if (!face) {
    // Nobody has it: the family's own missing-glyph box.
    if (faces.empty()) return remember(GlyphInfo{.advance = font.px * 0.5f});
    face = faces.front();
    index = 0;
  }

  FT_Face ft = face->face;
  const float scale = size_face(ft, font.px);
  FT_Int32 flags = FT_LOAD_TARGET_LIGHT;
  if (FT_HAS_COLOR(ft)) flags |= FT_LOAD_COLOR;
  if (FT_Load_Glyph(ft, index, flags) != 0) return remember(GlyphInfo{.advance = font.px * 0.5f});
  FT_GlyphSlot slot = ft->glyph;
  if (slot->format != FT_GLYPH_FORMAT_BITMAP) FT_Render_Glyph(slot, FT_RENDER_MODE_LIGHT);
  GlyphInfo g;
  g.advance = std::round(static_cast<float>(slot->advance.x) / 64 * scale);
  const FT_Bitmap& bm = slot->bitmap;
  if (bm.width == 0 || bm.rows == 0) return remember(g);

  // To premultiplied RGBA.
  int w = static_cast<int>(bm.width), h = static_cast<int>(bm.rows);
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      if (bm.pixel_mode == FT_PIXEL_MODE_BGRA) {  // already premultiplied
        p[0] = row[x * 4 + 2], p[1] = row[x * 4 + 1], p[2] = row[x * 4 + 0], p[3] = row[x * 4 + 3];
      } else {
        const uint8_t a = bm.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[x >> 3] >> (7 - (x & 7))) & 1) * 255 : row[x];
        p[0] = p[1] = p[2] = p[3] = a;
      }
    }
  }
  g.colored = bm.pixel_mode == FT_PIXEL_MODE_BGRA;
  float left = static_cast<float>(slot->bitmap_left), top = static_cast<float>(slot->bitmap_top);
  if (scale < 0.999f) {
    const int dw = std::max(1, static_cast<int>(std::lround(w * scale)));
    const int dh = std::max(1, static_cast<int>(std::lround(h * scale)));
    rgba = downscale(rgba, w, h, dw, dh);
    w = dw, h = dh;
    left = std::round(left * scale), top = std::round(top * scale);
  }

  int ax = 0, ay = 0;
  if (!pack(w, h, ax, ay)) {
    full_ = true;  // emptied and drawn again before the next frame
    g.advance = g.advance > 0 ? g.advance : font.px * 0.5f;
    return font.glyphs.emplace_back(g);  // not remembered: made again after the reset
  }
  for (int y = 0; y < h; ++y)
    std::memcpy(&pixels_[(static_cast<size_t>(ay + y) * ATLAS_SIZE + ax) * 4], &rgba[static_cast<size_t>(y) * w * 4],
                static_cast<size_t>(w) * 4);
  mark_dirty(ax, ay, w, h);
  g.visible = true;
  g.x0 = left;
  g.y0 = font.ascent - top;
  g.x1 = g.x0 + w;
  g.y1 = g.y0 + h;
  g.u0 = static_cast<float>(ax) / ATLAS_SIZE;
  g.v0 = static_cast<float>(ay) / ATLAS_SIZE;
  g.u1 = static_cast<float>(ax + w) / ATLAS_SIZE;
  g.v1 = static_cast<float>(ay + h) / ATLAS_SIZE;
  ++glyph_count_;
  return remember(g);
}

ImFont* GlyphCache::imfont(SizedFont& font, ImFontAtlas* atlas) {
  if (font.imfont == nullptr) {
    ImFont* f = IM_NEW(ImFont);
    f->FontSize = static_cast<float>(font.px);
    f->ContainerAtlas = atlas;
    f->Ascent = font.ascent;
    f->Descent = font.ascent - static_cast<float>(font.px);
    atlas->Fonts.push_back(f);  // the atlas deletes it
    font.imfont = f;
  }
  add_imfont_glyphs(font, "");
  return font.imfont;
}

bool GlyphCache::add_imfont_glyphs(SizedFont& font, std::string_view text) {
  ImFont* f = font.imfont;
  if (f == nullptr) return false;
  bool added = false;
  // Dear ImGui finds a glyph added here only after its lookup table is
  // rebuilt at the end, so a character repeated in the text must not be added
  // again on each occurrence (a long text would overflow the font's table).
  std::unordered_set<char32_t> fresh;
  // Character `c` of the font, drawn as `drawn` (a stand-in's original).
  auto add = [&](char32_t c, char32_t drawn) {
    if (c > 0xFFFF) return;  // Dear ImGui's characters are 16 bits here
    if (fresh.contains(c) || f->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) return;
    fresh.insert(c);
    const GlyphInfo& g = glyph(font, drawn);
    f->AddGlyph(nullptr, static_cast<ImWchar>(c), g.x0, g.y0, g.x1, g.y1, g.u0, g.v0, g.u1, g.v1, g.advance);
    added = true;
  };
  if (f->Glyphs.empty()) {
    for (char32_t c = 0x20; c < 0x7F; ++c) add(c, c);
    add(0xFFFD, 0xFFFD);
    add(0x2026, 0x2026);
  }
  for (size_t i = 0; i < text.size();) {
    const char32_t c = decode_utf8(text, i);
    auto it = original_of_.find(c);
    add(c, it == original_of_.end() ? c : it->second);
  }
  if (added) f->BuildLookupTable();
  return added;
}

namespace {
constexpr char32_t STAND_IN_FIRST = 0xE000, STAND_IN_LAST = 0xF8FF;
bool needs_stand_in(char32_t c) { return c > 0xFFFF || (c >= STAND_IN_FIRST && c <= STAND_IN_LAST); }
}  // namespace

std::string GlyphCache::to_field_text(std::string_view utf8, bool* complete) {
  if (complete) *complete = true;
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const size_t at = i;
    char32_t c = decode_utf8(utf8, i);
    if (!needs_stand_in(c)) {
      // Bytes that are not UTF-8 become U+FFFD here, as the field shows them,
      // so its byte counts match the text it holds.
      if (c == 0xFFFD) append_utf8(out, 0xFFFD);
      else out.append(utf8.substr(at, i - at));
      continue;
    }
    auto it = stand_in_for_.find(c);
    if (it == stand_in_for_.end()) {
      if (next_stand_in_ > STAND_IN_LAST) {
        append_utf8(out, 0xFFFD);  // all 6,400 stand-ins taken
        stand_ins_ran_out_ = true;
        if (complete) *complete = false;
        continue;
      }
      it = stand_in_for_.emplace(c, next_stand_in_).first;
      original_of_.emplace(next_stand_in_++, c);
    }
    append_utf8(out, it->second);
  }
  return out;
}

void GlyphCache::recycle_stand_ins() {
  stand_in_for_.clear();
  original_of_.clear();
  next_stand_in_ = STAND_IN_FIRST;
  stand_ins_ran_out_ = false;
  // The fields' fonts drew each stand-in as its old character.
  for (auto& [key, f] : fonts_) {
    ImFont* im = f->imfont;
    if (im == nullptr) continue;
    for (int i = im->Glyphs.Size - 1; i >= 0; --i) {
      const unsigned c = im->Glyphs[i].Codepoint;
      if ((c >= STAND_IN_FIRST && c <= STAND_IN_LAST) || c == '\t') im->Glyphs.erase(im->Glyphs.Data + i);
    }
    im->FallbackGlyph = nullptr;
    im->BuildLookupTable();  // makes the tab glyph again
  }
}

std::string GlyphCache::from_field_text(std::string_view utf8) const {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const size_t at = i;
    const char32_t c = decode_utf8(utf8, i);
    auto it = c >= STAND_IN_FIRST && c <= STAND_IN_LAST ? original_of_.find(c) : original_of_.end();
    if (it == original_of_.end()) out.append(utf8.substr(at, i - at));
    else append_utf8(out, it->second);
  }
  return out;
}

}  // namespace brinvel::gui
