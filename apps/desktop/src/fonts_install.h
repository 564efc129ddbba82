// The program's font families and theme, installed once at start-up; every
// view names its fonts by these families:
//
//   proportional               "Brinvel UI", then the toolkit's defaults
//   monospace                  a bold monospace face when one is found, then the defaults
//   "Brinvel Medium"           "Brinvel Medium" only
//   "Brinvel Code"             a monospace face when found, then "Brinvel UI"
//   "Brinvel Interface"        a sans-serif face when found, then "Brinvel UI"
//   "Brinvel Interface Strong" a semibold sans-serif face when found, then "Brinvel UI"
//   "Brinvel Serif"            "Brinvel Serif", then "Brinvel UI"
//
// "Brinvel UI" and "Brinvel Medium" are Manrope at weights 500 and 600,
// "Brinvel Serif" Libre Baskerville, all three carried in the program. The
// system faces come from %WINDIR%\Fonts when WINDIR is set (Consolas, Segoe
// UI) and otherwise from fontconfig by family name: DejaVu Sans Mono for code,
// Noto Sans for the interface faces (the installed humanist sans nearest to
// Segoe UI, with the widest coverage).
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "gui/context.h"
#include "gui/system_faces.h"

namespace brinvel {

// The system faces: the font name each is registered under, the family it
// heads, its file in the Windows fonts folder and the face asked of fontconfig
// without one.
struct SystemFace {
  std::string_view font;
  std::string_view family;
  std::string_view windows_file;
  gui::SystemFaceRequest face;
};
extern const std::array<SystemFace, 4> SYSTEM_FACES;

// The embedded faces' bytes.
std::span<const uint8_t> ui_face_bytes();
std::span<const uint8_t> medium_face_bytes();
std::span<const uint8_t> serif_face_bytes();

// The program's families on top of the toolkit's default definitions; the
// headless test driver installs the same.
gui::FontDefinitions program_font_definitions();
// The dark theme with the program's selection background and widget text.
gui::Theme program_theme();

}  // namespace brinvel
