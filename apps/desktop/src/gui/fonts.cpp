/*
 * Turns font files, found by path or through fontconfig, into shared byte buffers and gathers them
 * into the family lists text is drawn with. A system lookup goes from a request or pattern to a
 * matched path and face index, then through load_font_file, and the result is stored under a font
 * name. Family names take a separate route: one process-wide table behind a mutex gives each a
 * small index. In the ready-made definitions a missing sans-serif face is an error, while the
 * other faces are optional.
 */
#include "gui/fonts.h"
#include "gui/system_faces.h"

#include "base/files.h"

#include <fontconfig/fontconfig.h>

#include <deque>
#include <mutex>
#include <unordered_map>

namespace brinvel::gui {

namespace {

// Family names are interned once and never forgotten; indices 0 and 1 are the
// two built-in families.
struct FamilyTable {
  // Guards both containers, which must change together: index maps a name to its position in
  // names.
  std::mutex mutex;
  std::deque<std::string> names{"proportional", "monospace"};
  std::unordered_map<std::string, uint32_t> index{{"proportional", 0}, {"monospace", 1}};
};

FamilyTable& families() {
  // Never deleted, so references handed out by name() stay valid even in static destructors that
  // run at exit.
  static FamilyTable* table = new FamilyTable();  // lives to the process's end
  return *table;
}

}  // namespace

FontFamily FontFamily::proportional() { return FontFamily(0); }
FontFamily FontFamily::monospace() { return FontFamily(1); }

FontFamily FontFamily::named(std::string_view name) {
  FamilyTable& t = families();
  std::lock_guard lock(t.mutex);
  auto it = t.index.find(std::string(name));
  if (it != t.index.end()) return FontFamily(it->second);
  // The size before the append is the new name's position, so the first name added after the
  // built-in pair gets 2.
  uint32_t i = static_cast<uint32_t>(t.names.size());
  t.names.emplace_back(name);
  t.index.emplace(std::string(name), i);
  return FontFamily(i);
}

const std::string& FontFamily::name() const {
  FamilyTable& t = families();
  std::lock_guard lock(t.mutex);
  // There is no range check: an index passed to from_index must be one the table has already
  // issued.
  return t.names[index_];  // deque elements never move
}

FontData FontData::from_bytes(std::vector<uint8_t> bytes, int face_index) {
  return FontData{std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), face_index};
}

void FontDefinitions::add_font(const std::string& name, std::vector<uint8_t> bytes) {
  fonts[name] = FontData::from_bytes(std::move(bytes));
}

Result<void> FontDefinitions::add_font_file(const std::string& name, const std::string& path) {
  auto data = load_font_file(path);
  // Returning before the assignment leaves a font already registered under this name as it was.
  if (!data) return fail(data.error());
  fonts[name] = std::move(*data);
  return {};
}

Result<FontData> load_font_file(const std::string& path, int face_index) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail("Couldn't read " + path + ": " + bytes.error());
  if (bytes->empty()) return fail("Empty font file " + path);
  return FontData::from_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end()), face_index);
}

namespace {
struct SystemFace {
  std::string path;
  int index = 0;
};

// The best match for `pattern`; with `family` set, only a face of that family
// counts (fontconfig always answers with something, often another family).
Result<SystemFace> match_system_font(const std::string& pattern, std::string_view family = {}) {
  static std::mutex mutex;  // fontconfig's default configuration is not thread-safe to build
  std::lock_guard lock(mutex);
  if (!FcInit()) return fail("Fontconfig could not be initialised");
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
  if (pat == nullptr) return fail("Bad font pattern: " + pattern);
  FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
  // FcFontMatch needs both substitutions done first: the configuration's rules, then defaults for
  // whatever is still unset.
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pat, &result);
  FcPatternDestroy(pat);
  if (match == nullptr) return fail("No font matches " + pattern);
  bool of_family = family.empty();
  FcChar8* name = nullptr;
  // A face can list several family names, so they are tried in turn, ignoring case. If "Foo Sans"
  // is asked for and fontconfig answers with "DejaVu Sans", no name is equal and of_family stays
  // false. An empty family starts it true and skips the loop.
  for (int i = 0; !of_family && FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i)
    of_family = name != nullptr && FcStrCmpIgnoreCase(name, reinterpret_cast<const FcChar8*>(std::string(family).c_str())) == 0;
  FcChar8* file = nullptr;
  SystemFace face;
  // The string belongs to match, so the path must be copied before match is destroyed.
  if (of_family && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr)
    face.path = reinterpret_cast<const char*>(file);
  // A match without an index leaves face.index at 0.
  FcPatternGetInteger(match, FC_INDEX, 0, &face.index);
  FcPatternDestroy(match);
  if (!of_family) return fail("No installed face of " + std::string(family));
  if (face.path.empty()) return fail("No font file for " + pattern);
  return face;
}

