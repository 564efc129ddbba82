#include "desk/settings/settings_page.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "account.h"
#include "base/web_link.h"
#include "config.h"
#include "desk/glass.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/mod/tabs.h"
#include "desk/mod/widgets.h"
#include "desk/settings/pages.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Painter;
using gui::Rect;
using gui::Sense;
using gui::Ui;
using gui::Vec2;

namespace {

constexpr float NAV_ITEM_HEIGHT = 30, NAV_ITEM_STEP = 32, NAV_RADIUS = 10;
constexpr float NAV_TEXT_SIZE = 14, GROUP_TEXT_SIZE = 12.5f, TITLE_SIZE = 26;
constexpr float TITLE_OFFSET = 56, TITLE_SLIDE = 10, FIRST_CARD_GAP = 44;
// Within this of the bottom, a scroll lands on the bottom.
constexpr float SCROLL_SNAP = 2;
constexpr Color32 NAV_CURRENT = Color32::grey(46);
const Id CONTENT_HOVER = Id::of("set_content");

Color32 hover_fill(float h) { return Color32::white_alpha(static_cast<uint8_t>(std::floor(10 * h))); }

// One navigation or link row: its hover value.
float nav_hover(const Ui& ui, const gui::Response& r, Id anim) {
  return ui.animate_bool(anim, r.hovered, HOVER_SECONDS);
}

// Draws the navigation from `top` and returns where it ends.
float navigation(Desk& desk, const Ui& ui, const Painter& p, const Rect& area, float top, uint64_t page) {
  const float L = area.left();
  const FontId nav_font = FontId::named(NAV_TEXT_SIZE, INTERFACE_FONT);
  const FontId group_font = FontId::named(GROUP_TEXT_SIZE, INTERFACE_FONT);
  float d = top + 8;
  for (size_t i = 0; i < SETTINGS_NAV.size(); ++i) {
    const SettingsNavRow& row = SETTINGS_NAV[i];
    if (i == 0 || row.group != SETTINGS_NAV[i - 1].group) {
      const float g = d + (i == 0 ? 2 : 12);
      p.text({L + 10, g + 8}, Align2::LEFT_CENTER, row.group, group_font, TEXT_MUTED);
      d = g + 22;
    }
    const Rect item(L, d, L + SETTINGS_NAV_WIDTH, d + NAV_ITEM_HEIGHT);
    gui::Response r = ui.interact(item, Id::of("set_nav", i), Sense::click());
    ui.describe(r, gui::Role::Button, row.title);
    const float h = nav_hover(ui, r, Id::of("set_nav_h", i));
    const bool current = i == page;
    if (current) p.rect_filled(item, NAV_RADIUS, NAV_CURRENT);
    else if (h > 0.01f) p.rect_filled(item, NAV_RADIUS, hover_fill(h));
    const Color32 ink = current ? TEXT_BRIGHT : TEXT_NORMAL;
    paint_icon(p, row.icon, L + 17, d + 15, 6, ink);
    p.text({L + 34, d + 15}, Align2::LEFT_CENTER, row.title, nav_font, ink);
    if (r.clicked) {
      desk.settings_scroll = 0;
      desk_navigate(desk, 6, i);
    }
    d += NAV_ITEM_STEP;
  }

  d += 14;
  const auto links = settings_links();
  for (size_t i = 0; i < links.size(); ++i) {
    const Rect item(L, d, L + SETTINGS_NAV_WIDTH, d + NAV_ITEM_HEIGHT);
    gui::Response r = ui.interact(item, Id::of("set_ext", i), Sense::click());
    ui.describe(r, gui::Role::Link, links[i].label);
    const float h = nav_hover(ui, r, Id::of("set_ext_h", i));
    if (h > 0.01f) p.rect_filled(item, NAV_RADIUS, hover_fill(h));
    p.text({L + 14, d + 15}, Align2::LEFT_CENTER, links[i].label, nav_font, TEXT_NORMAL);
    paint_icon(p, Icon::Share, L + 204, d + 15, 5, TEXT_MUTED);
    // The mailbox is not a web link: the desk frame hands it to the own-link
    // opener, which the toolkit's web-only opener would drop.
    if (r.clicked) {
      if (is_web_link(links[i].target)) ui.open_url(links[i].target, true);
      else desk.pending_link = links[i].target;
    }
    d += NAV_ITEM_STEP;
  }
  return d;
}

// The scroll offset after this frame's wheel, clamped to the content.
float scrolled(const Desk& desk, const Ui& ui, float view_height) {
  const float max_scroll = std::max(desk.settings_height - view_height, 0.0f);
  float s = desk.settings_scroll;
  const float dy = ui.input().scroll_delta.y;
  // Whether the pointer was over the content, with nothing above it, as of
  // the hover widget the last frame laid over the whole content area.
  const bool over = ui.memory_bool(CONTENT_HOVER).value_or(false);
  if (over && dy != 0) {
    s = std::min(max_scroll, std::max(0.0f, s - dy));
    if (s >= max_scroll - SCROLL_SNAP) s = max_scroll;
  }
  return std::min(max_scroll, std::max(0.0f, s));
}

bool pointer_released(const Ui& ui) {
  for (gui::PointerButton b : {gui::PointerButton::Primary, gui::PointerButton::Secondary, gui::PointerButton::Middle})
    if (ui.input().pointer_released(b)) return true;
  return false;
}

// Writes settings.json; a failure shows once per distinct reason and the
// values stay on the desk for the next save.
void save_from_view(Desk& desk) {
  auto saved = save_settings(desk.settings);
  if (saved) {
    desk.settings_save_error.reset();
    return;
  }
  if (desk.settings_save_error == saved.error()) return;
  desk.settings_save_error = saved.error();
  show_notice_owned(desk, fmt::format("Couldn't save your settings: {}", saved.error()));
}

}  // namespace

