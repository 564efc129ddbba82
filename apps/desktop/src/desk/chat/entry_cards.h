// The cards of a transcript's entries: the user's message as a bubble, the
// assistant's reply as Markdown, a tool approval with Deny and Allow (or its
// one-line record once answered), notices and errors. `entry_height` gives
// the height of the same layout without painting, for stacking rows. A card
// changes nothing: it hands back what the user asked for, and the transcript
// view applies it. Tool entries never get a card.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "transcript.h"
#include "gui/context.h"

namespace brinvel {

// How long a pending approval's buttons wait, from the card's first frame,
// before a click answers: longer than a double click.
constexpr double APPROVAL_ARM_SECONDS = 0.5;

// One transcript entry on the desk: the session's position in its list, the
// kind of list, the entry's position in the transcript.
struct EntryKey {
  uint64_t session = 0;
  bool is_code = false;
  uint64_t entry = 0;
  bool operator==(const EntryKey&) const = default;
};

namespace card {
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
struct ApprovalAnswer {
  bool allow = false;
  bool operator==(const ApprovalAnswer&) const = default;
};
struct CopyText {
  std::string text;
  bool operator==(const CopyText&) const = default;
};
}  // namespace card
using CardResult = std::variant<card::Nothing, card::ApprovalAnswer, card::CopyText>;

// Draws the entry at (x, y) across `width`; interactive areas are cut to
// `clip`. `streaming`: the session is busy and this is its last entry;
// `final`: the reply that closes a turn. Asks for frames while animating.
CardResult transcript_entry_card(const gui::Ui& ui, const gui::Painter& p, TranscriptEntry& entry, float x, float y,
                                 float width, const gui::Rect& clip, const EntryKey& key, bool streaming, bool final,
                                 double time);

// The height of the entry's row, the spacing below it included; the painter
// only supplies the fonts of this frame.
float entry_height(const gui::Painter& p, const TranscriptEntry& entry, float width, bool streaming, bool final);

// The display name of a reasoning effort: Low, Medium, High or Max (indices
// above 3 are Max).
std::string effort_label(uint64_t index);
// An opaque colour for a usage or context-fill fraction: accent blue below
// half, towards amber at 0.8, towards red at 0.95 and above.
gui::Color32 usage_color(float fraction);

// Title and detail of a pending approval.
std::pair<std::string, std::string> approval_title(std::string_view tool, const json& input);

}  // namespace brinvel
