// The chat side of the desk's conversation views: the composers, sending a
// chat message and the attachments. The composers are plain for now (a card
// with a text field and a send button); their full drawing comes later behind
// the same calls. The transcript is in transcript_view.h, the headline in
// serif_title.h.
#pragma once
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

// True when the user sends (button, or Enter with send_enter on / Ctrl+Enter
// with it off) or, while busy, presses Stop.
bool chat_composer(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, float appear, std::string_view salt,
                   ComposerState state);
bool code_composer(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, float appear, std::string_view salt,
                   ComposerState state);

// The composer's text (trimmed) with text attachments appended as file
// elements, and the image attachments; empties the composer and the list.
std::pair<std::string, std::vector<ImageAttachment>> message_text_with_files(Desk& desk, bool code);
// Sends the chat composer's content: to chat `index` when `open_chat`, else to
// a new chat put first. Nothing happens for an empty message.
void submit_chat_message(Desk& desk, bool open_chat, size_t index);

// Attachments: nothing is accepted yet.
void attach_file(Desk& desk, const std::vector<std::string>& paths);
void prepare_image_attachment(Desk& desk, const std::string& name, int width, int height,
                              const std::vector<uint8_t>& rgba);

}  // namespace brinvel
