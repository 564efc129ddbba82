/*
 * Sets the program's fonts and theme on the context and paints a fixed sign-in panel, which takes
 * no input and always returns false, so drawing it never reports a completed sign-in.
 */
#include "startup_seams.h"

#include "fonts_install.h"

namespace brinvel {

using gui::Color32;

LoginState install_fonts(gui::Context& ctx) {
  ctx.set_fonts(program_font_definitions());
  ctx.set_theme(program_theme());
  return {};
}

bool login_page(LoginState&, const gui::Ui& ui, const gui::Rect& rect, float opacity, bool) {
  const gui::Painter p = ui.painter().with_opacity(opacity);
  p.rect_filled(rect, 8, Color32::rgb(214, 228, 240));
  p.text(rect.center(), gui::Align2::CENTER_CENTER, "Sign in to Brinvel", gui::FontId::proportional(22),
         Color32::rgb(26, 48, 65));
  return false;
}

void login_reset(LoginState& login) { login.chosen_model.reset(); }

}  // namespace brinvel
