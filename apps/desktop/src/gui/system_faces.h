// The system faces the program draws with, asked of fontconfig by family
// name so that every machine with the installed packages draws the same faces.
//
//   if (auto code = load_system_face(SYSTEM_MONO)) defs.add_font("Brinvel Code", *code);
#pragma once
#include <string>
#include <string_view>

#include "base/result.h"
#include "gui/fonts.h"

namespace brinvel::gui {

// A system face asked for by family name, so that every machine with the
// installed packages draws the same face: `style` is a fontconfig property list
// ("bold", "weight=semibold") or empty. The generic pattern ("monospace:bold")
// is taken only when no installed face belongs to the named family.
struct SystemFaceRequest {
  std::string_view family;
  std::string_view style;
  std::string_view generic;
};
Result<FontData> load_system_face(const SystemFaceRequest& request);
// The file of the face `load_system_face` loads.
Result<std::string> find_system_face(const SystemFaceRequest& request);

// The faces the program draws with, from packages that install-deps installs:
// DejaVu Sans Mono (fonts-dejavu-core) for code, Noto Sans and Noto Serif
// (fonts-noto-core) for interface and serif text.
inline constexpr SystemFaceRequest SYSTEM_MONO{"DejaVu Sans Mono", "", "monospace"};
inline constexpr SystemFaceRequest SYSTEM_MONO_BOLD{"DejaVu Sans Mono", "bold", "monospace:bold"};
inline constexpr SystemFaceRequest SYSTEM_SANS{"Noto Sans", "", "sans-serif"};
inline constexpr SystemFaceRequest SYSTEM_SANS_MEDIUM{"Noto Sans", "weight=medium", "sans-serif:weight=medium"};
inline constexpr SystemFaceRequest SYSTEM_SANS_SEMIBOLD{"Noto Sans", "weight=semibold", "sans-serif:weight=semibold"};
inline constexpr SystemFaceRequest SYSTEM_SERIF{"Noto Serif", "", "serif"};

}  // namespace brinvel::gui
