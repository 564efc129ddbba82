// A session's transcript as a centred column of rows: user bubbles, replies,
// tool groups with their steps, approvals, notices and errors, and the todo
// panel while the agent works. It scrolls, follows new output until the user
// scrolls up, and carries out what is done inside it: unfolding a group or a
// step, answering an approval (through answer_approval), copying a message
// (clipboard and the notice "Copied") and opening a link in the built-in
// browser pane. Heights come from a per-session cache in the desk, so a frame
// costs what shows, not how long the transcript is.
#pragma once
#include <cstddef>
#include <string_view>

#include "desk/chat/transcript_cache.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;
struct DeskSession;

// Draws session `index` of the chat list (or the code list when `is_code`)
// in `rect`, in a column `column_width` wide; `appear` (0 to 1) lifts it 10
// points into place. Asks for frames while the session is busy.
void transcript_view(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, float column_width, float appear,
                     bool is_code, size_t index);

// The final-reply flags: the last reply with text of each finished turn, and
// of the running turn only when the session is not busy.
std::vector<bool> final_reply_flags(const DeskSession& session);

// The session's height cache, dropped for sessions that are gone.
TranscriptHeights& transcript_heights(Desk& desk, const DeskSession& session);

}  // namespace brinvel
