/*
 * Draws the desk's left column anew each frame and turns clicks into desk changes on the spot.
 * desk_sidebar fills a Column with the painter, the rectangle, the label opacity and a vertical
 * cursor, then passes it down the helpers in a fixed order: the top part sets the cursor, nav_rows
 * moves it on and history starts where it ends. The usage ring and the account button hang from
 * the bottom edge and ignore the cursor. Which history rows exist is decided by sidebar_rows,
 * which draws nothing and learns what is folded through a callback; history only lays its rows
 * out.
 */
#include "desk/mod/sidebar.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "desk/chat/entry_cards.h"
#include "desk/glass.h"
#include "desk/mod/popup.h"
#include "desk/mod/projects.h"
#include "desk/mod/tabs.h"
#include "desk/mod/widgets.h"
#include "desk/system/settings.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Rect;
using gui::Sense;
using gui::Vec2;

namespace {

constexpr Color32 ACTIVE_FILL = Color32::grey(46);
constexpr Color32 FAINT = Color32::grey(105);
constexpr Color32 AMBER = Color32::rgb(251, 191, 36);
constexpr Color32 BUSY_BLUE = Color32::rgb(150, 172, 255);
constexpr float MODE_SECONDS = 0.3f, RING_HOVER_SECONDS = 0.15f;
// CHEVRON_REACH is half the side of the square around a row's chevron in which a click folds the
// children instead of opening the session.
constexpr float CHEVRON_REACH = 11, CHILD_INDENT = 18;

struct NavItem {
  std::optional<uint64_t> view;  // none: an action
  const char* label;
  Icon icon;
  const char* shortcut;
};
// The order matters: nav_action takes entry 0 as the new chat and the other entry without a view
// as the search, and nav_rows renames entry 0 in code mode and leaves it out of the rail.
constexpr NavItem NAV_ITEMS[] = {
    {std::nullopt, "New chat", Icon::Edit, "Ctrl N"},
    {std::nullopt, "Search", Icon::Search, "Ctrl K"},
    {view_kind::PROJECTS, "Projects", Icon::Folder, ""},
    {view_kind::PLUGINS, "Plugins", Icon::Plug, ""},
};

// Turns a hover fade `t` from 0 to 1 into an alpha that peaks at `k`, so t = 0.5 with k = 14 gives
// 7. The cap at 255 keeps the cast within a byte.
uint8_t hover_alpha(float t, float k) { return static_cast<uint8_t>(std::floor(std::min(255.0f, k * t))); }

// Runs entry `i` of NAV_ITEMS: entries with a view navigate, the other two act on the desk. The
// new chat empties the composer of the current mode only and goes to that mode's home, so a draft
// in the other mode stays.
void nav_action(Desk& desk, size_t i) {
  const NavItem& item = NAV_ITEMS[i];
  if (item.view) {
    desk_navigate(desk, *item.view, 0);
  } else if (i == 0) {
    (desk.code_mode ? desk.code_input : desk.chat_input).clear();
    desk_navigate(desk, desk.code_mode ? view_kind::CODE_HOME : view_kind::CHAT_HOME, 0);
  } else {
    // Search is no view: it gets the frame's time as its opening time and an empty query, and the
    // tab's view and history stay as they are.
    desk.search_opened_at = desk.now;
    desk.search_query.clear();
  }
}

// What the drawing helpers share for one frame. `ui` and `desk` are references, so a Column must
// not outlive the desk_sidebar call that made it.
struct Column {
  const gui::Ui& ui;
  Desk& desk;
  gui::Painter p;
  Rect r;
  float c = 1;  // label opacity
  bool expanded = true;
  float y = 0;  // layout cursor
  // Labels go through this to fade with the column's width.
  Color32 text(Color32 col) const { return col * c; }
};

// Draws the Chat/Code switch at fixed offsets from the column's top: a track, a sliding thumb and
// two clickable halves over it.
void mode_switch(Column& s) {
  const Rect& r = s.r;
  s.p.rect_filled(Rect(r.left() + 12, r.top() + 58, r.right() - 12, r.top() + 92), 11, Color32::black_alpha(60));
  // The track is inset 12 on each side and the thumb 3 more. A column 260 wide gives halves of
  // 115, the first starting at 15 and the second at 130.
  const float n = (r.width() - 24 - 6) / 2;
  const float pos = std::clamp(s.ui.animate_value(Id::of("mode_x"), s.desk.code_mode ? 1.0f : 0.0f, MODE_SECONDS), 0.0f, 1.0f);
  // A cubic ease-out on top of the linear animation: halfway through, pos = 0.5 gives 0.875, so
  // the thumb starts fast and settles slowly.
  const float e = 1 - (1 - pos) * (1 - pos) * (1 - pos);
  const float x0 = r.left() + 15 + n * e;
  s.p.rect(Rect(x0, r.top() + 61, x0 + n, r.top() + 89), 9, ACTIVE_FILL, {1, BORDER_GREY});
  const FontId font = FontId::named(13.5f, INTERFACE_FONT);
  for (int i = 0; i < 2; ++i) {
    const Rect seg(r.left() + 15 + n * static_cast<float>(i), r.top() + 61, r.left() + 15 + n * static_cast<float>(i + 1),
                   r.top() + 89);
    const char* label = i == 0 ? "Chat" : "Code";
    const bool current = (i == 1) == s.desk.code_mode;
    const Color32 col = current ? TEXT_BRIGHT : TEXT_MUTED;
    const float sx = seg.center().x, w = text_width(s.p, label, font);
    paint_icon(s.p, i == 0 ? Icon::Chat : Icon::Code, sx - w / 2 - 6, r.top() + 75, 6, col);
    s.p.text({sx + 6, r.top() + 75}, Align2::CENTER_CENTER, label, font, s.text(col));
    const gui::Response resp = s.ui.interact(seg, Id::of("mode", i), Sense::click());
    s.ui.describe(resp, gui::Role::Button, label);
    // A click on the current half is ignored; otherwise it would replace an open session with that
    // mode's home.
    if (resp.clicked && !current) desk_navigate(s.desk, i == 0 ? view_kind::CHAT_HOME : view_kind::CODE_HOME, 0);
  }
  // The track ends at 92, so the navigation rows begin 12 below it.
  s.y = r.top() + 104;
}

// Lays out the navigation entries from the cursor down, as labelled rows 36 apart or as rail icons
// 40 apart, and leaves the cursor below the last one for history.
void nav_rows(Column& s) {
  const Rect& r = s.r;
  const float cx = r.center().x;
  for (size_t i = s.expanded ? 0 : 1; i < std::size(NAV_ITEMS); ++i) {
    const NavItem& item = NAV_ITEMS[i];
    // Entries without a view are never shown as active.
    const bool active = item.view && s.desk.view.kind == *item.view;
    const char* label = i == 0 && s.desk.code_mode ? "New session" : item.label;
    bool clicked = false;
    if (s.expanded) {
      const Rect row(r.left() + 8, s.y, r.right() - 8, s.y + 32);
      const gui::Response resp = s.ui.interact(row, Id::of("nav", static_cast<int64_t>(i)), Sense::click());
      s.ui.describe(resp, gui::Role::Button, label);
      // The offset of 1000 keeps the fade's id apart from the row's own interaction id.
      const float t = s.ui.animate_bool(Id::of("nav", static_cast<int64_t>(i + 1000)), resp.hovered, HOVER_SECONDS);
      if (active) s.p.rect_filled(row, 10, ACTIVE_FILL);
      else if (t > 0.01f) s.p.rect_filled(row, 10, Color32::white_alpha(hover_alpha(t, 10)));
      const Color32 col = active ? TEXT_BRIGHT : TEXT_NORMAL;
      paint_icon(s.p, item.icon, r.left() + 26, row.center().y, 6.5f, col);
      s.p.text({r.left() + 44, row.center().y}, Align2::LEFT_CENTER, label, FontId::named(14, INTERFACE_FONT),
               s.text(col));
      if (*item.shortcut)
        s.p.text({r.right() - 18, row.center().y}, Align2::RIGHT_CENTER, item.shortcut,
                 FontId::named(11.5f, INTERFACE_FONT), s.text(FAINT));
      clicked = resp.clicked;
      s.y += 36;
    } else {
      const Vec2 centre(cx, s.y + 16);
      if (active) s.p.circle_filled(centre, 17, ACTIVE_FILL);
      clicked = icon_button(s.ui, s.p, centre, 16, item.icon, "nav_" + std::to_string(i), active).clicked;
      s.y += 40;
    }
    if (clicked) nav_action(s.desk, i);
  }
}

// Draws the rows sidebar_rows returns for the current mode between the navigation and the bottom
// controls. Rows are addressed by their position in the list, which is also what the views and the
// row menu store.
void history(Column& s) {
  Desk& desk = s.desk;
  const Rect& r = s.r;
  const bool code = desk.code_mode;
  const std::vector<DeskSession>& list = code ? desk.code_sessions : desk.chats;
  const float y0 = s.y + 10, limit_y = r.bottom() - HISTORY_BOTTOM_GAP;
  const Rect band(r.left(), y0, r.right(), limit_y);
  // Both the ui and the painter are clipped to the band, so a row that crosses its lower edge does
  // not paint over the usage ring and the account button.
  const gui::Ui ui = s.ui.with_clip_rect(band);
  const gui::Painter p = s.p.with_clip_rect(band);
  if (list.empty()) {
    p.text({r.left() + 22, y0 + 12}, Align2::LEFT_CENTER, code ? "No sessions yet" : "No chats yet",
           FontId::named(13, INTERFACE_FONT), s.text(FAINT));
    return;
  }
  // The setting is an index into RECENT_COUNTS, not a count; a value past the end takes the last
  // entry.
  const uint64_t limit = RECENT_COUNTS[std::min<uint64_t>(desk.settings.recent, RECENT_COUNTS.size() - 1)];
  // A flag that was never set counts as expanded.
  const auto collapsed = [&](Id id) { return ui.memory_bool(id).value_or(false); };
  const std::vector<SidebarRow> rows = sidebar_rows(list, code, limit, collapsed);

  const FontId header_font = FontId::named(12.5f, INTERFACE_FONT_STRONG), title_font = FontId::named(14, INTERFACE_FONT);
  std::optional<Id> flip;
  float y = y0;
  for (const SidebarRow& row : rows) {
    // Rows run strictly downwards, so the first one that starts below the band ends the walk.
    if (y > limit_y) break;
    if (row.kind == SidebarRow::Kind::GroupGap) {
      y += 10;
      continue;
    }
    if (row.kind == SidebarRow::Kind::GroupHeader) {
      const Rect hit(r.left() + 8, y, r.right() - 8, y + 28);
      const gui::Response resp = ui.interact(hit, Id::of("hit").with(row.group), Sense::click());
      ui.describe(resp, gui::Role::Button, row.label);
      const std::string label = elide_to_width(p, row.label, header_font, r.width() - 56);
      const Rect lr = p.text({r.left() + 20, y + 14}, Align2::LEFT_CENTER, label, header_font,
                             s.text(resp.hovered ? TEXT_NORMAL : TEXT_MUTED));
      // The chevron follows the drawn text, which is why the label is shortened to 56 less than
      // the column's width first.
      paint_icon(p, collapsed(row.group) ? Icon::ChevronRight : Icon::ChevronDown, lr.right() + 9, y + 14, 3,
                 s.text(TEXT_MUTED));
      if (resp.clicked) flip = row.group;
      y += 30;
      continue;
    }
    const size_t i = row.index;
    const DeskSession& session = list[i];
    const float d = row.child ? CHILD_INDENT : 0;
    const Rect rect(r.left() + 8 + d, y, r.right() - 8, y + 32);
    const gui::Response resp =
        ui.interact(rect, Id::of("hist_row", static_cast<int64_t>(code), static_cast<int64_t>(i)), Sense::click());
    ui.describe(resp, gui::Role::Button, session.title);
    const bool open = desk.view == DeskView{code ? view_kind::CODE : view_kind::CHAT, i};
    // Code rows are shifted by 10000, so code row 3 fades under 10003 and does not share the fade
    // of chat row 3.
    const float t = ui.animate_bool(Id::of("hist_row_h", static_cast<int64_t>(code ? i + 10000 : i)), resp.hovered,
                                    HOVER_SECONDS);
    if (open) p.rect_filled(rect, 10, ACTIVE_FILL);
    else if (t > 0.01f) p.rect_filled(rect, 10, Color32::white_alpha(hover_alpha(t, 10)));

    // A waiting approval takes precedence over busy: its dot is steady amber, while a running turn
    // pulses blue.
    const bool waiting = session.pending_reply.has_value();
    const bool dot = session.busy || waiting;
    const float tx = r.left() + 8 + d + 12 + (dot ? 14.0f : 0.0f);
    // Keeps 28 free at the right for a chevron, else 10. In a column 260 wide a child row without
    // a dot starts its title at 38 and may use 252 - 38 - 10 = 204; with a dot, 190.
    const float max_w = (r.right() - 8) - tx - (row.kids ? 28.0f : 10.0f);
    const Rect tr = p.text({tx, rect.center().y}, Align2::LEFT_CENTER, elide_to_width(p, session.title, title_font, max_w),
                           title_font, s.text(open ? TEXT_BRIGHT : TEXT_NORMAL));
    if (dot) {
      // The brightness swings between 0.55 and 1, so the dot never goes dark.
      const float f = std::abs(std::sin(4 * static_cast<float>(desk.now))) * 0.45f + 0.55f;
      p.circle_filled({tx - 11, tr.top() + 0.56f * tr.height()}, 3.5f, waiting ? AMBER : BUSY_BLUE * f);
      // Only the pulse needs further frames; without this it would freeze until some other event
      // caused a repaint.
      if (!waiting) s.ui.request_repaint();
    }
    std::optional<Vec2> chevron;
    if (row.kids) {
      chevron = Vec2(tr.right() + 12, rect.center().y);
      paint_icon(p, collapsed(*row.kids) ? Icon::ChevronRight : Icon::ChevronDown, chevron->x, chevron->y, 3.2f,
                 s.text(TEXT_MUTED));
    }
    // The chevron has no hit area of its own. The row takes the click, and the pointer's distance
    // from the chevron decides between folding and opening; without a pointer position the session
    // opens.
    if (resp.clicked) {
      const std::optional<Vec2> at = s.ui.input().pointer;
      if (chevron && at && std::abs(at->x - chevron->x) <= CHEVRON_REACH && std::abs(at->y - chevron->y) <= CHEVRON_REACH)
        flip = *row.kids;
      else desk_navigate(desk, code ? view_kind::CODE : view_kind::CHAT, i);
    }
    // The popup carries the mode in its second field and the row's position in its third, which
    // context_menu_rows reads back. Its anchor is one point at the pointer, or the row's centre
    // when there is none.
    if (resp.secondary_clicked) {
      const Vec2 at = s.ui.input().pointer.value_or(rect.center());
      toggle_popup(desk, {PopupKind::HistoryMenu, code ? 1 : 0, i}, Rect::from_min_size(at, Vec2(1, 1)));
    }
    y += 34;
  }
  // Flipped after the walk, so the rows above keep this frame's layout.
  if (flip) ui.set_memory_bool(*flip, !collapsed(*flip));
}

// Draws the ring of used quota and toggles the usage popup. Expanded, it shares the account
// button's line; in the rail it sits 50 above the avatar.
void usage_ring(Column& s) {
  const Vec2 centre = s.expanded ? Vec2(s.r.right() - 32, s.r.bottom() - 34) : Vec2(s.r.center().x, s.r.bottom() - 84);
  const Rect hit = Rect::from_center_size(centre, Vec2::splat(36));
  const gui::Response resp = s.ui.interact(hit, Id::of("usage_ring"), Sense::click());
  s.ui.describe(resp, gui::Role::Button, "usage_ring");
  const float t = s.ui.animate_bool(Id::of("usage_ring_h"), resp.hovered, RING_HOVER_SECONDS);
  if (t > 0.01f) s.p.circle_filled(centre, 18, Color32::white_alpha(hover_alpha(t, 14)));
  // The value is copied out of the callback, so nothing refers to the card afterwards. No card, or
  // a card without a figure, reads as 0.
  const float used = s.desk.usage->with([](const std::optional<UsageCard>& card) {
    return card && card->used ? *card->used : 0.0f;
  });
  // NaN is tested first because its comparisons are false, so a clamp would not replace it.
  const float fraction = std::isnan(used) ? 0.0f : std::clamp(used, 0.0f, 1.0f);
  paint_ring(s.p, centre, 8.5f, 2.6f, fraction, usage_color(fraction));
  if (resp.clicked) toggle_popup(s.desk, {PopupKind::Usage, 0, 0}, hit);
}

// Draws the avatar, and when expanded the name, as one button for the user menu. Expanded, it ends
// 52 from the right edge, 2 short of the usage ring's hit area.
void account_button(Column& s) {
  const Rect& r = s.r;
  const Rect rect = s.expanded ? Rect(r.left() + 8, r.bottom() - 58, r.right() - 52, r.bottom() - 10)
                               : Rect::from_center_size({r.center().x, r.bottom() - 34}, Vec2(44, 44));
  const gui::Response resp = s.ui.interact(rect, Id::of("account"), Sense::click());
  s.ui.describe(resp, gui::Role::Button, "account");
  const float t = s.ui.animate_bool(Id::of("account_h"), resp.hovered, RING_HOVER_SECONDS);
  if (t > 0.01f) s.p.rect_filled(rect, 14, Color32::white_alpha(hover_alpha(t, 12)));
  const std::string name = account_name(s.desk);
  const Vec2 avatar(s.expanded ? r.left() + 32 : rect.center().x, rect.center().y);
  s.p.circle_filled(avatar, 15, ACCENT_BLUE);
  s.p.text(avatar, Align2::CENTER_CENTER, avatar_letter(name), FontId::named(13.5f, INTERFACE_FONT_STRONG),
           Color32::white());
  if (s.expanded) {
    const FontId font = FontId::named(14, INTERFACE_FONT_STRONG);
    // The name starts at 56 and stops 4 before the chevron: at a width of 260 it may run to 186,
    // and the chevron begins at 190.
    s.p.text({r.left() + 56, rect.center().y}, Align2::LEFT_CENTER, elide_to_width(s.p, name, font, r.width() - 130),
             font, s.text(TEXT_BRIGHT));
    paint_icon(s.p, Icon::ChevronDown, r.right() - 66, rect.center().y, 4, TEXT_MUTED);
  }
  if (resp.clicked) toggle_popup(s.desk, {PopupKind::UserMenu, 0, 0}, rect);
}

}  // namespace

