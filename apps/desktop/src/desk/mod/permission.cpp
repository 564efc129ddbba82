// The permission mode popup: the three ordinary modes as rows (keys 1 to 3
// choose them too) and Bypass permissions apart behind its own button. Any
// choice closes the popup and saves the settings.
#include <fmt/format.h>

#include "desk/mod/footer.h"
#include "desk/mod/popup.h"
#include "desk/mod/widgets.h"
#include "desk/system/settings.h"

namespace brinvel {

using gui::Color32;
using gui::Id;
using gui::Rect;

namespace {
constexpr Color32 CHECK_BLUE = Color32::rgb(150, 172, 255);
constexpr uint64_t BYPASS = 3;
}  // namespace

void permission_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) {
  const gui::Painter p = ui.painter();
  const float x0 = C.left(), y0 = C.top(), x1 = C.right();
  const uint64_t perm = desk.settings.perm;
  p.text({x0 + 10, y0 + 11}, gui::Align2::LEFT_CENTER, "Mode", gui::FontId::named(12.5f, INTERFACE_FONT),
         TEXT_MUTED * f);

  std::optional<uint64_t> from_key, from_row, from_button;
  const gui::Key keys[] = {gui::Key::Num1, gui::Key::Num2, gui::Key::Num3};
  // A digit typed into the search or rename field is that field's text.
  const bool keys_free = !ui.text_field_has_focus();
  for (uint64_t i = 0; i < 3; ++i) {
    if (keys_free && !from_key && ui.input().key_pressed(keys[i])) from_key = i;
    const float top = y0 + 24 + 42 * static_cast<float>(i);
    const Rect row(x0, top, x1, top + 40);
    const gui::Response r = ui.interact(row, Id::of("perm_row", i), gui::Sense::click());
    ui.describe(r, gui::Role::Button, PERMISSION_MODES[i].name);
    hover_highlight(ui, p, row, r.hovered, Id::of("perm_row_h", i));
    p.text({x0 + 10, top + 13}, gui::Align2::LEFT_CENTER, PERMISSION_MODES[i].name,
           gui::FontId::named(13.5f, INTERFACE_FONT_STRONG), TEXT_BRIGHT * f);
    p.text({x0 + 10, top + 28}, gui::Align2::LEFT_CENTER, PERMISSION_MODES[i].description,
           gui::FontId::named(11.5f, INTERFACE_FONT), TEXT_MUTED * f);
    p.text({x1 - 10, row.center().y}, gui::Align2::RIGHT_CENTER, fmt::format("{}", i + 1),
           gui::FontId::named(12, INTERFACE_FONT), TEXT_MUTED * f);
    if (i == perm) paint_icon(p, Icon::Check, x1 - 30, row.center().y, 5, CHECK_BLUE * f);
    if (r.clicked && !from_row) from_row = i;
  }

  const float yb = y0 + 168;
  p.text({x0 + 10, yb}, gui::Align2::LEFT_CENTER, PERMISSION_MODES[BYPASS].name,
         gui::FontId::named(13.5f, INTERFACE_FONT_STRONG), (perm == BYPASS ? AMBER : TEXT_BRIGHT) * f);
  const std::string_view label = perm == BYPASS ? "Turn off" : "Enable";
  const gui::FontId button_font = gui::FontId::named(12.5f, INTERFACE_FONT_STRONG);
  const float w = p.text_size(label, button_font).x;
  const Rect button(x1 - w - 20, yb - 12, x1 - 4, yb + 12);
  const gui::Response b = ui.interact(button, Id::of("perm_bypass"), gui::Sense::click());
  ui.describe(b, gui::Role::Button, label);
  if (b.hovered) p.rect_filled(button, 8, Color32::white_alpha(14));
  p.text(button.center(), gui::Align2::CENTER_CENTER, label, button_font, TEXT_BRIGHT * f);
  // Turning bypass off always lands on Manual, not the mode used before.
  if (b.clicked) from_button = perm == BYPASS ? 0 : BYPASS;

  const std::optional<uint64_t> choice = from_button ? from_button : from_row ? from_row : from_key;
  if (!choice) return;
  desk.settings.perm = *choice;
  desk.popup.kind = PopupKind::None;
  save_settings(desk.settings);
}

}  // namespace brinvel
