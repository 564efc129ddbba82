/*
 * Runs the program's window: each update paints the background, draws the current screen, then
 * puts the window buttons and resize edges over it and writes diagnostics if asked. AppState holds
 * the screen, which moves from intro to login or desk, from login to desk, and back to login on
 * sign-out. Dashboard and desk hand back the strip that drags the window, and the window chrome
 * uses it in the same frame. Start-up code here builds the window options, AppState and the wakes;
 * the exit function clears the wakes and ends child processes.
 */
#include "app.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "account.h"
#include "assets.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "desk/browser/bridge.h"
#include "desk/mcp/servers.h"
#include "desk/mod/frame.h"
#include "platform/picture.h"
#include "desk/mod/start_view.h"
#include "desk/system/links.h"
#include "desk/system/models.h"
#include "desk/system/settings.h"
#include "desk/system/terminal.h"
#include "desk/system/wake.h"
#include "gui/image.h"

namespace brinvel {

using gui::Color32;
using gui::CursorIcon;
using gui::Id;
using gui::Rect;
using gui::ResizeDirection;
using gui::Sense;
using gui::Stroke;
using gui::Vec2;

namespace {

constexpr Color32 HOVER_LIGHT = Color32::white_alpha(24);
constexpr Color32 HOVER_CLOSE = Color32::rgb(202, 56, 63);
constexpr Color32 FOCUS_OUTLINE = Color32::white_alpha(220);
constexpr Color32 GLYPH_LOGIN = Color32::rgb(26, 48, 65);
constexpr Color32 GLYPH = Color32::grey(155);
constexpr Color32 GLYPH_ON_RED = Color32::grey(242);
constexpr float GLYPH_WIDTH = 1.3f;

// The order matches the index in window_chrome: 0 minimizes, 1 toggles the size, 2 closes.
constexpr const char* BUTTON_LABELS[3] = {"Minimize", "Maximize or restore", "Close"};

// `rect` derives the zone from the window rectangle. A plain function pointer is enough because
// the lambdas in ZONES capture nothing.
struct Zone {
  Rect (*rect)(const Rect&);
  ResizeDirection direction;
  CursorIcon cursor;
};

// Corners are 10 x 10 points and edges 4 points thick. Edges start and stop 10 points in, so they
// meet the corners without overlapping: in a 1000 x 600 window at the origin, North covers x 10 to
// 990 and y 0 to 4.
const std::array<Zone, 8> ZONES = {{
    {[](const Rect& r) { return Rect(r.left(), r.top(), r.left() + 10, r.top() + 10); }, ResizeDirection::NorthWest,
     CursorIcon::ResizeNwSe},
    {[](const Rect& r) { return Rect(r.right() - 10, r.top(), r.right(), r.top() + 10); }, ResizeDirection::NorthEast,
     CursorIcon::ResizeNeSw},
    {[](const Rect& r) { return Rect(r.left(), r.bottom() - 10, r.left() + 10, r.bottom()); },
     ResizeDirection::SouthWest, CursorIcon::ResizeNeSw},
    {[](const Rect& r) { return Rect(r.right() - 10, r.bottom() - 10, r.right(), r.bottom()); },
     ResizeDirection::SouthEast, CursorIcon::ResizeNwSe},
    {[](const Rect& r) { return Rect(r.left() + 10, r.top(), r.right() - 10, r.top() + 4); }, ResizeDirection::North,
     CursorIcon::ResizeVertical},
    {[](const Rect& r) { return Rect(r.left() + 10, r.bottom() - 4, r.right() - 10, r.bottom()); },
     ResizeDirection::South, CursorIcon::ResizeVertical},
    {[](const Rect& r) { return Rect(r.left(), r.top() + 10, r.left() + 4, r.bottom() - 10); }, ResizeDirection::West,
     CursorIcon::ResizeHorizontal},
    {[](const Rect& r) { return Rect(r.right() - 4, r.top() + 10, r.right(), r.bottom() - 10); }, ResizeDirection::East,
     CursorIcon::ResizeHorizontal},
}};

}  // namespace

// Returns true in the frame the close button is clicked and leaves closing to the caller; the
// other window commands are sent from here. Without a value in `drag` a default strip is used,
// while an empty rectangle means no drag strip at all.
bool window_chrome(const gui::Ui& ui, const Rect& R, bool login_screen, std::optional<Rect> drag) {
  const gui::ViewportInfo& vp = ui.viewport();
  const bool fullscreen = vp.fullscreen;
  // Fullscreen counts as maximized here: it shows the restore glyph and has no resize edges.
  const bool maxed = fullscreen || vp.maximized;
  const gui::Painter painter = ui.painter();

  // The default strip is 42 points high and stops 126 from the right edge, 8 points before the
  // first button, which starts at 118.
  const Rect drag_rect = drag.value_or(Rect(R.left(), R.top(), R.right() - 126, R.top() + 42));
  // An empty area (the desk's tabs fill the strip) is no widget at all.
  const gui::Response d =
      drag_rect.is_positive() ? ui.interact(drag_rect, Id::of("window_drag"), Sense::click_and_drag()) : gui::Response{};
  if (!fullscreen) {
    // The double click is tested first, so one frame never both toggles the size and starts a
    // drag.
    if (d.double_clicked) ui.send(gui::viewport::Maximized{!maxed});
    else if (d.drag_started) ui.send(gui::viewport::StartDrag{});
  }

  bool close = false;
  for (int i = 0; i < 3; ++i) {
    const float top = R.top() + (drag ? 11.0f : 16.0f);
    // Buttons 32 wide in steps of 34 leave gaps of 2. With the right edge at 1000 they start at
    // 882, 916 and 950, and the last ends at 982.
    const Rect b = Rect::from_min_size(Vec2(R.right() - 118 + 34.0f * i, top), Vec2(32, 24));
    const Vec2 c = b.center();
    const gui::Response r = ui.interact(b, Id::of("window_control", i), Sense::click());
    ui.describe(r, gui::Role::Button, BUTTON_LABELS[i]);
    if (r.hovered) ui.set_cursor(CursorIcon::PointingHand);
    const bool lit = r.hovered || r.has_focus;
    if (lit) painter.rect_filled(b, 6, i == 2 ? HOVER_CLOSE : HOVER_LIGHT);
    if (r.has_focus) painter.rect_stroke(b, 6, Stroke{1, FOCUS_OUTLINE}, gui::StrokeKind::Middle);
    // The lit close button is red on every screen, so its light glyph is chosen before the login
    // colour is considered.
    const Color32 glyph = (i == 2 && lit) ? GLYPH_ON_RED : login_screen ? GLYPH_LOGIN : GLYPH;
    const Stroke s{GLYPH_WIDTH, glyph};
    if (i == 0) {
      painter.line_segment({c.x - 4.5f, c.y + 1.5f}, {c.x + 4.5f, c.y + 1.5f}, s);
      if (r.clicked) ui.send(gui::viewport::Minimized{true});
    } else if (i == 1) {
      // The restore glyph: two lines show the top and right edges of a rear window, up and to the
      // right of the front box.
      if (maxed) {
        painter.line_segment({c.x - 1.5f, c.y - 4.5f}, {c.x + 4.5f, c.y - 4.5f}, s);
        painter.line_segment({c.x + 4.5f, c.y - 4.5f}, {c.x + 4.5f, c.y + 1.5f}, s);
        painter.rect_stroke(Rect(c.x - 4.5f, c.y - 2.5f, c.x + 2.5f, c.y + 4.5f), 1, s, gui::StrokeKind::Middle);
      } else {
        painter.rect_stroke(Rect(c.x - 4.5f, c.y - 4.5f, c.x + 4.5f, c.y + 4.5f), 1, s, gui::StrokeKind::Middle);
      }
      // In fullscreen this button only leaves fullscreen; otherwise it switches between maximized
      // and restored.
      if (r.clicked) {
        if (fullscreen) ui.send(gui::viewport::Fullscreen{false});
        else ui.send(gui::viewport::Maximized{!maxed});
      }
    } else {
      painter.line_segment({c.x - 3.5f, c.y - 3.5f}, {c.x + 3.5f, c.y + 3.5f}, s);
      painter.line_segment({c.x + 3.5f, c.y - 3.5f}, {c.x - 3.5f, c.y + 3.5f}, s);
      if (r.clicked) close = true;
    }
  }

  if (!maxed) {
    for (size_t k = 0; k < ZONES.size(); ++k) {
      const gui::Response r = ui.interact(ZONES[k].rect(R), Id::of("resize_edge", static_cast<int>(k)), Sense::drag());
      if (r.hovered || r.dragged) ui.set_cursor(ZONES[k].cursor);
      if (r.drag_started) ui.send(gui::viewport::BeginResize{ZONES[k].direction});
    }
  }
  return close;
}


namespace {

// The slot of the last requested snapshot. The maximum stands for none yet, so slot 0 counts as
// new.
std::atomic<uint64_t> SNAPSHOT_SLOT{std::numeric_limits<uint64_t>::max()};

// Unlike env_path, this returns an empty value as an empty string and treats bytes that aren't
// UTF-8 as unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return std::nullopt;
  return std::string(v);
}

// A pointer press below the title band, or any key.
bool intro_input(const gui::Ui& ui, const Rect& content) {
  const gui::InputState& in = ui.input();
  if (in.any_key_pressed()) return true;
  for (gui::PointerButton b : {gui::PointerButton::Primary, gui::PointerButton::Secondary, gui::PointerButton::Middle})
    for (Vec2 p : in.press_positions(b))
      if (content.contains(p) && p.y > content.top() + INTRO_TITLE_BAND) return true;
  return false;
}

void intro_screen(AppState& app, const gui::Ui& ui, const Rect& content, double now, bool input) {
  // An intro_started_at of 0 means the intro has not begun, so the first frame has an elapsed time
  // of 0.
  const double start = app.intro_started_at == 0 ? now : app.intro_started_at;
  const double elapsed = now - start;
  // Input after INTRO_SKIP_TO has no effect; otherwise it would throw the animation back to that
  // point.
  const bool skip = input && elapsed < INTRO_SKIP_TO;
  const float t = skip ? static_cast<float>(INTRO_SKIP_TO) : static_cast<float>(elapsed);
  // A skip moves the start into the past: at `now` = 5 it becomes 5 - INTRO_SKIP_TO, so the
  // following frames carry on from the skip point instead of jumping back.
  if (app.intro_started_at == 0 || skip) app.intro_started_at = skip ? now - INTRO_SKIP_TO : now;
  const float fade = std::clamp(t - static_cast<float>(LOGIN_FADE_FROM), 0.0f, 1.0f);
  // The page fades in over one second, disabled and with its result dropped, so a login can't
  // complete during the intro.
  if (fade > 0) (void)login_page(app.login, ui.with_enabled(false), content, fade, false);
  bloom_draw(app.bloom, ui, content, t, 1.0f);
  if (t >= INTRO_END) {
    // Either one is enough to open the desk: with a model provider ready, no account token is
    // needed.
    if (account_token() || any_model_provider_ready()) app.screen = Screen::Desk;
    else app.screen = Screen::Login;
  }
}

// The first desk frame sizes the window to most of the monitor, once it is known.
void size_window_for_desk(AppState& app, const gui::Ui& ui) {
  if (app.desk_window_sized) return;
  const std::optional<Vec2> monitor = ui.viewport().monitor_size;
  // The flag is still false here, so later frames try again until the monitor size is known.
  if (!monitor) return;
  app.desk_window_sized = true;
  // The strip kept free at the bottom comes off the height first, so the window is both sized and
  // centred within what remains.
  const float W = monitor->x, H = monitor->y - FIRST_DESK_BOTTOM_KEEP;
  const float w = FIRST_DESK_SHARE * W, h = FIRST_DESK_SHARE * H;
  ui.send(gui::viewport::InnerSize{Vec2(w, h)});
  ui.send(gui::viewport::OuterPosition{Vec2((W - w) / 2, (H - h) / 2)});
}

std::optional<Rect> desk_screen(AppState& app, gui::Ui& ui) {
  Desk& desk = *app.desk;
  // A stored zoom index past the end of the table uses the last level.
  const float zoom = ZOOM_LEVELS[std::min<uint64_t>(desk_settings(desk).zoom, ZOOM_LEVELS.size() - 1)];
  // The tolerance keeps a float rounding difference from setting the zoom again on every frame.
  if (std::abs(ui.zoom_factor() - zoom) > 0.001f) ui.set_zoom_factor(zoom);
  size_window_for_desk(app, ui);
  desk_frame_for_app(desk, ui, WINDOW_BUTTONS_WIDTH);
  // Clearing desk_window_sized lets the next visit to the desk size the window again, after the
  // login screen has had it back at its start size.
  if (take_signed_out(desk, ui)) {
    app.screen = Screen::Login;
    login_reset(app.login);
    app.desk_window_sized = false;
    ui.send(gui::viewport::InnerSize{START_WINDOW_SIZE});
  }
  const Rect drag = desk_drag_area(desk);
  if (ui.input().key_pressed(gui::Key::F11)) ui.send(gui::viewport::Fullscreen{!ui.viewport().fullscreen});
  return drag;
}

void write_perf(AppState& app, double now) {
  // The first frame has no predecessor and gets 0. The time is stored before the return below, so
  // it is kept up even when nothing is logged.
  const double delta_ms = app.last_frame_at ? (now - *app.last_frame_at) * 1000.0 : 0.0;
  app.last_frame_at = now;
  if (!app.perf_path || now >= DIAGNOSTICS_WINDOW) return;
  (void)append_file(*app.perf_path, perf_line(now, delta_ms));
}

void request_snapshot(const gui::Ui& ui, const std::string& folder, double now) {
  // Comes before both returns, so frames keep coming while a snapshot folder is set, even if
  // nothing on screen changes.
  ui.request_repaint();
  if (now >= DIAGNOSTICS_WINDOW) return;
  const uint64_t slot = snapshot_slot(now);
  // exchange stores the new slot and yields the old one: the first frame in a slot asks for a
  // picture, the rest stop here.
  if (SNAPSHOT_SLOT.exchange(slot) == slot) return;
  ui.send(gui::viewport::Screenshot{
      [folder, slot](const gui::ImageRgba& image) { save_snapshot_ppm(folder, slot, image); }});
}

}  // namespace

