// The settings card: a small title over a rounded panel of rows, each with a
// label, an optional description and one control at its right edge. Every
// card of every settings page is drawn here; the page builds the rows each
// frame and the card calls the page's action once, after all rows are drawn,
// with the row whose control was clicked.
//
//   std::vector<SettingRow> rows;
//   rows.push_back(settings_row("Sky", "Moving clouds", setting_control::Switch{desk.settings.sky}));
//   y = settings_card(desk, ui, p, x, y, w, "Look and feel", std::move(rows), "app", opacity,
//                     [](Desk& d, size_t) { d.settings.sky = !d.settings.sky; });
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/context.h"

namespace brinvel {

struct Desk;

namespace setting_control {
struct Switch {
  bool on = false;
};
struct Button {
  std::string_view label;
};
struct DangerButton {
  std::string_view label;
};
struct Choice {
  std::string value;
};
struct Text {
  std::string value;
};
struct Link {};
struct Blank {};
}  // namespace setting_control

// Tags in order: Switch, Button, DangerButton, Choice, Text, Link, Blank.
using SettingControl =
    std::variant<setting_control::Switch, setting_control::Button, setting_control::DangerButton,
                 setting_control::Choice, setting_control::Text, setting_control::Link, setting_control::Blank>;

struct SettingRow {
  std::string label;
  std::string description;  // empty: none, and the row is shorter
  SettingControl control;
};

SettingRow settings_row(std::string_view label, std::string_view description, SettingControl control);

// Row heights and the card's fixed bands, in points.
inline constexpr float ROW_HEIGHT = 58, ROW_HEIGHT_PLAIN = 46;
inline constexpr float CARD_TITLE_BAND = 22, CARD_GAP = 26;
float setting_row_height(const SettingRow& row);

// Called with the clicked row's index (counting rows outside the clip too);
// empty for cards whose rows never act.
using SettingsAction = std::function<void(Desk&, size_t)>;

// Draws the card with its title's top at `y` and returns where the next card
// starts. `p` is the page's clipped painter: rows outside its clip are neither
// drawn nor clickable. The opacity fades colours only.
float settings_card(Desk& desk, const gui::Ui& ui, const gui::Painter& p, float x, float y, float width,
                    std::string_view title, std::vector<SettingRow> rows, std::string_view card_id, float opacity,
                    const SettingsAction& action);

// Widget ids of the card's controls.
gui::Id settings_button_id(std::string_view card_id, size_t row);
gui::Id settings_value_id(std::string_view card_id, size_t row);
gui::Id settings_link_id(std::string_view card_id, size_t row);
// The salt of a row's switch (its id is toggle_switch's from it).
std::string settings_switch_salt(std::string_view card_id, size_t row);

}  // namespace brinvel
