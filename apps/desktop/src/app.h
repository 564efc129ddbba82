// The application's window chrome: the frameless window's drag area, its
// three window buttons and its eight resize zones, drawn at the end of every
// frame. Everything it does to the window goes through viewport commands;
// Close is reported back so the caller decides.
#pragma once
#include <optional>

#include "gui/context.h"

namespace brinvel {

// Draws the chrome over `content`; true when Close was activated this frame.
// `drag` replaces the default drag band (the screen's free strip).
bool window_chrome(const gui::Ui& ui, const gui::Rect& content, bool login_screen, std::optional<gui::Rect> drag);

}  // namespace brinvel
