#include "desk/system/git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "desk/system/wake.h"
#include "desk/system/work_folder.h"

namespace brinvel {

namespace {

constexpr size_t MAX_UNTRACKED = 200;
constexpr size_t MAX_DIFF_LINES = 4000;
constexpr int64_t MAX_COUNTED_FILE = 50LL * 1024 * 1024;
// Push and pull request run on a task thread; they only need a backstop.
constexpr int64_t TASK_TIMEOUT_MS = 30 * 60 * 1000;

const char* const NOT_A_REPO = "This folder isn't a git repository, so there's no diff to show.";

std::string_view trimmed(std::string_view s) { return trim(s); }

// Standard output untrimmed (NUL-separated lists keep their leading and
// trailing spaces), or the error text run_tool gives.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

Result<std::string> run_tool_output(const fs::path& folder, const std::string& program,
                                    const std::vector<std::string>& args, int64_t timeout_ms, const EnvPairs& env = {},
                                    bool new_session = false) {
  if (auto missing = missing_folder(folder)) return fail(std::move(*missing));
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = run_process({.argv = std::move(argv), .cwd = folder, .env = env, .new_session = new_session},
                         {.timeout_ms = timeout_ms, .output_cap = 64 << 20});
  if (!out) return fail(fmt::format("{}: {}", program, out.error()));
  if (out->timed_out) return fail(fmt::format("{} took longer than {} s and was stopped", program, timeout_ms / 1000));
  if (out->status.success()) return sanitize_utf8(out->out);
  std::string err(trimmed(sanitize_utf8(out->err)));
  if (!err.empty()) return fail(std::move(err));
  return fail(fmt::format("{} failed", program));
}

std::vector<std::string_view> split(std::string_view s, char sep);

// The filter drivers configured for `folder` (any scope), by name. Reading
// the configuration runs nothing.
std::vector<std::string> filter_drivers(const fs::path& folder) {
  std::vector<std::string> names;
  auto keys = run_tool_output(folder, "git", {"config", "--null", "--name-only", "--get-regexp", "^filter\\."},
                              GIT_UI_TIMEOUT_MS);
  if (!keys) return names;
  for (std::string_view key : split(*keys, '\0')) {
    if (!key.starts_with("filter.")) continue;
    key.remove_prefix(7);
    const size_t dot = key.rfind('.');  // the driver's name may itself hold dots
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string name(key.substr(0, dot));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

// The scans that run by themselves when a folder opens must never run a
// command configured inside that repository (fsmonitor hooks, external diff
// drivers, text conversion and clean/smudge filters, and the hooks that a
// refreshed index write runs), and read paths unquoted.
// Every configured filter driver is overridden with no command for the scan,
// through git's configuration environment, which takes keys and values apart
// (a driver's name may hold "=", which "-c" would split at).
class ScanArgs {
 public:
  explicit ScanArgs(const fs::path& folder, bool filters = true) {
    EnvPairs config = {{"core.fsmonitor", "false"}, {"core.hooksPath", "/dev/null"}, {"core.quotePath", "false"}};
    if (filters)
      for (const std::string& name : filter_drivers(folder)) {
        for (const char* key : {"clean", "smudge", "process"}) config.emplace_back("filter." + name + "." + key, "");
        config.emplace_back("filter." + name + ".required", "false");
      }
    env_.emplace_back("GIT_CONFIG_COUNT", std::to_string(config.size()));
    for (size_t i = 0; i < config.size(); ++i) {
      env_.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), config[i].first);
      env_.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), config[i].second);
    }
  }
  const EnvPairs& env() const { return env_; }

 private:
  EnvPairs env_;
};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

uint32_t parse_count(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc() && p == s.data() + s.size() && !s.empty()) ? v : 0;
}

