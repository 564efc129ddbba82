// The desk: the state of the main screen, built once at start by new_desk
// and touched only by the UI thread. Background tasks reach only the shared
// slots, each behind its own lock.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "desk/browser/browser.h"
#include "desk/chat/transcript_cache.h"
#include "desk/clouds.h"
#include "desk/dictation/dictation.h"
#include "desk/mod/run.h"
#include "desk/mod/session.h"
#include "desk/mod/widgets.h"
#include "desk/system/repaint_handle.h"
#include "desk/remote/remote.h"
#include "desk/settings/claude_servers.h"
#include "desk/system/chatgpt.h"
#include "desk/system/connectors.h"
#include "desk/system/git.h"
#include "desk/system/settings.h"
#include "desk/system/terminal.h"
#include "desk/system/usage.h"
#include "gui/context.h"
#include "gui/geometry.h"
#include "skill_install/skill_install.h"
#include "store.h"

namespace brinvel {

// What the content area shows: a kind and, for chats, code sessions and
// settings, an index (which may point past the end after a removal).
struct DeskView {
  uint64_t kind = 0;
  uint64_t index = 0;
  bool operator==(const DeskView&) const = default;
};

namespace view_kind {
inline constexpr uint64_t CHAT_HOME = 0;
inline constexpr uint64_t CHAT = 1;  // index: position in chats
inline constexpr uint64_t PROJECTS = 2;
inline constexpr uint64_t PLUGINS = 3;
inline constexpr uint64_t CODE_HOME = 4;
inline constexpr uint64_t CODE = 5;      // index: position in code_sessions
inline constexpr uint64_t SETTINGS = 6;  // index: settings page 0..9
}  // namespace view_kind

struct Tab {
  DeskView view;
  std::vector<DeskView> back;     // oldest first
  std::vector<DeskView> forward;  // the one to return to last
};

enum class PopupKind : uint8_t {
  Effort = 0,
  ContextUsage = 1,
  ChatModel = 2,
  TitleMenu = 3,
  Permission = 4,
  Folders = 5,
  Branches = 6,
  UserMenu = 7,
  CodeModel = 8,
  Usage = 9,
  HistoryMenu = 10,
  TabMenu = 11,
  ApiKey = 12,
  AddServer = 13,
  None = 255,
};

// The one open popup; closing sets kind to None and keeps the rest.
struct Popup {
  PopupKind kind = PopupKind::None;
  uint8_t sub = 0;   // HistoryMenu: 0 chats, 1 code sessions
  uint64_t arg = 0;  // session, tab or API_PROVIDERS row
  gui::Rect anchor;  // the control that opened it
  double opened_at = 0;
};

// The last change scan of a code session's folder.
struct CodeChanges {
  fs::path folder;
  Result<GitChanges> changes;
};

// A commit or discard of the Changes pane while it runs: what to say and
// which folder to rescan once it is done.
struct CodeGitTask {
  std::shared_ptr<GitTask> task;
  fs::path folder;
  bool commit = false;
  std::string title;  // the commit message
};

inline constexpr std::string_view PREVIEW_URL = "http://localhost:5173";

struct Desk {
  // Views, tabs and frame bookkeeping. Times are GUI-clock seconds.
  DeskView view;
  double view_changed_at = 0;
  bool code_mode = false;
  std::vector<Tab> tabs;
  size_t active_tab = 0;
  gui::Rect tab_strip_free = gui::Rect::nothing();
  float window_buttons_width = 0;
  double now = 0;
  double last_frame_at = 0;
  std::optional<gui::Rect> screen_rect;
  size_t busy_count = 0;
  float sky_clock = 0;
  bool signed_out = false;

  // Sessions, composers and the transcript.
  std::vector<DeskSession> chats;          // newest first
  std::vector<DeskSession> code_sessions;  // newest first
  std::string chat_input;
  std::string code_input;
  std::vector<ImageAttachment> attachments;
  std::optional<std::string> rename_text;
  std::string model_query;
  std::optional<RepoInfo> code_folder;
  std::vector<fs::path> recent_folders;
  std::string preview_url{PREVIEW_URL};