void use_clipboard_pictures(gui::Context& ctx) {
  ctx.set_picture_reader([]() -> std::optional<gui::PastedImage> {
    std::optional<platform::Picture> picture = platform::read_clipboard_picture();
    if (!picture) return std::nullopt;
    return gui::PastedImage{picture->width, picture->height, std::move(picture->rgba)};
  });
}

Result<gui::WindowOptions> brinvel_window_options() {
  const std::string_view png = embedded_text("login/brinvel-mark.png");
  auto icon = gui::decode_png(std::string(png));
  if (!icon) return fail("Bundled Brinvel icon");
  // The window has no system frame, so window_chrome has to supply buttons, dragging and resize
  // edges. The transparent clear colour shows at the rounded corners that app_update leaves. The
  // start size is also the minimum.
  return gui::WindowOptions{.title = "Brinvel",
                            .app_id = "Brinvel",
                            .inner_size = START_WINDOW_SIZE,
                            .min_inner_size = START_WINDOW_SIZE,
                            .decorated = false,
                            .transparent = true,
                            .samples = 4,
                            .centered = true,
                            .icon = std::move(*icon),
                            .clear = gui::Color32::transparent(),
                            .open_url = [](const gui::OpenUrl& u) { open_url(u.url); }};
}

AppState::AppState() = default;
AppState::~AppState() = default;
AppState::AppState(AppState&&) noexcept = default;

