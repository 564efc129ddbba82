#include "desk/settings/settings_page.h"

namespace brinvel {

void settings_page(Desk&, const gui::Ui&, const gui::Rect&, uint64_t, float) {}

}  // namespace brinvel
