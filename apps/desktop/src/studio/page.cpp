/*
 * Draws the whole studio page once per frame and turns input on it into changes of Studio. The
 * shortcuts run first, then studio_layout turns flags and sizes into edges that the panels share.
 * The rail, Explorer, assistant column and top bar use that first layout; it is then computed
 * again, because their clicks may have shown or hidden panels, and the tabs, editor, tools, grips
 * and status bar use the second. Panels don't call each other: they meet in Studio's flags, sizes,
 * mode and selected document. A dragged edge changes a stored size and shows in the next layout.
 */
#include "studio/page.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "dashboard/dashboard.h"
#include "gui/controls.h"
#include "gui/text_field.h"
#include "studio/dialogs.h"
#include "studio/panels.h"
#include "studio/views.h"
#include "studio/workspace_icons.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;

namespace {

constexpr Color32 PAGE_FILL = Color32::grey(24);
constexpr Color32 RAIL_FILL = Color32::grey(26);
constexpr Color32 EXPLORER_FILL = Color32::grey(29);
constexpr Color32 TOP_BAR_FILL = Color32::grey(28);
constexpr Color32 TAB_BAR_FILL = Color32::grey(27);
constexpr Color32 STATUS_FILL = Color32::grey(29);
constexpr Color32 RAIL_MARK = Color32::grey(43);
constexpr Color32 AVATAR_FILL = Color32::grey(58);
constexpr Color32 ROW_SELECTED = Color32::grey(46);
constexpr Color32 ROW_HOVER = Color32::grey(36);
constexpr Color32 SWITCH_FILL = Color32::grey(19);
constexpr Color32 SEGMENT_HOVER = Color32::grey(37);
constexpr Color32 FIELD_FILL = Color32::grey(34);

// The first row starts 125 below the top bar. Rows are 30 apart and drawn 29 high, which leaves a
// gap of 1 between them.
constexpr float EXPLORER_ROW_TOP = 125, EXPLORER_ROW_STEP = 30;
// TAB_RIGHT_ROOM keeps tabs clear of the "New document" button, which starts 33 left of the tab
// bar's right end.
constexpr float TAB_FIRST_GAP = 8, TAB_GAP = 3, TAB_RIGHT_ROOM = 35;
constexpr float TAB_CHAR_WIDTH = 7, TAB_EXTRA = 63, TAB_MIN = 132, TAB_MAX = 195;
// Half a grip's thickness: each grip reaches 3 to both sides of its edge, so it can be caught from
// either panel.
constexpr float GRIP_HALF = 3;

struct RailEntry {
  WorkspaceIcon icon;
  std::string_view tooltip;
};
// The order is tied to the switch in rail(), which acts on the index. Moving an entry means moving
// its case too.
constexpr RailEntry RAIL[] = {
    {WorkspaceIcon::Folder, "Explorer"},
    {WorkspaceIcon::Search, "Search \u00b7 Ctrl+K"},
    {WorkspaceIcon::Chat, "Conversations"},
    {WorkspaceIcon::Canvas, "Workspace overview"},
};
// Indexed by the numeric value of StudioMode, which top_bar casts in both directions, so the order
// must match the enum.
constexpr std::string_view MODE_LABELS[] = {"Preview", "Design", "Code"};

void hline(const gui::Painter& p, float x0, float x1, float y) {
  p.line_segment({x0, y}, {x1, y}, {1, WORKSPACE_LINE});
}
void vline(const gui::Painter& p, float x, float y0, float y1) {
  p.line_segment({x, y0}, {x, y1}, {1, WORKSPACE_LINE});
}

// Escape closes every window and the element editor; the studio's Ctrl
// shortcuts. Each key taken here never reaches a text field this frame.
void shortcuts(Studio& s, const gui::Ui& ui) {
  // Escape is consumed only when there is something to close. Otherwise it stays available to the
  // rest of the page.
  const bool any_open = s.palette_open || s.new_document_open || s.settings_open || s.overview_open || s.element_edit;
  if (any_open && gui::consume_key(ui, {}, gui::Key::Escape)) {
    s.palette_open = s.new_document_open = s.settings_open = s.overview_open = false;
    s.element_edit.reset();
  }
  const gui::Modifiers ctrl{.ctrl = true};
  // Read after Escape, so a window opened by a shortcut isn't closed again in the same frame.
  if (gui::consume_key(ui, ctrl, gui::Key::K)) s.palette_open = true;
  if (gui::consume_key(ui, ctrl, gui::Key::P)) s.palette_open = true;
  if (gui::consume_key(ui, ctrl, gui::Key::B)) s.show_explorer = !s.show_explorer;
  if (gui::consume_key(ui, ctrl, gui::Key::I)) s.show_assistant = !s.show_assistant;
  if (gui::consume_key(ui, ctrl, gui::Key::J)) s.show_tools = !s.show_tools;
  if (gui::consume_key(ui, ctrl, gui::Key::N)) s.new_document_open = true;
}

void rail(Studio& s, const gui::Ui& ui, const StudioLayout& g, StudioPageResult& result) {
  const gui::Painter p = ui.painter();
  p.rect_filled(Rect(g.x0, g.top, g.x0 + STUDIO_RAIL_WIDTH, g.status_top), 0, RAIL_FILL);
  vline(p, g.x0 + STUDIO_RAIL_WIDTH - 0.5f, g.top, g.status_top);
  for (size_t i = 0; i < std::size(RAIL); ++i) {
    // Buttons are 40 by 36 and repeat every 46: the second one spans top + 58 to top + 94.
    const Rect r(g.x0 + 8, g.top + 12 + 46 * i, g.x0 + 48, g.top + 48 + 46 * i);
    // Only the Explorer entry has a lasting state to mark. The others open a window or leave the
    // page.
    if (i == 0 && s.show_explorer) {
      p.rect_filled(r, 8, RAIL_MARK);
      p.rect_filled(Rect(g.x0, r.top() + 7, g.x0 + 2, r.top() + 29), 1, WORKSPACE_ACCENT);
    }
    if (!workspace_icon_button(ui, r, "rail", i, RAIL[i].tooltip, RAIL[i].icon, false).clicked) continue;
    switch (i) {
      case 0: s.show_explorer = !s.show_explorer; break;
      case 1: s.palette_open = true; break;
      // The page can't switch away by itself, so the request goes to the caller in the result.
      case 2: result.leave_to_conversation = true; break;
      case 3: s.overview_open = true; break;
    }
  }
  // Placed from the status bar upwards, so the gear and the avatar stay at the foot whatever the
  // page height.
  const Rect settings(g.x0 + 8, g.status_top - 92, g.x0 + 48, g.status_top - 56);
  if (workspace_icon_button(ui, settings, "studio-settings", "Workspace settings", WorkspaceIcon::Gear, false).clicked)
    s.settings_open = true;
  const Vec2 avatar(g.x0 + 28, g.status_top - 28);
  p.circle_filled(avatar, 13, AVATAR_FILL);
  p.text(avatar, Align2::CENTER_CENTER, "W", interface_font(11, true), WORKSPACE_BRIGHT);
}

void explorer(Studio& s, const gui::Ui& ui, const StudioLayout& g) {
  const float x0 = g.x0, ex = g.explorer_right, T = g.top, L = g.status_top;
  const gui::Painter p = ui.painter();
  p.rect_filled(Rect(x0 + STUDIO_RAIL_WIDTH, T, ex, L), 0, EXPLORER_FILL);
  vline(p, ex - 0.5f, T, L);
  p.text({x0 + 73, T + 25}, Align2::LEFT_CENTER, "Explorer", interface_font(13, true), WORKSPACE_BRIGHT);
  if (workspace_icon_button(ui, Rect(ex - 39, T + 10, ex - 11, T + 38), "new-studio-file", "New document \u00b7 Ctrl+N",
                            WorkspaceIcon::Plus, false)
          .clicked)
    s.new_document_open = true;

  const Rect field_area(x0 + 68, T + 51, ex - 12, T + 81);
  // The layout was made before the rail ran. When a click there has just opened the Explorer, ex
  // is still the rail's right edge and there is no room for the field until the next frame.
  if (field_area.is_positive()) {
    const Rect field = Rect::from_min_size(field_area.min, {s.explorer_width - 24, 28});
    gui::TextFieldOptions opt{.font = interface_font(12), .text_color = WORKSPACE_BRIGHT, .hint = "Search files\u2026",
                              .hint_color = WORKSPACE_DIM, .fill = FIELD_FILL, .corner_radius = 6, .margin = {10, 6}};
    gui::text_field(ui.child(field_area), field, EXPLORER_QUERY_ID, s.explorer_query, opt);
  }
  p.text({x0 + 73, T + 108}, Align2::LEFT_CENTER, "\u2304  STARTER WORKSPACE", interface_font(10, true),
         WORKSPACE_MIDDLE);

  // Rows neither scroll nor clip: many documents run on over the foot.
  const std::vector<size_t> rows = explorer_rows(s);
  for (size_t k = 0; k < rows.size(); ++k) {
    // k is the place on screen and index the place in s.documents. With a filter they differ, and
    // everything stored or used as an id must be index. The row for k = 2 spans T + 185 to T +
    // 214.
    const size_t index = rows[k];
    const StudioDocument& d = s.documents[index];
    const Rect row(x0 + 66, T + EXPLORER_ROW_TOP + EXPLORER_ROW_STEP * k, ex - 10,
                   T + EXPLORER_ROW_TOP + 29 + EXPLORER_ROW_STEP * k);
    if (row.top() > ui.clip_rect().bottom()) break;  // nothing below the page is visible or reachable
    const gui::Response r = ui.interact(row, Id::of("tree-file", index), gui::Sense::click());
    ui.describe(r, gui::Role::Button, d.name);
    // The open test matters: after the last tab is closed, selected_document still names that
    // closed document, and its row must not look selected.
    const bool selected = index == s.selected_document && d.open;
    if (selected) p.rect_filled(row, 5, ROW_SELECTED);
    else if (r.hovered) p.rect_filled(row, 5, ROW_HOVER);
    paint_workspace_icon(p, row.left() + 20, row.top() + 14.5f, WorkspaceIcon::Document, document_tint(d.name));
    // The name stops 20 short of the row's right end, which leaves room for the edited dot centred
    // 10 from it.
    paint_clipped_text(p, Rect(row.left() + 38, row.top(), row.right() - 20, row.bottom()), d.name, 12.5f,
                       selected ? WORKSPACE_BRIGHT : WORKSPACE_MIDDLE, false);
    if (document_edited(d)) p.circle_filled({row.right() - 10, row.center().y}, 2.5f, WORKSPACE_ACCENT);
    // Reopens a document whose tab was closed and leaves Preview or Design, the same three steps
    // the palette takes for a document.
    if (r.clicked) {
      s.documents[index].open = true;
      s.selected_document = index;
      s.mode = StudioMode::Code;
    }
  }

  hline(p, x0 + 68, ex - 12, L - 91);
  p.text({x0 + 72, L - 68}, Align2::LEFT_CENTER, "A space for your next idea.", interface_font(12), WORKSPACE_MIDDLE);
  p.text({x0 + 72, L - 44}, Align2::LEFT_CENTER, "Local drafts \u00b7 kept in this session", interface_font(10.5f),
         WORKSPACE_DIM);
}

void top_bar(Studio& s, const gui::Ui& ui, const StudioLayout& g, const Dashboard& dashboard) {
  const float x0 = g.x0, x1 = g.x1, y0 = g.y0, cx = g.cx;
  const gui::Painter p = ui.painter();
  p.rect_filled(Rect(x0, y0, x1, g.top), 0, TOP_BAR_FILL);
  hline(p, x0, x1, g.top - 0.5f);
  // The mark is drawn only when its texture exists; the name beside it keeps its place either way.
  if (dashboard.mark_texture)
    p.image(dashboard.mark_texture->id(), Rect::from_center_size({x0 + 28, y0 + 25}, {23, 23}), Rect(0, 0, 1, 1),
            WORKSPACE_BRIGHT);
  p.text({x0 + 52, y0 + 25}, Align2::LEFT_CENTER, "Brinvel", interface_font(18, true), WORKSPACE_BRIGHT);
  vline(p, x0 + 139, y0 + 16, y0 + 34);
  if (workspace_row_button(ui, Rect(x0 + 154, y0 + 10, x0 + 308, y0 + 40), "workspace-menu",
                           "Personal workspace  \u2304", std::nullopt, false)
          .clicked)
    s.overview_open = true;

  // The frame is 228 wide and the three segments of 74 take 222, which leaves 3 at each end. The
  // middle segment runs from cx - 37 to cx + 37.
  p.rect(Rect(cx - 114, y0 + 9, cx + 114, y0 + 41), 8, SWITCH_FILL, {1, WORKSPACE_LINE});
  for (size_t k = 0; k < 3; ++k) {
    const Rect seg(cx - 111 + 74 * k, y0 + 12, cx - 37 + 74 * k, y0 + 38);
    const gui::Response r = ui.interact(seg, Id::of("studio-mode", k), gui::Sense::click());
    ui.describe(r, gui::Role::Button, MODE_LABELS[k]);
    // Read before the click is handled, so the highlight moves to a newly chosen mode in the next
    // frame.
    const bool current = static_cast<size_t>(s.mode) == k;
    if (current) p.rect_filled(seg, 6, WORKSPACE_ACCENT_FILL);
    else if (r.hovered) p.rect_filled(seg, 6, SEGMENT_HOVER);
    p.text(seg.center(), Align2::CENTER_CENTER, MODE_LABELS[k], interface_font(12, current),
           current ? Color32::white() : WORKSPACE_MIDDLE);
    if (r.clicked) {
      s.mode = static_cast<StudioMode>(k);
      // An open element editor belongs to the view being left, so it is dropped on a mode click,
      // even one on the current mode.
      s.element_edit.reset();
      sync_element_texts(s);
    }
  }

  // The buttons start 210 from the right edge and the mode switch ends 114 right of the centre, so
  // they would meet on a page 648 wide. On narrow pages the shortcuts and the settings window
  // still change both flags.
  if (x1 - x0 > STUDIO_TOGGLES_MIN_PAGE) {
    if (workspace_icon_button(ui, Rect(x1 - 210, y0 + 9, x1 - 180, y0 + 39), "toggle-tools",
                              "Toggle tools \u00b7 Ctrl+J", WorkspaceIcon::Canvas, false)
            .clicked)
      s.show_tools = !s.show_tools;
    if (workspace_icon_button(ui, Rect(x1 - 174, y0 + 9, x1 - 144, y0 + 39), "toggle-assistant",
                              "Toggle assistant \u00b7 Ctrl+I", WorkspaceIcon::ContextPanel, false)
            .clicked)
      s.show_assistant = !s.show_assistant;
  }
}

void tab_bar(Studio& s, const gui::Ui& ui, const StudioLayout& g) {
  const float T = g.top, ex = g.explorer_right, ax = g.assistant_left;
  const gui::Painter p = ui.painter();
  p.rect_filled(Rect(ex, T, ax, T + STUDIO_TAB_BAR), 0, TAB_BAR_FILL);
  hline(p, ex, ax, T + STUDIO_TAB_BAR - 0.5f);
  // Remembered and carried out after the loop, so the selection doesn't jump to another tab while
  // the row is half drawn.
  std::optional<size_t> close;
  for (const StudioTab& tab : studio_tabs(s, ex, ax)) {
    const StudioDocument& d = s.documents[tab.document];
    const float x = tab.x, w = tab.width;
    const bool selected = tab.document == s.selected_document;
    if (selected) {
      p.rect_filled(Rect(x, T + 4, x + w, T + 38), 5, PAGE_FILL);
      p.line_segment({x, T + 38}, {x + w, T + 38}, {1.5f, WORKSPACE_ACCENT});
    }
    // The tab's click area ends 26 before its right edge and the close button starts at 25, so
    // closing a tab doesn't also select it.
    const gui::Response r = ui.interact(Rect(x, T + 4, x + w - 26, T + 38), Id::of("file-tab", tab.document),
                                        gui::Sense::click());
    ui.describe(r, gui::Role::Button, d.name);
    // Changes only the selection and leaves the mode alone, unlike a click on an Explorer row.
    if (r.clicked) s.selected_document = tab.document;
    paint_workspace_icon(p, x + 17, T + 21, WorkspaceIcon::Document, document_tint(d.name));
    paint_clipped_text(p, Rect(x + 32, T + 4, x + w - 27, T + 38), d.name, 12,
                       selected ? WORKSPACE_BRIGHT : WORKSPACE_MIDDLE, false);

    static constexpr std::string_view CLOSE_TIP = "Close tab \u00b7 draft stays in Explorer";
    const gui::Response c = ui.interact(Rect(x + w - 25, T + 9, x + w - 3, T + 33), Id::of("close-tab", tab.document),
                                        gui::Sense::click());
    ui.describe(c, gui::Role::Button, CLOSE_TIP);
    gui::tooltip(ui, c, CLOSE_TIP);
    if (c.hovered) ui.set_cursor(gui::CursorIcon::PointingHand);
    // An edited document shows a dot where the cross would be, and the cross returns on hover so
    // that the tab can still be closed.
    if (!document_edited(d) || c.hovered)
      p.text({x + w - 14, T + 21}, Align2::CENTER_CENTER, "\u00d7", interface_font(15), WORKSPACE_MIDDLE);
    else
      p.circle_filled({x + w - 14, T + 21}, 2.5f, WORKSPACE_MIDDLE);
    if (c.clicked) close = tab.document;
  }
  if (close) close_studio_tab(s, *close);
  if (workspace_icon_button(ui, Rect(ax - 33, T + 5, ax - 6, T + 32), "tab-new", "New document", WorkspaceIcon::Plus,
                            false)
          .clicked)
    s.new_document_open = true;
}

// A drag region that moves one edge; `horizontal` grips move along x.
std::optional<float> grip(const gui::Ui& ui, const Rect& r, std::string_view id, bool horizontal) {
  // Returns this frame's movement along one axis, or nothing when not dragged, so callers add it
  // to a stored size. The resize cursor also stays on while dragging, when the pointer may have
  // left the narrow strip.
  const gui::Response g = ui.interact(r, Id::of(id), gui::Sense::drag());
  ui.describe(g, gui::Role::Area, id);
  if (g.hovered || g.dragged)
    ui.set_cursor(horizontal ? gui::CursorIcon::ResizeHorizontal : gui::CursorIcon::ResizeVertical);
  if (!g.dragged) return std::nullopt;
  return horizontal ? g.drag_delta.x : g.drag_delta.y;
}

// The sign depends on which side of the panel the edge lies. Dragging right widens the Explorer,
// but the assistant and the tools are held by their left and top edges, so the movement is
// subtracted: a dx of -10 makes the assistant 10 wider.
void grips(Studio& s, const gui::Ui& ui, const StudioLayout& g) {
  const float T = g.top, L = g.status_top;
  if (s.show_explorer) {
    if (auto dx = grip(ui, Rect(g.explorer_right - GRIP_HALF, T, g.explorer_right + GRIP_HALF, L), "explorer-grip",
                       true))
      s.explorer_width = std::clamp(s.explorer_width + *dx, EXPLORER_WIDTH_MIN, EXPLORER_WIDTH_MAX);
  }
  // Tests the layout and not the flag, because a narrow page hides the assistant while
  // show_assistant stays set.
  if (g.assistant_drawn) {
    if (auto dx = grip(ui, Rect(g.assistant_left - GRIP_HALF, T, g.assistant_left + GRIP_HALF, L), "assistant-grip",
                       true))
      s.assistant_width = std::clamp(s.assistant_width - *dx, ASSISTANT_WIDTH_MIN, ASSISTANT_WIDTH_MAX);
  }
  if (s.show_tools) {
    const float B = g.editor_bottom;
    if (auto dy = grip(ui, Rect(g.explorer_right, B - GRIP_HALF, g.assistant_left, B + GRIP_HALF), "tools-grip",
                       false))
      s.tools_height = std::clamp(s.tools_height - *dy, TOOLS_HEIGHT_MIN, std::max((L - T) / 2, TOOLS_HEIGHT_MIN));
  }
}

// Takes no Studio because its texts are fixed. Only the edges come from the layout.
void status_bar(const gui::Ui& ui, const StudioLayout& g) {
  const gui::Painter p = ui.painter();
  const float L = g.status_top;
  p.rect_filled(Rect(g.x0, L, g.x1, g.y1), 0, STATUS_FILL);
  hline(p, g.x0, g.x1, L + 0.5f);
  const float mid = (L + g.y1) / 2;
  const gui::FontId f = interface_font(11);
  p.text({g.x0 + 16, mid}, Align2::LEFT_CENTER, "\u25c7  Personal   /   Starter workspace", f, WORKSPACE_MIDDLE);
  p.text({g.cx, mid}, Align2::CENTER_CENTER, "Session only \u00b7 UI preview", f, WORKSPACE_DIM);
  p.text({g.x1 - 18, mid}, Align2::RIGHT_CENTER, "UTF-8     Spaces: 2     Brinvel", f, WORKSPACE_MIDDLE);
}

}  // namespace

