/*
 * Draws the contents of the account menu and the usage popup and carries out the menu's rows. Each
 * popup takes a snapshot of the usage card, lays its text out at fixed offsets from the top of the
 * given rectangle, and handles clicks in the same pass. A click first sets the popup kind to None,
 * then navigates, opens a tab or signs out. Text and icon colours are multiplied by f to fade,
 * while the separator lines keep their full colour.
 */
#include "desk/mod/account_popups.h"

#include <fmt/format.h>

#include "account.h"
#include "base/text.h"
#include "desk/glass.h"
#include "desk/mod/sidebar.h"
#include "desk/mod/tabs.h"
#include "desk/mod/widgets.h"
#include "desk/remote/memory_sync.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Rect;

namespace {

constexpr float ROW_HEIGHT = 32;
// Passed as the index of a SETTINGS view, so they must follow the page order of the settings view,
// which runs from 0 to 9.
constexpr uint64_t PAGE_GENERAL = 0, PAGE_USAGE = 3, PAGE_MEMORY = 8, PAGE_SHORTCUTS = 9;
constexpr Color32 BUSY_BLUE = Color32::rgb(150, 172, 255);

void line(const gui::Painter& p, float x0, float x1, float y) { p.line_segment({x0, y}, {x1, y}, {1, BORDER_GREY}); }

}  // namespace

// The case numbers are positions in USER_MENU_ROWS, so reordering that table means renumbering
// here: "New tab" is the seventh row and therefore case 6. An index past the table does nothing.
void run_user_menu_action(Desk& desk, size_t action) {
  switch (action) {
    case 0: desk_navigate(desk, view_kind::SETTINGS, PAGE_USAGE); break;
    case 1: desk_navigate(desk, view_kind::SETTINGS, PAGE_MEMORY); break;
    case 2: desk_navigate(desk, view_kind::PLUGINS, 0); break;
    case 3: desk_navigate(desk, view_kind::PROJECTS, 0); break;
    case 4: desk_navigate(desk, view_kind::SETTINGS, PAGE_SHORTCUTS); break;
    case 5: desk_navigate(desk, view_kind::SETTINGS, PAGE_GENERAL); break;
    case 6: new_tab(desk); break;
    case 7:
      // Forgets the token and the memory sync base at once and tells the
      // service on a task thread, so an unreachable service neither holds the
      // frame nor keeps the desk.
      sign_out_and_forget_memory_sync();
      desk.signed_out = true;
      break;
    default: break;
  }
}

