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

// The open side pane of code session `position`; draws nothing yet.
void code_session_view(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, size_t position, float pane_level);
// Scans the session folder's git changes for the Changes pane.
void refresh_code_changes(Desk& desk, size_t position);
// Makes `folder` the code folder (and the unsent open session's folder) and
// puts it first in the recent folders (at most six, saved).
void open_code_folder(Desk& desk, const std::filesystem::path& folder);
// Pushes and opens a pull request on a task thread; the outcome lands in `notices`.
void open_pull_request_task(const std::filesystem::path& folder,
                            std::shared_ptr<Shared<std::vector<std::string>>> notices);

}  // namespace brinvel
