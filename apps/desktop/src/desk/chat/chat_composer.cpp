/*
 * Draws the card that both composers share and assembles and sends the chat's messages. In each
 * frame the card is built in a fixed order: set-up strip, card, chips, text area, slash popup,
 * buttons, footer; later steps use what earlier ones changed, such as a removed attachment or an
 * Enter the popup took. Text and attachments live in the desk, while the chip scroll position
 * lives in the interface's memory under ids made from the salt. A true result only reports the
 * wish to send or stop; submit_chat_message then empties the composer and sends.
 */
#include "desk/chat/chat_composer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "desk/chat/attachments.h"
#include "desk/chat/slash_popup.h"
#include "desk/glass.h"
#include "desk/icons.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/mod/seams.h"
#include "desk/mod/tabs.h"
#include "desk/mod/widgets.h"
#include "desk/system/models.h"
#include "desk/system/settings.h"
#include "gui/text_field.h"
#include "platform/dialogs.h"
#include "store.h"

namespace brinvel {

using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;
using namespace palette;

namespace {

constexpr float CARD_RADIUS = 22, CHIP_HEIGHT = 32, CHIP_RADIUS = 10, CHIP_GAP = 8;
constexpr float TEXT_SIZE = 15.5f;
constexpr Color32 CARD_BASE = Color32::grey(38);
constexpr Color32 STRIP_FILL = Color32::grey(33);
constexpr Color32 BUTTON_GREY = Color32::grey(46);
constexpr Color32 SEND_GLYPH = Color32::rgb(14, 14, 16);

// The set-up strip under the card when the chosen model's service is not set
// up; returns the footer rectangle's bottom.
float setup_strip(Desk& desk, const gui::Ui& ui, const gui::Painter& p, const Rect& card, std::string_view salt) {
  // A stored model number past the table falls back to the last model.
  const ModelInfo& m = MODELS[std::min<uint64_t>(desk.settings.model, MODELS.size() - 1)];
  if (provider_ready(m.provider)) return card.bottom();
  // The strip starts at the card's top, not its bottom: it is painted first and the card covers
  // all but the lowest 40 points, so no gap shows behind the card's rounded corners.
  const Rect strip(card.left(), card.top(), card.right(), card.bottom() + SETUP_STRIP);
  p.rect_filled(strip, CARD_RADIUS, STRIP_FILL);
  p.rect_stroke(strip, CARD_RADIUS, gui::Stroke(1, BORDER));
  // The pill is 74 x 26 points and leaves 7 points above and below it in the 40-point strip.
  const Rect pill(card.right() - 86, card.bottom() + 7, card.right() - 12, card.bottom() + 33);
  const gui::FontId font = gui::FontId::named(13, INTERFACE_FONT);
  // Elided short of the pill in a narrow card.
  p.text(Vec2(card.left() + 18, card.bottom() + 20), gui::Align2::LEFT_CENTER,
         elide_to_width(p, fmt::format("Set up {} to use it", m.label), font, pill.left() - 8 - (card.left() + 18)), font,
         SECONDARY_TEXT);
  if (pill_button(ui, p, pill, std::nullopt, "Set up", Id::of("footer_setup", salt), false, BUTTON_GREY).clicked)
    desk_navigate(desk, view_kind::SETTINGS, 6);
  return strip.bottom();
}

// The chips' places, from the card's top-left, and the names they show:
// chips fill a row and wrap to the next; a name too long for the card is
// elided so that its chip, and its Close button, stay inside.
struct ChipPlace {
  Rect rect;
  std::string name;
  size_t row = 0;
};
std::vector<ChipPlace> chip_places(const gui::Painter& p, const Desk& desk, float card_width) {
  const gui::FontId font = gui::FontId::named(12.5f, INTERFACE_FONT);
  // The card's width less a margin of 14 on both sides, but at least 88 points, so the name's
  // share below is never less than 32.
  const float room = std::max(CHIP_HEIGHT + 56, card_width - 28);
  std::vector<ChipPlace> out;
  float x = 14, y = 10;
  size_t row = 0;
  for (const ImageAttachment& a : desk.attachments) {
    // 56 points of a chip are not name: 30 before it for the file icon and 26 after it, where the
    // Close button's 18-point square begins 23 points from the right edge.
    std::string name = elide_to_width(p, a.name, font, room - 56);
    const float w = std::min(room, text_width(p, name, font) + 56);
    // In a card 400 wide the room is 372 and a row ends at 386. Three chips of 150 would start at
    // 14, 172 and 330; the third would end at 480, so it moves to x 14, y 50 in the next row.
    if (x > 14 && x + w > 14 + room) {
      x = 14;
      y += CHIP_HEIGHT + CHIP_GAP;
      ++row;
    }
    out.push_back({Rect(x, y, x + w, y + CHIP_HEIGHT), std::move(name), row});
    x += w + CHIP_GAP;
  }
  return out;
}

// Row numbers start at 0 and only grow along the list, so the last place holds the highest one.
size_t chip_rows(const std::vector<ChipPlace>& places) { return places.empty() ? 0 : places.back().row + 1; }

// The chips of the attachment list from the card's top, at most
// CHIP_ROWS_SHOWN rows at a time (the wheel over them turns the rest into
// view); a Close click removes its attachment (the highest index of several).
void attachment_chips(Desk& desk, const gui::Ui& ui, const gui::Painter& p, const Rect& card, Id close_base) {
  const gui::FontId font = gui::FontId::named(12.5f, INTERFACE_FONT);
  const std::vector<ChipPlace> places = chip_places(p, desk, card.width());
  const size_t rows = chip_rows(places);
  // Never more than rows, so the unsigned rows - shown_rows below cannot wrap around.
  const size_t shown_rows = std::min(rows, CHIP_ROWS_SHOWN);
  const float pitch = CHIP_HEIGHT + CHIP_GAP;
  // The last row has no gap under it: three rows make a band of 3 x 40 - 8 = 112 points.
  const Rect band(card.left(), card.top() + 10, card.right(), card.top() + 10 + pitch * static_cast<float>(shown_rows) - CHIP_GAP);
  const Id scroll_id = close_base.with("rows");
  double first_row = ui.memory_double(scroll_id).value_or(0);
  const float wheel = ui.input().scroll_delta.y;
  // Whether the pointer was over the chips, nothing above them, as of last frame.
  if (wheel != 0 && ui.memory_bool(scroll_id.with("over")).value_or(false)) first_row += wheel < 0 ? 1 : -1;
  // Clamped in every frame, not just on a wheel turn, because removing a chip or widening the card
  // can leave fewer rows. With 5 rows and 3 shown, the first row stays within 0 to 2.
  first_row = std::clamp(first_row, 0.0, static_cast<double>(rows - shown_rows));
  ui.set_memory_double(scroll_id, first_row);
  const size_t first = static_cast<size_t>(first_row);
  std::optional<size_t> closed;
  for (size_t i = 0; i < places.size(); ++i) {
    const ChipPlace& place = places[i];
    if (place.row < first || place.row >= first + shown_rows) continue;
    // Places are counted from row 0, so they move up by the rows scrolled past; the first row
    // shown always lands 10 points below the card's top.
    const Rect chip = place.rect.translate(Vec2(card.left(), card.top() - pitch * static_cast<float>(first)));
    const float x = chip.left(), cy = chip.center().y;
    p.rect_filled(chip, CHIP_RADIUS, BUTTON_GREY);
    p.rect_stroke(chip, CHIP_RADIUS, gui::Stroke(1, BORDER));
    paint_icon(p, Icon::File, x + 16, cy, 6, SECONDARY_TEXT);
    p.text(Vec2(x + 30, cy), gui::Align2::LEFT_CENTER, place.name, font, MAIN_TEXT);
    const Vec2 close_at(chip.right() - 14, cy);
    paint_icon(p, Icon::Close, close_at.x, close_at.y, 4, MUTED_TEXT);
    const gui::Response r = ui.interact(Rect::from_center_size(close_at, Vec2(18, 18)),
                                        close_base.with(static_cast<int64_t>(i)), gui::Sense::click());
    // places[i] and attachments[i] match because the list is not touched inside the loop. The
    // description carries the full name even where the chip shows an elided one.
    ui.describe(r, gui::Role::Button, fmt::format("Remove {}", desk.attachments[i].name));
    if (r.clicked) closed = i;
  }
  // Stored for the next frame, since the wheel is handled above before this frame's hover is
  // known.
  ui.set_memory_bool(scroll_id.with("over"), ui.interact(band, scroll_id.with("hover"), gui::Sense::hover()).hovered);
  // Erased only after the loop; doing it inside would shift the later attachments away from their
  // places.
  if (closed) desk.attachments.erase(desk.attachments.begin() + static_cast<ptrdiff_t>(*closed));
}

}  // namespace

// Measures with the same chip_places that the drawing uses, so the card grows by exactly the rows
// that appear. Two rows give 44 + 40 = 84 points; five rows are capped at three and give 124.
float attachment_band(const gui::Painter& p, const Desk& desk, float card_width) {
  // Past this test there is at least one row, so rows - 1 cannot wrap around.
  if (desk.attachments.empty()) return 0;
  const size_t rows = std::min(chip_rows(chip_places(p, desk, card_width)), CHIP_ROWS_SHOWN);
  return CHIP_BAND + (CHIP_HEIGHT + CHIP_GAP) * static_cast<float>(rows - 1);
}

ComposerTextArea composer_text_area(const gui::Ui& ui, const Rect& rect, std::string& text, std::string_view hint,
                                    Id salt, float size, bool hold_up_down) {
  const gui::Ui area = ui.child(rect);
  const gui::FontId font = gui::FontId::named(size, INTERFACE_FONT);
  gui::TextFieldOptions opt{.font = font,
                            .text_color = MAIN_TEXT,
                            // A narrow card elides the hint rather than cut it mid-word.
                            .hint = elide_to_width(ui.painter(), hint, font, rect.width() - 8),
                            .hint_color = MUTED_TEXT,
                            .multiline = true,
                            .newline_on_shift_enter = true,
                            .hold_up_down = hold_up_down,
                            .paste_limit = COMPOSER_PASTE_LIMIT};
  // chat_composer derives the same "ta" id to ask for and move the focus, so the two must change
  // together.
  const gui::TextFieldResponse field = gui::text_field(area, rect, salt.with("ta"), text, opt);
  ComposerTextArea out{.paste_refused = field.paste_refused};
  // The frame in which the field loses focus still counts, so its Enter is not dropped. A field
  // that has been out of focus for longer ignores the key.
  if (!field.has_focus && !field.lost_focus) return out;
  for (const gui::Event& e : ui.input().events) {
    const auto* k = std::get_if<gui::event::KeyInput>(&e);
    if (!k || !k->pressed || k->key != gui::Key::Enter || k->modifiers.shift) continue;
    out.enter = true;
    // Gathered over all events of the frame, so a plain Enter after a Ctrl+Enter does not clear
    // it.
    out.ctrl_enter |= k->modifiers.ctrl;
  }
  return out;
}

bool composer_card(Desk& desk, const gui::Ui& ui, const Rect& rect, float appear, std::string_view salt,
                   ComposerState state, const ComposerKind& kind) {
  const gui::Painter p = ui.painter().with_opacity(appear);
  const gui::Ui faded = ui.with_opacity(appear);
  // Measured before the chips are drawn. A Close click in this frame therefore leaves the card's
  // height as it is until the next one.
  const float d = attachment_band(p, desk, rect.width());
  // The card grows upwards only: the text area and buttons are placed from rect, so they stay put
  // when attachments come or go.
  const Rect card(rect.left(), rect.top() - d, rect.right(), rect.bottom());
  const float footer_bottom = kind.setup_strip ? setup_strip(desk, faded, p, card, salt) : card.bottom();
  paint_chip(p, card, CARD_RADIUS, CARD_BASE, 0, 1);
  if (!desk.attachments.empty()) attachment_chips(desk, faded, p, card, kind.close_base);

  std::string& text = kind.code ? desk.code_input : desk.chat_input;
  // Worked out before the text field runs, so that the field can leave the Up and Down keys to an
  // open popup. It reflects the text before this frame's typing.
  const bool popup_open = !slash_rows(desk, text).empty();
  const Rect area(rect.left() + 20, rect.top() + 14, rect.right() - 20, std::max(rect.top() + 30, rect.bottom() - 48));
  const ComposerTextArea typed = composer_text_area(faded, area, text, kind.hint, kind.text_id, TEXT_SIZE, popup_open);
  if (typed.paste_refused) show_notice(desk, PASTE_TOO_LONG);
  // Enter sends while send_enter is on; with it off, Ctrl+Enter does.
  bool enter = desk.settings.send_enter ? typed.enter : typed.ctrl_enter;
  // The popup floats over the view: only the window bounds it.
  if (slash_popup(desk, faded.unclipped(), faded.unclipped().painter(), card, kind.code, enter)) enter = false;

  const Vec2 attach_at(rect.left() + 26, rect.bottom() - 26);
  const gui::Response attach = pill_button(faded, p, Rect::from_center_size(attach_at, Vec2(30, 30)), Icon::Plus, "",
                                           kind.attach_id, false, BUTTON_GREY);
  faded.describe(attach, gui::Role::Button, "Attach files");
  if (attach.clicked) {
    std::vector<std::string> paths;
    for (const fs::path& picked : platform::pick_files("Attach files")) paths.push_back(picked.string());
    // Nothing picked, as after a cancelled dialog, leaves the attachments alone.
    if (!paths.empty()) attach_file(desk, paths);
  }

  const bool busy = state == ComposerState::Busy;
  // Read after the chips, so removing the last attachment from an otherwise empty composer dims
  // the button at once.
  const bool can_send = !trim(text).empty() || !desk.attachments.empty() || busy;
  const Vec2 c(rect.right() - 26, rect.bottom() - 26);
  const gui::Response send = faded.interact(Rect::from_center_size(c, Vec2(32, 32)), kind.send_id, gui::Sense::click());
  faded.describe(send, gui::Role::Button, busy ? "Stop" : "Send");
  const float h = ui.animate_bool(kind.send_id.with("h"), send.hovered, 0.14f);
  // The grey runs from 225 to 255 with the hover animation, 240 halfway, and so always fits the
  // byte.
  p.circle_filled(c, 16, can_send ? Color32::grey(static_cast<uint8_t>(std::lround(225 + 30 * h))) : BUTTON_GREY);
  paint_icon(p, busy ? Icon::Stop : Icon::ArrowUp, c.x, c.y, 6.5f, can_send ? SEND_GLYPH : MUTED_TEXT);

  mic_button(desk, faded, p, Vec2(rect.right() - 64, rect.bottom() - 26), card, kind.code);
  // The footer is placed from the strip's bottom when there is a strip, else from the card's own.
  composer_footer(desk, faded, p, Rect(card.left(), card.top(), card.right(), footer_bottom), kind.code, salt);
  // Enter is ignored while busy; stopping takes a click.
  if (busy) return send.clicked;
  return can_send && (send.clicked || enter);
}

bool chat_composer(Desk& desk, const gui::Ui& ui, const Rect& rect, float appear, std::string_view salt,
                   ComposerState state) {
  const ComposerKind kind{.code = false,
                          .hint = "Give Brinvel a task or ask anything",
                          .text_id = Id::of("chat_text", salt),
                          .send_id = Id::of("send", salt),
                          .attach_id = Id::of("c_att", salt),
                          .close_base = Id::of("att_x", salt),
                          .setup_strip = true};
  // Asked before the card is drawn, because a click on Send can take the focus away from the text
  // area during the call.
  const bool had_focus = ui.has_focus(kind.text_id.with("ta"));
  const bool sent = composer_card(desk, ui, rect, appear, salt, state, kind);
  // The first message from chat home opens the chat, whose composer takes
  // over the keyboard so typing goes on there.
  if (sent && state == ComposerState::NoSession && had_focus) ui.request_focus(Id::of("chat_text", "conv").with("ta"));
  return sent;
}

std::pair<std::string, std::vector<ImageAttachment>> message_text_with_files(Desk& desk, bool code) {
  std::string& input = code ? desk.code_input : desk.chat_input;
  std::string text(trim(std::exchange(input, std::string())));
  std::vector<ImageAttachment> images;
  // The desk's list is emptied before the loop starts. Pictures and file blocks each keep the
  // order in which they were attached.
  for (ImageAttachment& a : std::exchange(desk.attachments, {})) {
    // The prefix alone tells a picture from a text file. A text file is appended after an empty
    // line, as a block with its name and whole content.
    if (a.content.starts_with("data:image/")) images.push_back(std::move(a));
    else text += fmt::format("\n\n<file name=\"{}\">\n{}\n</file>", a.name, a.content);
  }
  return {std::move(text), std::move(images)};
}

void submit_chat_message(Desk& desk, bool open_chat, size_t index) {
  auto [text, images] = message_text_with_files(desk, false);
  // Text files count as text by now, so this stops only a message that has neither typed words,
  // files nor pictures.
  if (trim(text).empty() && images.empty()) return;
  if (!open_chat) {
    DeskSession chat;
    // Must come before send_message, which is given the text by move.
    chat.title = session_title(text.empty() ? std::string_view("Image") : std::string_view(text));
    chat.folder = home_dir() / "chats";
    // A new chat has no earlier messages to load.
    chat.transcript_loaded = true;
    insert_session_front(desk, false, std::move(chat));
    desk_navigate(desk, view_kind::CHAT, 0);
    // Relies on insert_session_front having put the new chat first.
    index = 0;
  }
  if (index >= desk.chats.size()) return;
  const uint64_t effort = std::min<uint64_t>(desk.settings.effort, EFFORT_NAMES.size() - 1);
  send_message(desk.chats[index], std::move(text), std::move(images), desk.settings.model,
               std::string(EFFORT_NAMES[effort]), desk.settings.chat_free_browse ? 1 : 0, desk.now);
  // Saved after send_message, so that what it changed in the chat is included.
  save_desk(desk.chats, desk.code_sessions);
  desk.transcript_follow = true;
}

}  // namespace brinvel