  // The transcript: the offset (points from the top of the content), the
  // follow-bottom flag, unfolded tool groups and each session's row heights.
  float transcript_scroll = 0;
  bool transcript_follow = true;
  std::map<GroupKey, bool> expanded_groups;
  std::map<uint64_t, TranscriptHeights> transcript_heights;  // by session uid

  // Search overlay.
  std::optional<double> search_opened_at;
  std::string search_query;
  std::string search_cache_query;
  std::vector<std::string> search_cache_hits;

  // Notices and links.
  std::optional<std::string> notice;
  double notice_at = 0;       // when raised; from the first frame drawing it, when that began
  bool notice_timed = false;  // notice_at has been moved to that first frame
  std::optional<std::string> pending_link;
  std::string user_name;

  // Components.
  BrowserPane browser;
  DictationState dictation;
  DeskRemote remote;
  Popup popup;

  // Shared slots that background tasks fill.
  UsageSlot usage = std::make_shared<Shared<std::optional<UsageCard>>>();
  ConnectorSlot connectors = std::make_shared<Shared<ConnectorRows>>();
  std::shared_ptr<Shared<std::vector<std::string>>> task_notices =
      std::make_shared<Shared<std::vector<std::string>>>();
  ChatgptSignInHandle chatgpt_sign_in_state = std::make_shared<Shared<ChatgptSignIn>>();

  Settings settings;

  // Text fields of the key and server popups.
  std::string api_key_input;
  std::string mcp_form_name;
  std::string mcp_form_command;

  // View state other views keep here.
  std::optional<double> discard_armed_at;
  std::optional<double> delete_all_armed_at;
  std::optional<CodeChanges> code_changes;
  std::map<fs::path, RepoInfo> branch_info_cache;
  std::string terminal_input;
  // The code session pane: one terminal log per folder (shared by the
  // sessions on it), the scroll offsets shared by all sessions, and the commit
  // or discard running on a task thread.
  std::map<fs::path, std::shared_ptr<TerminalLog>> terminal_logs;
  float diff_scroll = 0;
  float terminal_scroll = 0;
  std::optional<CodeGitTask> code_git_task;
  std::optional<std::vector<SkillInfo>> skill_list;

  // Settings view: scroll offset and content height of the last frame, the
  // save error already shown, the voice-model delete arming and the memory
  // files' entry counts.
  float settings_scroll = 0;
  float settings_height = 0;
  std::optional<std::string> settings_save_error;
  std::optional<double> voice_delete_armed_at;
  std::array<BulletCount, 2> memory_counts;
  // Claude Code's servers the Connectors page offers, kept while the file is unchanged.
  ClaudeServers claude_servers;

  // Drawing state of the desk frame: the sky's GPU objects, made on first
  // use, and the connector logos, loaded by the first desk frame.
  SkyGlSlot sky_gl = std::make_shared<SkySlot>();
  std::vector<gui::TextureHandle> connector_logos;

  // The plugins page: its fields, the install slot with the tag it showed
  // last frame, and the install thread's repaint request. The thread is never
  // joined; the desk clears the request when it goes, before the window does.
  std::string install_link;
  std::string plugins_query;
  uint64_t plugins_tab = 0;
  float plugins_scroll = 0;
  float plugins_height = 0;
  SkillInstallSlot skill_install = std::make_shared<Shared<SkillInstallState>>();
  SkillInstallState::Tag skill_install_seen = SkillInstallState::Tag::Idle;
  RepaintHandle skill_install_wake;
};

// Reads desk.json, recent_folders.txt and settings.json, creates the browser
// pane and starts the MCP connections. Fails on nothing.
Desk new_desk();
// USERNAME, else USER, with its first letter upper-cased; else "there".
std::string desk_user_name();
// Rows of MODELS the model picker shows for the desk's query.
std::vector<size_t> model_picker_rows(const Desk& desk);
// Empties the usage slot and starts a new refresh into it.
void refresh_usage(Desk& desk);
std::optional<UsageCard> usage_snapshot(const Desk& desk);
// The installed skills, read from the home folder the first time and then
// kept until something empties `skill_list` (an install or a removal).
const std::vector<SkillInfo>& cached_skills(Desk& desk);

}  // namespace brinvel
