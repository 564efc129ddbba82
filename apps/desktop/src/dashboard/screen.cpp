// The dashboard screen: sidebar, header with menus and tabs, title row, main
// area, context panel, status bar, resize handles and dialogs, laid out from
// the screen rectangle every frame. On the Canvas view the whole frame
// belongs to the studio page.
#include "dashboard/dashboard.h"

#include <algorithm>
#include <string>

#include "dashboard/dialogs.h"
#include "dashboard/screen.h"
#include "dashboard/main_area.h"
#include "gui/controls.h"
#include "studio/page.h"
#include "studio/workspace_icons.h"

namespace brinvel {
namespace {

using gui::Align2;
using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;

constexpr Color32 SCREEN_FILL = Color32::grey(25), BAND_FILL = Color32::grey(31), CONTEXT_FILL = Color32::grey(28),
                  AVATAR = Color32::grey(63);
// The main area's code repeats the status height as a plain 26 in its own sums, and its content
// starts at 84 to leave room for the title row under the header. Changing either value here means
// adjusting those too.
constexpr float HEADER = 40, STATUS = 26;
constexpr float SIDEBAR_SLIDE_SECONDS = 0.16f;

// Starts from the context's current style and overrides only the listed fields, so the others keep
// their values. `dashboard_ui` calls it once per dashboard, guarded by `d.styled`.
void apply_style(gui::Context& ctx) {
  gui::ControlStyle s = gui::control_style(ctx);
  s.body_font = interface_font(13);
  s.button_font = interface_font(13);
  s.small_font = interface_font(11);
  s.heading_font = interface_font(19, true);
  s.window_fill = Color32::grey(33);
  s.panel_fill = Color32::grey(25);
  s.widget_fill = Color32::grey(42);
  s.hovered_fill = Color32::grey(53);
  s.active_fill = Color32::grey(58);
  s.widget_stroke = {1, Color32::grey(48)};
  s.selection = Color32::grey(60);
  s.item_spacing = {8, 8};
  gui::set_control_style(ctx, s);
}

bool any_dialog(const Dashboard& d) {
  return d.project_dialog_open || d.search_dialog_open || d.settings_dialog_open || d.shortcuts_dialog_open;
}

// Handles keys before anything is laid out or drawn, so a toggled panel or opened dialog already
// counts in this frame. It does not run on frames that begin on Canvas.
void shortcuts(Dashboard& d, const gui::Ui& ui) {
  // The dialog test comes first, so with no dialog open Escape is not consumed and stays available
  // to other controls. One press closes every open dialog.
  if (any_dialog(d) && gui::consume_key(ui, {}, gui::Key::Escape)) {
    d.project_dialog_open = d.search_dialog_open = d.settings_dialog_open = d.shortcuts_dialog_open = false;
  }
  const gui::Modifiers ctrl{.ctrl = true};
  if (gui::consume_key(ui, ctrl, gui::Key::N)) dashboard_new_conversation(d);
  if (gui::consume_key(ui, ctrl, gui::Key::B)) d.show_sidebar = !d.show_sidebar;
  if (gui::consume_key(ui, ctrl, gui::Key::K)) d.search_dialog_open = true;
  if (gui::consume_key(ui, ctrl, gui::Key::I)) d.show_context = !d.show_context;
}

// `s` is the current, possibly mid-slide width, not the stored one. Left-hand items are placed
// from L and right-hand ones from L + s, so the latter travel with the moving edge.
void sidebar(Dashboard& d, const gui::Ui& ui, const Rect& R, float s) {
  const float L = R.left(), T = R.top(), B = R.bottom();
  const Rect bar(L, T + HEADER, L + s, B - STATUS);
  const gui::Ui sui = ui.child(bar);
  const gui::Painter p = sui.painter();
  p.rect_filled(bar, 0, BAND_FILL);
  // Uses the outer painter because the line is centred on the bar's right edge, with half its
  // thickness outside `bar`.
  ui.painter().line_segment({L + s, T + HEADER}, {L + s, B - STATUS}, {1, WORKSPACE_LINE});
  if (d.mark_texture)
    p.image(d.mark_texture->id(), Rect(L + 17, T + 59, L + 38, T + 80), Rect(0, 0, 1, 1), WORKSPACE_BRIGHT);
  p.text({L + 47, T + 69}, Align2::LEFT_CENTER, "Brinvel", interface_font(17, true), WORKSPACE_BRIGHT);

  struct Nav {
    std::string_view label;
    WorkspaceIcon icon;
    bool selected;
  };
  // The order matters: the index tests after the click pick the action by position. The first two
  // entries start something rather than name a view, so they are never shown as selected.
  const Nav nav[4] = {{"New conversation", WorkspaceIcon::Plus, false},
                      {"Search", WorkspaceIcon::Search, false},
                      {"Files", WorkspaceIcon::Folder, d.view == DashboardView::Files},
                      {"Skills", WorkspaceIcon::Sparkle, d.view == DashboardView::Skills}};
  for (size_t i = 0; i < 4; ++i) {
    const float y = T + 105 + 35.0f * static_cast<float>(i);
    // The sidebar is drawn from just over 1 unit wide, so early in a slide s - 18 is negative; the
    // row is held at zero width instead.
    const Rect r(L + 9, y, L + 9 + std::max(s - 18, 0.0f), y + 32);
    if (!workspace_row_button(sui, r, "main_nav", i, nav[i].label, nav[i].icon, nav[i].selected).clicked) continue;
    if (i == 0) dashboard_new_conversation(d);
    if (i == 1) d.search_dialog_open = true;
    if (i == 2) d.view = DashboardView::Files;
    if (i == 3) d.view = DashboardView::Skills;
  }

  p.text({L + 19, T + 274}, Align2::LEFT_CENTER, "Projects", interface_font(12, true), WORKSPACE_DIM);
  if (workspace_icon_button(sui, Rect::from_center_size({L + s - 25, T + 274}, {24, 24}), "new_project",
                            "New project", WorkspaceIcon::Plus, false)
          .clicked)
    d.project_dialog_open = true;
  // Project rows sit 34 apart and push everything under them down. The row index is also the
  // project index passed on when clicked.
  for (size_t i = 0; i < d.projects.size(); ++i) {
    const float y = T + 294 + 34.0f * static_cast<float>(i);
    if (y > B) break;
    if (workspace_row_button(sui, Rect(L + 9, y, L + s - 9, y + 31), "project", i, d.projects[i],
                             WorkspaceIcon::Folder, i == d.selected_project)
            .clicked)
      dashboard_select_conversation(d, i);
  }

  // The heading is centred 24 below where one more project row would start: 294 + 24 = 318. Two
  // projects put it at T + 386.
  const float y0 = T + 318 + 34.0f * static_cast<float>(d.projects.size());
  p.text({L + 19, y0}, Align2::LEFT_CENTER, "Recent", interface_font(12, true), WORKSPACE_DIM);
  const Rect list(L + 8, y0 + 20, L + s - 8, B - 100);
  // Many projects or a low window squeeze the history out, and it is then skipped. With T = 0 and
  // B = 800 its height is 362 less 34 per project: nine projects leave 56 and it shows, ten leave
  // 28 - 6 = 22 and it does not.
  if (list.height() > 40 && list.width() > 0) {
    gui::ScrollArea scroll(sui.child(list), list, Id::of("conversation_history"));
    const gui::Ui& inner = scroll.ui();
    const Vec2 o = scroll.origin();
    float y = 0;
    // Walks backwards, so the last conversation stored comes first. The test decrements `k` before
    // the body runs, which gives size - 1 down to 0 and also ends cleanly on an empty list with an
    // unsigned index.
    for (size_t k = d.conversations.size(); k-- > 0;) {
      const DashboardConversation& c = d.conversations[k];
      // Here `id` is compared with the selected project's index, so it links a conversation to its
      // project and is not unique to the conversation. Conversations without messages are left
      // out.
      if (c.id != d.selected_project || c.messages.empty()) continue;
      const Rect row = Rect::from_min_size({o.x, o.y + y}, {list.width() - 4, 31});
      // `k` is the position in the full list, not the visible row number, so a row keeps its
      // widget id however many others are filtered out.
      if (workspace_row_button(inner, row, "conversation", k, c.title, std::nullopt,
                               k == d.selected_conversation && d.view == DashboardView::Conversation)
              .clicked)
        dashboard_pick_conversation(d, k, false);
      y += 31 + 2;
    }
    // Each row adds 33, so zero means none was listed, either because there are no conversations
    // or because the filter dropped them all.
    if (y == 0) {
      inner.painter().text({o.x + 11, o.y + 10}, Align2::LEFT_CENTER, "Your conversations will appear here.",
                           interface_font(11.5f), WORKSPACE_DIM);
      y = 20;
    }
    scroll.end({list.width(), y});
  }

  p.line_segment({L, B - 88}, {L + s, B - 88}, {1, WORKSPACE_LINE});
  // The button has an empty label and supplies only the row's background and click. Avatar, texts
  // and gear are painted after it, so they land on top of its fill.
  if (workspace_row_button(sui, Rect(L + 9, B - 79, L + s - 9, B - 36), "workspace_account", "", std::nullopt, false)
          .clicked)
    d.settings_dialog_open = true;
  // The centre of the account row, which runs from B - 79 to B - 36.
  const float ym = B - 57.5f;
  p.circle_filled({L + 29, ym}, 12, AVATAR);
  p.text({L + 29, ym}, Align2::CENTER_CENTER, "W", interface_font(11, true), WORKSPACE_BRIGHT);
  p.text({L + 50, ym - 5}, Align2::LEFT_CENTER, "Your workspace", interface_font(12, true), WORKSPACE_BRIGHT);
  p.text({L + 50, ym + 11}, Align2::LEFT_CENTER, "Personal", interface_font(10.5f), WORKSPACE_DIM);
  paint_workspace_icon(p, L + s - 24, ym, WorkspaceIcon::Gear, WORKSPACE_MIDDLE);
}

// Only reads the dashboard. Positions count from the screen's top rather than the panel's, and the
// clipped painter cuts whatever runs past the panel in a low window. `selected_project` has to be
// a valid index.
void context_panel(const Dashboard& d, const gui::Ui& ui, const Rect& S, float Rp) {
  const float T = S.top(), R = S.right(), X = Rp + 20;
  const Rect panel(Rp, T + HEADER, R, S.bottom() - STATUS);
  const gui::Painter p = ui.painter().with_clip_rect(panel);
  p.rect_filled(panel, 0, CONTEXT_FILL);
  p.line_segment({Rp, panel.top()}, {Rp, panel.bottom()}, {1, WORKSPACE_LINE});
  p.text({X, T + 64}, Align2::LEFT_CENTER, "Context", interface_font(13, true), WORKSPACE_BRIGHT);
  p.text({X, T + 111}, Align2::LEFT_CENTER, "Workspace", interface_font(11, true), WORKSPACE_DIM);
  paint_workspace_icon(p, X + 7, T + 142, WorkspaceIcon::Folder, WORKSPACE_MIDDLE);
  paint_clipped_text(p, Rect(X + 25, T + 128, R - 20, T + 156), d.projects[d.selected_project], 13, WORKSPACE_BRIGHT,
                     false);
  // `y` is the centre of the heading's text; the dividing line goes 18 above it.
  auto section = [&](std::string_view label, size_t count, float y) {
    p.line_segment({X, y - 18}, {R - 20, y - 18}, {1, WORKSPACE_LINE});
    p.text({X, y}, Align2::LEFT_CENTER, label, interface_font(12, true), WORKSPACE_MIDDLE);
    p.text({R - 20, y}, Align2::RIGHT_CENTER, std::to_string(count), interface_font(11), WORKSPACE_DIM);
  };
  section("Files", d.attachments.size(), T + 187);
  section("Skills", 0, T + 322);
  // Lists at most three names, while the heading counts them all. The third row ends at T + 289,
  // just above the Skills divider at T + 304.
  for (size_t k = 0; k < std::min<size_t>(3, d.attachments.size()); ++k) {
    const float y = T + 212 + 26.0f * static_cast<float>(k);
    paint_clipped_text(p, Rect(X, y, R - 20, y + 25), d.attachments[k], 12, WORKSPACE_MIDDLE, false);
  }
  if (d.attachments.empty()) {
    p.text({X, T + 220}, Align2::LEFT_TOP, "No files added", interface_font(12), WORKSPACE_DIM);
    p.text({X, T + 241}, Align2::LEFT_TOP, "Drag a file into the workspace.", interface_font(11), WORKSPACE_DIM);
  }
  p.text({X, T + 356}, Align2::LEFT_TOP, "Nothing saved yet", interface_font(12), WORKSPACE_DIM);
  p.line_segment({X, T + 404}, {R - 20, T + 404}, {1, WORKSPACE_LINE});
  const std::string_view labels[3] = {"Mode", "Model", "Session"};
  // These are views into strings owned by `d`, valid here because nothing changes the dashboard
  // before they are painted.
  const std::string_view values[3] = {d.mode_choice, d.model_choice, "Local"};
  for (int k = 0; k < 3; ++k) {
    const float y = T + 433 + 31.0f * static_cast<float>(k);
    p.text({X, y}, Align2::LEFT_CENTER, labels[k], interface_font(12), WORKSPACE_DIM);
    p.text({R - 20, y}, Align2::RIGHT_CENTER, values[k], interface_font(12), WORKSPACE_MIDDLE);
  }
}

// The key names are only text in the labels; the keys themselves are handled in `shortcuts`, so
// the two have to be changed together. The checkboxes write straight to the same flags the keys
// toggle.
void menu_bar(Dashboard& d, const gui::Ui& ui, const Rect& rect) {
  gui::menu_bar(ui.child(rect), rect, Id::of("dashboard_menu_bar"), [&](gui::MenuBar& bar) {
    bar.menu("File", [&](gui::Menu& m) {
      if (m.item("New conversation     Ctrl+N")) dashboard_new_conversation(d);
      if (m.item("New project")) d.project_dialog_open = true;
      m.separator();
      if (m.item("Close window")) ui.send(gui::viewport::Close{});
    });
    bar.menu("View", [&](gui::Menu& m) {
      m.checkbox("Sidebar     Ctrl+B", d.show_sidebar);
      m.checkbox("Context     Ctrl+I", d.show_context);
      if (m.item("Open canvas")) d.view = DashboardView::Canvas;
    });
    bar.menu("Help", [&](gui::Menu& m) {
      if (m.item("Keyboard shortcuts")) d.shortcuts_dialog_open = true;
    });
  });
}

// Spans the whole screen width, sidebar included. Clicks change `d` at once, but the widths for
// this frame are already fixed, so a toggled sidebar starts to move on the next one.
void header(Dashboard& d, const gui::Ui& ui, const Rect& S, float s, float Rp) {
  const float L = S.left(), T = S.top(), R = S.right(), W = S.width();
  const gui::Painter p = ui.painter();
  p.rect_filled(Rect(L, T, R, T + HEADER), 0, BAND_FILL);
  p.line_segment({L, T + HEADER}, {R, T + HEADER}, {1, WORKSPACE_LINE});
  if (workspace_icon_button(ui, Rect::from_min_size({L + 8, T + 6}, {28, 28}), "toggle_sidebar", "Toggle sidebar",
                            WorkspaceIcon::Sidebar, false)
          .clicked)
    d.show_sidebar = !d.show_sidebar;
  if (workspace_icon_button(ui, Rect::from_min_size({L + 43, T + 6}, {28, 28}), "back_to_chat", "Conversation",
                            WorkspaceIcon::Back, false)
          .clicked)
    d.view = DashboardView::Conversation;
  menu_bar(d, ui, Rect::from_min_size({L + 83, T + 5}, {240, 30}));
  // The menus end at L + 83 + 240 = L + 323, so 330 is the least that clears them. A 250 sidebar
  // gives 330; a 320 one gives 340, keeping the name beyond the sidebar's edge.
  if (W > 1100)
    p.text({L + std::max(s + 20, 330.0f), T + 20}, Align2::LEFT_CENTER, d.projects[d.selected_project],
           interface_font(12), WORKSPACE_MIDDLE);
  // The same 1200 limit appears in `dashboard_drag_rect`, which leaves room for these tabs; keep
  // the two equal. They take up Rp - 260 to Rp - 90.
  if (W > 1200) {
    struct Tab {
      std::string_view label;
      WorkspaceIcon icon;
      DashboardView view;
    };
    const Tab tabs[2] = {{"Chat", WorkspaceIcon::Chat, DashboardView::Conversation},
                         {"Canvas", WorkspaceIcon::Canvas, DashboardView::Canvas}};
    for (size_t k = 0; k < 2; ++k) {
      const float x = Rp - 260 + 88.0f * static_cast<float>(k);
      if (workspace_row_button(ui, Rect(x, T + 6, x + 82, T + 34), "workspace_tab", k, tabs[k].label, tabs[k].icon,
                               d.view == tabs[k].view)
              .clicked)
        d.view = tabs[k].view;
    }
  }
}

void title_row(Dashboard& d, const gui::Ui& ui, const Rect& S, float M, float Rp) {
  const float T = S.top();
  const gui::Painter p = ui.painter();
  paint_workspace_icon(p, M + 25, T + 62,
                       d.view == DashboardView::Conversation ? WorkspaceIcon::Chat : WorkspaceIcon::Document,
                       WORKSPACE_MIDDLE);
  std::string_view title;
  // The view can already be Canvas here if the header, drawn just before, switched to it in this
  // frame.
  switch (d.view) {
    case DashboardView::Canvas: title = "Untitled canvas"; break;
    case DashboardView::Files: title = "Files"; break;
    case DashboardView::Skills: title = "Skills"; break;
    case DashboardView::Conversation: title = d.conversations[d.selected_conversation].title; break;
  }
  // The text ends at Rp - 137, well short of the gear button at Rp - 78. On a very narrow main
  // area the width is held at 1 so the rectangle never inverts.
  paint_clipped_text(p, Rect(M + 43, T + 48, M + 43 + std::max(Rp - M - 180, 1.0f), T + 76), title, 12.5f,
                     WORKSPACE_BRIGHT, true);
  if (workspace_icon_button(ui, Rect::from_min_size({Rp - 78, T + 48}, {28, 28}), "workspace_settings",
                            "Workspace settings", WorkspaceIcon::Gear, false)
          .clicked)
    d.settings_dialog_open = true;
  if (workspace_icon_button(ui, Rect::from_min_size({Rp - 42, T + 48}, {28, 28}), "toggle_context",
                            "Toggle context panel", WorkspaceIcon::ContextPanel, d.show_context)
          .clicked)
    d.show_context = !d.show_context;
}

// Each handle is an invisible strip 6 wide centred on a panel's edge. Dragging adds this frame's
// movement to the stored width and clamps it; the layout follows on the next frame, as this one's
// geometry is already in use.
void resize_handles(Dashboard& d, const gui::Ui& ui, const Rect& S, float s, float M, float c, float Rp) {
  const float T = S.top(), B = S.bottom();
  // `show_sidebar` turns false as soon as closing starts, so the edge cannot be grabbed while it
  // slides shut.
  if (s > 240 && d.show_sidebar) {
    gui::Response r = ui.interact(Rect(M - 3, T + HEADER, M + 3, B - STATUS), Id::of("resize_workspace_sidebar"),
                                  gui::Sense::drag());
    if (r.hovered || r.dragged) ui.set_cursor(gui::CursorIcon::ResizeHorizontal);
    if (r.dragged)
      d.sidebar_width = std::min(std::max(d.sidebar_width + r.drag_delta.x, SIDEBAR_WIDTH_MIN), SIDEBAR_WIDTH_MAX);
  }
  if (c > 0) {
    gui::Response r = ui.interact(Rect(Rp - 3, T + HEADER, Rp + 3, B - STATUS), Id::of("resize_workspace_context"),
                                  gui::Sense::drag());
    if (r.hovered || r.dragged) ui.set_cursor(gui::CursorIcon::ResizeHorizontal);
    // The context panel is anchored on the right, so the sign is reversed: a drag of -10 widens it
    // by 10.
    if (r.dragged)
      d.context_width = std::min(std::max(d.context_width - r.drag_delta.x, CONTEXT_WIDTH_MIN), CONTEXT_WIDTH_MAX);
  }
}

}  // namespace

// Works out the widths without changing anything. The slide is eased with a cubic: 0 gives no
// sidebar, 0.5 gives 1 - 0.125 = 0.875 of the width, so 245 of 280, and 1 gives all of it. At 1100
// wide or less the context panel takes no room, but `show_context` is kept, so it returns when the
// window grows.
DashboardGeometry dashboard_geometry(const Dashboard& d, const Rect& screen, float slide) {
  DashboardGeometry g;
  const float a = 1 - slide;
  g.sidebar = (1 - a * a * a) * d.sidebar_width;
  g.context = d.show_context && screen.width() > 1100 ? d.context_width : 0;
  g.main_left = screen.left() + g.sidebar;
  g.main_right = screen.right() - g.context;
  return g;
}

// Gives the stretch of header between the menus and the controls on the right. On a wide screen it
// stops 20 short of the tabs, otherwise 140 from the screen's edge. With a screen of 0..1000 and
// main_left 280 it is 670..860; at 600 wide, `min` brings the left edge back to 460 and the
// stretch is empty rather than inverted.
Rect dashboard_drag_rect(const Rect& screen, float main_left, float main_right) {
  const float E = screen.width() > 1200 ? main_right - 280 : screen.right() - 140;
  return Rect(std::min(main_left + 390, E), screen.top(), E, screen.top() + HEADER);
}

// Runs one frame: input first, then geometry, then the panels from that one geometry, and the
// dialogs last. Controls change `d` while drawing, so panels drawn later already see a new view or
// selection, while the widths stay as measured. Returns a rectangle in the top bar for the caller.
Rect dashboard_ui(Dashboard& d, const gui::Ui& ui, const Rect& S) {
  if (!d.styled) {
    apply_style(ui.ctx());
    d.styled = true;
  }
  // Returns before the shortcuts, dropped files, panels and dialogs below, so none of them run
  // while the studio page has the frame.
  if (d.view == DashboardView::Canvas) {
    StudioPageResult page = studio_page(d.studio, ui, S, d);
    if (page.leave_to_conversation) d.view = DashboardView::Conversation;
    return page.free_bar_rect;
  }
  shortcuts(d, ui);
  if (!ui.input().dropped_files.empty()) dashboard_attach_dropped(d, ui.input().dropped_files);

  // Comes after the shortcuts, so Ctrl+B starts the motion in the same frame. The value runs
  // between 0 and 1 and is shaped in `dashboard_geometry`.
  const float slide = ui.animate_bool(Id::of("workspace_sidebar_motion"), d.show_sidebar, SIDEBAR_SLIDE_SECONDS);
  const DashboardGeometry g = dashboard_geometry(d, S, slide);
  const float s = g.sidebar, c = g.context, M = g.main_left, Rp = g.main_right;

  ui.painter().rect_filled(S, 0, SCREEN_FILL);
  // The sidebar is drawn by width, not by `show_sidebar`, so it stays visible while sliding shut.
  if (s > 1) sidebar(d, ui, S, s);
  if (c > 0) context_panel(d, ui, S, Rp);
  header(d, ui, S, s, Rp);
  title_row(d, ui, S, M, Rp);
  // The child area stops at the status bar, yet the full screen top and bottom are passed, because
  // the main area's offsets are measured from those.
  dashboard_main_area(d, ui.child(Rect(M, S.top() + HEADER, Rp, S.bottom() - STATUS)), M, Rp, S.top(), S.bottom());

  const gui::Painter p = ui.painter();
  p.rect_filled(Rect(S.left(), S.bottom() - STATUS, S.right(), S.bottom()), 0, BAND_FILL);
  p.line_segment({S.left(), S.bottom() - STATUS}, {S.right(), S.bottom() - STATUS}, {1, WORKSPACE_LINE});
  p.text({M + 18, S.bottom() - 13}, Align2::LEFT_CENTER, d.projects[d.selected_project], interface_font(10.5f),
         WORKSPACE_DIM);
  p.text({S.right() - 18, S.bottom() - 13}, Align2::RIGHT_CENTER, "UI preview", interface_font(10.5f), WORKSPACE_DIM);

  resize_handles(d, ui, S, s, M, c, Rp);
  // Drawn after everything else so that open dialogs cover the dashboard, including one opened by
  // a click earlier in this frame.
  dashboard_dialogs(d, ui, S);
  return dashboard_drag_rect(S, M, Rp);
}

}  // namespace brinvel