std::array<SettingsLink, 3> settings_links() {
  const std::string base = account_base_url();
  return {{
      {"Help & feedback", fmt::format("mailto:{}", BRINVEL_HELP_MAILBOX)},
      {"How Brinvel evolves", fmt::format("{}/research/how-it-evolves", base)},
      {"Website", base},
  }};
}

SettingsColumn settings_column(float area_left, float area_right) {
  // Never wider than the area: a narrow view narrows the cards (their texts
  // elide) rather than cut them at both sides.
  const float w = std::min(std::clamp(area_right - area_left - SETTINGS_COLUMN_MARGIN, SETTINGS_COLUMN_MIN, SETTINGS_COLUMN_MAX),
                           std::max(0.0f, area_right - area_left - 2 * SETTINGS_COLUMN_INSET));
  return {(area_left + area_right) / 2 - w / 2, w};
}

void settings_page(Desk& desk, const Ui& ui, const Rect& rect, uint64_t page, float appear) {
  page = std::min<uint64_t>(page, settings_page_index::KEYBOARD);
  const float opacity = std::clamp(appear, 0.0f, 1.0f);
  const Painter p = ui.painter();
  {
    // A view shorter than the navigation lets the wheel over it bring the
    // rest (the help links) into view; it stays within the view either way.
    const Rect nav(rect.left(), rect.top(), rect.left() + SETTINGS_NAV_WIDTH, rect.bottom());
    const Ui nav_ui = ui.with_clip_rect(rect);
    const Id scroll_id = Id::of("set_nav_scroll");
    const float extent = static_cast<float>(ui.memory_double(scroll_id.with("extent")).value_or(0));
    float offset = static_cast<float>(ui.memory_double(scroll_id).value_or(0));
    // Whether the pointer was over the navigation, nothing above it, as of last frame.
    if (ui.input().scroll_delta.y != 0 && ui.memory_bool(scroll_id.with("over")).value_or(false))
      offset -= ui.input().scroll_delta.y;
    offset = std::clamp(offset, 0.0f, std::max(0.0f, extent + 8 - rect.height()));
    const float end = navigation(desk, nav_ui, nav_ui.painter(), rect, rect.top() - offset, page);
    ui.set_memory_double(scroll_id, offset);
    ui.set_memory_double(scroll_id.with("extent"), end + offset - rect.top());
    ui.set_memory_bool(scroll_id.with("over"), nav_ui.interact(nav, scroll_id.with("hover"), Sense::hover()).hovered);
  }

  const Rect content(rect.left() + SETTINGS_NAV_WIDTH + SETTINGS_CONTENT_GAP, rect.top(), rect.right(), rect.bottom());
  const SettingsColumn column = settings_column(content.left(), content.right());
  const Painter cp = p.with_clip_rect(content);
  const float H = rect.height();
  desk.settings_scroll = scrolled(desk, ui, H);

  const float T = rect.top() - desk.settings_scroll;
  const float title_y = T + TITLE_OFFSET + (1 - opacity) * TITLE_SLIDE;
  cp.text({column.left, title_y}, Align2::LEFT_CENTER, SETTINGS_NAV[page].title,
          FontId::named(TITLE_SIZE, INTERFACE_FONT_STRONG), TEXT_BRIGHT * opacity);

  const PageColumn c{ui, cp, column.left, column.width, title_y + FIRST_CARD_GAP, opacity};
  float end = c.top;
  switch (page) {
    case settings_page_index::GENERAL: end = general_page(desk, c); break;
    case settings_page_index::APPEARANCE: end = appearance_page(desk, c); break;
    case settings_page_index::ACCOUNT: end = account_page(desk, c); break;
    case settings_page_index::USAGE: end = usage_page(desk, c); break;
    case settings_page_index::SECURITY: end = security_page(desk, c); break;
    case settings_page_index::AGENTS: end = agents_page(desk, c); break;
    case settings_page_index::MODELS: end = models_page(desk, c); break;
    case settings_page_index::CONNECTORS: end = connectors_page(desk, c); break;
    case settings_page_index::MEMORY: end = memory_page(desk, c); break;
    case settings_page_index::KEYBOARD: end = keyboard_page(desk, c); break;
  }
  desk.settings_height = std::max(H, end + SETTINGS_TAIL - T);

  // Laid over everything the page drew, so it is hovered only where no popup
  // or other layer covers the content; next frame's wheel reads it.
  gui::Response over = ui.interact(content, CONTENT_HOVER, Sense::hover());
  ui.set_memory_bool(CONTENT_HOVER, over.hovered);

  if (page != settings_page_index::MEMORY && page != settings_page_index::KEYBOARD && pointer_released(ui))
    save_from_view(desk);
}

}  // namespace brinvel
