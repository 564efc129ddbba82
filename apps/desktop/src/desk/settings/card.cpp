/*
 * Draws a titled card of setting rows and turns a click on a row's control into one call of the
 * page's action. settings_card walks the rows once: it measures the room the control needs,
 * shortens the label to what is left, then visits the control variant to draw it and learn whether
 * it was hit. No rows are kept between calls; hover and clicks are matched through ids made from
 * the card id and the row index, so cards on one page need different card ids. The action waits
 * until the last row is done, so it cannot change state the drawing still reads.
 */
#include "desk/settings/card.h"

#include <cmath>

#include <fmt/format.h>

#include "desk/glass.h"
#include "desk/icons.h"
#include "desk/mod/widgets.h"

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

constexpr float TITLE_SIZE = 13.5f, LABEL_SIZE = 14, DESCRIPTION_SIZE = 12.5f, VALUE_SIZE = 13.5f;
constexpr float CARD_RADIUS = 14, BOX_RADIUS = 9, BOX_HEIGHT = 30, BOX_INSET = 14;
// A choice box needs more than a button because its chevron shares the box: the text starts 12 in
// from the left, which leaves 34 after it for a chevron centred 14 from the right edge.
constexpr float BUTTON_PADDING = 30, CHOICE_PADDING = 46;
constexpr float ROW_PADDING = 16, VALUE_GAP = 24;  // label and value from the card's edges; between them
// The description keeps clear of the widest control.
constexpr float DESCRIPTION_RESERVE = 200;
constexpr Color32 DANGER_TEXT = Color32::rgb(245, 140, 140);

// The clamp comes before the cast because converting a float outside the range of uint8_t is
// undefined.
uint8_t round_channel(float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

// Strictly inside the clip: a row that only touches its edge is scrolled away.
bool visible_in(const Rect& row, const Rect& clip) {
  return row.right() > clip.left() && row.left() < clip.right() && row.bottom() > clip.top() &&
         row.top() < clip.bottom();
}

// A push button or value box whose right edge sits 14 in from the card's.
struct BoxHit {
  // The whole box, for painting; the response covers only the part of it inside the clip.
  Rect box;
  gui::Response response;
  float hover = 0;
};
// Centres the box on the row's middle `c` and senses it, leaving the painting to the caller, who
// needs the hover value for the fill. With right = 600 and width = 100 the box runs from 486 to
// 586.
BoxHit control_box(const Ui& ui, const Painter& p, float right, float c, float width, Id id,
                   std::string_view label) {
  const Rect box(right - BOX_INSET - width, c - BOX_HEIGHT / 2, right - BOX_INSET, c + BOX_HEIGHT / 2);
  // Sensing is cut to the clip so that the scrolled-away part of a box does not answer clicks.
  gui::Response r = ui.interact(box.intersect(p.clip_rect()), id, Sense::click());
  ui.describe(r, gui::Role::Button, label);
  const float h = std::clamp(ui.animate_bool(id.with("h"), r.hovered, HOVER_SECONDS), 0.0f, 1.0f);
  return {box, r, h};
}

// Points a row's control takes from the card's right edge, with its gap to
// the label. A text value asks for at most half the row.
float control_reserve(const Painter& p, const SettingControl& control, float width) {
  // Font and paddings here must match those settings_card draws with, or labels run under the
  // control. A button whose label is 50 wide takes 14 + 50 + 30 + 24 = 118; a text value in a card
  // 600 wide is held to (600 - 32) / 2 + 24 = 308.
  const FontId value_font = FontId::named(VALUE_SIZE, INTERFACE_FONT);
  return std::visit(
      [&](const auto& c) -> float {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, setting_control::Switch>) return 58 + VALUE_GAP;
        else if constexpr (std::is_same_v<T, setting_control::Button> || std::is_same_v<T, setting_control::DangerButton>)
          return BOX_INSET + text_width(p, c.label, value_font) + BUTTON_PADDING + VALUE_GAP;
        else if constexpr (std::is_same_v<T, setting_control::Choice>)
          return BOX_INSET + text_width(p, c.value, value_font) + CHOICE_PADDING + VALUE_GAP;
        else if constexpr (std::is_same_v<T, setting_control::Text>)
          return std::min(text_width(p, c.value, value_font), (width - 2 * ROW_PADDING) / 2) + VALUE_GAP;
        else if constexpr (std::is_same_v<T, setting_control::Link>) return 28 + VALUE_GAP;
        else return 0;
      },
      control);
}

}  // namespace

