// The dashboard screen. The canvas view is the studio page over the whole
// screen; the other views are drawn elsewhere.
#include "dashboard/dashboard.h"
#include "studio/page.h"

namespace brinvel {

gui::Rect dashboard_ui(Dashboard& d, const gui::Ui& ui, const gui::Rect& content) {
  if (d.view == DashboardView::Canvas) {
    const StudioPageResult r = studio_page(d.studio, ui, content, d);
    if (r.leave_to_conversation) d.view = DashboardView::Conversation;
    return r.free_bar_rect;
  }
  dashboard_attach_dropped(d, ui.input().dropped_files);
  return content;
}

}  // namespace brinvel
