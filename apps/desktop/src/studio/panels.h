// The studio's two side regions, placeholders that connect to nothing: the
// assistant column collects briefs as drafts and never calls a model; the
// tools panel's terminal echoes what is typed and runs nothing.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "gui/context.h"
#include "studio/studio.h"

namespace brinvel {

struct Dashboard;

inline constexpr std::string_view STUDIO_SUGGESTIONS[] = {"Refine this page", "Explore a new direction",
                                                          "Review my draft"};
inline constexpr std::string_view TERMINAL_NOT_RUN = "  Preview only \u2014 no command was executed.";
inline constexpr std::string_view TERMINAL_PROMPT_LABEL = "brinvel  \u203a";
inline constexpr std::string_view OUTPUT_TEXT = "No background tasks. This workspace is an interface prototype.";

// Ids of the panels' text fields.
inline constexpr gui::Id ASSISTANT_INPUT_ID = gui::Id::of("studio", "assistant-input");
inline constexpr gui::Id TERMINAL_INPUT_ID = gui::Id::of("studio", "terminal-input");

// The terminal's entry for a command: "› {command}" and the not-run line.
std::string terminal_echo(std::string_view command);
// Appends the trimmed composer text as a draft and empties the composer;
// false (keeping the text) when it is blank.
bool submit_assistant_draft(Studio& studio);

// The assistant column over ax..x1 by T..L: header, drafts, composer.
void studio_assistant_column(Studio& studio, const gui::Ui& ui, const gui::Rect& column, const Dashboard& dashboard);
// The drafts, or the empty state with its suggestions, in a scroll area's
// content of width `width` from `origin`; gives the content height.
float studio_assistant_panel(std::string& assistant_input, const std::vector<std::string>& assistant_drafts,
                             const gui::Ui& ui, gui::Vec2 origin, float width);

// The tools panel over ex..ax by B..L: Terminal and Output tabs.
void studio_tools_panel(Studio& studio, const gui::Ui& ui, const gui::Rect& panel);
// The active tab's content from `origin`, `width` wide; gives its height.
float studio_bottom_panel(std::string& terminal_input, std::vector<std::string>& terminal_lines, StudioToolTab tab,
                          const gui::Ui& ui, gui::Vec2 origin, float width);
// The prompt row at `row`; a command entered with Enter is echoed (never run).
void terminal_prompt(std::string& terminal_input, std::vector<std::string>& terminal_lines, const gui::Ui& ui,
                     const gui::Rect& row);

}  // namespace brinvel
