// The frame of the built-in browser at the desk's right side: the card, the
// toolbar with back, forward, reload, the address field and close, and the
// start error. It publishes the web view's visible flag and bounds, which the
// browser pane applies after the desk frame.
#pragma once
#include "desk/mod/desk.h"
#include "gui/context.h"

namespace brinvel {

inline constexpr float BROWSER_TOOLBAR = 48, BROWSER_INSET = 6;
// The web view shows only once the panel has all but finished opening.
inline constexpr float BROWSER_VISIBLE_LEVEL = 0.98f;

// Draws the panel over `panel` at the browser's open level (not eased).
void browser_panel(const gui::Ui& ui, Desk& desk, const gui::Rect& panel, float level);

}  // namespace brinvel