void user_menu_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) {
  // With no card yet the menu still works: the name falls back to desk.user_name and the email
  // line is left out.
  const std::optional<UsageCard> card = usage_snapshot(desk);
  const std::string email = card ? card->email : std::string();
  const std::string name = card && !card->user_name.empty() ? card->user_name : desk.user_name;  // as the account button
  const gui::Painter p = ui.painter();
  const float x0 = C.left(), x1 = C.right(), y0 = C.top();

  p.text({x0 + 10, y0 + 13}, Align2::LEFT_CENTER, "Account", FontId::named(12, INTERFACE_FONT), TEXT_MUTED * f);
  p.circle_filled({x0 + 22, y0 + 48}, 13, ACCENT_BLUE * f);
  if (!name.empty())
    p.text({x0 + 22, y0 + 48}, Align2::CENTER_CENTER, avatar_letter(name),
           FontId::named(12.5f, INTERFACE_FONT_STRONG), Color32::white() * f);
  const FontId name_font = FontId::named(14, INTERFACE_FONT_STRONG), mail_font = FontId::named(12, INTERFACE_FONT);
  // Without an email the name sits on the avatar's centre line; with one it moves up 8 points to
  // make room below. The 80 points held back are 44 before the text and 36 for the tick after it.
  p.text({x0 + 44, y0 + 48 - (email.empty() ? 0.0f : 8.0f)}, Align2::LEFT_CENTER,
         elide_to_width(p, name, name_font, (x1 - x0) - 80), name_font, TEXT_BRIGHT * f);
  if (!email.empty())
    p.text({x0 + 44, y0 + 57}, Align2::LEFT_CENTER, elide_to_width(p, email, mail_font, (x1 - x0) - 80), mail_font,
           TEXT_MUTED * f);
  paint_icon(p, Icon::Check, x1 - 16, y0 + 48, 5, TEXT_NORMAL * f);
  line(p, x0 + 8, x1 - 8, y0 + 74.5f);

  // The click is only remembered inside the loop, so the remaining rows are still drawn before the
  // popup closes and the action runs.
  std::optional<size_t> chosen;
  float y = y0 + 79;
  for (size_t a = 0; a < USER_MENU_ROWS.size(); ++a) {
    const UserMenuRow& row = USER_MENU_ROWS[a];
    // A change of group adds a 9-point gap with a line in its middle. Five rows from y0 + 79 end
    // at y0 + 239, so the line falls at 243.5 and "Settings" starts at 248.
    if (a > 0 && row.group != USER_MENU_ROWS[a - 1].group) {
      line(p, x0 + 8, x1 - 8, y + 4.5f);
      y += 9;
    }
    const Rect r(x0, y, x1, y + ROW_HEIGHT);
    const gui::Response resp = ui.interact(r, Id::of("user_row", static_cast<int64_t>(a)), gui::Sense::click());
    ui.describe(resp, gui::Role::Button, row.label);
    hover_highlight(ui, p, r, resp.hovered, Id::of("user_row_h", static_cast<int64_t>(a)));
    const float cy = r.center().y;
    paint_icon(p, row.icon, x0 + 18, cy, 6, TEXT_NORMAL * f);
    p.text({x0 + 36, cy}, Align2::LEFT_CENTER, row.label, FontId::named(13.5f, INTERFACE_FONT), TEXT_BRIGHT * f);
    if (row.right == ">") paint_icon(p, Icon::ChevronRight, x1 - 14, cy, 4, TEXT_MUTED * f);
    else if (!row.right.empty())
      p.text({x1 - 10, cy}, Align2::RIGHT_CENTER, row.right, FontId::named(12, INTERFACE_FONT), TEXT_MUTED * f);
    if (resp.clicked) chosen = a;
    y += ROW_HEIGHT;
  }
  if (!chosen) return;
  desk.popup.kind = PopupKind::None;
  run_user_menu_action(desk, *chosen);
}

void usage_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) {
  const std::optional<UsageCard> card = usage_snapshot(desk);
  const gui::Painter p = ui.painter();
  // Until a refresh has filled the slot there is nothing to list, and the early return also leaves
  // out the "Manage usage" row.
  if (!card) {
    paint_busy_mark(p, C.center(), 8, static_cast<float>(desk.now), BUSY_BLUE);
    return;
  }
  const float x0 = C.left(), x1 = C.right(), y0 = C.top();
  const FontId body = FontId::named(14, INTERFACE_FONT);
  p.text({x0 + 10, y0 + 16}, Align2::LEFT_CENTER, fmt::format("Usage source: {}", card->title),
         FontId::named(13.5f, INTERFACE_FONT), TEXT_MUTED * f);
  line(p, x0 + 4, x1 - 4, y0 + 34);
  float y = y0 + 56;
  for (const auto& [label, value] : card->rows) {
    p.text({x0 + 10, y}, Align2::LEFT_CENTER, label, body, TEXT_BRIGHT * f);
    p.text({x1 - 10, y}, Align2::RIGHT_CENTER, value, body, TEXT_BRIGHT * f);
    y += 32;
  }
  // The loop leaves y one step past the last row. With three rows y is y0 + 152, which puts the
  // line at y0 + 140 and the button from y0 + 146 to y0 + 180.
  line(p, x0 + 4, x1 - 4, y - 12);
  const Rect manage(x0, y - 6, x1, y + 28);
  const gui::Response r = ui.interact(manage, Id::of("usage_manage"), gui::Sense::click());
  ui.describe(r, gui::Role::Button, "Manage usage");
  hover_highlight(ui, p, manage, r.hovered, Id::of("usage_manage_h"));
  p.text({x0 + 10, manage.center().y}, Align2::LEFT_CENTER, "Manage usage", body, TEXT_BRIGHT * f);
  if (r.clicked) {
    desk.popup.kind = PopupKind::None;
    desk_navigate(desk, view_kind::SETTINGS, PAGE_USAGE);
  }
}

}  // namespace brinvel