// The mode is part of each of these ids, so folding a group in Chat leaves its Code counterpart
// open.
Id starred_group_id(bool code) { return Id::of("sb_group", static_cast<int64_t>(code), "starred"); }
// The path is normalised and written with forward slashes, so "a/./b" and "a/b" lead to the same
// flag.
Id folder_group_id(bool code, const std::filesystem::path& folder) {
  return Id::of("sb_group", static_cast<int64_t>(code), "folder").with(folder.lexically_normal().generic_string());
}
// Keyed by the session's id rather than its position, so the flag stays with the session when the
// list shifts.
Id kids_id(bool code, std::string_view session_id) { return Id::of("sb_kids", static_cast<int64_t>(code), session_id); }

// Works in passes over the list: collect the ids, gather children under their parents, emit the
// starred group, then fill the other groups in order of first appearance. Rows refer to sessions
// by index, so the result holds only until `list` changes.
std::vector<SidebarRow> sidebar_rows(const std::vector<DeskSession>& list, bool code, uint64_t limit,
                                     const std::function<bool(Id)>& collapsed) {
  // Children by parent id, in list order; built once so a long list stays linear.
  std::unordered_set<std::string_view> present;
  // The set and the map below hold views into the sessions' own id strings; the list must stay
  // untouched while they live.
  for (const DeskSession& s : list)
    if (s.id) present.insert(*s.id);
  std::unordered_map<std::string_view, std::vector<size_t>> children;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].parent && present.contains(*list[i].parent)) children[*list[i].parent].push_back(i);
  // A session whose parent is not in this list counts as top level; otherwise deleting a parent
  // would hide its children.
  const auto top_level = [&](const DeskSession& s) { return !s.parent || !present.contains(*s.parent); };

  std::vector<SidebarRow> rows;
  const auto push_session = [&](size_t i) {
    const std::vector<size_t>* kids = nullptr;
    if (list[i].id)
      if (auto it = children.find(*list[i].id); it != children.end() && !it->second.empty()) kids = &it->second;
    SidebarRow row{.kind = SidebarRow::Kind::Session, .index = i};
    // Set even when the children are folded, since history draws the chevron that unfolds them
    // from it.
    if (kids) row.kids = kids_id(code, *list[i].id);
    rows.push_back(row);
    if (kids && !collapsed(*row.kids))
      for (size_t k : *kids) rows.push_back({.kind = SidebarRow::Kind::Session, .index = k, .child = true});
  };
  // The header and the gap are emitted for a folded group too, so it can be opened again.
  const auto push_group = [&](std::string label, Id id, const std::vector<size_t>& members) {
    rows.push_back({.kind = SidebarRow::Kind::GroupHeader, .label = std::move(label), .group = id});
    if (!collapsed(id))
      for (size_t i : members) push_session(i);
    rows.push_back({.kind = SidebarRow::Kind::GroupGap});
  };

  std::vector<size_t> starred;
  // A starred child stays under its parent and is not lifted into this group.
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].starred && top_level(list[i])) starred.push_back(i);
  if (!starred.empty()) push_group("Starred", starred_group_id(code), starred);

  struct Group {
    std::filesystem::path key;
    std::vector<size_t> members;
  };
  std::vector<Group> groups;
  uint64_t taken = 0;
  // Only unstarred top-level sessions use up the limit. With limit 2 and the list starred S, A, a
  // child of A, B, C, the groups take A and B and leave C out.
  for (size_t i = 0; i < list.size() && taken < limit; ++i) {
    if (list[i].starred || !top_level(list[i])) continue;
    ++taken;
    // Chats all get the empty key and so end up in one group.
    const std::filesystem::path key = code ? list[i].folder : std::filesystem::path();
    // A linear search over a vector keeps the groups in the order their first session appears in
    // the list.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.key == key; });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{key, {}});
    g->members.push_back(i);
  }
  for (const Group& g : groups) {
    std::string label = "Recents";
    if (code) {
      label = sanitize_utf8(last_component(g.key));
      // When the path yields no last component, the whole path becomes the label.
      if (label.empty()) label = g.key.string();
    }
    push_group(std::move(label), folder_group_id(code, g.key), g.members);
  }
  return rows;
}

