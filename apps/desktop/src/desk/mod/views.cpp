/*
 * Draws whichever view the desk currently holds and carries out what its composer asks for.
 * desk_content works out one transition from the desk's clock, then picks a drawing function by
 * view kind. Chat and code views lay themselves out from the bottom up: the composer is placed
 * first, and the transcript gets what lies between it and the header. A composer returning true
 * means stop for a busy session and send otherwise. Chat and code views hold only an index into
 * the desk's lists, so they check it before drawing.
 */
#include "desk/mod/views.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "desk/chat/chat.h"
#include "desk/chat/serif_title.h"
#include "desk/chat/transcript_view.h"
#include "desk/code/code.h"
#include "desk/mod/frame.h"
#include "desk/mod/notices.h"
#include "desk/mod/header.h"
#include "desk/mod/projects.h"
#include "desk/mod/seams.h"
#include "desk/mod/tabs.h"
#include "desk/plugins/plugins_page.h"
#include "desk/settings/settings_page.h"
#include "desk/system/models.h"
#include "desk/system/settings.h"
#include "desk/system/terminal.h"

namespace brinvel {

using gui::Color32;
using gui::Rect;
using gui::Vec2;

namespace {

constexpr double TRANSITION_SECONDS = 0.38;
// Radius of a pane button and the distance between neighbouring centres; 34 less two radii of 15
// leaves a 4-point gap.
constexpr float PANE_HALF = 15, PANE_PITCH = 34;
constexpr float COMPOSER_NARROWEST = 150;  // attach, microphone and send side by side
constexpr const char* CHAT_HEADLINE = "What shall we work on?";
constexpr const char* CODE_HEADLINE = "What should we build?";

// `pane` is the value stored in the session's open_pane, where 255 means closed; `code` only goes
// into the button's widget key.
struct PaneButton {
  const char* code;
  Icon icon;
  int pane;  // -1: the pull-request action
};
// Listed from right to left: the first entry sits at the header's right end.
constexpr PaneButton PANE_BUTTONS[] = {
    {"pv", Icon::Eye, 2}, {"tm", Icon::Terminal, 1}, {"df", Icon::Diff, 0}, {"pr", Icon::Branch, -1}};

// A composer's width in `room` points: `margin` less, at most `widest`, but
// never so narrow that its buttons overlap while the room allows.
float composer_width(float room, float margin, float widest) {
  // With margin 60, a room of 180 gives max(120, 150) = 150, and a room of 100 gives max(40, 100)
  // = 100, so the card never outgrows its room.
  return std::max(std::min(room - margin, widest), std::min(room, COMPOSER_NARROWEST));
}

std::string effort_name(const Desk& desk) {
  // An effort setting past the end of the table takes the last name instead of reading out of
  // bounds.
  return std::string(EFFORT_NAMES[std::min<uint64_t>(desk.settings.effort, EFFORT_NAMES.size() - 1)]);
}

ComposerState state_of(const DeskSession& s) { return s.busy ? ComposerState::Busy : ComposerState::Idle; }

// Sends the code composer's message on a code session; an empty one is dropped.
void send_code_message(Desk& desk, DeskSession& s) {
  auto [text, images] = message_text_with_files(desk, true);
  text = plan_prefixed(desk.settings.perm, std::move(text));
  // Images alone are enough to send; plan_prefixed leaves empty text empty, so the prefix can't
  // turn a blank composer into a message.
  if (trim(text).empty() && images.empty()) return;
  send_message(s, std::move(text), std::move(images), desk.settings.code_model, effort_name(desk),
               code_mode_for_perm(desk.settings.perm), desk.now);
  save_desk(desk.chats, desk.code_sessions);
  desk.transcript_follow = true;
}

void chat_home(Desk& desk, const gui::Ui& ui, const Rect& I, const ViewTransition& t) {
  const float cx = I.center().x, y = I.center().y - 40 + t.slide;
  const float w = composer_width(I.width(), 60, 680);
  // The headline rises with the card as attachment chips make it taller.
  serif_title(ui.painter(), {cx, y - 40 - attachment_band(ui.painter(), desk, w)}, CHAT_HEADLINE, t.appear);
  // The card is 112 points high and starts 8 below `y`; since `y` includes the slide, headline and
  // card move together during the transition.
  const Rect r(cx - w / 2, y + 8, cx + w / 2, y + 120);
  if (chat_composer(desk, ui, r, t.appear, "home", ComposerState::NoSession)) submit_chat_message(desk, false, 0);
}

void chat_view(Desk& desk, const gui::Ui& ui, const Rect& I, const ViewTransition& t, size_t i) {
  // A stale index goes home and draws nothing more in this call, because everything below indexes
  // the chat list with it.
  if (i >= desk.chats.size()) {
    desk_navigate(desk, view_kind::CHAT_HOME, 0);
    return;
  }
  ensure_transcript_loaded(desk.chats[i]);
  const Rect header = conversation_header(ui, desk, I, desk.chats[i].title, {PopupKind::TitleMenu, 0, i});
  const float w = composer_width(I.width(), 60, 760);
  const size_t row = std::min<uint64_t>(desk.settings.model, MODELS.size() - 1);
  // `c` is the middle of the 112-point card. Its lower edge is 24 points above the bottom when the
  // chosen model's provider is ready, and 64 otherwise.
  const float c = I.bottom() - (provider_ready(MODELS[row].provider) ? 80.0f : 120.0f);
  // The card's top is at c - 56, so this leaves 10 points between transcript and card, and more
  // when attachment chips need a band there.
  const float t_bottom = c - 66.0f - attachment_band(ui.painter(), desk, w);
  transcript_view(desk, ui, Rect(I.left(), header.bottom() + 6, I.right(), t_bottom), std::min(I.width() - 40, 800.0f),
                  t.appear, false, i);
  const float cx = I.center().x;
  if (chat_composer(desk, ui, Rect(cx - w / 2, c - 56, cx + w / 2, c + 56), t.appear, "conv",
                    state_of(desk.chats[i]))) {
    if (desk.chats[i].busy) stop_run(desk.chats[i]);
    else submit_chat_message(desk, true, i);
  }
}

void code_home(Desk& desk, const gui::Ui& ui, const Rect& I, const ViewTransition& t) {
  const float cx = I.center().x, y = I.center().y + t.slide;
  const float w = composer_width(I.width(), 80, 760);
  serif_title(ui.painter(), {cx, y - 40 - attachment_band(ui.painter(), desk, w)}, CODE_HEADLINE, t.appear);
  if (code_composer(desk, ui, Rect(cx - w / 2, y + 8, cx + w / 2, y + 120), t.appear, "code_home",
                    ComposerState::NoSession))
    start_code_session(desk);
}

void code_view(Desk& desk, const gui::Ui& ui, const Rect& I, const ViewTransition& t, size_t i) {
  if (i >= desk.code_sessions.size()) {
    desk_navigate(desk, view_kind::CODE_HOME, 0);
    return;
  }
  // The animation is keyed by the session's index and eased once more below; the same eased amount
  // sets the pane's width and is handed to the pane.
  const float level = ui.animate_bool(gui::Id::of("pane_open", static_cast<int64_t>(i)),
                                      desk.code_sessions[i].open_pane != 255, 0.3f);
  const float e = ease_out_cubic(level);
  ensure_transcript_loaded(desk.code_sessions[i]);
  const Rect header = conversation_header(ui, desk, I, desk.code_sessions[i].title, {PopupKind::TitleMenu, 1, i});

  const gui::Painter p = ui.painter();
  for (size_t k = 0; k < std::size(PANE_BUTTONS); ++k) {
    const PaneButton& b = PANE_BUTTONS[k];
    // Centres run leftwards from the header's right edge: 19 points in for the first button, then
    // 53, 87 and 121.
    const Vec2 c(header.right() - 4 - PANE_HALF - PANE_PITCH * static_cast<float>(k), header.center().y);
    // The pull-request entry has pane -1, so it never shows as open.
    const bool open = b.pane >= 0 && desk.code_sessions[i].open_pane == b.pane;
    if (open) p.circle_filled(c, PANE_HALF, Color32::grey(46));
    const std::string key = fmt::format("pane_{}_{}", b.code, i);
    if (!icon_button(ui, p, c, PANE_HALF, b.icon, key, open).clicked) continue;
    DeskSession& s = desk.code_sessions[i];
    if (b.pane < 0) {
      show_notice(desk, "Pushing and opening a pull request...");
      open_pull_request_task(s.folder, desk.task_notices);
    } else {
      // Pressing the open pane's button closes it; pressing another replaces it, as a session has
      // one open pane at a time. Pane 0 has its changes refreshed whenever it is opened.
      s.open_pane = open ? 255 : static_cast<uint8_t>(b.pane);
      if (s.open_pane == 0) refresh_code_changes(desk, i);
    }
  }

  // Fully open, the pane takes 45% of the width: of 1000 points it gets 450, the gap 14 and the
  // conversation 536. The column is laid out from the animated width, so it gives way gradually.
  const float pane_w = I.width() * 0.45f * e;
  const float column_end = I.right() - pane_w;
  const float column_right = column_end - (pane_w > 1 ? 14.0f : 0.0f);
  const float c = I.bottom() - 86;
  const float column_w = column_right - I.left();
  const float w = composer_width(column_w, 40, 800);
  // Taken before the transcript and composer run, so that a run ending during those calls can be
  // noticed afterwards.
  const bool was_busy = desk.code_sessions[i].busy;
  const float t_bottom = c - 68.0f - attachment_band(ui.painter(), desk, w);
  transcript_view(desk, ui, Rect(I.left(), header.bottom() + 8, column_right, t_bottom),
                  std::min(column_right - I.left() - 60, 760.0f), t.appear, true, i);
  const float cx = I.left() + column_w / 2;
  if (code_composer(desk, ui, Rect(cx - w / 2, c - 56, cx + w / 2, c + 56), t.appear,
                    fmt::format("sess_{}", i), state_of(desk.code_sessions[i]))) {
    if (desk.code_sessions[i].busy) stop_run(desk.code_sessions[i]);
    else send_code_message(desk, desk.code_sessions[i]);
  }
  // When the run ended between the two readings and pane 0 is open, its changes are refreshed. The
  // index is tested first because the calls above receive the mutable desk.
  if (i < desk.code_sessions.size() && was_busy && !desk.code_sessions[i].busy && desk.code_sessions[i].open_pane == 0)
    refresh_code_changes(desk, i);
  // Depends on the animated width, not on open_pane, so a closing pane is still drawn after
  // open_pane has become 255.
  if (pane_w > 1) code_session_view(desk, ui, Rect(column_end, I.top(), I.right(), I.bottom()), i, e);
}

}  // namespace

ViewTransition view_transition(double now, double view_changed_at) {
  // Elapsed time as a share of the transition, held to 0 to 1: 0.19 s after the change gives 0.5,
  // and a change time later than `now` gives 0.
  const float p = static_cast<float>(std::clamp((now - view_changed_at) / TRANSITION_SECONDS, 0.0, 1.0));
  const float a = ease_out_cubic(p);
  // The slide shrinks as the view appears: an appear level of 0.6 leaves 4 of the 10 points.
  return {a, (1 - a) * 10};
}

// Perm 2 falls to mode 0 like any other value, since plan_prefixed expresses it in the message
// text instead.
uint8_t code_mode_for_perm(uint64_t perm) { return perm == 1 ? 1 : perm == 3 ? 2 : 0; }

std::string plan_prefixed(uint64_t perm, std::string text) {
  // The slash test also makes a second pass harmless: "/plan fix it" gets no second prefix.
  if (perm == 2 && !text.empty() && !text.starts_with("/")) return "/plan " + text;
  return text;
}

void start_code_session(Desk& desk) {
  // The folder is settled before the message is read from the composer, so cancelling the picker
  // ends here with only a notice. The session's folder below relies on code_folder being set by
  // then.
  if (!desk.code_folder) {
    std::optional<fs::path> chosen = pick_project_folder();
    if (!chosen) {
      show_notice(desk, "Choose a folder for the session first");
      return;
    }
    open_code_folder(desk, *chosen);
  }
  auto [text, images] = message_text_with_files(desk, true);
  text = plan_prefixed(desk.settings.perm, std::move(text));
  DeskSession s;
  s.code = true;
  // The title has to be made before `text` is moved into send_message; a message of images only is
  // titled from "Image".
  s.title = session_title(text.empty() ? std::string_view("Image") : std::string_view(text));
  s.folder = desk.code_folder->path;
  // The order matters: the session goes to the front, the view moves to index 0, and the message
  // is sent through the list's element, because `s` has been moved from.
  insert_session_front(desk, true, std::move(s));
  desk_navigate(desk, view_kind::CODE, 0);
  send_message(desk.code_sessions[0], std::move(text), std::move(images), desk.settings.code_model,
               effort_name(desk), code_mode_for_perm(desk.settings.perm), desk.now);
  save_desk(desk.chats, desk.code_sessions);
}

void desk_content(Desk& desk, const gui::Ui& ui, const Rect& I) {
  const ViewTransition t = view_transition(desk.now, desk.view_changed_at);
  switch (desk.view.kind) {
    case view_kind::CHAT_HOME: chat_home(desk, ui, I, t); break;
    case view_kind::CHAT: chat_view(desk, ui, I, t, desk.view.index); break;
    // The projects view takes no transition, so its rectangle is shifted here; plugins and
    // settings receive the appear level but no slide.
    case view_kind::PROJECTS: projects_view(ui, desk, I.translate({0, t.slide}), t.appear); break;
    case view_kind::PLUGINS: plugins_page(desk, ui, I, t.appear); break;
    case view_kind::CODE_HOME: code_home(desk, ui, I, t); break;
    case view_kind::CODE: code_view(desk, ui, I, t, desk.view.index); break;
    case view_kind::SETTINGS: settings_page(desk, ui, I, desk.view.index, t.appear); break;
    // An unknown view kind falls back to chat home.
    default: desk_navigate(desk, view_kind::CHAT_HOME, 0); break;
  }
}

}  // namespace brinvel
