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
#pragma once
#include <string>

#include "gui/context.h"

namespace brinvel::gui {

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
};

struct TextFieldResponse : Response {
  bool changed = false;
  bool gained_focus = false;
  bool lost_focus = false;
  bool paste_refused = false;
};

TextFieldResponse text_field(const Ui& ui, const Rect& rect, Id id, std::string& text, const TextFieldOptions& options = {});

}  // namespace brinvel::gui
