/*
 * Runs one frame of the desk, from background results to the pixels on screen. desk_ui first pumps
 * session events and collects finished tasks, then handles input, then computes the layout and
 * paints from back to front, ending with the toast. Other work hands over its results through
 * shared slots in the Desk that are emptied when read, so each is acted on once. The frame ends by
 * choosing when the next one comes: at once while something moves or runs, otherwise after a short
 * idle wait. The application enters through desk_frame_for_app and learns of a sign-out through
 * take_signed_out.
 */
#include "desk/mod/frame.h"

#include <fmt/format.h>

#include "account.h"
#include "base/web_link.h"

#include <algorithm>
#include <cmath>

#include "desk/chat/chat.h"
#include "desk/clouds.h"
#include "desk/code/code.h"
#include "desk/glass.h"
#include "desk/logos.h"
#include "desk/remote/memory_sync.h"
#include "desk/mod/browser_panel.h"
#include "desk/mod/notices.h"
#include "desk/mod/popup.h"
#include "desk/system/links.h"
#include "desk/mod/search.h"
#include "desk/mod/seams.h"
#include "desk/mod/sidebar.h"
#include "desk/mod/tabs.h"
#include "desk/mod/views.h"
#include "desk/mod/worker.h"

namespace brinvel {

using gui::Color32;
using gui::Id;
using gui::Key;
using gui::Modifiers;
using gui::Rect;
using gui::Vec2;

namespace {

constexpr float SIDEBAR_SECONDS = 0.28f, SKY_SECONDS = 0.65f, ENERGY_SECONDS = 0.9f;
constexpr float BROWSER_SHARE = 0.46f, BROWSER_MIN = 420;
constexpr double IDLE_REPAINT = 0.25;
constexpr float TOAST_HEIGHT = 40, TOAST_RADIUS = 14, TOAST_TEXT = 14;

// True for the views that have a message composer. Dictation by key and pasted or dropped files
// act only in these.
bool composer_view(const Desk& desk) {
  const uint64_t k = desk.view.kind;
  return k == view_kind::CHAT_HOME || k == view_kind::CHAT || k == view_kind::CODE_HOME || k == view_kind::CODE;
}

size_t busy_sessions(const Desk& desk) {
  size_t n = 0;
  for (const DeskSession& s : desk.chats) n += s.busy;
  for (const DeskSession& s : desk.code_sessions) n += s.busy;
  return n;
}

// The first desk frame: logos, the usage and connector refreshes, the code folder.
void first_frame(Desk& desk, gui::Context& ctx) {
  // desk_ui calls this function while connector_logos is empty, so filling it here is also what
  // keeps the start-up work from running again on later frames.
  desk.connector_logos = load_connector_logos(ctx);
  spawn_usage_refresh(desk.usage);
  spawn_connector_status_refresh(desk.connectors);
  if (!desk.recent_folders.empty()) desk.code_folder = git_branch_info(desk.recent_folders.front());
}

// Drains every session's events; counts the runs that ended this frame.
size_t pump_sessions(Desk& desk) {
  size_t finished = 0;
  for (std::vector<DeskSession>* list : {&desk.chats, &desk.code_sessions})
    for (DeskSession& s : *list) {
      // A run counts as finished only if its session was busy before the pump and idle after it. A
      // session that was already idle adds nothing, however many events it drains.
      const bool was_busy = s.busy;
      pump_agent_events(s);
      finished += was_busy && !s.busy;
    }
  return finished;
}

// Turns a usage card that reports a signed-out account into the desk's signed_out flag, which
// take_signed_out later hands to the application. The card is dropped as it is read, otherwise the
// same card would sign the account out again on every frame.
void signed_out_check(Desk& desk) {
  const bool out = desk.usage->with([](std::optional<UsageCard>& card) {
    if (!card || !card->signed_out) return false;
    card.reset();
    return true;
  });
  if (!out) return;
  sign_out_and_forget_memory_sync();
  desk.signed_out = true;
}

// Empties the list and shows just the newest entry. The desk holds a single notice, so older ones
// from the same frame would be replaced at once anyway.
void task_notices(Desk& desk) {
  std::vector<std::string> list = desk.task_notices->with([](std::vector<std::string>& l) { return std::exchange(l, {}); });
  if (!list.empty()) show_notice_owned(desk, std::move(list.back()));
}

void shortcuts(Desk& desk, const gui::Ui& ui) {
  const gui::InputState& in = ui.input();
  const Modifiers ctrl{.ctrl = true};
  if (in.shortcut(ctrl, Key::K)) {
    // This time doubles as the open flag of the search overlay: desk_ui draws the overlay while it
    // is set, and escape() resets it to close it.
    desk.search_opened_at = desk.now;
    desk.search_query.clear();
  }
  if (in.shortcut(ctrl, Key::N)) {
    (desk.code_mode ? desk.code_input : desk.chat_input).clear();
    // The new conversation starts in the current mode: code mode clears the code input and opens
    // the code home, otherwise the chat input and the chat home are used.
    desk_navigate(desk, desk.code_mode ? view_kind::CODE_HOME : view_kind::CHAT_HOME, 0);
  }
  if (in.shortcut(ctrl, Key::Comma)) desk_navigate(desk, view_kind::SETTINGS, 0);
  if (in.shortcut(ctrl, Key::B)) desk.settings.sidebar_open = !desk.settings.sidebar_open;
  if (in.shortcut(ctrl, Key::T)) new_tab(desk);
  if (in.shortcut(ctrl, Key::W)) close_tab(desk, desk.active_tab);
  // Wraps from the last tab to the first: with 3 tabs and tab 2 active, (2 + 1) % 3 gives 0. The
  // empty check also keeps the remainder from dividing by zero.
  if (in.shortcut(ctrl, Key::Tab) && !desk.tabs.empty()) switch_tab(desk, (desk.active_tab + 1) % desk.tabs.size());
}

// Push-to-talk on Ctrl+Space. The held state of the previous frame is kept in the UI memory, so
// recording starts and stops on the change of state and not on each frame the keys stay down.
void dictation_keys(Desk& desk, const gui::Ui& ui) {
  const gui::InputState& in = ui.input();
  const bool held = in.modifiers.ctrl && in.key_down(Key::Space);
  const Id id = Id::of(DICT_HOLD);
  const bool was = ui.memory_bool(id).value_or(false);
  if (held != was) {
    // Stored before the view is checked, so a press made outside a composer view is used up there.
    // Moving to a composer with the keys still down doesn't start a recording.
    ui.set_memory_bool(id, held);
    if (composer_view(desk)) {
      if (held && !dictation_capturing(desk.dictation)) {
        const bool code = desk.view.kind == view_kind::CODE_HOME || desk.view.kind == view_kind::CODE;
        // Text returned by dictation_start is a message for the user and goes to the notice, not
        // into the composer.
        if (auto text = dictation_start(desk.dictation, desk.settings, code, desk.now))
          show_notice_owned(desk, std::move(*text));
      } else if (!held && dictation_capturing(desk.dictation)) {
        dictation_stop(desk.dictation, desk.settings);
      }
    }
  }
  if (in.key_pressed(Key::Escape) && dictation_capturing(desk.dictation)) dictation_cancel(desk.dictation);
  // A recording that reached its length limit is transcribed as if stopped.
  if (dictation_capturing(desk.dictation) && desk.dictation.capped->load()) dictation_stop(desk.dictation, desk.settings);
}

void dictation_results(Desk& desk, const gui::Ui& ui) {
  if (auto text = desk.dictation.result->with([](std::optional<std::string>& t) { return std::exchange(t, {}); })) {
    // The text goes to the input named by target_code, not to that of the view open now, so
    // changing views during transcription doesn't redirect it.
    std::string& target = desk.dictation.target_code ? desk.code_input : desk.chat_input;
    // Keeps dictated words apart from typed ones: "hello" followed by "world" becomes "hello
    // world", while an input that is empty or ends in whitespace gets no extra space. The cast is
    // needed because std::isspace is undefined for negative char values, which UTF-8 bytes can be.
    if (!target.empty() && !std::isspace(static_cast<unsigned char>(target.back()))) target += ' ';
    target += *text;
  }
  // A failed transcription is said once; the status then goes back to Idle.
  if (auto error = dictation_take_error(desk.dictation)) show_notice_owned(desk, std::move(*error));
  // Keeps frames coming during recording and transcription, so a result is picked up promptly and
  // not at the next idle repaint.
  if (dictation_capturing(desk.dictation) || dictation_busy(desk.dictation)) ui.request_repaint();
}

void pasted_and_dropped(Desk& desk, const gui::Ui& ui) {
  if (!composer_view(desk)) return;
  for (const gui::PastedImage& img : ui.input().pasted_images) attach_pasted_image(desk, img.width, img.height, img.rgba);
  if (!ui.input().dropped_files.empty()) attach_file(desk, ui.input().dropped_files);
}

// One press closes one layer: an open popup first, then the search overlay, and only when neither
// is open the rename in progress.
void escape(Desk& desk, const gui::Ui& ui) {
  if (!ui.input().key_pressed(Key::Escape)) return;
  if (desk.popup.kind != PopupKind::None) desk.popup.kind = PopupKind::None;
  else if (desk.search_opened_at) desk.search_opened_at.reset();
  else desk.rename_text.reset();
}

void notice_toast(Desk& desk, const gui::Ui& ui, const Rect& screen) {
  if (!desk.notice) return;
  // A notice raised during a slow frame (a large picture decoded) would have
  // spent its time before anyone saw it: its clock starts with the first
  // frame that began after it was raised, the one that first shows it.
  if (!desk.notice_timed && desk.now > desk.notice_at) {
    desk.notice_at = desk.now;
    desk.notice_timed = true;
  }
  const double life = notice_life(desk.notice->size());
  // Until the clock has started the age is 0, which makes the opacity 0, so the notice isn't
  // visible before its time begins to count.
  const double age = desk.notice_timed ? desk.now - desk.notice_at : 0;
  if (age > life) {
    desk.notice.reset();
    return;
  }
  // g rises over the first 0.3 seconds and f over the last 0.4 of the notice's life. A 20-byte
  // notice lives 3.0 seconds: it is fully shown at 0.3, starts to fade at 2.6 and is gone at 3.0.
  const float g = static_cast<float>(std::clamp(age / 0.3, 0.0, 1.0));
  const float f = static_cast<float>(std::clamp((age - life + 0.4) / 0.4, 0.0, 1.0));
  const float a = (1 - f) * ease_out_cubic(g);
  const gui::Painter p = ui.painter().with_layer(gui::Layer::Foreground);
  const gui::FontId font = gui::FontId::proportional(TOAST_TEXT);
  const float w = std::min(text_width(p, *desk.notice, font) + 40, screen.width() - 40);
  // The chip slides with its opacity: its centre moves from 24 points above the bottom edge to 40,
  // and back down as it fades.
  const float cy = screen.bottom() - 40 + (1 - a) * 16;
  const Rect r = Rect::from_center_size({screen.center().x, cy}, Vec2(w, TOAST_HEIGHT));
  paint_chip(p, r, TOAST_RADIUS, TOAST_FILL, 0, a);
  p.with_opacity(a).text({r.left() + 20, cy}, gui::Align2::LEFT_CENTER, elide_to_width(p, *desk.notice, font, w - 36), font,
                         Color32::grey(237));
}

}  // namespace

float ease_out_cubic(float p) {
  p = std::clamp(p, 0.0f, 1.0f);
  return 1 - (1 - p) * (1 - p) * (1 - p);
}

// The length is in bytes, so text outside ASCII shows somewhat longer than its character count
// suggests. 50 bytes give 3.6 seconds.
double notice_life(size_t bytes) { return 2.6 + 0.02 * static_cast<double>(bytes); }

// Splits the window from left to right into column, card and optional browser. For a window 1000
// wide with both levels at 1, the column ends at 264 and the card starts at 270. 46 % of the
// remaining 724 is about 333, so the 420 minimum applies: the browser spans 574 to 994 and the
// card ends at 568.
DeskLayout desk_layout(const Rect& s, float sidebar, float browser) {
  DeskLayout l;
  l.sidebar = sidebar;
  l.browser_level = browser;
  l.column = Rect(s.left(), s.top(), s.left() + RAIL_WIDTH + SIDEBAR_EXTRA * sidebar, s.bottom());
  const float L = l.column.right() + CARD_MARGIN, T = s.top() + STRIP_HEIGHT, B = s.bottom() - CARD_MARGIN;
  float R = s.right() - CARD_MARGIN;
  // The level scales the width after the minimum is applied, so the pane can slide from nothing.
  // Taking the maximum last would make it jump to 420 at once.
  const float bw = std::max((R - L) * BROWSER_SHARE, BROWSER_MIN) * browser;
  // At 2 points or less there is no browser rectangle, which desk_ui reads as the pane being
  // hidden, and the card takes the full width.
  if (bw > 2) {
    l.browser = Rect(R - bw, T, R, B);
    R = R - bw - CARD_MARGIN;
  }
  l.card = Rect(L, T, R, B);
  l.inner = Rect(L + CARD_PAD_X, T + CARD_PAD_Y, R - CARD_PAD_X, B - CARD_PAD_Y);
  return l;
}

void desk_ui(Desk& desk, const gui::Ui& ui) {
  desk.now = ui.time();
  if (desk.connector_logos.empty()) {
    first_frame(desk, ui.ctx());
    // A new animation starts at its target: begin the browser closed, so a
    // browser opened before the first frame slides in.
    (void)ui.animate_bool(Id::of(BROWSER_ANIM), false, BROWSER_SECONDS);
  }
  const size_t finished = pump_sessions(desk);
  remote_sync(desk, ui);
  // The step limit and the reflect switch are copied from the settings into globals on each frame,
  // so a changed setting takes effect without a restart. The saved index is clamped, so one past
  // the table picks the last limit.
  MAX_MODEL_CALLS = STEP_LIMITS[std::min<uint64_t>(desk.settings.steps, STEP_LIMITS.size() - 1)];
  REFLECT = desk.settings.reflect;

  // Only runs whose Done was taken this frame count: a session deleted while
  // busy leaves the count without having finished.
  const size_t busy = busy_sessions(desk);
  if (finished > 0 && desk.settings.notify && !ui.viewport().focused)
    ui.send(gui::viewport::RequestAttention{gui::AttentionLevel::Informational});
  desk.busy_count = busy;

  signed_out_check(desk);
  task_notices(desk);
  finish_code_git_task(desk);

  // The sky's clock gets full energy while a session runs, 0.35 while either input holds text, and
  // 0 at rest. animate_value eases between these levels.
  const float energy_target = busy > 0 ? 1.0f : (!desk.chat_input.empty() || !desk.code_input.empty()) ? 0.35f : 0.0f;
  const float energy = ui.animate_value(Id::of(ENERGY_ANIM), energy_target, ENERGY_SECONDS);
  sky_clock_step(desk.sky_clock, desk.last_frame_at, desk.now, energy, desk.settings.reduce_motion);

  const Rect screen = ui.screen_rect();
  desk.screen_rect = screen;
  ui.painter().rect_filled(screen, 0, DESK_BACKGROUND);
  desk.browser.search_prefix = std::string(SEARCH_ENGINES[std::min<uint64_t>(desk.settings.engine, SEARCH_ENGINES.size() - 1)].query_prefix);

  // Input is handled before the layout is computed, so a toggled sidebar, a changed view or a
  // closed popup already counts in this frame.
  shortcuts(desk, ui);
  dictation_keys(desk, ui);
  dictation_results(desk, ui);
  pasted_and_dropped(desk, ui);
  escape(desk, ui);
  if (ui.input().any_pointer_pressed()) desk.browser.focus_return = true;

  // Layout, the card and the sky.
  const float s = ease_out_cubic(ui.animate_bool(Id::of(SIDEBAR_ANIM), desk.settings.sidebar_open, SIDEBAR_SECONDS));
  const float browser_level = ui.animate_bool(Id::of(BROWSER_ANIM), desk.browser.open, BROWSER_SECONDS);
  // The layout uses the eased level, while browser_panel further down receives the raw one.
  const float b = ease_out_cubic(browser_level);
  const DeskLayout layout = desk_layout(screen, s, b);
  const bool home = desk.view.kind == view_kind::CHAT_HOME || desk.view.kind == view_kind::CODE_HOME;
  const bool sky_on = desk.settings.sky && home;
  const float k = ui.animate_bool(Id::of(SKY_ANIM), sky_on, desk.settings.reduce_motion ? 0.0f : SKY_SECONDS);
  // Tests the animated level and not sky_on, so the sky keeps being painted while it fades out
  // after leaving a home view.
  if (k > 0.001f)
    paint_sky(desk.sky_gl, ui.painter(), layout.card.shrink(1), sky_time(desk.sky_clock, desk.settings.reduce_motion),
              sky_fade(k), SKY_RADIUS);
  ui.painter().rect_stroke(layout.card, CARD_RADIUS, {1, CARD_BORDER}, gui::StrokeKind::Inside);

  if (layout.browser) browser_panel(ui, desk, *layout.browser, browser_level);
  else desk.browser.visible = false;
  desk_sidebar(ui, desk, layout.column, s);
  // Web pages go out through the window; local folders and the help mailbox,
  // which only the program's own pages put here, through the system opener.
  if (desk.pending_link) {
    std::string link = *std::exchange(desk.pending_link, std::nullopt);
    if (is_web_link(link)) ui.open_url(std::move(link), true);
    else open_own_link(link);
  }
  tab_strip(desk, ui, layout.column.right());
  // Nothing of a view reaches past its card: not over the sidebar, not over the browser panel.
  desk_content(desk, ui.with_clip_rect(layout.card), layout.inner);
  // Painting order is stacking order here: the popup comes after the view so that it covers it,
  // and the search overlay comes after both.
  desk_popup(ui, desk);
  if (desk.search_opened_at) search_overlay(ui, desk);
  notice_toast(desk, ui, screen);

  // Counted again because the input and views handled above may have started a run since busy was
  // taken. With nothing moving, the next frame still comes within a quarter of a second, which is
  // how results from background work get noticed.
  if (busy_sessions(desk) > 0 || (desk.settings.sky && !desk.settings.reduce_motion) || desk.notice)
    ui.request_repaint();
  else ui.request_repaint_after(IDLE_REPAINT);
}

std::unique_ptr<Desk> new_desk_for_app() { return std::make_unique<Desk>(new_desk()); }

Settings& desk_settings(Desk& desk) { return desk.settings; }

void desk_frame_for_app(Desk& desk, const gui::Ui& ui, float window_buttons_width) {
  // Has to be set before desk_ui, which draws the frame that uses it. The browser pane is updated
  // last, once the frame has settled whether it is open and visible.
  desk.window_buttons_width = window_buttons_width;
  desk_ui(desk, ui);
  update_browser_pane(desk.browser);
}

bool take_signed_out(Desk& desk, const gui::Ui&) {
  if (!desk.signed_out) return false;
  desk.signed_out = false;
  forget_remote_account(desk.remote);
  desk.browser.open = false;
  // Called here directly, because the change to open would otherwise reach the pane only with the
  // next desk_frame_for_app.
  update_browser_pane(desk.browser);
  return true;
}

Rect desk_drag_area(const Desk& desk) {
  return desk.tab_strip_free.is_positive() ? desk.tab_strip_free : Rect::nothing();
}

}  // namespace brinvel
