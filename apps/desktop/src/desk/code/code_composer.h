// The code composer: the chat composer's card for code sessions, with its own
// text, hint and ids and no set-up strip. It shares the attachment list with
// the chat composer. The desk applies a true result (send or stop).
#pragma once
#include <string_view>

#include "desk/chat/chat_composer.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;

bool code_composer(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, float appear, std::string_view salt,
                   ComposerState state);

}  // namespace brinvel
