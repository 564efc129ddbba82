/*
 * Draws whichever main view the dashboard is on, redone from scratch each frame, with positions
 * measured from Y just below the title row and B at the screen's bottom. Canvas, files and skills
 * fill the area by themselves; a conversation gets its message list or, while it has no messages,
 * a starter, and then the composer underneath. Starter and composer share the selected
 * conversation's `draft`: a starter card writes it and the composer, drawn later in the same
 * frame, edits and sends it. `selected_conversation` has to be a valid index, as it is used
 * unchecked.
 */
#include "dashboard/main_area.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "gui/controls.h"
#include "gui/text_field.h"
#include "studio/workspace_icons.h"

namespace brinvel {
namespace {

using gui::Align2;
using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;

constexpr float BODY_TOP = 84;  // below the title row
// The wrap limit bites only on wide columns: 0.76 of a 768 column is 583.68 and is cut to 570,
// while a 280 column wraps at 212.8.
constexpr float BUBBLE_MARGIN = 14, BUBBLE_RADIUS = 16, BUBBLE_MAX_WRAP = 570;

const std::array<std::string, 3> MODES = {"Agent", "Ask", "Plan"};
const std::array<std::string, 4> MODELS = {"Auto", "ChatGPT", "Claude", "Gemini"};

void canvas_note(Dashboard& d, const gui::Ui& ui, float M, float R, float Y, float B) {
  const gui::Painter p = ui.painter();
  p.line_segment({M, Y + 34}, {R, Y + 34}, {1, WORKSPACE_LINE});
  p.text({M + 23, Y + 17}, Align2::LEFT_CENTER, "Untitled", interface_font(12), WORKSPACE_MIDDLE);
  p.text({R - 20, Y + 17}, Align2::RIGHT_CENTER, "Session draft", interface_font(11), WORKSPACE_DIM);
  Rect box(M + 24, Y + 54, R - 24, B - 48);
  // A short window can leave the box with no height, since it needs more than 102 units between Y
  // and B; the editor is then left out for that frame.
  if (box.is_positive())
    gui::text_field(ui, box, Id::of("workspace_canvas"), d.canvas_draft,
                    {.font = gui::FontId::monospace(14), .text_color = WORKSPACE_BRIGHT,
                     .hint = "Start with a thought, a note, or a little code…", .hint_color = WORKSPACE_DIM,
                     .multiline = true});
}

void files_view(Dashboard& d, const gui::Ui& ui, float M, float R, float Y) {
  const gui::Painter p = ui.painter();
  p.text({M + 44, Y + 45}, Align2::LEFT_TOP, "Your files", interface_font(23, true), WORKSPACE_BRIGHT);
  p.text({M + 44, Y + 83}, Align2::LEFT_TOP, "Drop files into this window to keep them close.", interface_font(13),
         WORKSPACE_MIDDLE);
  // Right edge of the content: 44 in from R, but at most 750 wide. With M = 300 and R = 1000 it is
  // 956; with R = 1500 the cap gives 1094.
  const float E = M + 44 + std::min(R - M - 88, 750.0f);
  if (d.attachments.empty()) {
    Rect zone(M + 44, Y + 135, E, Y + 305);
    p.rect_stroke(zone, 12, {1, WORKSPACE_LINE});
    paint_workspace_icon(p, zone.center().x, zone.center().y - 22, WorkspaceIcon::Folder, WORKSPACE_DIM);
    p.text(zone.center() + Vec2(0, 13), Align2::CENTER_CENTER, "Drop a file here", interface_font(14),
           WORKSPACE_MIDDLE);
    return;
  }
  const Rect clip = ui.clip_rect();
  for (size_t j = 0; j < d.attachments.size(); ++j) {
    const float y = Y + 135 + 43.0f * static_cast<float>(j);
    // Rows only go further down, so the first one below the clip ends the loop and a long list
    // costs no more than what fits.
    if (y > clip.bottom()) break;
    paint_workspace_icon(p, M + 57, y + 20, WorkspaceIcon::Document, WORKSPACE_MIDDLE);
    paint_clipped_text(p, Rect(M + 78, y, E - 60, y + 40), d.attachments[j], 13, WORKSPACE_BRIGHT, false);
    p.text({E, y + 20}, Align2::RIGHT_CENTER, "Local", interface_font(11), WORKSPACE_DIM);
  }
}

void skills_view(const gui::Ui& ui, float M, float R, float Y, float B) {
  const gui::Painter p = ui.painter();
  // The vertical middle between Y and the 26-high status bar, raised by 55 so that icon, heading
  // and subtitle sit around it as a group.
  const float cx = (M + R) / 2, g = (Y + B - 26) / 2 - 55;
  paint_workspace_icon(p, cx, g - 52, WorkspaceIcon::Sparkle, WORKSPACE_MIDDLE);
  p.text({cx, g}, Align2::CENTER_CENTER, "A place for what Brinvel learns.", interface_font(23, true),
         WORKSPACE_BRIGHT);
  p.text({cx, g + 38}, Align2::CENTER_CENTER, "Your reusable skills will live here.", interface_font(13),
         WORKSPACE_MIDDLE);
}

void message_list(Dashboard& d, const gui::Ui& ui, const ConversationColumn& col, float Y, float B) {
  // Ends 25 above the composer box, whose top is at B - 171.
  const Rect area(col.x0, Y + 12, col.x1, B - 196);
  if (!area.is_positive()) return;
  const DashboardConversation& c = d.conversations[d.selected_conversation];
  // The index is part of the id, so scroll state is kept per conversation and switching does not
  // carry one chat's position into another.
  gui::ScrollArea scroll(ui, area, Id::of("messages", d.selected_conversation), {.stick_to_bottom = true});
  const gui::Ui& inner = scroll.ui();
  const gui::Painter p = inner.painter();
  const float width = area.width() - 12;
  const float wrap = std::min(0.76f * area.width(), BUBBLE_MAX_WRAP);
  const gui::FontId font = interface_font(d.text_size);
  const Vec2 origin = scroll.origin();
  const Rect visible = scroll.visible();
  // `y` and `visible` are in content coordinates, starting at 0 at the top of the list; `origin`
  // is added only when painting.
  float y = 0;
  for (const std::string& m : c.messages) {
    y += 24;
    const Vec2 size = p.text_size(m, font, wrap);
    const float h = size.y + 2 * BUBBLE_MARGIN;
    // Bubbles out of view are measured (the layout cache keeps that cheap)
    // but not drawn.
    if (y + h >= visible.top() && y <= visible.bottom()) {
      // Bubbles hug their text and align right: with a 756 width and text 100 wide, the left edge
      // is 756 - 100 - 28 = 628 from the origin.
      const Rect bubble(origin.x + width - size.x - 2 * BUBBLE_MARGIN, origin.y + y, origin.x + width,
                        origin.y + y + h);
      p.rect_filled(bubble, BUBBLE_RADIUS, Color32::grey(44));
      p.text_wrapped(bubble.min + Vec2::splat(BUBBLE_MARGIN), m, font, WORKSPACE_BRIGHT, wrap);
    }
    // Must run for skipped bubbles too, or those below would shift. With the 24 added at the top
    // of the loop, neighbours are 32 apart.
    y += h + 8;
  }
  y += 26;
  p.text({origin.x, origin.y + y}, Align2::LEFT_TOP, RESPONSES_NOTICE, interface_font(12), WORKSPACE_DIM);
  y += p.row_height(interface_font(12));
  // The full content height, undrawn bubbles included, sets the scroll range and where the bottom
  // is for sticking to it.
  scroll.end({width, y});
}

void starter(Dashboard& d, const gui::Ui& ui, const ConversationColumn& col, float Y, float B) {
  const gui::Painter p = ui.painter();
  const float Bb = B - 26, cx = col.cx;
  // Normally 36% of the way down, but never so low that the cards, ending at ys + 109, meet the
  // composer at B - 171. With Y = 84, B = 800 gives 332.4; B = 450 would give 206.4 and is held at
  // 157.
  const float ys = std::min(B - 293, Y + 0.36f * (Bb - Y));
  if (d.mark_texture)
    p.image(d.mark_texture->id(), Rect(cx - 15, ys - 57, cx + 15, ys - 27), Rect(0, 0, 1, 1), WORKSPACE_BRIGHT);
  p.text({cx, ys + 3}, Align2::CENTER_CENTER, "Let’s get to work.", interface_font(25, true), WORKSPACE_BRIGHT);
  p.text({cx, ys + 36}, Align2::CENTER_CENTER, "Bring an idea, a file, or a question.", interface_font(14),
         WORKSPACE_MIDDLE);
  // Low windows keep the greeting and drop the cards; with Y = 84 they appear once B exceeds 550.
  if (Bb - Y <= 440) return;
  // Three cards and two gaps of 8 share at most 570, so a wide column gives cards of about 184.7.
  const float k = (std::min(col.w, 570.0f) - 16) / 3;
  for (size_t j = 0; j < STARTER_CARDS.size(); ++j) {
    const float left = cx - (3 * k + 16) / 2 + static_cast<float>(j) * (k + 8);
    const Rect card(left, ys + 75, left + k, ys + 109);
    p.rect_stroke(card, 8, {1, WORKSPACE_LINE});
    if (workspace_row_button(ui, card, "starter", j, STARTER_CARDS[j].title, std::nullopt, false).clicked) {
      // Replaces whatever was already typed. The composer draws after this, so it shows the prompt
      // in the same frame.
      d.conversations[d.selected_conversation].draft = std::string(STARTER_CARDS[j].prompt);
      ui.request_focus(COMPOSER_ID);
    }
  }
}

// Returns `options.size()` for an unknown value. Callers rely on that: the combo box gets an index
// outside the list, and the stored choice stays as it was until a real option is picked.
size_t index_of(std::span<const std::string> options, const std::string& value) {
  auto it = std::find(options.begin(), options.end(), value);
  return it == options.end() ? options.size() : static_cast<size_t>(it - options.begin());
}

void composer(Dashboard& d, const gui::Ui& ui, const ConversationColumn& col, float B) {
  const gui::Painter p = ui.painter();
  const float x0 = col.x0, x1 = col.x1;
  const Rect box(x0, B - 171, x1, B - 59);
  p.rect_filled(box, 16, Color32::grey(43));
  p.rect_stroke(box, 16, {1, Color32::grey(65)});

  // A reference into the vector, so it must not be used once something may have added or removed
  // conversations; sending is therefore left until after its last use.
  DashboardConversation& c = d.conversations[d.selected_conversation];
  // Enter is read before the field draws: the field itself never sees a
  // plain Enter (its line break is Shift+Enter).
  const bool enter = ui.has_focus(COMPOSER_ID) && ui.input().key_pressed(gui::Key::Enter) &&
                     !ui.input().modifiers.shift;
  gui::text_field(ui, Rect(x0 + 15, B - 159, x1 - 15, B - 106), COMPOSER_ID, c.draft,
                  {.font = interface_font(14), .text_color = WORKSPACE_BRIGHT, .hint = "What would you like to work on?",
                   .hint_color = WORKSPACE_DIM, .multiline = true, .newline_on_shift_enter = true});

  if (workspace_icon_button(ui, Rect::from_center_size({x0 + 24, B - 82}, {28, 28}), "composer_attach",
                            "Files and attachments", WorkspaceIcon::Plus, false)
          .clicked) {
    // The rest of the composer still draws in this frame; the Files view replaces it on the next.
    d.show_context = true;
    d.view = DashboardView::Files;
  }

  size_t mode = index_of(MODES, d.mode_choice);
  gui::combo_box(ui.child(Rect(x0 + 44, B - 95, x0 + 154, B - 68)), Rect(x0 + 44, B - 95, x0 + 119, B - 68),
                 Id::of("workspace_mode"), MODES, mode, "Mode");
  if (mode < MODES.size()) d.mode_choice = MODES[mode];
  size_t model = index_of(MODELS, d.model_choice);
  gui::combo_box(ui.child(Rect(x1 - 158, B - 95, x1 - 48, B - 68)), Rect(x1 - 158, B - 95, x1 - 68, B - 68),
                 Id::of("workspace_model"), MODELS, model, "Model");
  if (model < MODELS.size()) d.model_choice = MODELS[model];

  // Tested after the text field has run, so this frame's typing counts. A draft of spaces or line
  // breaks alone does not enable the button.
  const bool can_send = !trim(c.draft).empty();
  const Rect send = Rect::from_center_size({x1 - 25, B - 82}, {30, 30});
  // Without something to send the button senses hover only: it cannot be clicked but is still
  // described as a button.
  gui::Response r =
      ui.interact(send, Id::of("send_workspace_draft"), can_send ? gui::Sense::click() : gui::Sense::hover());
  ui.describe(r, gui::Role::Button, "Send message");
  if (r.hovered && can_send) ui.set_cursor(gui::CursorIcon::PointingHand);
  p.circle_filled(send.center(), 15, can_send ? Color32::rgb(178, 202, 245) : Color32::grey(63));
  paint_workspace_icon(p, send.center().x, send.center().y, WorkspaceIcon::Send,
                       can_send ? Color32::grey(25) : WORKSPACE_DIM);
  // Only the click is tested against `can_send` here; Enter hands the draft on as it is.
  if ((enter || (r.clicked && can_send))) dashboard_send_draft(d);

  p.text({col.cx, B - 41}, Align2::CENTER_CENTER, "Enter to send · Shift+Enter for a new line", interface_font(11),
         WORKSPACE_DIM);
}

}  // namespace

// Leaves 36 on either side until a limit applies. A main area of 300..1500 gives width 768 around
// 900, so 516..1284; one only 300 wide gives 228, raised to 280, with 10 left on either side.
// Below 280 the column is wider than the area.
ConversationColumn conversation_column(float main_left, float main_right) {
  ConversationColumn c;
  c.cx = (main_left + main_right) / 2;
  c.w = std::clamp(main_right - main_left - 72, 280.0f, 768.0f);
  c.x0 = c.cx - c.w / 2;
  c.x1 = c.cx + c.w / 2;
  return c;
}

void dashboard_main_area(Dashboard& d, const gui::Ui& ui, float M, float R, float T, float B) {
  const float Y = T + BODY_TOP;
  switch (d.view) {
    // `dashboard_ui` gives frames that begin on Canvas to the studio page, so this case covers a
    // frame in which the view turns to Canvas after that check, as when the header's tab is
    // clicked.
    case DashboardView::Canvas:
      canvas_note(d, ui, M, R, Y, B);
      return;
    case DashboardView::Files:
      files_view(d, ui, M, R, Y);
      return;
    case DashboardView::Skills:
      skills_view(ui, M, R, Y, B);
      return;
    case DashboardView::Conversation:
      break;
  }
  const ConversationColumn col = conversation_column(M, R);
  // Messages or starter go first, because a clicked starter card fills the draft that the composer
  // then reads.
  if (!d.conversations[d.selected_conversation].messages.empty())
    message_list(d, ui, col, Y, B);
  else
    starter(d, ui, col, Y, B);
  composer(d, ui, col, B);
}

}  // namespace brinvel
