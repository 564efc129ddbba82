/*
 * Creates a headless driver without system fonts, then sets the program's fonts and theme before
 * the caller gets it.
 */
#include "support/program_fonts.h"

#include "fonts_install.h"

namespace brinvel::testing {

Result<std::unique_ptr<gui::Headless>> headless_with_program_fonts(gui::HeadlessOptions options) {
  options.system_fonts = false;
  auto h = gui::Headless::create(options);
  if (!h) return h;
  (*h)->ctx().set_fonts(program_font_definitions());
  (*h)->ctx().set_theme(program_theme());
  return h;
}

}  // namespace brinvel::testing
