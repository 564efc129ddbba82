/*
 * Draws the assistant column and the tools panel in immediate mode: each call lays out its
 * rectangle from the edges inward, draws, and applies the frame's clicks and keys straight to the
 * Studio state it was handed. Both regions follow one pattern: the outer function paints the frame
 * and fixed controls, opens a scroll area, lets an inner function draw the content and report its
 * height, then closes the area with that size. The inner functions take only the strings and lists
 * they use, not the whole Studio. Text typed into either field is trimmed before it joins its
 * list, and blank text is ignored.
 */
#include "studio/panels.h"

#include <fmt/format.h>

#include "base/text.h"
#include "dashboard/dashboard.h"
#include "gui/controls.h"
#include "gui/text_field.h"
#include "studio/workspace_icons.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;

namespace {

constexpr Color32 COLUMN_FILL = Color32::grey(26);
constexpr Color32 COMPOSER_FILL = Color32::grey(36);
constexpr Color32 COMPOSER_STROKE = Color32::grey(58);
constexpr Color32 DRAFT_FILL = Color32::grey(37);
constexpr Color32 TOOLS_FILL = Color32::grey(23);

// The margin applies on both sides, so a draft's frame is 24 taller than its wrapped text and its
// text 24 narrower than the frame.
constexpr float DRAFT_MARGIN = 12, DRAFT_RADIUS = 10, DRAFT_GAP = 12;
constexpr float SUGGESTION_HEIGHT = 39, SUGGESTION_GAP = 4;
constexpr float TERMINAL_ROW = 20, TERMINAL_GAP = 6;

}  // namespace

// Command and notice share one string with a line break inside, so a terminal entry is measured,
// clipped and spaced as a unit.
std::string terminal_echo(std::string_view command) {
  return fmt::format("\u203a {}\n{}", command, TERMINAL_NOT_RUN);
}

// Only the ends are trimmed, so line breaks inside a brief survive. Both the Enter key and the
// send button end up here.
bool submit_assistant_draft(Studio& s) {
  const std::string text(trim(s.assistant_input));
  if (text.empty()) return false;
  s.assistant_drafts.push_back(text);
  s.assistant_input.clear();
  return true;
}

// Stacks content downward from `origin`, with `y` as the running cursor, and returns the distance
// covered. Any draft replaces the whole empty state, suggestions included.
float studio_assistant_panel(std::string& input, const std::vector<std::string>& drafts, const gui::Ui& ui,
                             Vec2 origin, float w) {
  const gui::Painter p = ui.painter();
  const Rect clip = ui.clip_rect();
  float y = origin.y;
  if (!drafts.empty()) {
    const gui::FontId f = interface_font(13);
    const Color32 text = ui.ctx().theme().widget_text;
    // Keeps the wrap width at 1 or more when the column is narrower than its margins. With the
    // default 350 column, `w` is 314 and this is 290.
    const float inner = std::max(w - 2 * DRAFT_MARGIN, 1.0f);
    for (const std::string& d : drafts) {
      const Vec2 size = p.text_size(d, f, inner);
      const Rect frame(origin.x, y, origin.x + w, y + size.y + 2 * DRAFT_MARGIN);
      // Drafts outside the visible part are measured but not painted. `y` must still advance past
      // them, or the reported height and the positions of later drafts would be wrong.
      if (frame.intersects(clip)) {
        p.rect_filled(frame, DRAFT_RADIUS, DRAFT_FILL);
        p.text_wrapped({frame.left() + DRAFT_MARGIN, frame.top() + DRAFT_MARGIN}, d, f, text, inner);
      }
      y = frame.bottom() + DRAFT_GAP;
    }
    const Rect note = p.text({origin.x, y}, Align2::LEFT_TOP, "Draft added. AI responses will be connected later.",
                             interface_font(11), WORKSPACE_DIM);
    return note.bottom() - origin.y;
  }
  y += 18;
  const gui::FontId title = interface_font(20, true);
  p.text_wrapped({origin.x, y}, "What are we making?", title, WORKSPACE_BRIGHT, w);
  // Measured with the same font and width as the drawing above, so a heading that wraps in a
  // narrow column pushes the rest down by its real height.
  y += p.text_size("What are we making?", title, w).y + 8;
  static constexpr std::string_view INTRO =
      "Bring an idea, refine a detail, or start with the page in front of you.";
  const gui::FontId body = interface_font(13);
  p.text_wrapped({origin.x, y}, INTRO, body, WORKSPACE_MIDDLE, w);
  y += p.text_size(INTRO, body, w).y + 28;
  for (size_t i = 0; i < std::size(STUDIO_SUGGESTIONS); ++i) {
    const Rect row(origin.x, y, origin.x + w, y + SUGGESTION_HEIGHT);
    // A click overwrites whatever was in the composer and submits nothing. The column draws its
    // composer after this panel, so the field is handed the new text in the same frame.
    if (workspace_row_button(ui, row, "suggestion", i, STUDIO_SUGGESTIONS[i], WorkspaceIcon::Send, false).clicked)
      input = std::string(STUDIO_SUGGESTIONS[i]);
    y = row.bottom() + SUGGESTION_GAP;
  }
  return y - origin.y;
}

