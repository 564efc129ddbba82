// What remote clients see of the desk: the session list, the composer's
// choices and, for every session a client watches, its transcript as full or
// incremental patches. Runs on the UI thread after the frame's commands; it
// never touches the network itself, only the shared record and the outbox.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/commands.h"
#include "base/json.h"
#include "desk/remote/remote.h"
#include "desk/system/models.h"
#include "store.h"
#include "transcript.h"

namespace brinvel {

struct Desk;
struct DeskSession;

// Seconds between two publications, and between two composer publications.
inline constexpr double FEED_GAP = 0.6;
inline constexpr double COMPOSER_GAP = 5.0;
// The session list carries at most this many sessions; a patch at most this
// many entries; the composer at most this many commands.
inline constexpr size_t FEED_SESSION_LIMIT = 300;
inline constexpr size_t PATCH_ENTRY_LIMIT = 400;
inline constexpr size_t COMMAND_LIMIT = 200;
inline constexpr size_t COMMAND_SUB_CHARS = 120;

struct RemoteMode {
  std::string_view id;
  std::string_view label;
  std::string_view sub;
};
// Indexed by the perm setting (values above 3 count as 3).
inline constexpr std::array<RemoteMode, 4> REMOTE_MODES = {{
    {"ask", "Manual", "Always ask before making changes"},
    {"auto-edit", "Accept edits", "Automatically accept all file edits"},
    {"plan", "Plan", "Create a plan before making changes"},
    {"auto", "Bypass permissions", "Run everything without asking"},
}};
const RemoteMode& remote_mode_for_perm(uint64_t perm);

// One session-list row. `home` is the agent home folder (its sessions
// folder holds the history files whose times are "updated").
json session_summary(const DeskSession& session, const std::map<std::string, std::string>& remote_requests,
                     const std::filesystem::path& home);
// The session's folder name as the list shows it: the last normal
// component, "" when there is none (a root, a path ending in "..").
std::string folder_display_name(const std::filesystem::path& folder);
// Chats then code sessions, only those with ids, the first 300.
json session_list(const Desk& desk, const std::map<std::string, std::string>& remote_requests);

json model_entries_json(std::span<const ModelInfo> rows);
json id_label_sub_json(std::span<const RemoteMode> rows);
json command_entries_json(std::span<const QuickAction> actions, const std::vector<SkillInfo>& skills,
                          size_t limit = COMMAND_LIMIT);
// The eight-key composer record; reads the installed skills through the
// desk's cache.
json composer_state(Desk& desk);
// Recent folders that exist as directories, in the desk's order.
std::vector<std::string> existing_recent_folders(const Desk& desk);

// The patch for one watched session, or none when nothing changed since
// `record`, which is then brought up to date. Without `compare` (no record
// yet, or the client asked afresh) the patch is a full one; an empty record
// still serves as the cache of entries already serialised.
std::optional<json> session_patch(const std::string& id, const DeskSession& session, SentPatch& record,
                                  bool compare);

// Steps of the feed that follow the commands in every remote frame: the
// pairing-code expiry, then (past the gate) the composer, the session list
// and the patches of watched sessions, handed to the outbox.
void remote_feed(Desk& desk);

}  // namespace brinvel
