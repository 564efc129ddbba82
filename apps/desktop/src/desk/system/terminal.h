// The code view's terminal commands (run through bash in the session folder,
// output appended to a bounded shared log) and the recent project folders.
#pragma once
#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brinvel {

namespace fs = std::filesystem;

struct TerminalLog {
  std::mutex mutex;
  std::string text;
  // One command runs at a time, so outputs are never spliced together; the
  // commands typed meanwhile wait here, oldest first, for the one running.
  bool running = false;
  std::deque<std::string> waiting;
};

// Appends `text` and keeps the log bounded: past 400,000 bytes it is cut back
// to about its last 300,000, on a character boundary.
void append_terminal_log(TerminalLog& log, std::string_view text);

// Appends "$ {command}\n" and runs the command on a detached thread; its
// output (standard output and error in the order they came) is appended as
// it arrives, then "(exit N)" on failure and a closing line feed. Every
// append wakes the desk. While a command of the same log runs, the new one
// waits in `waiting` and starts (echo first) when those before it have ended;
// after kill_terminal_commands the waiting ones are dropped.
void spawn_terminal_command(const fs::path& folder, const std::string& command, std::shared_ptr<TerminalLog> log);
void run_terminal_command_task(const std::string& command, const fs::path& folder, TerminalLog& log);
// Kills the process groups of terminal commands still running; the program's
// exit hook calls it.
void kill_terminal_commands();
// For tests: called with a command's process group as it leaves the running
// set (under the set's lock).
void set_terminal_group_observer(std::function<void(pid_t)> observer);

std::vector<fs::path> load_recent_folders();
void save_recent_folders(const std::vector<fs::path>& folders);
// The system's folder picker titled "Open a project folder"; none on cancel.
std::optional<fs::path> pick_project_folder();

}  // namespace brinvel
