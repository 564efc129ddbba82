// The views inside the content card: chat home, a chat, code home and a code
// session built around a composer, with the content transition all views
// share; plugins and settings are handed to their pages, projects to its view.
#pragma once
#include <cstdint>
#include <string>

#include "desk/mod/desk.h"
#include "gui/context.h"

namespace brinvel {

// The appear level of the current view and its slide offset in points.
struct ViewTransition {
  float appear = 1;
  float slide = 0;
};
ViewTransition view_transition(double now, double view_changed_at);

// The approval mode the perm setting gives a code session.
uint8_t code_mode_for_perm(uint64_t perm);
// The code composer's message text in Plan mode: "/plan " in front unless
// empty or a slash command.
std::string plan_prefixed(uint64_t perm, std::string text);

// Starts a code session from the code composer (code home's send).
void start_code_session(Desk& desk);

// Draws the current view in the card's inner rectangle.
void desk_content(Desk& desk, const gui::Ui& ui, const gui::Rect& inner);

}  // namespace brinvel