// Depends on nothing but its two arguments and changes neither, so studio_page can call it again
// after clicks. A hidden panel folds its edge onto its neighbour's: without the assistant,
// assistant_left is the page's right edge, and without tools, editor_bottom is the top of the
// status bar.
StudioLayout studio_layout(const Studio& s, const Rect& page) {
  StudioLayout g;
  g.x0 = page.left();
  g.x1 = page.right();
  g.y0 = page.top();
  g.y1 = page.bottom();
  g.cx = (g.x0 + g.x1) / 2;
  g.top = g.y0 + STUDIO_TOP_BAR;
  g.status_top = g.y1 - STUDIO_STATUS_BAR;
  g.explorer_right = g.x0 + STUDIO_RAIL_WIDTH + (s.show_explorer ? s.explorer_width : 0);
  g.assistant_drawn = s.show_assistant && page.width() > STUDIO_ASSISTANT_MIN_PAGE;
  g.assistant_left = g.assistant_drawn ? g.x1 - s.assistant_width : g.x1;
  g.editor_bottom = s.show_tools ? g.status_top - s.tools_height : g.status_top;
  // The part of the top bar between the workspace button and the mode switch. On a page 1200 wide
  // it runs from 340 to 440 past the left edge. Below 1000 the right end would fall left of the
  // start, and the max makes the width zero instead of negative.
  g.free_bar_rect = Rect(g.x0 + 340, g.y0, std::max(g.cx - 160, g.x0 + 340), g.top);
  return g;
}