AppState new_app(gui::Context& ctx) {
  AppState app;
  app.desk = new_desk_for_app();
  // Any valid value, even an empty one, goes straight to the desk. Values other than "desk" are
  // applied to it as a start view, so the desk must exist by now.
  if (std::optional<std::string> start = env_text("BRINVEL_START")) {
    app.screen = Screen::Desk;
    if (*start != "desk") apply_start_view(*app.desk, *start);
  }
  app.bloom = bloom_new(ctx.has_gl());
  app.login = install_fonts(ctx);
  app.dashboard = dashboard_new(ctx);
  app.perf_path = env_path("BRINVEL_PERF");
  app.snap_folder = env_path("BRINVEL_SNAP");
  return app;
}

void complete_login(AppState& app) {
  // exchange empties the choice as it takes it, so a later login can't apply it a second time.
  // Without a choice the settings stay untouched.
  const std::optional<uint64_t> chosen = std::exchange(app.login.chosen_model, std::nullopt);
  if (!chosen) return;
  Settings& s = desk_settings(*app.desk);
  s.model = s.code_model = std::min(*chosen, MAX_MODEL_INDEX);
  save_settings(s);
}

void app_update(AppState& app, gui::Ui& ui) {
  const double now = ui.time();
  const Rect content = ui.screen_rect();
  // Painted first, as everything else lies on it. The dashboard gets square corners, the other
  // screens a radius of 8.
  ui.painter().rect_filled(content, app.screen == Screen::Dashboard ? 0.0f : 8.0f, APP_BACKGROUND);
  const bool input = intro_input(ui, content);

  // Stays without a value on the intro and login screens, where window_chrome falls back to its
  // default strip.
  std::optional<Rect> drag;
  switch (app.screen) {
    case Screen::Intro:
      intro_screen(app, ui, content, now, input);
      break;
    case Screen::Login:
      if (login_page(app.login, ui, content, 1.0f, true)) {
        complete_login(app);
        app.screen = Screen::Desk;
        // The desk is first drawn in the next frame, which has to be asked for because no input
        // may follow.
        ui.request_repaint();
      }
      break;
    case Screen::Dashboard:
      drag = dashboard_ui(app.dashboard, ui, content);
      if (ui.input().key_pressed(gui::Key::Escape)) ui.send(gui::viewport::Fullscreen{false});
      break;
    case Screen::Desk:
      drag = desk_screen(app, ui);
      break;
  }

  // Follows the screen, because it needs the strip returned above and paints its buttons over the
  // content.
  if (window_chrome(ui, content, app.screen == Screen::Login, drag)) ui.send(gui::viewport::Close{});
  // The intro advances with time alone, so it must request each next frame itself.
  if (app.screen == Screen::Intro) ui.request_repaint();
  write_perf(app, now);
  if (app.snap_folder) request_snapshot(ui, *app.snap_folder, now);
}