void studio_assistant_column(Studio& s, const gui::Ui& ui, const Rect& col, const Dashboard& dashboard) {
  const float ax = col.left(), x1 = col.right(), T = col.top(), L = col.bottom();
  const gui::Painter p = ui.painter();
  p.rect_filled(col, 0, COLUMN_FILL);
  p.line_segment({ax + 0.5f, T}, {ax + 0.5f, L}, {1, WORKSPACE_LINE});
  if (dashboard.mark_texture)
    p.image(dashboard.mark_texture->id(), Rect::from_min_size({ax + 18, T + 16}, {19, 19}), Rect(0, 0, 1, 1),
            WORKSPACE_BRIGHT);
  p.text({ax + 46, T + 25}, Align2::LEFT_CENTER, "Brinvel", interface_font(13, true), WORKSPACE_BRIGHT);
  // Clears the unsent text as well as the drafts. It is handled before the scroll content is
  // drawn, so the empty state appears in this same frame.
  if (workspace_icon_button(ui, Rect(x1 - 41, T + 10, x1 - 12, T + 39), "assistant-clear", "New assistant draft",
                            WorkspaceIcon::Plus, false)
          .clicked) {
    s.assistant_input.clear();
    s.assistant_drafts.clear();
  }
  p.line_segment({ax, T + 49.5f}, {x1, T + 49.5f}, {1, WORKSPACE_LINE});

  // Runs from below the header rule to 14 above the composer box. The insets take 232 of the
  // height and 36 of the width, and a column no larger than that skips the list.
  const Rect scroll(ax + 18, T + 64, x1 - 18, L - 168);
  if (scroll.is_positive()) {
    gui::ScrollArea area(ui, scroll, Id::of("studio-assistant-scroll"), {.stick_to_bottom = true});
    const float h = studio_assistant_panel(s.assistant_input, s.assistant_drafts, area.ui(), area.origin(),
                                           scroll.width());
    // The content height is known only after the panel has been laid out, so the area is closed
    // with it last.
    area.end({scroll.width(), h});
  }

  const Rect box(ax + 14, L - 154, x1 - 14, L - 34);
  p.rect(box, 12, COMPOSER_FILL, {1, COMPOSER_STROKE});
  const Rect field_area(ax + 26, L - 143, x1 - 26, L - 45);
  bool submit = false;
  if (field_area.is_positive()) {
    const gui::TextFieldOptions opt{.font = interface_font(13), .text_color = WORKSPACE_BRIGHT,
                                    .hint = "Ask Brinvel, or describe a change\u2026", .hint_color = WORKSPACE_DIM,
                                    .multiline = true};
    // The field takes the top 65 of the 98 high area, ending at L - 78, which leaves the strip
    // below for the label and the send button.
    const Rect field = Rect::from_min_size(field_area.min, {x1 - ax - 52, 65});
    const gui::TextFieldResponse r =
        gui::text_field(ui.child(field_area), field, ASSISTANT_INPUT_ID, s.assistant_input, opt);
    const gui::InputState& in = ui.input();
    // Shift+Enter does not submit, which leaves it for line breaks. The flag is acted on after the
    // send button is checked, so Enter and a click in one frame add a single draft.
    submit = r.has_focus && in.key_pressed(gui::Key::Enter) && !in.modifiers.shift;
  }
  p.text({ax + 28, L - 55}, Align2::LEFT_CENTER, "+    Agent   \u2304", interface_font(11), WORKSPACE_MIDDLE);
  if (workspace_icon_button(ui, Rect(x1 - 52, L - 70, x1 - 24, L - 42), "studio-send", "Add to conversation",
                            WorkspaceIcon::Send, false)
          .clicked)
    submit = true;
  if (submit) submit_assistant_draft(s);
  p.text({(ax + x1) / 2, L - 17}, Align2::CENTER_CENTER, "UI preview \u00b7 no model connected", interface_font(10),
         WORKSPACE_DIM);
}

