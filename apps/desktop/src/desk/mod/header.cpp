/*
 * Draws the strip above an open conversation, either as a clickable title or as a rename field.
 * desk.rename_text selects between them: while it holds a value the field is shown and edits it,
 * and menus start a rename simply by setting it. Confirming with Enter writes the new title into
 * the session that desk.view points at and saves the desk. The same strip rectangle is returned in
 * each case, so the view below doesn't shift when the header changes.
 */
#include "desk/mod/header.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "desk/glass.h"
#include "desk/mod/popup.h"
#include "desk/mod/widgets.h"
#include "gui/text_field.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Rect;
using gui::Sense;

namespace {

constexpr Color32 RENAME_FILL = Color32::grey(46);
constexpr Color32 RENAME_BORDER{90, 103, 153, 153};  // accent blue at 60 %

const FontId title_font() { return FontId::named(15, INTERFACE_FONT_STRONG); }

// The rename field; Enter in it commits a non-blank name to the open
// conversation. The desk frame cancels it on Escape once no popup or overlay
// is open, and an open one keeps the keyboard meanwhile.
void rename(const gui::Ui& ui, Desk& desk, const Rect& area, float cy) {
  // Takes the text out of the desk, so rename_text must hold a value on entry. The last line puts
  // it back to continue the rename on the next frame. The Enter path returns without doing so,
  // which ends the rename even when the name is blank and the old title stays.
  std::string text = *std::exchange(desk.rename_text, std::nullopt);
  const gui::Painter p = ui.painter();
  const Rect box(area.left() + 4, cy - 17, area.left() + 4 + std::min(area.width() / 2, RENAME_MAX_WIDTH), cy + 17);
  p.rect(box, 10, RENAME_FILL, {1, RENAME_BORDER});
  const Id field = Id::of("rename_field");
  // While a popup or overlay has the keyboard, the field gives up its focus and ignores Enter, so
  // a key meant for the popup can't commit the name.
  const bool keys = !popup_or_overlay_has_keys(desk);
  if (keys) ui.request_focus(field);
  else ui.surrender_focus(field);
  const gui::TextFieldResponse r = gui::text_field(ui, Rect(area.left() + 16, cy - 9, box.right() - 12, cy + 9), field,
                                                   text, {.font = title_font(), .text_color = TEXT_BRIGHT});
  // lost_focus is accepted as well because Enter itself can take the focus from the field in this
  // frame.
  if (keys && (r.has_focus || r.lost_focus) && ui.input().key_pressed(gui::Key::Enter)) {
    const std::string name(trim(text));
    const uint64_t k = desk.view.kind;
    // Views other than a chat or code session give no list, and the index is checked against the
    // list's size, so a rename with no session behind it is dropped.
    std::vector<DeskSession>* list = k == view_kind::CHAT ? &desk.chats : k == view_kind::CODE ? &desk.code_sessions : nullptr;
    if (!name.empty() && list && desk.view.index < list->size()) {
      (*list)[desk.view.index].title = name;
      save_desk(desk.chats, desk.code_sessions);
    }
    return;
  }
  desk.rename_text = std::move(text);
}

}  // namespace

// The block fits the title plus 44 points for padding and the chevron, up to half the area. In an
// area 600 wide, a title of 100 gives 144, while one of 500 is held to 300 and gets elided.
float header_block_width(float title_width, float area_width) { return std::min(title_width + 44, area_width / 2); }

Rect conversation_header(const gui::Ui& ui, Desk& desk, const Rect& area, std::string_view title, PopupRequest menu) {
  const Rect strip(area.left(), area.top(), area.right(), area.top() + HEADER_HEIGHT);
  const float cy = area.top() + 22;
  if (desk.rename_text) {
    rename(ui, desk, area, cy);
    return strip;
  }
  if (title.empty()) return strip;
  const gui::Painter p = ui.painter();
  const float w = header_block_width(text_width(p, title, title_font()), area.width());
  const float bx = area.left() + 4 + w;
  const Rect block(area.left() + 4, cy - 17, bx, cy + 17);
  const gui::Response r = ui.interact(block, Id::of("header_title"), Sense::click());
  ui.describe(r, gui::Role::Button, title);
  const float t = ui.animate_bool(Id::of("header_title_h"), r.hovered, HOVER_SECONDS);
  // The highlight fades in to a white of alpha 12 at most, and is skipped while it would be
  // invisible.
  if (t > 0.01f)
    p.rect_filled(block, 10, Color32::white_alpha(static_cast<uint8_t>(std::floor(std::min(255.0f, 12 * t)))));
  p.text({area.left() + 16, cy}, Align2::LEFT_CENTER, elide_to_width(p, title, title_font(), w - 38), title_font(),
         TEXT_BRIGHT);
  paint_icon(p, Icon::ChevronDown, bx - 16, cy, 4, TEXT_MUTED);
  if (r.clicked) toggle_popup(desk, {menu.kind, menu.sub, menu.arg}, block);
  return strip;
}

}  // namespace brinvel
