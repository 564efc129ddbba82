/*
 * Starts Xvfb with its standard output as a pipe and reads the chosen display number from it, then
 * keeps the process as a member so that the server lives as long as the object.
 */
#include "support/xvfb.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace brinvel::testing {

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string_view(ci) != "false";
}

bool Xvfb::start(int width, int height) {
  auto path = find_program("Xvfb", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  if (!path) return false;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -displayfd: the server picks a free display number and writes it to us.
  auto p = Process::spawn({.argv = {path->string(), "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"},
                           .stdout_mode = ChildOutput::Pipe,
                           .stderr_mode = ChildOutput::Null});
  if (!p) {
    ADD_FAILURE() << p.error();
    return true;
  }
  process_ = std::move(*p);
  UniqueFd out = process_.take_stdout();
  std::string number;
  // The number counts as whole only once its newline has come, as a read may return part of it.
  // Polling in 100 ms slices lets the 20 s deadline be checked while the server is silent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd pfd{out.get(), POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = read(out.get(), buf, sizeof buf);
    // End of file or a read error: no number can follow.
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  if (number.find('\n') == std::string::npos) {
    ADD_FAILURE() << "Xvfb would not start";
    return true;
  }
  // "99\n" becomes ":99".
  name_ = ":" + number.substr(0, number.find('\n'));
  return true;
}

}  // namespace brinvel::testing