// The field takes whatever width the measured label leaves, and nothing is read when none is left.
void terminal_prompt(std::string& input, std::vector<std::string>& lines, const gui::Ui& ui, const Rect& row) {
  const gui::FontId f = code_font(12);
  const Rect label = ui.painter().text({row.left(), row.center().y}, Align2::LEFT_CENTER, TERMINAL_PROMPT_LABEL, f,
                                       WORKSPACE_ACCENT);
  const Rect field(label.right() + 8, row.top(), row.right(), row.bottom());
  if (!field.is_positive()) return;
  const Id id = TERMINAL_INPUT_ID;
  const gui::TextFieldOptions opt{.font = f, .text_color = WORKSPACE_BRIGHT};
  const gui::TextFieldResponse r = gui::text_field(ui, field, id, input, opt);
  // Losing focus alone is not enough, since clicking elsewhere does that too; only a loss in a
  // frame with Enter pressed counts as a submit.
  if (!(r.lost_focus && ui.input().key_pressed(gui::Key::Enter))) return;
  const std::string command(trim(input));
  if (command.empty()) return;
  // Echoed only: this terminal is a preview and never runs what is typed.
  lines.push_back(terminal_echo(command));
  input.clear();
  // Enter took the focus away, so it is requested back to let the next command be typed without a
  // click. A blank command returns earlier and does not get it back.
  ui.request_focus(id);
}

// Output is a single fixed text. Terminal stacks a notice, the entries and the prompt, so an entry
// added by the prompt is first drawn on the next frame.
float studio_bottom_panel(std::string& input, std::vector<std::string>& lines, StudioToolTab tab, const gui::Ui& ui,
                          Vec2 origin, float w) {
  const gui::Painter p = ui.painter();
  const gui::FontId f = code_font(12);
  if (tab == StudioToolTab::Output)
    return p.text_wrapped(origin, OUTPUT_TEXT, f, WORKSPACE_MIDDLE, w).y;
  float y = origin.y;
  y += p.text_wrapped({origin.x, y}, "Session terminal \u00b7 commands are not executed", f, WORKSPACE_DIM, w).y +
       TERMINAL_GAP;
  const Rect clip = ui.clip_rect();
  for (const std::string& entry : lines) {
    const float h = p.text_size(entry, f, w).y;  // two lines, more when a long command wraps
    // Entries out of view are skipped, but their height still counts in `y`, which keeps the
    // prompt and the scroll range in place.
    if (y + h >= clip.top() && y <= clip.bottom()) p.text_wrapped({origin.x, y}, entry, f, WORKSPACE_MIDDLE, w);
    y += h + TERMINAL_GAP;
  }
  terminal_prompt(input, lines, ui, Rect(origin.x, y, origin.x + w, y + TERMINAL_ROW));
  return y + TERMINAL_ROW - origin.y;
}

void studio_tools_panel(Studio& s, const gui::Ui& ui, const Rect& panel) {
  const float ex = panel.left(), ax = panel.right(), B = panel.top(), L = panel.bottom();
  const gui::Painter p = ui.painter();
  p.rect_filled(panel, 0, TOOLS_FILL);
  p.line_segment({ex, B + 0.5f}, {ax, B + 0.5f}, {1, WORKSPACE_LINE});
  static constexpr std::string_view TABS[] = {"Terminal", "Output"};
  // The index doubles as the StudioToolTab value, so TABS must keep the enum's order. Tabs are 74
  // wide at a step of 80: the first spans ex + 13 to ex + 87, the second ex + 93 to ex + 167.
  for (size_t i = 0; i < 2; ++i) {
    const Rect r(ex + 13 + 80 * i, B + 6, ex + 87 + 80 * i, B + 34);
    if (workspace_row_button(ui, r, "tool-tab", i, TABS[i], std::nullopt, false).clicked)
      s.tool_tab = static_cast<StudioToolTab>(i);
    if (static_cast<size_t>(s.tool_tab) == i)
      p.line_segment({r.left() + 7, B + 34}, {r.right() - 7, B + 34}, {1.5f, WORKSPACE_ACCENT});
  }
  p.text({ax - 18, B + 20}, Align2::RIGHT_CENTER, "UI PREVIEW", interface_font(9, true), WORKSPACE_DIM);
  // The insets use 56 of the height, so a panel at the minimum height of 100 leaves 44 for
  // content.
  const Rect scroll(ex + 20, B + 47, ax - 18, L - 9);
  if (!scroll.is_positive()) return;
  gui::ScrollArea area(ui, scroll, Id::of("terminal-scroll"), {.stick_to_bottom = true});
  // Drawn after the tab row, so a tab clicked this frame already decides which content appears.
  const float h = studio_bottom_panel(s.terminal_input, s.terminal_lines, s.tool_tab, area.ui(), area.origin(),
                                      scroll.width());
  area.end({scroll.width(), h});
}

}  // namespace brinvel
