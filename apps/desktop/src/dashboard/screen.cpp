// The dashboard screen. Nothing is drawn yet: the whole screen is the drag area.
#include "dashboard/dashboard.h"

namespace brinvel {

gui::Rect dashboard_ui(Dashboard&, const gui::Ui&, const gui::Rect& content) { return content; }

}  // namespace brinvel
