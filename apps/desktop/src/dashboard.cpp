/*
 * Builds an empty dashboard that draws nothing and offers its whole area for dragging.
 */
#include "dashboard.h"

namespace brinvel {

Dashboard dashboard_new(gui::Context&) { return {}; }

gui::Rect dashboard_ui(Dashboard&, const gui::Ui&, const gui::Rect& content) { return content; }

}  // namespace brinvel