void connect_wakes(AppState& app, gui::Context& ctx) {
  set_mcp_repaint(app.wakes.wake(ctx));
  browser_bridge().set_wake(app.wakes.wake(ctx));
  set_desk_wake(app.wakes.wake(ctx));
}

void app_on_exit(AppState& app, bool has_gl) {
  // GL objects can be released only while a context exists, which the caller reports in `has_gl`.
  if (has_gl) bloom_release_gl(app.bloom);
  if (app.desk) {
    dictation_shutdown(app.desk->dictation);
    // The state is left to _Exit, but the window goes first: an install that
    // ends later must not ask it for a frame.
    app.desk->skill_install_wake.clear();
  }
  app.wakes.clear();
  kill_terminal_commands();
  // Whatever the agents' tools left running goes with the program.
  end_all_process_groups();
}

uint64_t snapshot_slot(double now) {
  // Written as a negation so that NaN gives slot 0 too; casting NaN to an integer would be
  // undefined. With period P, times from P up to but not including 2P fall in slot 1.
  if (!(now > 0)) return 0;
  return static_cast<uint64_t>(std::floor(now / SNAPSHOT_PERIOD));
}

void save_snapshot_ppm(const std::string& folder, uint64_t slot, const gui::ImageRgba& image) {
  std::string data = fmt::format("P6 {} {} 255\n", image.width, image.height);
  const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  // Pixels are RGBA, four bytes each: a 2 x 2 image needs 16 bytes and yields 12 after the header.
  // A shorter buffer writes no file, since the loop would read past its end.
  if (image.pixels.size() < n * 4) return;
  data.reserve(data.size() + n * 3);
  // Copies red, green and blue and leaves out alpha, which the P6 format doesn't have.
  for (size_t i = 0; i < n; ++i) data.append(reinterpret_cast<const char*>(&image.pixels[i * 4]), 3);
  // A diagnostic, not a home file: a plain write, failures ignored.
  std::ofstream out(fmt::format("{}/f{:03}.ppm", folder, slot), std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Seconds, then milliseconds: 1.5 and 16.667 give "1.500 16.67" and a newline.
std::string perf_line(double now, double delta_ms) { return fmt::format("{:.3f} {:.2f}\n", now, delta_ms); }

void reset_snapshot_slot_for_tests() { SNAPSHOT_SLOT = std::numeric_limits<uint64_t>::max(); }

}  // namespace brinvel
