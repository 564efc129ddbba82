// The application object: the window's options, the four screens (intro,
// login, dashboard, desk) with the decisions between them, the custom title
// bar, and the two diagnostics BRINVEL_PERF (frame times) and BRINVEL_SNAP
// (screenshots) of the first 13 seconds.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "bloom.h"
#include "dashboard/dashboard.h"
#include "desk/system/repaint_handle.h"
#include "gui/context.h"
#include "gui/window.h"
#include "login.h"

namespace brinvel {

struct Desk;

// Draws the chrome over `content`; true when Close was activated this frame.
// `drag` replaces the default drag band (the screen's free strip).
bool window_chrome(const gui::Ui& ui, const gui::Rect& content, bool login_screen, std::optional<gui::Rect> drag);

enum class Screen : uint64_t { Intro = 0, Login = 1, Dashboard = 2, Desk = 3 };

// Seconds and points of the screens' timing and layout.
inline constexpr double INTRO_SKIP_TO = 7.6;
inline constexpr double LOGIN_FADE_FROM = 9.0;
inline constexpr double INTRO_END = 10.0;
inline constexpr float INTRO_TITLE_BAND = 42;
inline constexpr float FIRST_DESK_SHARE = 0.92f;
inline constexpr float FIRST_DESK_BOTTOM_KEEP = 48;
inline constexpr float WINDOW_BUTTONS_WIDTH = 112;
inline constexpr double DIAGNOSTICS_WINDOW = 13.0;
inline constexpr double SNAPSHOT_PERIOD = 0.7;
inline constexpr uint64_t MAX_MODEL_INDEX = 21;
inline constexpr gui::Vec2 START_WINDOW_SIZE{884, 552};
inline constexpr gui::Color32 APP_BACKGROUND = gui::Color32::grey(33);

// The window Brinvel opens: title, sizes, the bundled icon, undecorated and
// transparent. Fails only when the bundled icon cannot be decoded.
Result<gui::WindowOptions> brinvel_window_options();
// Lets Ctrl+V and Shift+Insert paste a picture from the system clipboard
// (through xclip; without it only text pastes).
void use_clipboard_pictures(gui::Context& ctx);

struct AppState {
  AppState();
  ~AppState();
  AppState(AppState&&) noexcept;

  BloomIntro bloom;
  LoginState login;
  Dashboard dashboard;
  std::unique_ptr<Desk> desk;
  Screen screen = Screen::Intro;
  double intro_started_at = 0;  // GUI clock when the intro began; 0 = not yet
  bool desk_window_sized = false;

  // What other threads wake the loop through: MCP tasks when they finish,
  // agent workers when they send the browser a request, terminal output and
  // task notices. Cleared on exit, before the window goes.
  RepaintHandle wakes;

  // Diagnostics, read from the environment once.
  std::optional<std::string> perf_path, snap_folder;
  std::optional<double> last_frame_at;  // for the frame-time line
};

// Reads BRINVEL_START (and the two diagnostics), builds the desk and the
// screens' states. The environment is read here, once.
AppState new_app(gui::Context& ctx);
void app_update(AppState& app, gui::Ui& ui);
// The exit hook: releases the intro's GPU objects when the context is still
// there and ends the terminal commands' process groups.
void app_on_exit(AppState& app, bool has_gl);
// Points the threads' wake hooks (MCP tasks, the browser bridge, desk
// notices) at `ctx` through the app's handle, which app_on_exit clears.
void connect_wakes(AppState& app, gui::Context& ctx);
// The login page reported completion: stores the chosen model (capped) in
// both model settings and saves them; without one nothing is written.
void complete_login(AppState& app);

// The whole number of snapshot periods in `now` (0 for negative times).
uint64_t snapshot_slot(double now);
// "{folder}/f{slot:03}.ppm" holding the image as binary PPM; failures ignored.
void save_snapshot_ppm(const std::string& folder, uint64_t slot, const gui::ImageRgba& image);
// One frame-time line: "{now:.3} {delta_ms:.2}\n".
std::string perf_line(double now, double delta_ms);
// The last slot a snapshot was asked for; process-wide, swapped atomically.
void reset_snapshot_slot_for_tests();

// Adapts the application object to the window's loop.
// After on_exit the state is left alone: the program leaves with _Exit, so
// session workers and task threads never meet the desk's destructors.
class BrinvelApp : public gui::App {
 public:
  explicit BrinvelApp(gui::Context& ctx) : state_(std::make_unique<AppState>(new_app(ctx))) {
    connect_wakes(*state_, ctx);
  }
  void update(gui::Ui& ui) override { app_update(*state_, ui); }
  void on_exit(bool has_gl) override {
    app_on_exit(*state_, has_gl);
    (void)state_.release();
  }

 private:
  std::unique_ptr<AppState> state_;
};

}  // namespace brinvel
