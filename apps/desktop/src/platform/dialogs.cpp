#include "platform/dialogs.h"

#include <cstdlib>
#include <limits>

#include "base/process.h"

namespace brinvel::platform {

std::optional<std::filesystem::path> pick_folder(const std::string& title) {
  const char* path = std::getenv("PATH");
  std::vector<std::vector<std::string>> pickers = {
      {"zenity", "--file-selection", "--directory", "--title=" + title},
      {"kdialog", "--getexistingdirectory", ".", "--title", title},
  };
  for (auto& argv : pickers) {
    if (!find_program(argv[0], path ? path : "")) continue;
    // The user may take as long as they like to choose.
    auto out = run_process({.argv = argv, .stderr_mode = ChildOutput::Null},
                           {.timeout_ms = std::numeric_limits<int32_t>::max()});
    if (!out || !out->status.success()) return std::nullopt;  // cancelled
    // The picker ends its answer with a line break; a folder's name may end
    // in spaces of its own.
    std::string_view chosen = out->out;
    if (chosen.ends_with('\n')) chosen.remove_suffix(1);
    if (chosen.ends_with('\r')) chosen.remove_suffix(1);
    if (chosen.empty()) return std::nullopt;
    return std::filesystem::path(std::string(chosen));
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> pick_files(const std::string& title) {
  const char* path = std::getenv("PATH");
  std::vector<std::vector<std::string>> pickers = {
      {"zenity", "--file-selection", "--multiple", "--separator=\n", "--title=" + title},
      {"kdialog", "--getopenfilename", ".", "--multiple", "--separate-output", "--title", title},
  };
  for (auto& argv : pickers) {
    if (!find_program(argv[0], path ? path : "")) continue;
    auto out = run_process({.argv = argv, .stderr_mode = ChildOutput::Null},
                           {.timeout_ms = std::numeric_limits<int32_t>::max()});
    if (!out || !out->status.success()) return {};  // cancelled
    // One path a line: a line feed is the one character a picked name is
    // unlikely to hold.
    std::vector<std::filesystem::path> chosen;
    std::string_view rest = out->out;
    while (!rest.empty()) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) chosen.emplace_back(std::string(line));
    }
    return chosen;
  }
  return {};
}

}  // namespace brinvel::platform
