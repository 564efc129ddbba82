// Minimal stand-ins for desk pieces that later work replaces: the popups'
// contents (declared in popup.h; each stand-in draws nothing). Each does the
// least the desk frame needs of it, under the name and shape the real piece
// will have.
#pragma once
#include <cstdint>
#include <string_view>

#include "desk/icons.h"
#include "desk/mod/widgets.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;

}  // namespace brinvel