// The named family counts only if fontconfig's answer really belongs to it. Otherwise the generic
// pattern is matched without a family check, and if that fails too, the caller sees only the
// second error.
Result<SystemFace> match_system_face(const SystemFaceRequest& request) {
  std::string named(request.family);
  // Family "X" with style "weight=bold" gives the pattern "X:weight=bold".
  if (!request.style.empty()) named += ":" + std::string(request.style);
  if (auto face = match_system_font(named, request.family)) return face;
  return match_system_font(std::string(request.generic));
}
}  // namespace

Result<FontData> load_system_face(const SystemFaceRequest& request) {
  auto face = match_system_face(request);
  if (!face) return fail(face.error());
  return load_font_file(face->path, face->index);
}

Result<std::string> find_system_face(const SystemFaceRequest& request) {
  auto face = match_system_face(request);
  if (!face) return fail(face.error());
  return face->path;
}

Result<std::string> find_system_font(const std::string& pattern) {
  auto face = match_system_font(pattern);
  if (!face) return fail(face.error());
  return face->path;
}

Result<FontData> load_system_font(const std::string& pattern) {
  auto face = match_system_font(pattern);
  if (!face) return fail(face.error());
  return load_font_file(face->path, face->index);
}

Result<FontDefinitions> default_font_definitions() {
  FontDefinitions defs;
  auto sans = load_system_face(SYSTEM_SANS);
  if (!sans) return fail(sans.error());
  defs.fonts["system-sans"] = *sans;
  defs.families["proportional"] = {"system-sans"};
  if (auto mono = load_system_face(SYSTEM_MONO)) {
    defs.fonts["system-mono"] = *mono;
    // Order matters: the sans-serif face is asked only for characters the monospace one lacks.
    defs.families["monospace"] = {"system-mono", "system-sans"};
  } else {
    defs.families["monospace"] = {"system-sans"};
  }
  return defs;
}

Result<FontDefinitions> system_font_definitions() {
  auto defs = default_font_definitions();
  if (!defs) return defs;
  struct Stand {
    const char* family;
    SystemFaceRequest face;
  };
  // The closest installed faces for the program's families.
  static const Stand STANDS[] = {
      {"Brinvel UI", SYSTEM_SANS_MEDIUM},
      {"Brinvel Medium", SYSTEM_SANS_SEMIBOLD},
      {"Brinvel Interface", SYSTEM_SANS},
      {"Brinvel Interface Strong", SYSTEM_SANS_SEMIBOLD},
      {"Brinvel Code", SYSTEM_MONO},
      {"Brinvel Serif", SYSTEM_SERIF},
  };
  for (const Stand& s : STANDS) {
    auto font = load_system_face(s.face);
    // A skipped family stays undefined here, and the glyph cache then uses the proportional list
    // for it.
    if (!font) continue;
    defs->fonts[s.family] = *font;
    defs->families[s.family] = {s.family, "system-sans"};
  }
  // "Brinvel UI" heads the proportional family, as the program installs it.
  if (defs->fonts.contains("Brinvel UI")) defs->families["proportional"] = {"Brinvel UI", "system-sans"};
  return defs;
}

}  // namespace brinvel::gui
