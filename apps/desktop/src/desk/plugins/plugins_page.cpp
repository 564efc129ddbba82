#include "desk/plugins/plugins_page.h"

namespace brinvel {

void plugins_page(Desk&, const gui::Ui&, const gui::Rect&, float) {}

}  // namespace brinvel