// Lines of a text file, streamed: a last line without a break counts; a file
// that is not a regular file, unreadable, not UTF-8 or over 50 MB counts 0.
uint32_t count_text_lines(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_COUNTED_FILE) {
    ::close(fd);
    return 0;
  }
  uint32_t lines = 0;
  bool last_was_break = true;
  std::string carry;  // an incomplete UTF-8 sequence at a block end
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return 0;
    }
    if (n == 0) break;
    std::string block = carry + std::string(buf, static_cast<size_t>(n));
    // Keep a trailing sequence that continues in the next block.
    const size_t cut = incomplete_utf8_tail(block);
    carry = block.substr(cut);
    block.resize(cut);
    if (!is_valid_utf8(block)) {
      ::close(fd);
      return 0;
    }
    for (char c : block)
      if (c == '\n') ++lines;
    if (!block.empty()) last_was_break = block.back() == '\n';
  }
  ::close(fd);
  if (!carry.empty()) return 0;
  if (!last_was_break) ++lines;
  return lines;
}

// The first `max_lines` lines of a command's output, read as a stream. With
// `rest`, the lines past them are counted (not kept) until the output ends or
// the time is up; without it the command is stopped once enough has been read.
Result<std::vector<std::string>> first_output_lines(const fs::path& folder, std::vector<std::string> argv,
                                                    size_t max_lines, int64_t timeout_ms, const EnvPairs& env,
                                                    LinesNotShown* rest = nullptr) {
  if (auto missing = missing_folder(folder)) return fail(std::move(*missing));
  std::string program = argv.front();
  auto proc = Process::spawn({.argv = std::move(argv), .cwd = folder, .env = env, .stderr_mode = ChildOutput::Null});
  if (!proc) return fail(proc.error());
  UniqueFd out = proc->take_stdout();
  std::vector<std::string> lines;
  std::string pending;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
  // One read of the output into `buf`: the bytes read, 0 at its end (or on a
  // read error), nothing once the time is up.
  auto read_some = [&]() -> std::optional<size_t> {
    for (;;) {
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return size_t{0};
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      ::usleep(2000);
    }
  };
  while (lines.size() < max_lines) {
    const std::optional<size_t> n = read_some();
    if (!n) {
      proc->kill_tree();
      return fail(fmt::format("{} took longer than {} s and was stopped", program, timeout_ms / 1000));
    }
    if (*n == 0) break;
    pending.append(buf, *n);
    size_t start = 0, nl;
    while (lines.size() < max_lines && (nl = pending.find('\n', start)) != std::string::npos) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(sanitize_utf8(line));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (lines.size() < max_lines && !pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    lines.push_back(sanitize_utf8(line));
    pending.clear();
  }
  if (rest != nullptr && lines.size() == max_lines) {
    // Counting only: a past-the-limit diff says how much it leaves out.
    bool open_line = false;
    auto count = [&](std::string_view block) {
      for (char c : block) {
        if (c == '\n') ++rest->lines;
        open_line = c != '\n';
      }
    };
    count(pending);
    for (;;) {
      const std::optional<size_t> n = read_some();
      if (!n) {
        rest->at_least = true;
        break;
      }
      if (*n == 0) break;
      count(std::string_view(buf, *n));
    }
    if (open_line) ++rest->lines;
  }
  proc->kill_tree();
  return lines;
}

}  // namespace

Result<std::string> run_tool(const fs::path& folder, const std::string& program, const std::vector<std::string>& args,
                             int64_t timeout_ms) {
  auto out = run_tool_output(folder, program, args, timeout_ms);
  if (!out) return out;
  return std::string(trimmed(*out));
}

// Commit and discard run hooks and filters of the user's own choosing, which
// may take long: they get the task backstop, not the UI scans' limit.
Result<void> git_commit_all(const fs::path& folder, const std::string& message) {
  if (auto r = run_tool(folder, "git", {"add", "-A"}, TASK_TIMEOUT_MS); !r) return fail(r.error());
  if (auto r = run_tool(folder, "git", {"commit", "-m", message}, TASK_TIMEOUT_MS); !r) return fail(r.error());
  return {};
}

