// The slash-command popup: while a composer's text is a lone slash word, a
// card above the composer lists the quick actions and installed skills whose
// names begin with it. Arrow keys, the pointer or the composer's send key
// choose a row; the composer text then becomes "/name ".
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "gui/context.h"
#include "store.h"

namespace brinvel {

struct Desk;

struct SlashRow {
  std::string name;
  std::string description;
  bool built_in = false;  // a quick action, not a skill
};

inline constexpr size_t SLASH_MAX_ROWS = 8;
inline constexpr float SLASH_WIDTH = 380, SLASH_ROW = 44;  // points

// Quick actions, then skills, whose names start with the lower-cased query
// (names compared byte for byte as they are).
std::vector<SlashRow> filter_quick_actions(std::string_view query, const std::vector<SkillInfo>& skills);
// The rows the popup shows for a composer text (at most eight); none when
// the text is not a lone slash word.
std::vector<SlashRow> slash_rows(Desk& desk, std::string_view text);
// The popup's card for `n` rows above the composer rectangle `anchor`, kept
// inside `bounds` (the window): below the composer when there is no room
// above, else as near the top as the window lets it stand.
gui::Rect slash_card(const gui::Rect& anchor, size_t n, const gui::Rect& bounds);

// Draws the popup for the chat composer (`code` false) or the code composer
// and takes its Up and Down keys; `accept` is the composer's send key of this
// frame. True when a row was chosen: the composer text is then "/name " and
// the composer must not send in this frame.
bool slash_popup(Desk& desk, const gui::Ui& ui, const gui::Painter& p, const gui::Rect& anchor, bool code,
                 bool accept);

}  // namespace brinvel
