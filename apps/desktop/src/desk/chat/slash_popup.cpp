/*
 * Turns a composer's leading slash word into a pick list and, once a row is chosen, rewrites the
 * composer text. Each call of slash_popup works the rows out afresh from the text through
 * slash_rows and filter_quick_actions, places them with slash_card, then reads keys and pointer
 * and paints. Between frames only the selected index lives on, in the interface memory, separately
 * for the chat and the code composer.
 */
#include "desk/chat/slash_popup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "agent/commands.h"
#include "base/text.h"
#include "desk/glass.h"
#include "desk/icons.h"
#include "desk/mod/desk.h"
#include "desk/mod/widgets.h"

namespace brinvel {

using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;
using namespace palette;

namespace {

constexpr float CARD_RADIUS = 16, ROW_RADIUS = 10, INSET = 6;
constexpr float WINDOW_MARGIN = 8;  // the card's least distance from the window's edges
constexpr Color32 CARD_FILL = Color32::grey(40);
constexpr Color32 SHADOW = Color32::black_alpha(70);
constexpr Color32 HIGHLIGHT = Color32::white_alpha(14);

}  // namespace

std::vector<SlashRow> filter_quick_actions(std::string_view query, const std::vector<SkillInfo>& skills) {
  const std::string q = to_lower(query);
  std::vector<SlashRow> rows;
  // An empty query, from a text of just "/", is a prefix of every name, so the full list comes
  // back.
  for (const QuickAction& a : QUICK_ACTIONS)
    if (a.name.starts_with(q)) rows.push_back({std::string(a.name), std::string(a.description), true});
  for (const SkillInfo& s : skills)
    if (std::string_view(s.name).starts_with(q)) rows.push_back({s.name, s.description, false});
  return rows;
}

std::vector<SlashRow> slash_rows(Desk& desk, std::string_view text) {
  if (!text.starts_with('/')) return {};
  const std::string_view query = text.substr(1);
  // The decoder moves `at` past each character, so the loop has no step of its own. White space
  // anywhere ends the slash word: "/plan" can list rows, "/plan x" lists none.
  for (size_t at = 0; at < query.size();)
    if (is_space(decode_utf8(query, at))) return {};
  std::vector<SlashRow> rows = filter_quick_actions(query, cached_skills(desk));
  if (rows.size() > SLASH_MAX_ROWS) rows.resize(SLASH_MAX_ROWS);
  return rows;
}

Rect slash_card(const Rect& anchor, size_t n, const Rect& bounds) {
  // The 12 is INSET above and below the rows: three rows give 12 + 3 * 44 = 144.
  const float h = 12 + SLASH_ROW * static_cast<float>(n);
  float top = anchor.top() - 10 - h;
  // With a window from 0 to 800, a composer from 100 to 160 and three rows, the top would be 100 -
  // 10 - 144 = -54, so the card moves below to 170 and ends at 314.
  if (top < bounds.top() + WINDOW_MARGIN) {
    const float below = anchor.bottom() + 10;
    top = below + h <= bounds.bottom() - WINDOW_MARGIN ? below : bounds.top() + WINDOW_MARGIN;
  }
  // The left margin is applied last, so it wins in a window too narrow for the card and both
  // margins.
  const float left = std::max(bounds.left() + WINDOW_MARGIN,
                              std::min(anchor.left() + 8, bounds.right() - WINDOW_MARGIN - SLASH_WIDTH));
  return Rect(left, top, left + SLASH_WIDTH, top + h);
}

bool slash_popup(Desk& desk, const gui::Ui& ui, const gui::Painter& p, const Rect& anchor, bool code, bool accept) {
  std::string& text = code ? desk.code_input : desk.chat_input;
  const std::vector<SlashRow> rows = slash_rows(desk, text);
  if (rows.empty()) return false;
  const size_t n = rows.size();
  const Id memory = Id::of("slash_sel", code);
  // The list may have shrunk since the index was stored: a stored 5 with three rows left becomes
  // 2.
  size_t sel = std::min<size_t>(static_cast<size_t>(std::max(0.0, ui.memory_double(memory).value_or(0))), n - 1);
  if (ui.input().key_pressed(gui::Key::ArrowDown)) sel = (sel + 1) % n;
  // Adding n before taking 1 keeps the unsigned index from wrapping below zero; from row 0 of 4 it
  // gives 3.
  if (ui.input().key_pressed(gui::Key::ArrowUp)) sel = (sel + n - 1) % n;

  const Rect card = slash_card(anchor, n, ui.screen_rect());
  p.rect_filled(card.translate(Vec2(0, 4)), CARD_RADIUS, SHADOW);
  p.rect_filled(card, CARD_RADIUS, CARD_FILL);
  p.rect_stroke(card, CARD_RADIUS, gui::Stroke(1, BORDER));

  const gui::FontId name_font = gui::FontId::named(13.5f, INTERFACE_FONT_STRONG);
  const gui::FontId desc_font = gui::FontId::named(12.5f, INTERFACE_FONT);
  std::optional<size_t> chosen;
  // Hover is settled for every row before any is drawn, so the highlight
  // and the row colours agree within the frame.
  std::vector<gui::Response> responses;
  for (size_t i = 0; i < n; ++i) {
    const float top = card.top() + INSET + SLASH_ROW * static_cast<float>(i);
    const Rect row(card.left() + INSET, top, card.right() - INSET, top + SLASH_ROW);
    responses.push_back(ui.interact(row, Id::of("slash_row", code, static_cast<int64_t>(i)), gui::Sense::click()));
    ui.describe(responses.back(), gui::Role::Button, "/" + rows[i].name);
    // Runs after the arrow keys, so a row under the pointer overrides them in this frame.
    if (responses.back().hovered) sel = i;
    if (responses.back().clicked) chosen = i;
  }
  for (size_t i = 0; i < n; ++i) {
    const Rect row = responses[i].rect;
    const bool selected = i == sel;
    if (selected) p.rect_filled(row, ROW_RADIUS, HIGHLIGHT);
    const Color32 tint = selected ? MAIN_TEXT : MUTED_TEXT;
    const float cy = row.center().y;
    paint_icon(p, rows[i].built_in ? Icon::Bolt : Icon::Book, row.left() + 16, cy, 5.5f, tint);
    const std::string label = "/" + rows[i].name;
    const Rect name = p.text(Vec2(row.left() + 32, cy), gui::Align2::LEFT_CENTER, label, name_font, MAIN_TEXT);
    // The description starts 10 after the name, so these 24 leave 14 free at the row's right end.
    const float room = row.right() - name.right() - 24;
    if (room > 0 && !rows[i].description.empty())
      p.text(Vec2(name.right() + 10, cy), gui::Align2::LEFT_CENTER,
             elide_to_width(p, rows[i].description, desc_font, room), desc_font, MUTED_TEXT);
  }
  // A clicked row goes before the send key, which takes the selected one.
  if (!chosen && accept) chosen = sel;
  ui.set_memory_double(memory, static_cast<double>(sel));
  if (!chosen) return false;
  // The trailing space makes slash_rows return nothing for the new text, so the popup is gone at
  // the next call.
  text = fmt::format("/{} ", rows[*chosen].name);
  return true;
}

}  // namespace brinvel
