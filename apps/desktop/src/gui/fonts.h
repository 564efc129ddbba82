// Fonts by family. A family is a list of font names in fallback order; a font
// is the bytes of a TrueType/OpenType file (or one face of a collection).
// Families are named once at start-up and text is then drawn and measured with
// a FontId: a family and a size in points, fractional sizes included.
//
//   FontDefinitions defs = *default_font_definitions();
//   defs.add_font("Brinvel UI", embedded_bytes);
//   defs.family("proportional").insert(defs.family("proportional").begin(), "Brinvel UI");
//   if (auto f = load_font_file("/usr/share/fonts/x.ttf")) defs.add_font("Brinvel Code", *f);
//   defs.set_family("Brinvel Code", {"Brinvel Code", "Brinvel UI"});
//   ctx.set_fonts(std::move(defs));
//   painter.text(pos, Align2::LEFT_TOP, "Hi", FontId::named(14, "Brinvel Code"), colour);
//
// Glyphs are rasterised on first use into a shared atlas texture. A character
// that none of the family's fonts has is drawn from the system's fonts that
// have it, found through fontconfig.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brinvel::gui {

// A family name interned into a small number; cheap to copy and compare.
class FontFamily {
 public:
  static FontFamily proportional();  // the default family of text
  static FontFamily monospace();
  static FontFamily named(std::string_view name);
  static FontFamily from_index(uint32_t index) { return FontFamily(index); }
  const std::string& name() const;
  uint32_t index() const { return index_; }
  bool operator==(const FontFamily&) const = default;

 private:
  explicit FontFamily(uint32_t i) : index_(i) {}
  uint32_t index_ = 0;
};

struct FontId {
  float size = 14;  // points
  FontFamily family = FontFamily::proportional();

  static FontId proportional(float size) { return {size, FontFamily::proportional()}; }
  static FontId monospace(float size) { return {size, FontFamily::monospace()}; }
  static FontId named(float size, std::string_view family) { return {size, FontFamily::named(family)}; }
};

struct FontData {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  int face_index = 0;  // within a font collection (.ttc)

  static FontData from_bytes(std::vector<uint8_t> bytes, int face_index = 0);
};

// The bytes of a font file; fails on a missing, unreadable or empty file.
Result<FontData> load_font_file(const std::string& path, int face_index = 0);

struct FontDefinitions {
  std::map<std::string, FontData> fonts;                     // font name -> data
  std::map<std::string, std::vector<std::string>> families;  // family name -> font names, fallback order

  // Registers (or replaces) a font under `name`.
  void add_font(const std::string& name, std::vector<uint8_t> bytes);
  void add_font(const std::string& name, FontData data) { fonts[name] = std::move(data); }
  Result<void> add_font_file(const std::string& name, const std::string& path);
  // Creates or replaces a family: font names, first choice first.
  void set_family(const std::string& name, std::vector<std::string> font_names) {
    families[name] = std::move(font_names);
  }
  // The family's list, created empty when missing.
  std::vector<std::string>& family(const std::string& name) { return families[name]; }
};

// The file of the best system match for a fontconfig pattern ("sans-serif",
// "DejaVu Sans:weight=bold"), and that face loaded.
Result<std::string> find_system_font(const std::string& pattern);
Result<FontData> load_system_font(const std::string& pattern);

// Proportional and monospace families from the system's sans-serif and
// monospace fonts.
Result<FontDefinitions> default_font_definitions();

// The defaults plus the program's named families, each backed by the closest
// installed system face until the program's own fonts are bundled:
// "Brinvel UI", "Brinvel Medium", "Brinvel Interface", "Brinvel Interface
// Strong", "Brinvel Code", "Brinvel Serif".
Result<FontDefinitions> system_font_definitions();

}  // namespace brinvel::gui
