// The popup framework: the desk's one open popup, anchored to the control
// that opened it. This file owns the panel sizes of every kind, the toggle
// rule, the placement, the outside-click rule, the opening animation, the
// shared 44-point menu row, and `desk_popup`, which the desk frame calls once
// per frame after the current view to draw the panel and dispatch to the
// kind's contents.
//
// A kind's contents are a free function of the PopupContents shape, listed
// below; it draws inside the content rectangle with the fade it is given and
// closes the popup itself (kind = None) when an action is taken:
//
//   void permission_popup(Desk& desk, const gui::Ui& ui, const gui::Rect& content, float fade);
//
// Openers call `toggle_popup` with their control's rectangle as anchor.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "desk/icons.h"
#include "desk/mod/desk.h"
#include "gui/context.h"

namespace brinvel {

inline constexpr float POPUP_MARGIN = 8;         // from the area's edges and the anchor
inline constexpr float POPUP_ROOM_BELOW = 12;    // anchor bottom + h + this must fit above the area bottom
inline constexpr float POPUP_RADIUS = 16;
inline constexpr float POPUP_CONTENT_INSET = 8;
inline constexpr double POPUP_OPEN_SECONDS = 0.22;
inline constexpr double POPUP_CLICK_GRACE = 0.1;  // an outside click this soon after opening is ignored
inline constexpr gui::Color32 POPUP_FILL = gui::Color32::grey(40);
inline constexpr float MENU_ROW_PITCH = 44, MENU_ROW_HEIGHT = 42;
inline constexpr std::string_view MENU_BLOCK_ID = "menu_block";

// What an opener asks for; the anchor travels beside it.
struct PopupRequest {
  PopupKind kind = PopupKind::None;
  uint8_t sub = 0;
  uint64_t arg = 0;
};

// The panel's width and height for the open popup, following its contents
// where the kind's height does (model rows, folders, branches, usage rows,
// menu rows).
gui::Vec2 popup_size(const Desk& desk, const Popup& popup);

// False when a kind that names a session, tab or provider row names one that
// is gone; `desk_popup` then closes it before anything indexes a list.
bool popup_target_exists(const Desk& desk, const Popup& popup);

// Who owns the keyboard: the search overlay while it is open, else an open
// popup, else the views. Fields beneath the owner neither ask for the focus
// nor act on Enter.
bool overlay_has_keys(const Desk& desk);
bool popup_or_overlay_has_keys(const Desk& desk);

// The popup record after an opener's request at time `now` (pure).
Popup toggled_popup(const Popup& open, PopupRequest request, const gui::Rect& anchor, double now);
// Opens, re-opens or closes the desk's popup at the desk clock.
void toggle_popup(Desk& desk, PopupRequest request, const gui::Rect& anchor);

// Where the panel goes; `above` puts its origin edge at its bottom.
struct PopupPlacement {
  gui::Rect panel;
  bool above = false;
};
// The right limit of placement: the area's right edge, or the browser pane's
// left edge once the pane is more than 98 % shown (`browser_level`, eased).
float popup_right_limit(const gui::Rect& area, const std::optional<gui::Rect>& browser, float browser_level);
PopupPlacement place_popup(const gui::Rect& area, float right_limit, const gui::Rect& anchor, gui::Vec2 size);

// The opening animation `elapsed` seconds after opening.
struct PopupOpening {
  float t = 1;        // progress 0..1
  float scale = 1;    // of the panel about its origin edge's centre
  float opacity = 1;  // of the panel
  float fade = 1;     // of the contents; 0 while they are not drawn
  bool contents = true;
};
PopupOpening popup_opening(double elapsed);
// The panel scaled by `scale` about (its horizontal centre, its origin edge).
gui::Rect scaled_panel(const PopupPlacement& placement, float scale);

// One 44-point menu row at `index` of the content rectangle: icon, label,
// optional right-hand text, hover fill. Clicks on id (id_text, id_index), the
// hover fill on (id_text, id_index + 500).
gui::Response menu_row(const gui::Ui& ui, const gui::Painter& p, const gui::Rect& content, size_t index, Icon icon,
                       std::string_view label, std::string_view right, float fade, std::string_view id_text,
                       uint64_t id_index);
// The row rectangle `menu_row` uses.
gui::Rect menu_row_rect(const gui::Rect& content, size_t index);

// The permission modes of the `perm` setting, in setting order.
struct PermissionMode {
  std::string_view name;
  std::string_view description;
  Icon icon;
};
inline constexpr std::array<PermissionMode, 4> PERMISSION_MODES = {{
    {"Manual", "Always ask before making changes", Icon::Shield},
    {"Accept edits", "Automatically accept all file edits", Icon::Edit},
    {"Plan", "Create a plan before making changes", Icon::Book},
    {"Bypass permissions", "Run everything without asking", Icon::Bolt},
}};

// The effort slider's fill: one mesh of 2 (n + 1) vertices and 2 n triangles
// over the track from its left end to the knob, graded and shining with the
// level; empty when the fill is too short to show.
struct EffortBarMesh {
  std::vector<gui::Vertex> vertices;
  std::vector<uint32_t> indices;
};
EffortBarMesh effort_bar_mesh(const gui::Rect& track, float knob_x, float level, float time, float fade);
// The small lights travelling inside the fill, at most 18.
struct EffortSparkle {
  gui::Vec2 pos;
  float size = 0;   // z: the dot's radius is 0.6 z, the cross arms 3.6 z long above 1.6
  float alpha = 0;  // 0..1
};
std::vector<EffortSparkle> effort_sparkles(const gui::Rect& track, float knob_x, float level, float time, float fade);
// Paints the track, the fill mesh and the sparkles.
void effort_bar(const gui::Painter& p, const gui::Rect& track, float knob_x, float level, float time, float fade);
// True where max effort is sent as high: every model but the Claude rows
// reached with the user's own Anthropic key.
bool max_runs_as_high(uint64_t effort, uint64_t model_row);

// The context popup's split of the 200,000-token budget, each part an
// estimate of four bytes a token except the measured context.
struct ContextEstimate {
  uint64_t context = 0;  // measured tokens of the shown conversation
  uint64_t messages = 0, tools = 0, system = 0, memory = 0, skills = 0, free = 0;
};
// For the agent home `home`, a session in `folder` talking to `model_id`.
ContextEstimate estimate_context(const std::filesystem::path& home, const std::filesystem::path& folder,
                                 std::string_view model_id, uint64_t context_tokens);
// The estimate for the conversation and model the desk shows now.
ContextEstimate desk_context_estimate(const Desk& desk);

// One row of the branch popup.
struct BranchRow {
  std::string name;
  bool current = false;
  bool operator==(const BranchRow&) const = default;
};
// The branch popup's rows: the first six branches, the current one always
// among them (in the last row when it lies further down, or when HEAD is
// detached and it is git's "(HEAD detached at ...)").
std::vector<BranchRow> branch_rows(const RepoInfo& repo);

// Draws and runs the open popup for this frame over the desk's area; nothing
// when none is open. Asks for frames while it animates in.
void desk_popup(const gui::Ui& ui, Desk& desk);

// The contents of each kind, dispatched by `desk_popup`.
using PopupContents = void(Desk& desk, const gui::Ui& ui, const gui::Rect& content, float fade);
PopupContents effort_popup;         // kind 0
PopupContents context_usage_popup;  // kind 1
PopupContents model_picker_popup;   // kinds 2 and 8
PopupContents title_menu_popup;     // kind 3
PopupContents permission_popup;     // kind 4
PopupContents folders_popup;        // kind 5
PopupContents branches_popup;       // kind 6
PopupContents user_menu_popup;      // kind 7
PopupContents usage_popup;          // kind 9
PopupContents history_menu_popup;   // kind 10
PopupContents tab_menu_popup;       // kind 11
PopupContents api_key_popup;        // kind 12
PopupContents add_server_popup;     // kind 13

}  // namespace brinvel
