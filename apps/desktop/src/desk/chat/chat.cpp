#include "desk/chat/chat.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "desk/glass.h"
#include "desk/serif.h"
#include "desk/mod/desk.h"
#include "desk/mod/seams.h"
#include "desk/mod/tabs.h"
#include "desk/system/settings.h"
#include "store.h"

namespace brinvel {

using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;

namespace {

constexpr Color32 TEXT = Color32::grey(237);
constexpr Color32 TEXT_DIM = Color32::grey(150);
constexpr Color32 ERROR_TEXT = Color32::rgb(248, 113, 113);
constexpr float ENTRY_GAP = 12;
constexpr float TEXT_SIZE = 14.5f;

const DeskSession* session_at(const Desk& desk, bool chat, size_t position) {
  const std::vector<DeskSession>& list = chat ? desk.chats : desk.code_sessions;
  return position < list.size() ? &list[position] : nullptr;
}

struct EntryText {
  std::string text;
  Color32 color;
  bool approval = false;
};

EntryText entry_text(const TranscriptEntry& e) {
  return std::visit(
      [](const auto& v) -> EntryText {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, entry::User>) return {v.text, TEXT};
        else if constexpr (std::is_same_v<T, entry::Assistant>) return {v.text, Color32::grey(220)};
        else if constexpr (std::is_same_v<T, entry::Tool>)
          return {fmt::format("{} \u00b7 {}", v.name, v.output ? (v.is_error ? "failed" : "done") : "running"),
                  TEXT_DIM};
        else if constexpr (std::is_same_v<T, entry::Approval>)
          return {fmt::format("Allow {}?{}", v.name, v.answer == 2 ? "" : v.answer == 1 ? " Allowed" : " Denied"),
                  Color32::rgb(251, 191, 36), v.answer == 2};
        else if constexpr (std::is_same_v<T, entry::Notice>) return {v.text, TEXT_DIM};
        else return {v.text, ERROR_TEXT};
      },
      e);
}

}  // namespace

void transcript_view(Desk& desk, const gui::Ui& ui, const Rect& rect, float column_width, float appear, bool chat,
                     size_t position) {
  const DeskSession* s = session_at(desk, chat, position);
  if (s == nullptr || !rect.is_positive()) return;
  const gui::Ui area = ui.child(rect).with_opacity(appear);
  const gui::Painter p = area.painter();
  const gui::FontId font = gui::FontId::proportional(TEXT_SIZE);
  const float w = std::max(40.0f, std::min(column_width, rect.width()));
  const float left = rect.center().x - w / 2;

  std::vector<EntryText> texts;
  std::vector<float> heights;
  float total = 0;
  for (const TranscriptEntry& e : s->transcript) {
    texts.push_back(entry_text(e));
    float h = p.text_size(texts.back().text, font, w).y;
    if (texts.back().approval) h += 36;
    heights.push_back(h);
    total += h + ENTRY_GAP;
  }
  const float max_scroll = std::max(0.0f, total - rect.height());
  if (area.is_pointer_over(rect) && ui.input().scroll_delta.y != 0) {
    desk.transcript_scroll = std::clamp(desk.transcript_scroll - ui.input().scroll_delta.y, 0.0f, max_scroll);
    desk.transcript_follow = desk.transcript_scroll >= max_scroll - 1;
  }
  if (desk.transcript_follow) desk.transcript_scroll = max_scroll;
  desk.transcript_scroll = std::clamp(desk.transcript_scroll, 0.0f, max_scroll);

  std::optional<bool> answer;
  float y = rect.top() - desk.transcript_scroll;
  for (size_t i = 0; i < texts.size(); ++i) {
    const float h = heights[i];
    if (y + h >= rect.top() && y <= rect.bottom()) {
      if (std::holds_alternative<entry::User>(s->transcript[i])) {
        const Vec2 size = p.text_size(texts[i].text, font, w - 24);
        const Rect bubble(rect.center().x + w / 2 - size.x - 24, y - 4, rect.center().x + w / 2, y + size.y + 4);
        p.rect_filled(bubble, 12, Color32::grey(46));
        p.text_wrapped({bubble.left() + 12, y}, texts[i].text, font, texts[i].color, w - 24);
      } else {
        p.text_wrapped({left, y}, texts[i].text, font, texts[i].color, w);
      }
      if (texts[i].approval) {
        const float by = y + h - 30;
        for (int k = 0; k < 2; ++k) {
          const Rect b = Rect::from_min_size({left + 90.0f * k, by}, Vec2(80, 26));
          const gui::Response r = area.interact(b, Id::of("approval", static_cast<int64_t>(i)).with(k), gui::Sense::click());
          area.describe(r, gui::Role::Button, k == 0 ? "Allow" : "Deny");
          p.rect_filled(b, 8, k == 0 ? Color32::rgb(43, 89, 255) : Color32::grey(46));
          p.text(b.center(), gui::Align2::CENTER_CENTER, k == 0 ? "Allow" : "Deny", gui::FontId::proportional(13),
                 TEXT);
          if (r.clicked) answer = k == 0;
        }
      }
    }
    y += h + ENTRY_GAP;
  }
  if (answer) answer_approval(chat ? desk.chats[position] : desk.code_sessions[position], *answer);
}

void serif_title(const gui::Painter& p, Vec2 center, std::string_view text, float appear) {
  const gui::Painter q = p.with_opacity(appear);
  const float w = q.text_size(text, gui::FontId::named(36, "Brinvel Serif")).x;
  const float mark = 34;
  const float x0 = center.x - (w + mark + 12) / 2;
  paint_brand_mark(q, {x0 + mark / 2, center.y}, mark, Color32::grey(237), 1);
  paint_display_text(q, text, x0 + mark + 12, center.y, 36, 1);
}

}  // namespace brinvel
