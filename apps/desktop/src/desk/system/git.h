// The process runner and the git helpers of code sessions: branch info,
// changes with line counts, the diff, commit, discard, worktrees, push and
// pull request. Programs are found by name on PATH and get each argument as
// one argument (no shell).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"

namespace brinvel {

namespace fs = std::filesystem;

// Time limit of git runs started from the UI thread.
inline constexpr int64_t GIT_UI_TIMEOUT_MS = 20'000;

// Runs `program` in `folder` and gives its trimmed standard output, or the
// trimmed standard error ("{} failed" when that is empty).
Result<std::string> run_tool(const fs::path& folder, const std::string& program, const std::vector<std::string>& args,
                             int64_t timeout_ms = GIT_UI_TIMEOUT_MS);

struct ChangedFile {
  std::string path;  // untracked files carry " (new)"
  uint32_t added = 0;
  uint32_t removed = 0;
  bool operator==(const ChangedFile&) const = default;
};

// The lines of a diff past the ones kept.
struct LinesNotShown {
  size_t lines = 0;
  bool at_least = false;  // the count stopped at the time limit
  bool operator==(const LinesNotShown&) const = default;
};

struct GitChanges {
  std::vector<ChangedFile> files;  // tracked changes first, then untracked files
  std::vector<std::string> diff_lines;  // at most the first 4,000
  LinesNotShown diff_not_shown;         // the lines of the diff after those
};

struct RepoInfo {
  fs::path path;
  std::string name;
  std::string branch;  // while HEAD is detached, git's "(HEAD detached at ...)", not among `branches`
  std::vector<std::string> branches;  // branch names only, in git's order
  bool is_repo = false;
};

// Commit and discard block until git is done (hooks included, no UI time
// limit); the desk runs them on a task thread through the start_ forms.
Result<void> git_commit_all(const fs::path& folder, const std::string& message);
Result<void> git_discard_changes(const fs::path& folder);

// A commit or discard on a task thread: `outcome` is empty while it runs and
// holds its result once done (the desk shows progress until then).
struct GitTask {
  Shared<std::optional<Result<void>>> outcome;
  bool running() const;
};
std::shared_ptr<GitTask> start_git_commit_all(const fs::path& folder, const std::string& message);
std::shared_ptr<GitTask> start_git_discard_changes(const fs::path& folder);
Result<fs::path> create_worktree(const fs::path& folder);
Result<GitChanges> git_changes(const fs::path& folder);
RepoInfo git_branch_info(const fs::path& folder);
// Runs on a task thread: no UI time limit.
Result<std::string> push_and_open_pr(const fs::path& folder);

}  // namespace brinvel
