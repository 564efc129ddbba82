// The left column of the desk: expanded, the product mark and name, the
// toggle, the Chat/Code switch, the navigation rows, the session history in
// collapsible groups, the usage ring and the account button; collapsed, the
// icon rail. The desk frame calls it once a frame with the open amount it
// animates from `sidebar_open`; its clicks change the desk directly (views,
// composers, the search fields, the open popup) and the collapse flags live
// in the toolkit's per-id memory.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desk/mod/desk.h"
#include "gui/context.h"

namespace brinvel {

// Above this open amount the sidebar is drawn expanded, else as the rail.
inline constexpr float SIDEBAR_EXPANDED_AT = 0.6f;
inline constexpr gui::Color32 SIDEBAR_BACKGROUND = gui::Color32::grey(33);
// The history band ends this far above the column's bottom.
inline constexpr float HISTORY_BOTTOM_GAP = 70;

struct SidebarRow {
  enum class Kind : uint8_t { GroupHeader, Session, GroupGap };
  Kind kind = Kind::GroupGap;
  std::string label;            // GroupHeader
  gui::Id group;                // GroupHeader: its collapse flag
  size_t index = 0;             // Session: position in the list
  std::optional<gui::Id> kids;  // Session with children: their collapse flag
  bool child = false;
};

// Collapse flag ids of the Starred group, a folder group (chat mode's one
// group has the empty folder) and a session's children.
gui::Id starred_group_id(bool code);
gui::Id folder_group_id(bool code, const std::filesystem::path& folder);
gui::Id kids_id(bool code, std::string_view session_id);

// The history rows of `list`: Starred first without limit, then up to
// `limit` unstarred top-level sessions in "Recents" (chats) or one group per
// folder (code sessions), children one level deep under their parent.
std::vector<SidebarRow> sidebar_rows(const std::vector<DeskSession>& list, bool code, uint64_t limit,
                                     const std::function<bool(gui::Id)>& collapsed);

// The name the account button shows: the usage card's, else the desk's.
std::string account_name(const Desk& desk);
// The avatar letter: the name's first character upper-cased (may be two letters).
std::string avatar_letter(std::string_view name);

void desk_sidebar(const gui::Ui& ui, Desk& desk, const gui::Rect& column, float open);

}  // namespace brinvel
