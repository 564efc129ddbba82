// A stand-in for the login page until its own module lands: a plain panel
// with a note. Same names and shapes as the real module, so swapping is an
// include.
#pragma once
#include <cstdint>
#include <optional>

#include "gui/context.h"

namespace brinvel {

struct LoginState {
  std::optional<uint64_t> chosen_model;  // set by a completed sign-in that picked a model
};
LoginState install_fonts(gui::Context& ctx);
// True when the user is signed in and the page should close.
bool login_page(LoginState& login, const gui::Ui& ui, const gui::Rect& rect, float opacity, bool interactive);
// Back to the page's first state (after a sign-out).
void login_reset(LoginState& login);

}  // namespace brinvel
