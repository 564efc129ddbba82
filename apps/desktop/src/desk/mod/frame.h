// The desk frame: the per-frame housekeeping (events, shortcuts, notices,
// dictation, pasted images), the column layout with its animations, the sky,
// the tab strip, the current view, the notice toast and the repaint policy.
#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "desk/mod/desk.h"
#include "gui/context.h"

namespace brinvel {

// Ids of the desk's animations.
inline constexpr std::string_view SIDEBAR_ANIM = "desk_sidebar";
inline constexpr std::string_view BROWSER_ANIM = "browser_open";
inline constexpr std::string_view SKY_ANIM = "sky_shown";
inline constexpr std::string_view ENERGY_ANIM = "desk_energy";
inline constexpr std::string_view DICT_HOLD = "dict_hold";
inline constexpr float BROWSER_SECONDS = 0.25f;  // the browser pane's slide

// Layout, in points.
inline constexpr float RAIL_WIDTH = 64, SIDEBAR_EXTRA = 200;
inline constexpr float STRIP_HEIGHT = 46, CARD_MARGIN = 6, CARD_RADIUS = 14;
inline constexpr float CARD_PAD_X = 18, CARD_PAD_Y = 12;
inline constexpr gui::Color32 DESK_BACKGROUND = gui::Color32::grey(28);
inline constexpr gui::Color32 CARD_BORDER = gui::Color32::grey(52);
inline constexpr gui::Color32 TOAST_FILL = gui::Color32::grey(40);

// 1 - (1 - p)^3 on p clamped to 0..1.
float ease_out_cubic(float p);

// How long a notice of `bytes` shows, seconds.
double notice_life(size_t bytes);

struct DeskLayout {
  gui::Rect column;  // the left column (rail and sidebar)
  gui::Rect card;    // the content card
  gui::Rect inner;   // where views draw
  std::optional<gui::Rect> browser;
  float sidebar = 0;  // eased levels
  float browser_level = 0;
};
// The columns for the window's content rectangle and the two eased levels.
DeskLayout desk_layout(const gui::Rect& screen, float sidebar_eased, float browser_eased);

// Draws one desk frame.
void desk_ui(Desk& desk, const gui::Ui& ui);

// The desk as the application object sees it.
std::unique_ptr<Desk> new_desk_for_app();
Settings& desk_settings(Desk& desk);
// Writes the window-button reserve, draws the frame and lets the browser pane
// serve its requests.
void desk_frame_for_app(Desk& desk, const gui::Ui& ui, float window_buttons_width);
// When the desk saw the account signed out: clears the flag, hides the browser
// pane this frame and returns true.
bool take_signed_out(Desk& desk, const gui::Ui& ui);
// The window's drag area on the desk; an inverted strip (tabs under the
// window buttons) is an empty one.
gui::Rect desk_drag_area(const Desk& desk);

}  // namespace brinvel
