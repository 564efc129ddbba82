/*
 * Builds the toolkit's font definitions from its defaults, the embedded faces and whatever system
 * faces this machine offers. Each entry of SYSTEM_FACES is looked up in turn, and one that is not
 * found only shortens its family's list. "Brinvel UI" backs the program's interface and code
 * families, so they can draw text without any system face.
 */
#include "fonts_install.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "assets.h"
#include "base/files.h"

namespace brinvel {

// The family decides the treatment in program_font_definitions: "monospace" already belongs to the
// toolkit and gets the face put in front, while the others are created there.
const std::array<SystemFace, 4> SYSTEM_FACES = {{
    {"Consolas Bold", "monospace", "consolab.ttf", gui::SYSTEM_MONO_BOLD},
    {"Brinvel Code", "Brinvel Code", "consola.ttf", gui::SYSTEM_MONO},
    {"Brinvel Interface", "Brinvel Interface", "segoeui.ttf", gui::SYSTEM_SANS},
    {"Brinvel Interface Strong", "Brinvel Interface Strong", "seguisb.ttf", gui::SYSTEM_SANS_SEMIBOLD},
}};

std::span<const uint8_t> ui_face_bytes() { return embedded_asset("fonts/Manrope-Medium.ttf"); }
std::span<const uint8_t> medium_face_bytes() { return embedded_asset("fonts/Manrope-SemiBold.ttf"); }
std::span<const uint8_t> serif_face_bytes() { return embedded_asset("fonts/LibreBaskerville-Regular.ttf"); }

namespace {

// Copies the bytes into a shared vector, so the font data owns its storage and does not depend on
// the span.
gui::FontData font_from(std::span<const uint8_t> bytes) {
  return {std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end()), 0};
}

// A system face for `face`: from the Windows fonts folder when WINDIR is set
// (nothing else then), from fontconfig otherwise.
std::optional<gui::FontData> system_face(const SystemFace& face) {
  const char* windir = std::getenv("WINDIR");
  // An empty WINDIR counts as unset and leads to fontconfig.
  if (windir != nullptr && *windir != '\0') {
    auto bytes = read_file_bytes(fs::path(windir) / "Fonts" / std::string(face.windows_file));
    // An unreadable or empty file means no face, and the caller falls back.
    if (!bytes || bytes->empty()) return std::nullopt;
    return gui::FontData{std::make_shared<const std::vector<uint8_t>>(bytes->begin(), bytes->end()), 0};
  }
  auto found = gui::load_system_face(face.face);
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace

gui::FontDefinitions program_font_definitions() {
  gui::FontDefinitions defs;
  // If the defaults cannot be had, `defs` stays empty and the steps below still fill the families.
  if (auto d = gui::default_font_definitions()) defs = std::move(*d);
  auto& proportional = defs.family("proportional");
  defs.fonts["Brinvel UI"] = font_from(ui_face_bytes());
  // First in the list means first choice; the toolkit's defaults stay behind it for characters it
  // lacks.
  proportional.insert(proportional.begin(), "Brinvel UI");
  defs.fonts["Brinvel Medium"] = font_from(medium_face_bytes());
  defs.families["Brinvel Medium"] = {"Brinvel Medium"};
  for (const SystemFace& face : SYSTEM_FACES) {
    const std::string font(face.font), family(face.family);
    auto data = system_face(face);
    if (family == "monospace") {
      // Heads the toolkit's monospace family; without it the defaults stay.
      if (data) {
        defs.fonts[font] = *data;
        auto& mono = defs.family(family);
        mono.insert(mono.begin(), font);
      }
      continue;
    }
    std::vector<std::string> list{"Brinvel UI"};
    // The name joins the list only together with its data, so no family refers to an unregistered
    // font. "Brinvel Code" becomes {"Brinvel Code", "Brinvel UI"} with a face and {"Brinvel UI"}
    // without.
    if (data) {
      defs.fonts[font] = *data;
      list.insert(list.begin(), font);
    }
    defs.families[family] = std::move(list);
  }
  // A machine without any system font still draws monospace text.
  if (auto& mono = defs.family("monospace"); mono.empty()) mono.push_back("Brinvel UI");
  defs.fonts["Brinvel Serif"] = font_from(serif_face_bytes());
  defs.families["Brinvel Serif"] = {"Brinvel Serif", "Brinvel UI"};
  return defs;
}

// Fields not named here keep the defaults of gui::Theme.
gui::Theme program_theme() {
  return {.selection_background = gui::Color32::grey(72), .widget_text = gui::Color32::grey(242)};
}

}  // namespace brinvel