// Label and description are copied, so formatted temporaries may be passed. The label inside a
// Button or DangerButton remains a view and must outlive the drawing of the card.
SettingRow settings_row(std::string_view label, std::string_view description, SettingControl control) {
  return {std::string(label), std::string(description), std::move(control)};
}

// Both the panel's height and each row's band come from this, so the two cannot drift apart.
float setting_row_height(const SettingRow& row) { return row.description.empty() ? ROW_HEIGHT_PLAIN : ROW_HEIGHT; }

Id settings_button_id(std::string_view card_id, size_t row) { return Id::of("set_btn", card_id, row); }
Id settings_value_id(std::string_view card_id, size_t row) { return Id::of("set_val", card_id, row); }
Id settings_link_id(std::string_view card_id, size_t row) { return Id::of("set_link", card_id, row); }
std::string settings_switch_salt(std::string_view card_id, size_t row) { return fmt::format("{}.{}", card_id, row); }

float settings_card(Desk& desk, const Ui& ui, const Painter& p, float x, float y, float width, std::string_view title,
                    std::vector<SettingRow> rows, std::string_view card_id, float opacity,
                    const SettingsAction& action) {
  const FontId title_font = FontId::named(TITLE_SIZE, INTERFACE_FONT);
  const FontId label_font = FontId::named(LABEL_SIZE, INTERFACE_FONT_STRONG);
  const FontId description_font = FontId::named(DESCRIPTION_SIZE, INTERFACE_FONT);
  const FontId value_font = FontId::named(VALUE_SIZE, INTERFACE_FONT);
  const float right = x + width;

  p.text({x + 4, y + 8}, Align2::LEFT_CENTER, title, title_font, TEXT_MUTED * opacity);
  const float top = y + CARD_TITLE_BAND;
  float height = 0;
  // The heights are summed first because the panel has to be painted beneath the rows. Two
  // described rows and a plain one give 58 + 58 + 46 = 162.
  for (const SettingRow& row : rows) height += setting_row_height(row);
  paint_card(p, Rect(x, top, right, top + height), CARD_RADIUS, opacity);

  std::optional<size_t> clicked;
  float row_top = top;
  for (size_t i = 0; i < rows.size(); ++i) {
    const SettingRow& row = rows[i];
    const Rect band(x, row_top, right, row_top + setting_row_height(row));
    // Advanced before the clip test, so skipped rows still take their space and the returned y
    // does not depend on scrolling.
    row_top = band.bottom();
    if (!visible_in(band, p.clip_rect())) continue;
    const float c = band.center().y;
    const bool described = !row.description.empty();

    if (i > 0) p.line_segment({x + 14, band.top()}, {right - 14, band.top()}, {1, BORDER_GREY * opacity});
    // Long labels and values (a computer's name, an address) are elided, so
    // neither leaves the card nor runs under the control or the other.
    const float label_room = width - 2 * ROW_PADDING - control_reserve(p, row.control, width);
    const std::string label = elide_to_width(p, row.label, label_font, label_room);
    // The painted text's right edge is kept because a text value may use whatever room the label
    // really left, which can be more than the half it reserved.
    const float label_right = p.text({x + 16, described ? c - 9 : c}, Align2::LEFT_CENTER, label, label_font,
                                     TEXT_BRIGHT * opacity)
                                  .max.x;
    // The description is cut by a fixed reserve rather than by this row's control, so descriptions
    // in a card end at the same limit whatever control stands beside them.
    if (described)
      p.text({x + 16, c + 10}, Align2::LEFT_CENTER,
             elide_to_width(p, row.description, description_font, width - DESCRIPTION_RESERVE), description_font,
             TEXT_MUTED * opacity);

    bool hit = false;
    std::visit(
        [&](const auto& control) {
          using T = std::decay_t<decltype(control)>;
          if constexpr (std::is_same_v<T, setting_control::Switch>) {
            // The switch is drawn from the value the page passed in; a hit only reports the click,
            // and flipping the stored setting is the action's job.
            hit = toggle_switch(ui, p, {right - 36, c}, control.on, settings_switch_salt(card_id, i));
          } else if constexpr (std::is_same_v<T, setting_control::Button> ||
                               std::is_same_v<T, setting_control::DangerButton>) {
            constexpr bool danger = std::is_same_v<T, setting_control::DangerButton>;
            const float w = text_width(p, control.label, value_font) + BUTTON_PADDING;
            // The row's full label is the accessible name, not the button's own text, so several
            // "Add" buttons in one card can be told apart.
            BoxHit b = control_box(ui, p, right, c, w, settings_button_id(card_id, i), row.label);
            // Buttons keep full strength while the view fades in.
            const Color32 fill = danger ? Color32::rgb(round_channel(70 + 25 * b.hover), round_channel(32 + 8 * b.hover),
                                                       round_channel(32 + 8 * b.hover))
                                        : Color32::grey(round_channel(46 + 12 * b.hover));
            p.rect(b.box, BOX_RADIUS, fill, {1, BORDER_GREY});
            p.text(b.box.center(), Align2::CENTER_CENTER, control.label, value_font,
                   danger ? DANGER_TEXT : TEXT_BRIGHT);
            hit = b.response.clicked;
          } else if constexpr (std::is_same_v<T, setting_control::Choice>) {
            const float w = text_width(p, control.value, value_font) + CHOICE_PADDING;
            BoxHit b = control_box(ui, p, right, c, w, settings_value_id(card_id, i), row.label);
            p.rect(b.box, BOX_RADIUS, Color32::grey(round_channel(46 + 12 * b.hover)), {1, BORDER_GREY});
            p.text({b.box.left() + 12, c}, Align2::LEFT_CENTER, control.value, value_font, TEXT_BRIGHT * opacity);
            paint_icon(p, Icon::ChevronDown, b.box.right() - 14, c, 3.8f, TEXT_MUTED);
            hit = b.response.clicked;
          } else if constexpr (std::is_same_v<T, setting_control::Text>) {
            // With the card's right edge at 600 and the label ending at 200, the value gets 600 -
            // 16 - 224 = 360.
            const std::string value =
                elide_to_width(p, control.value, value_font, right - ROW_PADDING - (label_right + VALUE_GAP));
            p.text({right - 16, c}, Align2::RIGHT_CENTER, value, value_font, TEXT_NORMAL * opacity);
          } else if constexpr (std::is_same_v<T, setting_control::Link>) {
            const Id id = settings_link_id(card_id, i);
            // The whole row is the target here, not just the icon, again cut to the clip.
            gui::Response r = ui.interact(band.intersect(p.clip_rect()), id, Sense::click());
            ui.describe(r, gui::Role::Link, row.label);
            if (r.hovered) p.rect_filled(band.shrink(2), 12, Color32::white_alpha(6));
            paint_icon(p, Icon::Share, right - 22, c, 5, r.hovered ? TEXT_BRIGHT : TEXT_MUTED);
            hit = r.clicked;
          }
        },
        row.control);
    if (hit) clicked = i;  // the later row wins
  }
  // Calling an empty std::function throws, so cards without an action are let through here.
  if (clicked && action) action(desk, *clicked);
  return row_top + CARD_GAP;
}

}  // namespace brinvel
