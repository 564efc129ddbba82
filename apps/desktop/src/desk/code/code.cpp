#include "desk/code/code.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "desk/mod/desk.h"
#include "desk/system/git.h"
#include "desk/system/terminal.h"

namespace brinvel {

void code_session_view(Desk&, const gui::Ui&, const gui::Rect&, size_t, float) {}

void refresh_code_changes(Desk& desk, size_t position) {
  if (position >= desk.code_sessions.size()) return;
  const fs::path folder = desk.code_sessions[position].folder;
  desk.code_changes = CodeChanges{.folder = folder, .changes = git_changes(folder)};
}

void open_code_folder(Desk& desk, const fs::path& folder) {
  RepoInfo info = git_branch_info(folder);
  desk.branch_info_cache[folder] = info;
  desk.code_folder = std::move(info);
  if (desk.view.kind == view_kind::CODE && desk.view.index < desk.code_sessions.size()) {
    DeskSession& open = desk.code_sessions[desk.view.index];
    if (!open.id) open.folder = folder;
  }
  std::erase(desk.recent_folders, folder);
  desk.recent_folders.insert(desk.recent_folders.begin(), folder);
  if (desk.recent_folders.size() > 6) desk.recent_folders.resize(6);
  save_recent_folders(desk.recent_folders);
}

void open_pull_request_task(const fs::path& folder, std::shared_ptr<Shared<std::vector<std::string>>> notices) {
  std::thread([folder, notices = std::move(notices)] {
    Result<std::string> r = push_and_open_pr(folder);
    std::string text = r ? fmt::format("Pull request: {}", *r) : fmt::format("Couldn't open a PR: {}", r.error());
    notices->with([&](std::vector<std::string>& list) { list.push_back(std::move(text)); });
  }).detach();
}

}  // namespace brinvel
