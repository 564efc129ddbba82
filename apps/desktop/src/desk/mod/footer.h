// The controls on and under the chat and code composers: the microphone
// button with its recording pill, and the footer row of chips (context ring,
// permission mode, effort, model, folder, branch), each toggling the popup
// that changes it. The composers call both every frame; the chips apply
// their clicks themselves.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desk/icons.h"
#include "desk/mod/desk.h"
#include "gui/context.h"

namespace brinvel {

inline constexpr uint64_t CONTEXT_BUDGET = 200'000;  // tokens
inline constexpr gui::Color32 AMBER = gui::Color32::rgb(251, 191, 36);
inline constexpr size_t METER_BARS = 24;

// The microphone button centred at `center` inside `composer`; its pill sits
// on the composer's bottom row. Starts and stops dictation itself.
void mic_button(Desk& desk, const gui::Ui& ui, const gui::Painter& p, gui::Vec2 center, const gui::Rect& composer,
                bool code);
// The chips under `composer`: `salt` keeps two composers' ids apart.
void composer_footer(Desk& desk, const gui::Ui& ui, const gui::Painter& p, const gui::Rect& composer, bool code,
                     std::string_view salt);

// The width of a footer chip with `label` (and an icon).
float footer_chip_width(const gui::Painter& p, std::string_view label, bool icon);
// One footer chip ending at `right`, centred on `cy`; id ("foot", name, salt).
// Returns whether it was clicked this frame, and its rectangle.
std::pair<bool, gui::Rect> footer_chip(Desk& desk, const gui::Ui& ui, const gui::Painter& p, float right, float cy,
                                       std::string_view label, std::optional<Icon> icon, gui::Color32 base,
                                       std::string_view name, std::string_view salt);

// The pill's timer text for whole seconds since the capture started: "1:07".
std::string dictation_timer_text(double elapsed);
// The meter's 24 levels, oldest first; missing ones read 0.
std::array<float, METER_BARS> meter_levels(const std::deque<float>& history);

// Context tokens of the session the current view shows; 0 elsewhere.
uint64_t shown_context_tokens(const Desk& desk);

}  // namespace brinvel
