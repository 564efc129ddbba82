// The workspace dashboard's state: projects and conversations held in memory,
// the studio its canvas shows, the panels' sizes and the dialogs' flags; and
// the operations that change which conversation is shown. The application
// builds one at start-up and draws it only on a screen that nothing switches
// to. Nothing here touches a file, a process or the network: dropped files
// are kept as names.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/context.h"
#include "studio/studio.h"

namespace brinvel {

enum class DashboardView : uint8_t { Conversation = 0, Canvas = 1, Files = 2, Skills = 3 };

inline constexpr std::string_view NEW_CONVERSATION_TITLE = "New conversation";
inline constexpr size_t CONVERSATION_TITLE_CHARS = 48;

struct DashboardConversation {
  std::string title{NEW_CONVERSATION_TITLE};
  std::vector<std::string> messages;  // what the user sent, oldest first
  std::string draft;                  // this conversation's composer text
  uint64_t id = 0;                    // index into `projects` of its project
};

inline constexpr float SIDEBAR_WIDTH_MIN = 220, SIDEBAR_WIDTH_MAX = 340;
inline constexpr float CONTEXT_WIDTH_MIN = 240, CONTEXT_WIDTH_MAX = 380;
inline constexpr float DASHBOARD_TEXT_SIZE_MIN = 12, DASHBOARD_TEXT_SIZE_MAX = 18;

struct Dashboard {
  gui::TextureHandle mark_texture;  // "workspace-mark"
  Studio studio;
  std::vector<DashboardConversation> conversations{DashboardConversation{}};  // never empty; only appended
  std::vector<std::string> projects{"Personal"};                              // never empty; only appended
  std::string project_name_input;
  std::string search_query;  // kept between openings of the search dialog
  std::string mode_choice = "Agent";
  std::string model_choice = "Auto";
  std::string canvas_draft;
  std::vector<std::string> attachments;  // dropped file names, each once, in drop order
  size_t selected_conversation = 0;
  uint64_t selected_project = 0;
  float sidebar_width = 288;
  float context_width = 320;
  float text_size = 14;
  bool show_sidebar = true;
  bool show_context = true;
  bool project_dialog_open = false;
  bool search_dialog_open = false;
  bool search_focused = false;
  bool settings_dialog_open = false;
  bool shortcuts_dialog_open = false;
  bool styled = false;
  DashboardView view = DashboardView::Canvas;
};

// Uploads the mark as "workspace-mark", builds the starter studio and sets
// every field to its start value.
Dashboard dashboard_new(gui::Context& ctx);

// Makes project `project` current and shows its most recent conversation,
// appending a blank one when it has none.
void dashboard_select_conversation(Dashboard& d, uint64_t project);
// A new conversation in the current project; the selected one is reused while
// it belongs to that project and has neither messages nor a draft.
void dashboard_new_conversation(Dashboard& d);
// Shows conversation `index` (a history row, or with `from_search` a search
// result, which also makes its project current).
void dashboard_pick_conversation(Dashboard& d, size_t index, bool from_search);
// Sends the selected conversation's trimmed draft; the first message names
// the conversation. False when the draft is blank (nothing changes).
bool dashboard_send_draft(Dashboard& d);
// Keeps the names of dropped files (never opening them), each name once.
void dashboard_attach_dropped(Dashboard& d, std::span<const std::string> paths);
// Creates a project named by the trimmed `project_name_input` and shows its
// first conversation; false for a blank name.
bool dashboard_create_project(Dashboard& d);

// A conversation's title from its first message: the first line, cut to 48
// characters on a character boundary.
std::string conversation_title(std::string_view message);
// The name a dropped path is kept under: its last component, invalid UTF-8
// replaced, or "Attachment" when it has none.
std::string dropped_file_name(std::string_view path);

// Draws the screen in `content`; returns the window's drag area.
gui::Rect dashboard_ui(Dashboard& dashboard, const gui::Ui& ui, const gui::Rect& content);

}  // namespace brinvel
