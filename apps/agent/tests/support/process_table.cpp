/*
 * Reads process states and groups from Linux's /proc, so that tests can tell whether processes
 * have ended, and polls for such conditions. Both queries go through read_stat(), and a process
 * whose entry cannot be read counts as gone.
 */
#include "support/process_table.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace brinvel::testing {

namespace {

struct StatLine {
  char state = 0;
  pid_t pgrp = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid pgrp ..."; comm may hold spaces.
bool read_stat(const std::string& pid, StatLine& out) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // Searched from the end because comm may itself hold a ')': in "12 (a) b) S 1 12" the fields
  // start after the second one.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  pid_t ppid = 0;
  rest >> out.state >> ppid >> out.pgrp;
  return static_cast<bool>(rest);
}

}  // namespace

bool is_live(pid_t pid) {
  StatLine s;
  // A zombie keeps its entry until its parent reaps it, so finding the entry is not enough.
  return read_stat(std::to_string(pid), s) && s.state != 'Z' && s.state != 'X';
}

bool group_has_live_members(pid_t pgid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    // Only names made of digits are processes; entries such as "self" or "meminfo" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    StatLine s;
    if (read_stat(name, s) && s.pgrp == pgid && s.state != 'Z' && s.state != 'X') return true;
  }
  return false;
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    // Checked after `cond`, so the condition is tried at least once even with a timeout of 0.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace brinvel::testing
