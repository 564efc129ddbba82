// The dashboard's main area below the title row: the conversation with its
// composer, the files, the skills placeholder, or the canvas note. Drawn by
// `dashboard_ui`, which passes the main area's left and right; it changes
// the dashboard directly.
#pragma once
#include <array>
#include <string_view>

#include "dashboard/dashboard.h"

namespace brinvel {

inline constexpr gui::Id COMPOSER_ID = gui::Id::of("workspace_composer");
inline constexpr std::string_view RESPONSES_NOTICE = "UI preview · responses aren’t connected yet.";

struct StarterCard {
  std::string_view title, prompt;
};
inline constexpr std::array<StarterCard, 3> STARTER_CARDS{{
    {"Write something", "Help me turn this idea into a clear first draft."},
    {"Build an idea", "Help me shape an idea into something useful."},
    {"Explore a topic", "Help me get a clearer view of this topic."},
}};

// The conversation column: width clamped to 280..768 around the main area's
// centre.
struct ConversationColumn {
  float cx = 0, w = 0, x0 = 0, x1 = 0;
};
ConversationColumn conversation_column(float main_left, float main_right);

// Draws the main content for `d.view` in x `main_left`..`main_right`, from
// y T+84 to the screen's bottom `bottom`.
void dashboard_main_area(Dashboard& d, const gui::Ui& ui, float main_left, float main_right, float top,
                         float bottom);

}  // namespace brinvel
