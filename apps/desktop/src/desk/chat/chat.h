// The chat side of the desk's conversation views: the transcript and the
// serif headline (the transcript is plain for now: entries as wrapped text).
// The composers and the attachments have their own headers, included here for
// the desk's views.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desk/chat/attachments.h"
#include "desk/chat/chat_composer.h"
#include "desk/code/code_composer.h"
#include "desk/mod/run.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;

// The session's transcript as a scrolling column of wrapped entries, with
// Allow and Deny on a pending approval.
void transcript_view(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, float column_width, float appear,
                     bool chat, size_t position);

// A centred 36-point headline with the product mark before it.
void serif_title(const gui::Painter& p, gui::Vec2 center, std::string_view text, float appear);

}  // namespace brinvel