// Unstaging first and then restoring from the index brings tracked files back
// and leaves files that were never committed on disk, untracked again (a
// failed Commit has staged every untracked file).
Result<void> git_discard_changes(const fs::path& folder) {
  if (auto r = run_tool(folder, "git", {"restore", "--staged", "--", "."}, TASK_TIMEOUT_MS); !r) return fail(r.error());
  if (auto r = run_tool(folder, "git", {"restore", "--worktree", "--", "."}, TASK_TIMEOUT_MS); !r)
    return fail(r.error());
  return {};
}

namespace {
std::shared_ptr<GitTask> start_git_task(std::function<Result<void>()> job) {
  auto task = std::make_shared<GitTask>();
  std::thread([task, job = std::move(job)] {
    Result<void> r = job();
    task->outcome.set(std::move(r));
    wake_desk();  // the desk shows the outcome at once
  }).detach();
  return task;
}
}  // namespace

std::shared_ptr<GitTask> start_git_commit_all(const fs::path& folder, const std::string& message) {
  return start_git_task([folder, message] { return git_commit_all(folder, message); });
}

std::shared_ptr<GitTask> start_git_discard_changes(const fs::path& folder) {
  return start_git_task([folder] { return git_discard_changes(folder); });
}

bool GitTask::running() const { return !outcome.get().has_value(); }

Result<fs::path> create_worktree(const fs::path& folder) {
  auto top = run_tool(folder, "git", {"rev-parse", "--show-toplevel"});
  if (!top) return fail(top.error());
  fs::path t(*top);
  std::string name = t.filename().string();
  if (name.empty()) name = "repo";
  fs::path parent = t.parent_path();
  if (parent.empty() || parent == t) return fail("repository has no parent folder");
  for (int i = 1; i <= 99; ++i) {
    std::string leaf = fmt::format("{}-wt-{}", name, i);
    fs::path candidate = parent / leaf;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(candidate, ec))) continue;
    if (auto r = run_tool(folder, "git", {"worktree", "add", candidate.string(), "-b", leaf}); !r) return fail(r.error());
    return candidate;
  }
  return fail("no free worktree name");
}