// Returns document indices in list order. An empty query matches every name.
std::vector<size_t> explorer_rows(const Studio& s) {
  std::vector<size_t> rows;
  for (size_t i = 0; i < s.documents.size(); ++i)
    if (contains_ignoring_case(s.documents[i].name, s.explorer_query)) rows.push_back(i);
  return rows;
}

float studio_tab_width(std::string_view name) {
  // Estimates the width from the character count instead of measuring the text: 8 characters give
  // 119 and are raised to 132, 15 give 168, and 19 give 196 and are cut to 195. Longer names are
  // clipped when drawn.
  return std::clamp(TAB_CHAR_WIDTH * static_cast<float>(char_count(name)) + TAB_EXTRA, TAB_MIN, TAB_MAX);
}

std::vector<StudioTab> studio_tabs(const Studio& s, float explorer_right, float assistant_left) {
  std::vector<StudioTab> tabs;
  float x = explorer_right + TAB_FIRST_GAP;
  for (size_t i = 0; i < s.documents.size(); ++i) {
    if (!s.documents[i].open) continue;
    const float w = studio_tab_width(s.documents[i].name);
    // Stops at the first tab that doesn't fit, so a later, shorter one can't slip in out of order.
    // With edges at 300 and 480 the limit is 445: a first tab of 132 ends at 440, and the next
    // would start at 443 and is left out. Documents without a visible tab are still listed in the
    // Explorer.
    if (x + w > assistant_left - TAB_RIGHT_ROOM) break;
    tabs.push_back({i, x, w});
    x += w + TAB_GAP;
  }
  return tabs;
}

