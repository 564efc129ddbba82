// The studio's code view: documents shown as coloured code with line numbers.
//
// `studio_highlight_code` colours a whole text with a small state machine
// (quotes and tags); `studio_highlight_lines` colours only some lines of it,
// exactly as the whole pass would, so that a long document costs a screenful
// of layout per frame instead of all of it.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

#include "gui/context.h"
#include "gui/geometry.h"
#include "gui/rich_text.h"
#include "gui/text_field.h"
#include "studio/studio.h"

namespace brinvel {

inline constexpr gui::Color32 CODE_STRING = gui::Color32::rgb(199, 172, 130);
inline constexpr gui::Color32 CODE_ACCENT = gui::Color32::rgb(119, 159, 244);
inline constexpr gui::Color32 CODE_TAG = gui::Color32::rgb(137, 185, 195);
inline constexpr gui::Color32 CODE_BRACE = gui::Color32::rgb(193, 161, 207);
inline constexpr gui::Color32 CODE_PLAIN = gui::Color32::grey(194);
inline constexpr gui::Color32 CODE_DIM = gui::Color32::grey(104);
inline constexpr gui::Color32 CODE_RULE = gui::Color32::grey(48);
inline constexpr float CODE_GUTTER_WIDTH = 54;
inline constexpr float CODE_LINE_HEIGHT = 1.55f;  // times the font size
inline constexpr const char* HIGHLIGHT_FAMILY = "Brinvel Code";

// The scan's state between two characters.
struct HighlightState {
  char quote = 0;  // the character that closes the open string, or 0
  bool in_tag = false;
  bool operator==(const HighlightState&) const = default;
};

// The state after scanning `text` from `state`.
HighlightState highlight_scan(std::string_view text, HighlightState state = {});

// The whole text as one job: one section per run of one colour, in "Brinvel
// Code" at `size` with line height 1.55 x size.
gui::TextJob studio_highlight_code(std::string_view text, float size);

// Lines [first_line, first_line + line_count) of `text` (lines end at "\n";
// the last one runs to the end), coloured as `studio_highlight_code` colours
// them. `first_byte` is set to where the first of them starts.
gui::TextJob studio_highlight_lines(std::string_view text, float size, size_t first_line, size_t line_count,
                                    size_t* first_byte = nullptr);

// Appends text[begin, end) to `job`, coloured as the whole pass colours it
// (the state at `begin` comes from a scan of what precedes it, which lays
// nothing out).
void studio_highlight_span(std::string_view text, size_t begin, size_t end, float size, gui::TextJob& job);

// One more than the number of line feeds: an empty text has one line.
size_t code_line_count(std::string_view text);

// The code editor's layout callback: the lines the field asks for, coloured
// by the highlighter at `size`.
gui::TextLayouter code_layouter(float size);

// The code view over the editor area `area` (ex..ax by T+38..B): a header
// with the document's name, then a scroll area with the line numbers and the
// editor, whose keystrokes go straight into the selected document. Returns
// the lines the editor coloured in this frame.
gui::TextSpan code_view(float font_size, std::vector<StudioDocument>& documents, size_t selected, const gui::Ui& ui,
                        const gui::Rect& area);

}  // namespace brinvel
