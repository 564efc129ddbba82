// The studio page: rail, Explorer, top bar with the Preview/Design/Code
// switch, tabs, editor area, assistant column, tools panel, resize grips and
// status bar, laid out from the page rectangle every frame. `studio_page`
// applies every interaction to the Studio itself; the dashboard acts on what
// it returns. It asks for no repaint of its own and runs nothing.
#pragma once
#include <cstddef>
#include <vector>

#include "gui/context.h"
#include "studio/studio.h"

namespace brinvel {

struct Dashboard;

struct StudioPageResult {
  gui::Rect free_bar_rect;             // the empty stretch of the top bar: the window's drag area
  bool leave_to_conversation = false;  // the rail's Conversations entry was clicked this frame
};

// Draws the studio into `page` and applies this frame's input to `studio`.
// Of the dashboard only the mark texture is read.
StudioPageResult studio_page(Studio& studio, const gui::Ui& ui, const gui::Rect& page, const Dashboard& dashboard);

// Page geometry, in points.
inline constexpr float STUDIO_RAIL_WIDTH = 56, STUDIO_TOP_BAR = 50, STUDIO_STATUS_BAR = 24, STUDIO_TAB_BAR = 38;
inline constexpr float STUDIO_ASSISTANT_MIN_PAGE = 1050;  // pages this wide or narrower have no assistant
inline constexpr float STUDIO_TOGGLES_MIN_PAGE = 1100;    // nor, this wide or narrower, the top bar toggles

// Ids of the page's text fields.
inline constexpr gui::Id EXPLORER_QUERY_ID = gui::Id::of("studio", "explorer-query");

struct StudioLayout {
  float x0 = 0, x1 = 0, y0 = 0, y1 = 0, cx = 0;
  float top = 0;          // T: bottom of the top bar
  float status_top = 0;   // L: top of the status bar
  float explorer_right = 0;   // ex
  float assistant_left = 0;   // ax (x1 when the assistant is not drawn)
  float editor_bottom = 0;    // B
  bool assistant_drawn = false;
  gui::Rect free_bar_rect;
};
StudioLayout studio_layout(const Studio& studio, const gui::Rect& page);

// The documents Explorer lists: names containing the query, ignoring case, in
// document order.
std::vector<size_t> explorer_rows(const Studio& studio);

// One drawn tab: its document and left edge and width.
struct StudioTab {
  size_t document = 0;
  float x = 0, width = 0;
};
// Tab width for a name: 7 per character plus 63, within 132..195.
float studio_tab_width(std::string_view name);
// The open documents' tabs from ex + 8, each w + 3 after the last; the first
// that would pass ax − 35 and every later one are left out.
std::vector<StudioTab> studio_tabs(const Studio& studio, float explorer_right, float assistant_left);

// Closes document `index`'s tab; a closed selected tab hands the selection to
// the first open document, if any.
void close_studio_tab(Studio& studio, size_t index);

}  // namespace brinvel
