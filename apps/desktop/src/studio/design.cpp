/*
 * Draws the starter page preview and lets the user edit three of its texts. The canvas is cut from
 * the area, the element rectangles are computed from the canvas alone, and the painted page
 * returns those same rectangles so that clicks land on what is shown. In design mode a click
 * stores an edit in the studio state, and the popover works on that stored copy. Nothing reaches
 * the page or the assistant input until the popover's main button is pressed.
 */
#include "studio/design.h"

#include <algorithm>

#include <fmt/format.h>

#include "gui/controls.h"
#include "gui/rich_text.h"
#include "gui/text_field.h"
#include "studio/workspace_icons.h"
#include "studio/code_view.h"

namespace brinvel {
namespace {

using gui::Align2;
using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;

constexpr std::string_view TILE_LABELS[3] = {"Capture an idea", "Make it yours", "Keep moving"};

struct PreviewMetrics {
  float W, mx, e, ww;
};
// Painting and hit rectangles both start from these numbers, which keeps them aligned. On an 800
// by 600 canvas `e` is 120 below the top and `ww` is 650, since 710 is over the limit. Below 240
// points of width `ww` stays at 150.
PreviewMetrics metrics(const Rect& c) {
  const float W = c.width();
  return {W, (c.left() + c.right()) / 2, c.top() + std::clamp(c.height() * 0.2f, 78.0f, 140.0f),
          std::clamp(W - 90, 150.0f, 650.0f)};
}

// A block of wrapped text with each row centred on `centre`'s x and the block
// centred on its y. Returns false when the text has no row.
bool centred_block(const gui::Painter& p, Vec2 centre, std::string_view text, const gui::FontId& font, Color32 color,
                   float wrap) {
  gui::TextJob job;
  job.append(text, {.font = font, .color = color});
  auto block = gui::layout_text(p, job, wrap);
  if (!block || block->rows.empty()) return false;
  // The rows are moved in a copy, so the block the layout returned stays as it was. In a block 300
  // wide, a row of 200 starts at x = 50.
  gui::LaidOutText centred = *block;
  for (gui::TextRow& r : centred.rows) r.x = (centred.size.x - r.width) / 2;
  p.laid_out_text(centre - centred.size / 2, centred);
  return true;
}

}  // namespace

// The top edge lands 43 points below the area's top, leaving room for the caption row. A small
// area can give a rectangle with no positive size, so callers check before drawing.
Rect preview_canvas(const Rect& area) {
  const float T = area.top() - 38;
  return Rect(area.left() + 18, T + 81, area.right() - 18, area.bottom() - 18);
}

// Heights are 88, 63 and 42 points, centred 62, 145 and 219 below `e`. `native_preview` centres
// its texts on the same offsets, so a change to one must be made in both. The order matches
// `element_texts` and `TEMPLATE_ELEMENTS`, which are read with the same index.
std::array<Rect, 3> preview_element_rects(const Rect& canvas) {
  const PreviewMetrics m = metrics(canvas);
  const float sw = std::min(m.ww, 480.0f);
  return {Rect(m.mx - m.ww / 2, m.e + 62 - 44, m.mx + m.ww / 2, m.e + 62 + 44),
          Rect(m.mx - sw / 2, m.e + 145 - 31.5f, m.mx + sw / 2, m.e + 145 + 31.5f),
          Rect(m.mx - 104, m.e + 219 - 21, m.mx + 104, m.e + 219 + 21)};
}

std::array<Rect, 3> native_preview(const gui::Painter& p, const Rect& c, const std::array<std::string, 3>& texts) {
  const PreviewMetrics m = metrics(c);
  const std::array<Rect, 3> rects = preview_element_rects(c);
  p.text({c.left() + 32, c.top() + 31}, Align2::LEFT_CENTER, "Brinvel", interface_font(20, true), PREVIEW_INK);
  p.text({c.right() - 32, c.top() + 31}, Align2::RIGHT_CENTER, "Your workspace ↗", interface_font(11), PREVIEW_INK);
  p.line_segment({c.left() + 30, c.top() + 61}, {c.right() - 30, c.top() + 61}, {1, WORKSPACE_LINE});
  p.text({m.mx, m.e}, Align2::CENTER_CENTER, "A LITTLE MORE YOU. EVERY DAY.", interface_font(10, true),
         Color32::grey(120));
  // The heading grows with the canvas: 680 points of width give size 40, with limits of 26 and 50.
  // An empty text paints nothing, yet its rectangle is still returned, so the element can still be
  // picked.
  centred_block(p, {m.mx, m.e + 62}, texts[0], interface_font(std::clamp(m.W / 17, 26.0f, 50.0f), true), PREVIEW_INK,
                m.ww);
  centred_block(p, {m.mx, m.e + 145}, texts[1], interface_font(15), Color32::grey(109), std::min(m.ww, 480.0f));
  p.rect_filled(rects[2], 8, PREVIEW_INK);
  p.text(rects[2].center(), Align2::CENTER_CENTER, texts[2], interface_font(12, true), Color32::white());

  const float cw = std::min(m.ww, 570.0f);
  const Rect card(m.mx - cw / 2, m.e + 355 - 70, m.mx + cw / 2, m.e + 355 + 70);
  p.rect_filled(card, 12, Color32::rgb(225, 232, 246));
  p.text({card.left() + 24, card.top() + 28}, Align2::LEFT_CENTER, "A thought, a draft, a finished thing.",
         interface_font(16, true), PREVIEW_INK);
  for (int j = 0; j < 3; ++j) {
    // Tiles step by (cw - 44) / 3 but are (cw - 62) / 3 wide, which leaves a gap of 6 points
    // between them whatever the card's width.
    const float left = card.left() + 22 + static_cast<float>(j) * (cw - 44) / 3;
    const Rect tile(left, card.top() + 60, left + (cw - 62) / 3, card.top() + 112);
    p.rect_filled(tile, 7, Color32::white_alpha(185));
    paint_clipped_text(p, Rect(tile.left() + 12, card.top() + 72, tile.right() - 12, card.top() + 100), TILE_LABELS[j],
                       11, PREVIEW_INK, false);
  }
  return rects;
}

void preview_area(Studio& s, const gui::Ui& ui, const Rect& area) {
  // Comes before any drawing because `element_texts` is both painted below and copied into a new
  // edit on a click.
  sync_element_texts(s);
  const float T = area.top() - 38, ex = area.left(), ax = area.right();
  const bool design = s.mode == StudioMode::Design;
  const gui::Painter p = ui.painter().with_clip_rect(area);
  p.text({ex + 17, T + 56}, Align2::LEFT_CENTER, design ? "Select an element to edit" : "Brinvel / starter page",
         interface_font(11), WORKSPACE_MIDDLE);
  p.text({ax - 16, T + 56}, Align2::RIGHT_CENTER, "Native template preview", interface_font(10), WORKSPACE_DIM);
  const Rect canvas = preview_canvas(area);
  if (!canvas.is_positive()) return;
  p.rect_filled(canvas, 10, PREVIEW_PAPER);
  const gui::Ui cui = ui.child(canvas);
  const std::array<Rect, 3> rects = native_preview(cui.painter(), canvas, s.element_texts);
  // Outside design mode the page is only a picture: no element reacts to the pointer.
  if (!design) return;
  const gui::Painter cp = cui.painter();
  for (size_t k = 0; k < 3; ++k) {
    // The hit area and the outline are one rectangle, 6 points larger than the element on every
    // side.
    const Rect grown = rects[k].expand(6);
    const gui::Response r = cui.interact(grown, Id::of("design-element", k), gui::Sense::click());
    cui.describe(r, gui::Role::Button, TEMPLATE_ELEMENTS[k].label);
    if (r.hovered) cui.set_cursor(gui::CursorIcon::PointingHand);
    // The element being edited keeps its outline while the popover is open, even when the pointer
    // has left it.
    if (r.hovered || (s.element_edit && s.element_edit->element == k)) {
      cp.rect_stroke(grown, 3, {1, STUDIO_ACCENT});
      // The tag reaches one point below the outline's top edge, so the two join without a gap.
      const Rect tag(grown.left(), grown.top() - 19, grown.left() + 70, grown.top() + 1);
      cp.rect_filled(tag, 3, STUDIO_ACCENT);
      cp.text(tag.center(), Align2::CENTER_CENTER, TEMPLATE_ELEMENTS[k].label, interface_font(10), Color32::white());
    }
    // Replaces any edit already open, dropping its unapplied text. The popover starts 18 points
    // right of the element and 10 above its top.
    if (r.clicked)
      s.element_edit = ElementEdit{.text = s.element_texts[k],
                                   .element = k,
                                   .anchor = {rects[k].right() + 18, rects[k].top() - 10},
                                   .prompt = false};
  }
}

// Keeps the popover 70 points from the left and top, and its corner at least 386 from the right
// and 390 from the bottom. On a page from x = 0 to 1200, an anchor at 1000 moves to 814. The inner
// `std::max` matters on a small page: `std::clamp` needs its upper limit to be no lower than its
// lower one, and the left and top margins then win.
Vec2 element_editor_position(Vec2 anchor, const Rect& page) {
  const float x0 = page.left(), x1 = page.right(), y0 = page.top(), y1 = page.bottom();
  return {std::clamp(anchor.x, x0 + 70, std::max(x1 - 386, x0 + 70)),
          std::clamp(anchor.y, y0 + 70, std::max(y1 - 390, y0 + 70))};
}

void element_editor_window(Studio& s, const gui::Ui& ui, const Rect& page) {
  if (!s.element_edit) return;
  ElementEdit& edit = *s.element_edit;
  // Limits the index before it is used to read `TEMPLATE_ELEMENTS`.
  const size_t k = std::min<size_t>(edit.element, TEMPLATE_ELEMENT_COUNT - 1);
  // The window's callback only records what was pressed. It holds a reference into `element_edit`,
  // so the edit may be reset only after the window call has returned.
  bool open = true, cancel = false, apply = false;
  const Id id = Id::of("element-popover");
  gui::window(ui, id, open,
              {.title = "Edit element",
               .title_bar = false,
               .width = ELEMENT_EDITOR_WIDTH,
               .height = ELEMENT_EDITOR_HEIGHT,
               .pivot = Align2::LEFT_TOP,
               .position = element_editor_position(edit.anchor, page),
               .margin = 18,
               .fill = Color32::grey(34),
               .stroke = gui::Stroke{1, Color32::grey(66)},
               .radius = 14},
              [&](gui::Column& c) {
                const gui::Ui& cu = c.ui();
                const gui::Painter p = cu.painter();
                Rect row = c.next(24);
                p.text({row.left(), row.center().y}, Align2::LEFT_CENTER, TEMPLATE_ELEMENTS[k].label,
                       interface_font(15, true), WORKSPACE_BRIGHT);
                if (gui::button(cu, Rect(row.right() - 24, row.top(), row.right(), row.bottom()), id.with("close"), "×")
                        .clicked)
                  cancel = true;
                c.space(2);
                row = c.next(26);
                const float half = 70;
                // Both tabs share `edit.text`, so switching between them keeps what was typed and
                // changes only what the main button will do with it.
                if (gui::selectable(cu, Rect(row.left(), row.top(), row.left() + half, row.bottom()), id.with("edit"),
                                    "Edit", !edit.prompt)
                        .clicked)
                  edit.prompt = false;
                if (gui::selectable(cu, Rect(row.left() + half + 6, row.top(), row.left() + 2 * half + 6, row.bottom()),
                                    id.with("prompt"), "Prompt", edit.prompt)
                        .clicked)
                  edit.prompt = true;
                c.space(6);
                c.label(edit.prompt ? "Describe what you want to change" : "Text content");
                c.space(-3);
                c.text_field(id.with("text"), edit.text,
                             {.font = interface_font(13), .multiline = true, .fill = Color32::grey(42),
                              .corner_radius = 6, .margin = {12, 12}},
                             100);
                c.space(4);
                c.label(edit.prompt ? "Adds a brief to the assistant. No AI is run."
                                    : "Updates the starter page and its HTML.",
                        interface_font(11), WORKSPACE_MIDDLE);
                c.space(6);
                row = c.next(30);
                if (gui::button(cu, Rect(row.left(), row.top(), row.left() + 80, row.bottom()), id.with("cancel"),
                                "Cancel")
                        .clicked)
                  cancel = true;
                const std::string_view primary = edit.prompt ? "Add to chat  ↗" : "Apply changes";
                // The label depends on the tab, so the width is measured from it. The right edge
                // stays fixed and the left one moves.
                const float pw = p.text_size(primary, gui::control_style(cu.ctx()).button_font).x + 28;
                if (gui::button(cu, Rect(row.right() - pw, row.top(), row.right(), row.bottom()), id.with("apply"),
                                primary, {.fill = WORKSPACE_ACCENT_FILL})
                        .clicked)
                  apply = true;
              });
  // Apply is tested before cancel and closing, so it wins if both are set in one frame. The prompt
  // replaces whatever the assistant input held and is not sent from here.
  if (apply && edit.prompt) {
    s.assistant_input = fmt::format("Update the {}: {}", TEMPLATE_ELEMENTS[k].kind, edit.text);
    s.show_assistant = true;
    s.element_edit.reset();
  } else if (apply) {
    // On failure the notice is set and the palette opened in place of the new document panel. The
    // edit ends whether or not the text was placed.
    if (!set_element_text(s, k, edit.text)) {
      s.notice = std::string(MISSING_ELEMENT_NOTICE);
      s.palette_open = true;
      s.new_document_open = false;
    }
    s.element_edit.reset();
  } else if (cancel || !open) {
    s.element_edit.reset();
  }
}

}  // namespace brinvel
