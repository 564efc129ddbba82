// The chat composer: the card at the bottom of the chat views with the text
// area, the chips of the attached files, the attach, send (or Stop) and
// microphone buttons, the setting chips under it and, while the chosen model
// cannot be used yet, a strip that leads to its set-up. The desk applies a
// true result (send or stop). The code composer is the same card with its
// own ids and no set-up strip.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desk/mod/run.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;

// Run state handed to the composers.
enum class ComposerState : uint8_t { Idle = 0, Busy = 1, NoSession = 2 };

inline constexpr float CHIP_BAND = 44;     // points the card grows upwards with attachments
inline constexpr size_t CHIP_ROWS_SHOWN = 3;  // wrapped chip rows in view; the wheel turns the rest
// Points a composer card `card_width` wide grows upwards for the attachment
// chips: CHIP_BAND for one row, 40 more for each further row shown; 0 without
// attachments.
float attachment_band(const gui::Painter& p, const Desk& desk, float card_width);
inline constexpr float SETUP_STRIP = 40;   // points of the set-up strip under the card
// A paste that would make a composer's text longer than this is refused: a
// frame of the composer stays under a few milliseconds up to here.
inline constexpr size_t COMPOSER_PASTE_LIMIT = 1'000'000;
inline constexpr std::string_view PASTE_TOO_LONG = "That's too much text to paste here; attach it as a file instead";

// `rect` is the card below the chips. True when the user sends (idle or no
// session) or stops (busy).
bool chat_composer(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, float appear, std::string_view salt,
                   ComposerState state);

// The multi-line text area of both composers. `enter`: it has focus and
// Enter was pressed without Shift; `ctrl_enter`: the same with Ctrl held.
struct ComposerTextArea {
  bool enter = false;
  bool ctrl_enter = false;
  bool paste_refused = false;
};
ComposerTextArea composer_text_area(const gui::Ui& ui, const gui::Rect& rect, std::string& text, std::string_view hint,
                                    gui::Id salt, float size, bool hold_up_down);

// The composer's text (trimmed) with the text attachments appended as file
// blocks, and the image attachments; empties that composer's text and the
// whole attachment list.
std::pair<std::string, std::vector<ImageAttachment>> message_text_with_files(Desk& desk, bool code);
// Sends the chat composer's content: to chat `index` when `open_chat`, else to
// a new chat put first. Nothing is sent for an empty message.
void submit_chat_message(Desk& desk, bool open_chat, size_t index);

// What differs between the two composers' cards.
struct ComposerKind {
  bool code = false;
  std::string_view hint;
  gui::Id text_id, send_id, attach_id;
  gui::Id close_base;  // the chips' Close buttons: with the index
  bool setup_strip = false;
};
// The card both composers draw; true as for chat_composer.
bool composer_card(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, float appear, std::string_view salt,
                   ComposerState state, const ComposerKind& kind);

}  // namespace brinvel
