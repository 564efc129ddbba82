/*
 * Draws a rounded composer card for chat and code from one routine and turns what the desk holds
 * into a sent chat message. The drawing functions change only the typed text; a true result tells
 * the caller that the user wants to send or stop. Sending then starts by moving the text and
 * attachments out of the desk, so both are already empty when the message is checked. The two
 * composers have separate texts but share one attachment list.
 */
#include "desk/chat/chat.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "desk/glass.h"
#include "desk/mod/desk.h"
#include "desk/mod/seams.h"
#include "desk/mod/tabs.h"
#include "desk/system/settings.h"
#include "gui/text_field.h"
#include "store.h"

namespace brinvel {

using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;

namespace {

constexpr float CARD_RADIUS = 22;
constexpr Color32 CARD_BASE = Color32::grey(38);
constexpr Color32 TEXT = Color32::grey(237);
constexpr Color32 TEXT_DIM = Color32::grey(150);

bool composer(Desk& desk, const gui::Ui& ui, const Rect& r, float a, std::string_view salt, ComposerState state,
              std::string& text, std::string_view hint) {
  const gui::Painter p = ui.painter().with_opacity(a);
  paint_chip(p, r, CARD_RADIUS, CARD_BASE, 0, 1);
  // The salt is part of the field and button ids, so composers on screen together need different
  // salts or they would share focus and clicks.
  const Id field_id = Id::of("ta", salt);
  const bool send_enter = desk.settings.send_enter;
  gui::TextFieldOptions opt{.font = gui::FontId::proportional(15.5f),
                            .text_color = TEXT,
                            .hint = std::string(hint),
                            .hint_color = TEXT_DIM,
                            .multiline = true,
                            .newline_on_shift_enter = send_enter};
  // The 48 points left free at the bottom hold the send button. A very low card still gets a text
  // area 16 points high, from top + 14 to top + 30.
  const Rect area(r.left() + 20, r.top() + 14, r.right() - 20, std::max(r.top() + 30, r.bottom() - 48));
  const gui::TextFieldResponse field = gui::text_field(ui.with_opacity(a), area, field_id, text, opt);
  const gui::InputState& in = ui.input();
  bool enter = false;
  // A field that lost focus in this frame still counts, so an Enter pressed in the same frame is
  // not missed.
  if (field.has_focus || field.lost_focus) {
    for (const gui::Event& e : in.events) {
      const auto* k = std::get_if<gui::event::KeyInput>(&e);
      if (!k || !k->pressed || k->key != gui::Key::Enter) continue;
      enter = send_enter ? !k->modifiers.shift : k->modifiers.ctrl;
    }
  }
  const bool busy = state == ComposerState::Busy;
  // Busy keeps the button live with an empty composer, because it is then the Stop button.
  const bool can_send = !trim(text).empty() || !desk.attachments.empty() || busy;
  const Vec2 c(r.right() - 26, r.bottom() - 26);
  const Id send_id = Id::of("send", salt);
  const gui::Response send = ui.interact(Rect::from_center_size(c, Vec2(32, 32)), send_id, gui::Sense::click());
  ui.describe(send, gui::Role::Button, busy ? "Stop" : "Send");
  const float h = ui.animate_bool(send_id.with("h"), send.hovered, 0.14f);
  p.circle_filled(c, 16, can_send ? Color32::grey(static_cast<uint8_t>(std::lround(225 + 30 * h))) : Color32::grey(46));
  paint_icon(p, busy ? Icon::Stop : Icon::ArrowUp, c.x, c.y, 6.5f, can_send ? Color32::rgb(14, 14, 16) : TEXT_DIM);
  // While busy only a click counts, so Enter in the text area cannot stop a run.
  if (busy) return send.clicked;
  return can_send && (send.clicked || enter);
}

}  // namespace

bool chat_composer(Desk& desk, const gui::Ui& ui, const Rect& rect, float appear, std::string_view salt,
                   ComposerState state) {
  return composer(desk, ui, rect, appear, salt, state, desk.chat_input, "Give Brinvel a task or ask anything");
}

bool code_composer(Desk& desk, const gui::Ui& ui, const Rect& rect, float appear, std::string_view salt,
                   ComposerState state) {
  return composer(desk, ui, rect, appear, salt, state, desk.code_input, "Describe what to build or change");
}

std::pair<std::string, std::vector<ImageAttachment>> message_text_with_files(Desk& desk, bool code) {
  std::string& input = code ? desk.code_input : desk.chat_input;
  // The old text is a temporary that lives until the end of this statement, long enough for the
  // trimmed result to be copied.
  std::string text(trim(std::exchange(input, std::string())));
  std::vector<ImageAttachment> images;
  for (ImageAttachment& a : std::exchange(desk.attachments, {})) {
    if (a.data_url.starts_with("data:image/")) images.push_back(std::move(a));
    else text += fmt::format("\n\n<file name=\"{}\">\n{}\n</file>", a.name, a.data_url);
  }
  return {std::move(text), std::move(images)};
}

void submit_chat_message(Desk& desk, bool open_chat, size_t index) {
  auto [text, images] = message_text_with_files(desk, false);
  if (trim(text).empty() && images.empty()) return;
  if (!open_chat) {
    DeskSession chat;
    // The title is taken before the text is moved into send_message below. A message of pictures
    // alone has no text and is titled "Image".
    chat.title = session_title(text.empty() ? std::string_view("Image") : std::string_view(text));
    chat.folder = home_dir() / "chats";
    desk.chats.insert(desk.chats.begin(), std::move(chat));
    desk_navigate(desk, view_kind::CHAT, 0);
    // The new chat was inserted at the front, so it is chat 0 whatever index the caller passed.
    index = 0;
  }
  if (index >= desk.chats.size()) return;
  // A stored effort beyond the table falls back to the last name instead of reading past the end.
  const uint64_t effort = std::min<uint64_t>(desk.settings.effort, EFFORT_NAMES.size() - 1);
  send_message(desk.chats[index], std::move(text), std::move(images), desk.settings.model,
               std::string(EFFORT_NAMES[effort]), desk.settings.chat_free_browse ? 1 : 0, desk.now);
  save_desk(desk.chats, desk.code_sessions);
  desk.transcript_follow = true;
}

void attach_file(Desk&, const std::vector<std::string>&) {}

void prepare_image_attachment(Desk&, const std::string&, int, int, const std::vector<uint8_t>&) {}

}  // namespace brinvel