Result<GitChanges> git_changes(const fs::path& folder) {
  if (auto missing = missing_folder(folder)) return fail(std::move(*missing));
  const ScanArgs plain(folder, false);
  auto inside = run_tool_output(folder, "git", {"rev-parse", "--is-inside-work-tree"}, GIT_UI_TIMEOUT_MS, plain.env());
  if (inside) inside = std::string(trimmed(*inside));
  if (!inside || *inside != "true") return fail(NOT_A_REPO);
  GitChanges changes;
  const ScanArgs scan_args(folder);
  // Before the first commit HEAD names nothing and "diff HEAD" fails, which
  // would hide staged files that Commit is about to commit: compare with the
  // empty tree instead (its id depends on the repository's hash).
  std::string base = "HEAD";
  if (!run_tool_output(folder, "git", {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, GIT_UI_TIMEOUT_MS,
                       plain.env())) {
    auto empty_tree = run_tool_output(folder, "git", {"hash-object", "-t", "tree", "/dev/null"}, GIT_UI_TIMEOUT_MS,
                                      plain.env());
    if (empty_tree) base = std::string(trimmed(*empty_tree));
  }

  // -z: NUL-separated records with paths as they are. A rename gives an empty
  // path field followed by the old and the new path. "--" keeps a file named
  // like the base from making the base ambiguous.
  auto numstat = run_tool_output(folder, "git",
                                 {"diff", base, "--numstat", "-z", "--no-ext-diff", "--no-textconv", "--"},
                                 GIT_UI_TIMEOUT_MS, scan_args.env());
  if (numstat) {
    auto fields = split(*numstat, '\0');
    for (size_t i = 0; i < fields.size(); ++i) {
      auto parts = split(fields[i], '\t');
      if (parts.size() < 2) continue;
      std::string path;
      if (parts.size() >= 3 && !parts[2].empty()) {
        path = std::string(fields[i].substr(parts[0].size() + parts[1].size() + 2));
      } else if (i + 2 < fields.size()) {
        path = std::string(fields[i + 2]);
        i += 2;
      } else {
        continue;
      }
      changes.files.push_back({sanitize_utf8(path), parse_count(parts[0]), parse_count(parts[1])});
    }
  }

  auto untracked = run_tool_output(folder, "git", {"ls-files", "--others", "--exclude-standard", "-z"},
                                   GIT_UI_TIMEOUT_MS, scan_args.env());
  if (untracked) {
    size_t n = 0;
    for (auto rel : split(*untracked, '\0')) {
      if (rel.empty()) continue;
      if (n++ == MAX_UNTRACKED) break;
      changes.files.push_back({fmt::format("{} (new)", sanitize_utf8(rel)), count_text_lines(folder / std::string(rel)), 0});
    }
  }

  if (auto diff =
          first_output_lines(folder, {"git", "diff", base, "--no-color", "--no-ext-diff", "--no-textconv", "--"},
                             MAX_DIFF_LINES, GIT_UI_TIMEOUT_MS, scan_args.env(), &changes.diff_not_shown))
    changes.diff_lines = std::move(*diff);
  return changes;
}

RepoInfo git_branch_info(const fs::path& folder) {
  RepoInfo info;
  info.path = folder;
  // "/src/app/" names "app": trailing separators are not a component.
  std::string shown = folder.string();
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  info.name = fs::path(shown).filename().string();
  if (info.name.empty()) info.name = folder.string();
  const ScanArgs scan(folder, false);  // these read no file contents
  auto git = [&](std::vector<std::string> args) -> Result<std::string> {
    auto out = run_tool_output(folder, "git", args, GIT_UI_TIMEOUT_MS, scan.env());
    if (!out) return out;
    return std::string(trimmed(*out));
  };
  auto branch = git({"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) {
    // A repository without commits has no HEAD to resolve, but its branch
    // name is still known.
    branch = git({"symbolic-ref", "--short", "HEAD"});
    if (!branch) return info;
  }
  info.is_repo = true;
  info.branch = *branch;
  // Full names, so a branch that shares its name with a tag is not listed as
  // "heads/x" (which git switch refuses). A detached HEAD lists as git's own
  // "(HEAD detached at ...)": that is the current position, not a branch.
  if (auto list = git({"branch", "--format=%(HEAD)%(refname)"})) {
    constexpr std::string_view HEADS = "refs/heads/";
    for (auto line : split(*list, '\n')) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // "*" marks the current entry, a space the others (trimmed off the first line).
      const bool current = line.starts_with('*');
      if (current || line.starts_with(' ')) line.remove_prefix(1);
      if (line.starts_with(HEADS)) {
        line.remove_prefix(HEADS.size());
        info.branches.emplace_back(line);
        if (current) info.branch = std::string(line);
      } else if (current && !line.empty()) {
        info.branch = std::string(line);
      }
    }
  }
  return info;
}

namespace {
// Push and gh run unseen on a task thread. Started from a terminal, they
// could open it to ask for credentials and wait there for the backstop; in
// a session of their own with prompts off, a missing credential fails at
// once with git's own message.
Result<std::string> run_unattended(const fs::path& folder, const std::string& program,
                                   const std::vector<std::string>& args) {
  auto out = run_tool_output(folder, program, args, TASK_TIMEOUT_MS, {{"GIT_TERMINAL_PROMPT", "0"}}, true);
  if (!out) return out;
  return std::string(trimmed(*out));
}
}  // namespace

Result<std::string> push_and_open_pr(const fs::path& folder) {
  if (auto r = run_unattended(folder, "git", {"push", "-u", "origin", "HEAD"}); !r) return fail(r.error());
  auto pr = run_unattended(folder, "gh", {"pr", "create", "--fill"});
  if (!pr) return fail(pr.error());
  size_t nl = pr->rfind('\n');
  return nl == std::string::npos ? *pr : pr->substr(nl + 1);
}

}  // namespace brinvel
