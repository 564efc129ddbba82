// The code side of the desk: the code session's side pane, its change scan,
// opening a project folder and the pull-request task.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;

// The side pane of code session `position` over `rect` at opacity
// `pane_level`: the card, the Changes / Terminal / Preview switch, Close and
// the open tab's body. It applies its own clicks.
void code_session_view(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, size_t position, float pane_level);
// Scans the session folder's git changes for the Changes pane, now, and
// disarms Discard.
void refresh_code_changes(Desk& desk, size_t position);
void rescan_code_folder(Desk& desk, const std::filesystem::path& folder);
// Once the Changes pane's commit or discard has ended: its notice, and a
// rescan of its folder. The desk frame calls it every frame.
void finish_code_git_task(Desk& desk);
// Makes `folder` the code folder (and the unsent open session's folder) and
// puts it first in the recent folders (at most six, saved). A folder that no
// longer exists is refused with a notice and dropped from the recent folders.
void open_code_folder(Desk& desk, const std::filesystem::path& folder);
// Pushes and opens a pull request on a task thread; the outcome lands in `notices`.
void open_pull_request_task(const std::filesystem::path& folder,
                            std::shared_ptr<Shared<std::vector<std::string>>> notices);

}  // namespace brinvel
