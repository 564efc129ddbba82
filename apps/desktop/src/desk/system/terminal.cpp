#include "desk/system/terminal.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/home_file.h"
#include "base/process.h"
#include "base/text.h"
#include "desk/system/settings.h"
#include "desk/system/wake.h"
#include "desk/system/work_folder.h"
#include "platform/dialogs.h"

namespace brinvel {

namespace {

constexpr size_t LOG_MAX = 400'000;
constexpr size_t LOG_KEEP = 300'000;
constexpr size_t MAX_RECENT = 6;
constexpr int64_t PIPE_GRACE_MS = 2'000;

// Process groups of running terminal commands, so they can be ended with the
// program.
std::mutex running_mutex;
std::set<pid_t> running_groups;
std::function<void(pid_t)> group_observer;  // set by tests only, before commands run
// Moves at every kill_terminal_commands: commands waiting then never start.
std::atomic<uint64_t> kill_generation{0};

std::vector<std::string> shell_argv(const std::string& command) {
  if (find_program("bash", std::getenv("PATH") ? std::getenv("PATH") : "")) {
    return {"bash", "--noprofile", "--norc", "-c", command};
  }
  return {"/bin/sh", "-c", command};
}

}  // namespace

namespace {

// Cuts a log past 400,000 bytes back to about its last 300,000, starting on
// a character boundary. The caller holds the log's lock.
void trim_log(std::string& text) {
  if (text.size() <= LOG_MAX) return;
  text.erase(0, ceil_char_boundary(text, text.size() - LOG_KEEP));
}

void append_output(TerminalLog& log, std::string_view text) {
  if (text.empty()) return;
  {
    std::lock_guard lock(log.mutex);
    log.text += text;
    trim_log(log.text);
  }
  wake_desk();
}

}  // namespace

void append_terminal_log(TerminalLog& log, std::string_view text) {
  {
    std::lock_guard lock(log.mutex);
    log.text += text;
    if (log.text.empty() || log.text.back() != '\n') log.text += '\n';
    trim_log(log.text);
  }
  wake_desk();
}

void run_terminal_command_task(const std::string& command, const fs::path& folder, TerminalLog& log) {
  if (auto missing = missing_folder(folder)) {
    append_terminal_log(log, *missing + "\n");
    return;
  }
  // Both streams in one pipe: the log shows them in the order they came.
  auto proc = Process::spawn(
      {.argv = shell_argv(command), .cwd = folder, .stdout_mode = ChildOutput::Pipe, .stderr_mode = ChildOutput::Merge});
  if (!proc) {
    append_terminal_log(log, fmt::format("{}\n", proc.error()));
    return;
  }
  const pid_t group = proc->pid();
  {
    std::lock_guard lock(running_mutex);
    running_groups.insert(group);
  }
  UniqueFd out = proc->take_stdout();

  // Output reaches the log as it arrives (a dev server never ends), never
  // split inside a character. No time limit: the command runs until it ends
  // by itself or the program ends it at exit.
  std::string carry;
  char buf[65536];
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  for (;;) {
    if (ended_at && std::chrono::steady_clock::now() >= *ended_at + std::chrono::milliseconds(PIPE_GRACE_MS)) break;
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {proc->exit_fd(), POLLIN, 0}};
    const int nfds = !ended_at && proc->exit_fd() >= 0 ? 2 : 1;
    int timeout = -1;
    if (ended_at) {
      // Something it started in the background may hold the output open:
      // read what comes for a moment after it ends, then stop waiting.
      const auto left = *ended_at + std::chrono::milliseconds(PIPE_GRACE_MS) - std::chrono::steady_clock::now();
      timeout = static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    } else if (proc->exit_fd() < 0) {
      timeout = 100;  // no pidfd: look at the child now and then
    }
    const int ready = ::poll(fds, nfds, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // end of output
      carry.append(buf, static_cast<size_t>(n));
      const size_t cut = incomplete_utf8_tail(carry);
      append_output(log, sanitize_utf8(std::string_view(carry).substr(0, cut)));
      carry.erase(0, cut);
      continue;
    }
    if (ended_at) {
      if (ready == 0) break;  // the grace is over
      continue;
    }
    if (nfds == 2 ? (fds[1].revents & POLLIN) != 0 : (proc->peek() && proc->peek()->has_value()))
      ended_at = std::chrono::steady_clock::now();
  }
  out.reset();

  auto status = proc->wait_exit(-1);
  // The group leaves the set before the child is reaped, so a kill at exit
  // can never reach a process that has since been given the same id.
  {
    std::lock_guard lock(running_mutex);
    running_groups.erase(group);
    if (group_observer) group_observer(group);
  }
  (void)proc->reap();

  {
    std::lock_guard lock(log.mutex);
    log.text += sanitize_utf8(carry);
    if (status && *status && (*status)->exit_code() != 0) log.text += fmt::format("(exit {})\n", (*status)->exit_code());
    if (!log.text.empty() && log.text.back() != '\n') log.text += '\n';
    trim_log(log.text);
  }
  wake_desk();
}

void spawn_terminal_command(const fs::path& folder, const std::string& command, std::shared_ptr<TerminalLog> log) {
  {
    std::lock_guard lock(log->mutex);
    if (log->running) {
      log->waiting.push_back(command);
      wake_desk();
      return;
    }
    log->running = true;
  }
  append_terminal_log(*log, fmt::format("$ {}\n", command));
  std::thread([command, folder, log] {
    std::string next = command;
    for (;;) {
      const uint64_t generation = kill_generation.load();
      wake_desk();  // the echo shows
      run_terminal_command_task(next, folder, *log);
      std::lock_guard lock(log->mutex);
      // Ended with the program (or by a test's kill): nothing more starts.
      if (log->waiting.empty() || kill_generation.load() != generation) {
        log->waiting.clear();
        log->running = false;
        break;
      }
      next = std::move(log->waiting.front());
      log->waiting.pop_front();
      log->text += fmt::format("$ {}\n", next);
      trim_log(log->text);
    }
    wake_desk();
  }).detach();
}

void set_terminal_group_observer(std::function<void(pid_t)> observer) {
  std::lock_guard lock(running_mutex);
  group_observer = std::move(observer);
}

void kill_terminal_commands() {
  std::lock_guard lock(running_mutex);
  kill_generation.fetch_add(1);
  for (pid_t g : running_groups) ::kill(-g, SIGKILL);
}

std::vector<fs::path> load_recent_folders() {
  std::vector<fs::path> out;
  auto text = read_home_file(desk_home_dir() / "recent_folders.txt");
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
