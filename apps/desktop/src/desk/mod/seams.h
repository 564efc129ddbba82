// Stand-ins for desk pieces that later work replaces, under the name and
// shape the real piece will have. None is left; the includes stay for the
// files that still reach the widgets through here.
#pragma once
#include <cstdint>
#include <string_view>

#include "desk/icons.h"
#include "desk/mod/footer.h"  // mic_button and composer_footer, which callers found here
#include "desk/mod/widgets.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;

}  // namespace brinvel
