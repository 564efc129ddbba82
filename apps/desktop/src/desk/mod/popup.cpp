/*
 * Sizes, places, animates and dismisses the desk's one popup. Openers change the record in
 * desk.popup through toggle_popup; desk_popup reads it once a frame, closes it if its target is
 * gone, derives the panel from the anchor and size, then handles outside clicks before painting.
 * Contents run last, inside the scaled panel, and may themselves close the popup or replace it.
 * The geometry, animation and toggle functions depend only on their arguments, while press
 * tracking lives in the Ui's memory between frames.
 */
#include "desk/mod/popup.h"

#include <algorithm>
#include <cmath>

#include "desk/glass.h"
#include "desk/mod/frame.h"
#include "desk/mod/tabs.h"
#include "desk/mod/widgets.h"
#include "desk/system/models.h"

namespace brinvel {

using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;

namespace {

constexpr Color32 MENU_ICON = Color32::rgb(205, 205, 212);
// Whether the last primary press landed outside the panel and its anchor.
constexpr std::string_view PRESS_OUTSIDE = "menu_press_outside";

// At least one row is counted, which leaves room for the line shown when nothing matches. Three
// matches give 52 + 126 = 178, none gives 94.
float model_picker_height(const Desk& desk) {
  return 52 + 42 * static_cast<float>(std::max<size_t>(model_picker_rows(desk).size(), 1));
}

// Three rows with one separator give 12 + 96 + 9 = 117.
float menu_height(const Desk& desk, const Popup& popup) {
  float h = 12;
  for (const MenuRow& row : context_menu_rows(desk, popup)) h += 32 + (row.separator ? 9 : 0);
  return h;
}

bool is_session_view(const Desk& desk) {
  if (desk.view.kind == view_kind::CHAT) return desk.view.index < desk.chats.size();
  if (desk.view.kind == view_kind::CODE) return desk.view.index < desk.code_sessions.size();
  return false;
}

// The anchor counts as inside, so a click on the opener is left to its own toggle.
bool outside(Vec2 pos, const Rect& panel, const Rect& anchor) { return !panel.contains(pos) && !anchor.contains(pos); }

// Remembers where the primary press landed and says whether a click was
// completed outside both rectangles in this frame.
bool outside_click(const gui::Ui& ui, const Rect& panel, const Rect& anchor) {
  const gui::InputState& in = ui.input();
  const Id id = Id::of(PRESS_OUTSIDE);
  // Press and release may fall in different frames, so the verdict is kept in Ui memory; the last
  // press of a frame wins.
  for (Vec2 pos : in.press_positions()) ui.set_memory_bool(id, outside(pos, panel, anchor));
  bool clicked = false;
  for (Vec2 pos : in.release_positions()) {
    // Both ends of the click must lie outside: a drag that starts in the panel and ends beyond it
    // does not close the popup.
    clicked = clicked || (ui.memory_bool(id).value_or(false) && outside(pos, panel, anchor));
    // Cleared after each release, so one press completes at most one click.
    ui.set_memory_bool(id, false);
  }
  return clicked;
}

// Dispatch reads desk.popup.kind, and the shared model picker reads it again to tell chat from
// code, so the kind must be set when this runs.
void draw_contents(Desk& desk, const gui::Ui& ui, const Rect& content, float fade) {
  switch (desk.popup.kind) {
    case PopupKind::Effort: effort_popup(desk, ui, content, fade); break;
    case PopupKind::ContextUsage: context_usage_popup(desk, ui, content, fade); break;
    case PopupKind::ChatModel:
    case PopupKind::CodeModel: model_picker_popup(desk, ui, content, fade); break;
    case PopupKind::TitleMenu: title_menu_popup(desk, ui, content, fade); break;
    case PopupKind::Permission: permission_popup(desk, ui, content, fade); break;
    case PopupKind::Folders: folders_popup(desk, ui, content, fade); break;
    case PopupKind::Branches: branches_popup(desk, ui, content, fade); break;
    case PopupKind::UserMenu: user_menu_popup(desk, ui, content, fade); break;
    case PopupKind::Usage: usage_popup(desk, ui, content, fade); break;
    case PopupKind::HistoryMenu: history_menu_popup(desk, ui, content, fade); break;
    case PopupKind::TabMenu: tab_menu_popup(desk, ui, content, fade); break;
    case PopupKind::ApiKey: api_key_popup(desk, ui, content, fade); break;
    case PopupKind::AddServer: add_server_popup(desk, ui, content, fade); break;
    case PopupKind::None: break;
  }
}

}  // namespace

// Sizes cover the whole panel; contents get POPUP_CONTENT_INSET less on each side.
Vec2 popup_size(const Desk& desk, const Popup& popup) {
  switch (popup.kind) {
    case PopupKind::Effort: return {300, 120};
    case PopupKind::ContextUsage: return {320, 292};
    case PopupKind::ChatModel:
    case PopupKind::CodeModel: return {300, model_picker_height(desk)};
    case PopupKind::TitleMenu: return {210, 148};
    case PopupKind::Permission: return {280, 198};
    // One row more than there are recent folders: three folders give 16 + 44 * 4 = 192.
    case PopupKind::Folders: return {360, 16 + 44 * static_cast<float>(desk.recent_folders.size() + 1)};
    case PopupKind::Branches: {
      // Without a folder, or with one that is no repository, there are no branch rows and the
      // height stays 86.
      const size_t n = desk.code_folder && desk.code_folder->is_repo ? branch_rows(*desk.code_folder).size() : 0;
      return {320, 86 + 44 * static_cast<float>(n)};
    }
    case PopupKind::UserMenu: return {264, 369};
    case PopupKind::Usage: {
      const std::optional<UsageCard> card = usage_snapshot(desk);
      return {300, card ? 110 + 32 * static_cast<float>(card->rows.size()) : 142};
    }
    case PopupKind::HistoryMenu:
    case PopupKind::TabMenu: return {240, menu_height(desk, popup)};
    case PopupKind::ApiKey: return {380, 176};
    case PopupKind::AddServer: return {420, 214};
    case PopupKind::None: break;
  }
  return {0, 0};
}

// The index in arg was taken when the popup opened and the lists can shrink afterwards, so it is
// checked again each frame.
bool popup_target_exists(const Desk& desk, const Popup& popup) {
  switch (popup.kind) {
    case PopupKind::TitleMenu: return is_session_view(desk);
    case PopupKind::HistoryMenu: return popup.arg < (popup.sub ? desk.code_sessions : desk.chats).size();
    case PopupKind::TabMenu: return popup.arg < desk.tabs.size();
    case PopupKind::ApiKey: return popup.arg < API_PROVIDERS.size();
    default: return true;
  }
}

// Asking for the open kind again closes it, except that menus and the key popup must also name the
// same target: with the menu of tab 2 open, a request for tab 5 moves it there, and a second
// request for tab 5 closes it.
Popup toggled_popup(const Popup& open, PopupRequest request, const Rect& anchor, double now) {
  const Popup fresh{.kind = request.kind, .sub = request.sub, .arg = request.arg, .anchor = anchor, .opened_at = now};
  if (open.kind == PopupKind::None || open.kind != request.kind) return fresh;
  bool same = true;
  if (request.kind == PopupKind::TabMenu || request.kind == PopupKind::ApiKey) same = open.arg == request.arg;
  else if (request.kind == PopupKind::HistoryMenu) same = open.sub == request.sub && open.arg == request.arg;
  if (!same) return fresh;
  Popup closed = open;
  closed.kind = PopupKind::None;
  return closed;
}

bool overlay_has_keys(const Desk& desk) { return desk.search_opened_at.has_value(); }
bool popup_or_overlay_has_keys(const Desk& desk) { return desk.popup.kind != PopupKind::None || overlay_has_keys(desk); }

void toggle_popup(Desk& desk, PopupRequest request, const Rect& anchor) {
  desk.popup = toggled_popup(desk.popup, request, anchor, desk.now);
}

float popup_right_limit(const Rect& area, const std::optional<Rect>& browser, float browser_level) {
  if (browser && browser_level > 0.98f) return std::min(area.right(), browser->left());
  return area.right();
}

PopupPlacement place_popup(const Rect& area, float right_limit, const Rect& anchor, Vec2 size) {
  const float w = size.x, h = size.y;
  const float left = area.left() + POPUP_MARGIN;
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow. With a limit of 200, a width of 300 and left at 8, the bound becomes 8 instead of
  // -108.
  const float x = std::clamp(anchor.left(), left, std::max(right_limit - w - POPUP_MARGIN, left));
  // Below is preferred: an anchor ending at 500 with height 198 needs 710, so it fits an area
  // ending at 720.
  if (anchor.bottom() + h + POPUP_ROOM_BELOW < area.bottom())
    return {Rect(x, anchor.bottom() + POPUP_MARGIN, x + w, anchor.bottom() + POPUP_MARGIN + h), false};
  // Above, but never past the area's top: a panel too tall for either side
  // starts 8 below the top and covers its anchor rather than leave the window.
  const float top = std::max(anchor.top() - POPUP_MARGIN - h, area.top() + POPUP_MARGIN);
  return {Rect(x, top, x + w, top + h), true};
}

PopupOpening popup_opening(double elapsed) {
  PopupOpening o;
  o.t = static_cast<float>(std::clamp(elapsed / POPUP_OPEN_SECONDS, 0.0, 1.0));
  const float u = o.t - 1;
  // The curve overshoots slightly: the scale starts at 0.94, peaks near 1.005 at t = 0.6 and
  // settles at 1.
  o.scale = 0.94f + 0.06f * (1 + 2.5f * u * u * u + 1.5f * u * u);
  o.opacity = 1 - (1 - o.t) * (1 - o.t) * (1 - o.t);
  o.contents = o.t >= 0.5f;
  // Contents start at half time with fade 0 and reach 1 with the panel; t = 0.75 gives 0.5.
  o.fade = o.contents ? std::min((o.t - 0.5f) * 2, 1.0f) : 0;
  return o;
}

// The edge nearest the anchor stays fixed, so the panel grows away from it: a panel below, from
// 100 to 300, spans 100 to 288 at scale 0.94.
Rect scaled_panel(const PopupPlacement& placement, float s) {
  const Rect& r = placement.panel;
  const float cx = (r.left() + r.right()) / 2;
  const float oy = placement.above ? r.bottom() : r.top();
  auto sx = [&](float x) { return cx + (x - cx) * s; };
  auto sy = [&](float y) { return oy + (y - oy) * s; };
  return Rect(sx(r.left()), sy(r.top()), sx(r.right()), sy(r.bottom()));
}

Rect menu_row_rect(const Rect& content, size_t index) {
  const float top = content.top() + static_cast<float>(index) * MENU_ROW_PITCH;
  return Rect(content.left(), top, content.right(), top + MENU_ROW_HEIGHT);
}

gui::Response menu_row(const gui::Ui& ui, const gui::Painter& p, const Rect& content, size_t index, Icon icon,
                       std::string_view label, std::string_view right, float f, std::string_view id_text,
                       uint64_t id_index) {
  const Rect row = menu_row_rect(content, index);
  gui::Response r = ui.interact(row, Id::of(id_text, id_index), gui::Sense::click());
  ui.describe(r, gui::Role::Button, label);
  // Click and hover ids share id_text, so indices under one text must stay below 500 or they would
  // collide.
  hover_highlight(ui, p, row, r.hovered, Id::of(id_text, id_index + 500));
  const float cy = row.center().y;
  paint_icon(p, icon, content.left() + 20, cy, 6.5f, MENU_ICON * f);
  p.text({content.left() + 40, cy}, gui::Align2::LEFT_CENTER, label, gui::FontId::named(14, INTERFACE_FONT),
         TEXT_BRIGHT * f);
  if (!right.empty())
    p.text({content.right() - 12, cy}, gui::Align2::RIGHT_CENTER, right, gui::FontId::named(11.5f, INTERFACE_FONT),
           TEXT_MUTED * f);
  return r;
}

void desk_popup(const gui::Ui& base, Desk& desk) {
  if (desk.popup.kind == PopupKind::None) return;
  // Must precede popup_size and the contents, which may index the lists by arg.
  if (!popup_target_exists(desk, desk.popup)) {
    desk.popup.kind = PopupKind::None;
    return;
  }
  const gui::Ui ui = base.with_layer(gui::Layer::Foreground);
  const Rect area = ui.max_rect();
  const float browser_level =
      ease_out_cubic(ui.animate_bool(Id::of(BROWSER_ANIM), desk.browser.open, BROWSER_SECONDS));
  const std::optional<Rect> pane = desk.browser.open ? std::optional<Rect>(desk.browser.bounds) : std::nullopt;
  // A copy, because the outside click and the contents can change desk.popup during the frame.
  const Popup popup = desk.popup;
  const PopupPlacement place =
      place_popup(area, popup_right_limit(area, pane, browser_level), popup.anchor, popup_size(desk, popup));

  (void)ui.interact(place.panel, Id::of(MENU_BLOCK_ID), gui::Sense::click());
  // outside_click is evaluated first so that it records presses and clears releases even during
  // the grace period. It tests the full-size panel, not the scaled one.
  if (outside_click(ui, place.panel, popup.anchor) && desk.now - popup.opened_at > POPUP_CLICK_GRACE)
    desk.popup.kind = PopupKind::None;  // still drawn this frame

  const PopupOpening o = popup_opening(desk.now - popup.opened_at);
  if (o.t < 1) ui.request_repaint();
  const Rect panel = scaled_panel(place, o.scale);
  const gui::Painter p = ui.painter();
  paint_chip(p, panel, POPUP_RADIUS, POPUP_FILL, 0, o.opacity);
  if (!o.contents) return;
  // Contents see the popup as it was when the frame began, even when this
  // frame's outside click has just closed it.
  const bool closing = desk.popup.kind == PopupKind::None;
  // draw_contents switches on this kind and would draw nothing if it were None.
  desk.popup.kind = popup.kind;
  draw_contents(desk, ui, panel.shrink(POPUP_CONTENT_INSET), o.fade);
  // Closes only if the contents left the kind alone; a different popup they opened in this frame
  // survives.
  if (closing && desk.popup.kind == popup.kind) desk.popup.kind = PopupKind::None;
}

}  // namespace brinvel
