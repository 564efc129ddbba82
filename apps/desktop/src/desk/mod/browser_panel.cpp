#include "desk/mod/browser_panel.h"

#include <cmath>

#include "desk/browser/browser.h"
#include "desk/glass.h"
#include "desk/mod/widgets.h"
#include "gui/text_field.h"

namespace brinvel {

using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Rect;
using gui::Vec2;

namespace {
constexpr float BUTTON_HALF = 13, PANEL_RADIUS = 14, CHIP_RADIUS = 15;
}  // namespace

void browser_panel(const gui::Ui& ui, Desk& desk, const Rect& P, float level) {
  BrowserPane& b = desk.browser;
  const gui::Painter p = ui.painter();
  const float t = P.top() + 24;
  const uint8_t g = static_cast<uint8_t>(std::round(33 * level)), al = static_cast<uint8_t>(std::round(255 * level));
  p.rect(P, PANEL_RADIUS, Color32(g, g, g, al), {1, Color32::grey(52)});

  // Back, forward and reload act only on a web view that exists.
  if (icon_button(ui, p, {P.left() + 22, t}, BUTTON_HALF, Icon::ChevronLeft, "br_back", false).clicked && b.web_view)
    (void)b.web_view->execute("history.back()");
  if (icon_button(ui, p, {P.left() + 52, t}, BUTTON_HALF, Icon::ChevronRight, "br_fwd", false).clicked && b.web_view)
    (void)b.web_view->execute("history.forward()");
  if (icon_button(ui, p, {P.left() + 82, t}, BUTTON_HALF, Icon::Retry, "br_reload", false).clicked && b.web_view)
    (void)b.web_view->reload();

  const Rect chip(P.left() + 108, t - 15, P.right() - 48, t + 15);
  p.rect(chip, CHIP_RADIUS, Color32::black_alpha(60), {1, Color32::grey(52)});
  paint_icon(p, Icon::Search, P.left() + 124, t, 5.5f, Color32::grey(150));
  const gui::TextFieldResponse field =
      gui::text_field(ui, Rect(P.left() + 138, t - 8, P.right() - 60, t + 9), Id::of("browser_address"), b.target_url,
                      {.font = FontId::named(13, INTERFACE_FONT), .text_color = Color32::grey(237),
                       .hint = "Search or enter a URL"});
  if (field.lost_focus && ui.input().key_pressed(gui::Key::Enter)) browser_go(b, std::string(b.target_url));

  if (icon_button(ui, p, {P.right() - 26, t}, BUTTON_HALF, Icon::Close, "br_close", false).clicked) b.open = false;

  if (b.start_error)
    p.text_wrapped({P.left() + 22, P.top() + 64}, *b.start_error, FontId::named(13, INTERFACE_FONT),
                   Color32::grey(150), P.width() - 44);

  b.visible = level > BROWSER_VISIBLE_LEVEL;
  b.bounds = Rect(P.left() + BROWSER_INSET, P.top() + BROWSER_TOOLBAR, P.right() - BROWSER_INSET,
                  P.bottom() - BROWSER_INSET);
}

}  // namespace brinvel