std::string account_name(const Desk& desk) {
  std::string name = desk.usage->with([](const std::optional<UsageCard>& card) {
    return card ? card->user_name : std::string();
  });
  // An empty name covers both a missing card and a card without a name.
  return name.empty() ? desk.user_name : name;
}

std::string avatar_letter(std::string_view name) {
  // An empty name leaves the avatar as a plain disc.
  if (name.empty()) return {};
  return to_upper(take_chars(name, 1));
}

// Draws the column back to front: background and border first, then the header, the controls and
// the history.
void desk_sidebar(const gui::Ui& ui, Desk& desk, const Rect& column, float open) {
  const gui::Ui cui = ui.with_clip_rect(column);
  Column s{.ui = cui, .desk = desk, .p = cui.painter(), .r = column};
  s.expanded = open > SIDEBAR_EXPANDED_AT;
  // Labels fade in over the upper part of the opening only: at 0.6 they are invisible, at 0.8 half
  // opaque, at 1 full.
  s.c = std::clamp((open - SIDEBAR_EXPANDED_AT) / (1 - SIDEBAR_EXPANDED_AT), 0.0f, 1.0f);
  const Rect& r = column;

  s.p.rect_filled(r, 0, SIDEBAR_BACKGROUND);
  s.p.line_segment({r.right() - 0.5f, r.top()}, {r.right() - 0.5f, r.bottom()}, {1, BORDER_GREY});
  paint_brand_mark(s.p, {r.left() + 32, r.top() + 24}, 20, TEXT_BRIGHT, 1);
  if (s.expanded)
    s.p.text({r.left() + 54, r.top() + 24}, Align2::LEFT_CENTER, "Brinvel", FontId::named(17, INTERFACE_FONT_STRONG),
             s.text(TEXT_BRIGHT));
  const Vec2 toggle_at = s.expanded ? Vec2(r.right() - 26, r.top() + 24) : Vec2(r.center().x, r.top() + 64);
  if (icon_button(cui, s.p, toggle_at, 15, Icon::Sidebar, "side_toggle", false).clicked)
    desk.settings.sidebar_open = !desk.settings.sidebar_open;

  // Both branches must set the cursor before nav_rows reads it: mode_switch does so itself, the
  // rail does it here.
  if (s.expanded) {
    mode_switch(s);
  } else {
    // The rail has one chat button in place of the switch, and it leaves code mode as well, since
    // navigating to chat home clears that flag.
    if (icon_button(cui, s.p, {r.center().x, r.top() + 104}, 18, Icon::Chat, "rail_chat", !desk.code_mode).clicked)
      desk_navigate(desk, view_kind::CHAT_HOME, 0);
    s.y = r.top() + 128;
  }
  nav_rows(s);
  if (s.expanded) history(s);
  usage_ring(s);
  account_button(s);
}

}  // namespace brinvel
