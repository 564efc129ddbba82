#include "desk/system/terminal.h"

#include <csignal>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "desk/system/settings.h"
#include "platform/dialogs.h"

namespace brinvel {

namespace {

constexpr size_t LOG_MAX = 400'000;
constexpr size_t LOG_KEEP = 300'000;
constexpr size_t MAX_RECENT = 6;

// Process groups of running terminal commands, so they can be ended with the
// program.
std::mutex running_mutex;
std::set<pid_t> running_groups;
std::function<void(pid_t)> group_observer;  // set by tests only, before commands run

std::vector<std::string> shell_argv(const std::string& command) {
  if (find_program("bash", std::getenv("PATH") ? std::getenv("PATH") : "")) {
    return {"bash", "--noprofile", "--norc", "-c", command};
  }
  return {"/bin/sh", "-c", command};
}

}  // namespace

void append_terminal_log(TerminalLog& log, std::string_view text) {
  std::lock_guard lock(log.mutex);
  log.text += text;
  if (log.text.empty() || log.text.back() != '\n') log.text += '\n';
  if (log.text.size() > LOG_MAX) {
    size_t cut = ceil_char_boundary(log.text, log.text.size() - LOG_KEEP);
    log.text.erase(0, cut);
  }
}

void run_terminal_command_task(const std::string& command, const fs::path& folder, TerminalLog& log) {
  auto track = [](pid_t pid) {
    std::lock_guard lock(running_mutex);
    running_groups.insert(pid);
  };
  // The group leaves the set before the child is reaped, so a kill at exit
  // can never reach a process that has since been given the same id.
  auto untrack = [](pid_t pid) {
    std::lock_guard lock(running_mutex);
    running_groups.erase(pid);
    if (group_observer) group_observer(pid);
  };
  // No time limit: a terminal command runs until it ends by itself.
  auto out = run_process({.argv = shell_argv(command), .cwd = folder},
                         {.timeout_ms = std::numeric_limits<int32_t>::max(),
                          .output_cap = 64 << 20,
                          .on_started = track,
                          .on_ended = untrack});
  std::string text;
  if (!out) {
    text = fmt::format("{}\n", out.error());
  } else {
    text = sanitize_utf8(out->out) + sanitize_utf8(out->err);
    if (out->status.exit_code() != 0) text += fmt::format("(exit {})\n", out->status.exit_code());
  }
  if (text.empty()) return;  // nothing printed and exit 0: nothing after the echo line
  append_terminal_log(log, text);
}

void spawn_terminal_command(const fs::path& folder, const std::string& command, std::shared_ptr<TerminalLog> log) {
  append_terminal_log(*log, fmt::format("$ {}\n", command));
  std::thread([command, folder, log] { run_terminal_command_task(command, folder, *log); }).detach();
}

void set_terminal_group_observer(std::function<void(pid_t)> observer) {
  std::lock_guard lock(running_mutex);
  group_observer = std::move(observer);
}

void kill_terminal_commands() {
  std::lock_guard lock(running_mutex);
  for (pid_t g : running_groups) ::kill(-g, SIGKILL);
}

std::vector<fs::path> load_recent_folders() {
  std::vector<fs::path> out;
  auto text = read_file_bytes(desk_home_dir() / "recent_folders.txt");
  if (!text) return out;
  std::string_view rest(*text);
  while (!rest.empty() && out.size() < MAX_RECENT) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::error_code ec;
    if (fs::is_directory(fs::path(line), ec)) out.emplace_back(line);
  }
  return out;
}

void save_recent_folders(const std::vector<fs::path>& folders) {
  fs::path home = desk_home_dir();
  (void)create_dirs(home, 0700);
  std::string text;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i) text += '\n';
    text += sanitize_utf8(folders[i].string());
  }
  (void)write_file_atomic(home / "recent_folders.txt", text);
}

std::optional<fs::path> pick_project_folder() { return platform::pick_folder("Open a project folder"); }

}  // namespace brinvel
