// Start-up: hold the home folder (one program per folder), describe
// Brinvel's own window, build the application object in it and run the loop
// until the window closes; then leave with _Exit so that detached task
// threads never race static destructors.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app.h"
#include "desk/system/instance.h"
#include "desk/system/settings.h"
#include "gui/window.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything reads or writes the home folder.
  auto held = brinvel::hold_home_folder(brinvel::desk_home_dir());
  if (!held) {
    std::fprintf(stderr, "%s\n", held.error().c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  auto options = brinvel::brinvel_window_options();
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  auto ran = brinvel::gui::run_native(*options, [](brinvel::gui::Context& ctx) {
    brinvel::use_clipboard_pictures(ctx);
    return std::make_unique<brinvel::BrinvelApp>(ctx);
  });
  if (!ran) std::fprintf(stderr, "Brinvel could not open its window: %s\n", ran.error().c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(ran ? EXIT_SUCCESS : EXIT_FAILURE);
}
