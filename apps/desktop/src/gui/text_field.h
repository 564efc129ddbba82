// Text fields: single-line or multi-line editing on a std::string, drawn over
// a rectangle, on Dear ImGui's text-editing widget. The layer decides what the
// field gets: pointer input only where our hit-test puts the field on top,
// keyboard input only while it has our keyboard focus, never Escape (a field
// does not revert) and never Tab (focus moves by the layer's order). Shortcuts
// still reach the views. A text changed by the caller while the field has
// focus shows at once, with the cursor at its end.
//
//   TextFieldOptions opt{.font = FontId::named(13, "Brinvel Medium"), .hint = "Paste your key"};
//   auto r = text_field(ui, box, Id::of("key_field"), text, opt);
//   if (r.lost_focus && ui.input().key_pressed(Key::Enter)) submit();
//
// A multi-line field can colour its own text: its layouter is asked each
// frame for the colours of the lines in view plus a margin (never the whole
// text), as sections of a text job; the field draws those lines itself, one
// run per colour, in its own font so the cursor and the glyphs agree.
//
//   opt.layouter = [&](std::string_view text, const TextSpan& span, TextJob& job) {
//     highlight(text, span.begin, span.end, job);  // sections covering text[begin, end)
//   };
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "gui/context.h"
#include "gui/rich_text.h"

namespace brinvel::gui {

// The lines of a field's text that its layouter is asked to colour: lines
// [first_line, first_line + line_count), which are the bytes [begin, end) of
// the text (the last line's end without its line break).
struct TextSpan {
  size_t first_line = 0, line_count = 0;
  size_t begin = 0, end = 0;
};

// Appends to `job` sections covering text[span.begin, span.end) in order.
// Only their colours are used; bytes the sections leave out are drawn in the
// field's text colour. `text` is the field's text as it shows it, with
// stand-ins for characters beyond 16 bits.
using TextLayouter = std::function<void(std::string_view text, const TextSpan& span, TextJob& job)>;

// Lines of a coloured field laid out beyond those in view, above and below.
inline constexpr size_t LAYOUT_MARGIN_LINES = 8;

struct TextFieldOptions {
  FontId font = FontId::proportional(14);
  Color32 text_color = Color32::grey(237);
  std::string hint;
  Color32 hint_color = Color32::grey(150);
  bool multiline = false;
  // Multi-line only: a line break needs Shift+Enter; plain Enter inserts nothing.
  bool newline_on_shift_enter = false;
  Color32 fill = Color32::transparent();  // no frame by default
  float corner_radius = 0;
  Vec2 margin;                           // inner margin, points
  bool password = false;
  bool read_only = false;
  // Up and Down go to the caller (a list shown over the field), not the cursor.
  bool hold_up_down = false;
  // A paste that would make the text longer than this many bytes is refused
  // (0: no limit); the response says so and the text stays as it was.
  size_t paste_limit = 0;
  // Multi-line only: colours the text (see above).
  TextLayouter layouter;
  // Multi-line only: Tab types a tab and keyboard focus stays in the field.
  bool tab_inserts = false;
  // Multi-line only: rows stand this many font sizes apart, the glyphs
  // centred in them.
  float line_height = 1;
};

struct TextFieldResponse : Response {
  bool changed = false;
  bool gained_focus = false;
  bool lost_focus = false;
  bool paste_refused = false;
  TextSpan coloured;  // what the layouter was asked for in this frame
  // Multi-line: where the first row's top-left is on the screen (it moves as
  // the field scrolls) and how far apart rows are, in points; for a gutter
  // of line numbers beside the field.
  Vec2 text_origin;
  float row_height = 0;
};

TextFieldResponse text_field(const Ui& ui, const Rect& rect, Id id, std::string& text, const TextFieldOptions& options = {});

}  // namespace brinvel::gui