// Only clears the open flag, so the document and its draft remain. Closing a tab that isn't
// selected leaves the selection alone.
void close_studio_tab(Studio& s, size_t index) {
  if (index >= s.documents.size()) return;
  s.documents[index].open = false;
  if (index != s.selected_document) return;
  // Picks the first open document in list order, not the closed tab's neighbour. If none is open,
  // selected_document keeps its old value and points to a closed document, so code that reads it
  // must also check open.
  for (size_t i = 0; i < s.documents.size(); ++i) {
    if (s.documents[i].open) {
      s.selected_document = i;
      return;
    }
  }
}

StudioPageResult studio_page(Studio& s, const gui::Ui& ui, const Rect& page, const Dashboard& dashboard) {
  StudioPageResult result;
  // Must come before the layout, so that a panel toggled by a key is placed correctly in this same
  // frame.
  shortcuts(s, ui);
  const StudioLayout g = studio_layout(s, page);
  result.free_bar_rect = g.free_bar_rect;

  // Painted first, as the ground that shows wherever no panel covers the page.
  ui.painter().rect_filled(page, 0, PAGE_FILL);
  rail(s, ui, g, result);
  if (s.show_explorer) explorer(s, ui, g);
  if (g.assistant_drawn)
    studio_assistant_column(s, ui, Rect(g.assistant_left, g.top, g.x1, g.status_top), dashboard);
  top_bar(s, ui, g, dashboard);
  // The buttons above may have moved panels; the rest of the frame follows.
  const StudioLayout h = studio_layout(s, page);
  tab_bar(s, ui, h);
  // Repeated in each frame outside Code mode, because the palette can change the mode without
  // syncing.
  if (s.mode != StudioMode::Code) sync_element_texts(s);
  const Rect editor(h.explorer_right, h.top + STUDIO_TAB_BAR, h.assistant_left, h.editor_bottom);
  // Wide side panels or tall tools can leave no space in the middle. The editor is then skipped
  // instead of being given an inverted rectangle.
  if (editor.is_positive()) studio_editor_area(s, ui.child(editor), editor);
  if (s.show_tools) studio_tools_panel(s, ui, Rect(h.explorer_right, h.editor_bottom, h.assistant_left, h.status_top));
  grips(s, ui, h);
  status_bar(ui, h);
  // Called after the panels whose buttons set the window flags, so a click there can take effect
  // in the same frame. It gets the whole page, as windows aren't bound to the editor area.
  studio_windows(s, ui, page);
  return result;
}

}  // namespace brinvel
