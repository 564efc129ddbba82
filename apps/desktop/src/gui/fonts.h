// Fonts by family. A family is a list of font names in fallback order; a font
// is the bytes of a TrueType/OpenType file. Families are named once at start-up
// ("Brinvel Interface", ...) and text is then drawn with a FontId: a family and
// a size in points, fractional sizes included. System fonts are found through
// fontconfig. The rasterised fonts live in a cache keyed by family and pixel
// size, which the context rebuilds between frames (see context.h).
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
  int face_index = 0;
};

struct FontDefinitions {
  std::map<std::string, FontData> fonts;                     // font name -> data
  std::map<std::string, std::vector<std::string>> families;  // family name -> font names, fallback order

  void add_font(const std::string& name, std::vector<uint8_t> bytes);
  // The family's list, created empty when missing.
  std::vector<std::string>& family(const std::string& name) { return families[name]; }
};

// The file of the best system match for a fontconfig pattern ("sans-serif",
// "DejaVu Sans:weight=bold").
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
