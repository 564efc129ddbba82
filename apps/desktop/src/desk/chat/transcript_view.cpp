/*
 * Each frame runs two passes over the transcript's rows. The first gets every row's height, mostly
 * from the session's cache, which gives the content height and lets the scroll offset be corrected
 * and clamped before anything is drawn. The second walks the same heights from the top, draws the
 * rows near the visible band, and only records clicks on cards and group headers. Fold changes,
 * card answers and link clicks are carried out after that loop, so the rows and heights stay
 * consistent while it runs. Heights that are out of date but far from view are measured again
 * later, in short time slices.
 */
#include "desk/chat/transcript_view.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "base/text.h"
#include "base/web_link.h"
#include "desk/browser/browser.h"
#include "desk/chat/entry_cards.h"
#include "desk/chat/markdown_line.h"
#include "desk/chat/todo_panel.h"
#include "desk/chat/tool_groups.h"
#include "desk/glass.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/mod/run.h"
#include "gui/rich_text.h"

namespace brinvel {

namespace {

using gui::Rect;
using gui::Vec2;

// BUSY_ROOM is added to the content only while the session is busy, so the busy mark under the
// last row can be scrolled into view. PAINT_MARGIN widens the band of rows that get drawn.
constexpr float CONTENT_PAD = 40, BUSY_ROOM = 30, FIRST_ROW = 14, RISE = 10, PAINT_MARGIN = 40;
constexpr float FOLLOW_SLACK = 2;
constexpr float TODO_ROW_EXTRA = 36;
constexpr size_t KEPT_CACHES = 16;
// The budget is checked before each entry, so one slow entry can run past it.
constexpr double STALE_SLICE_SECONDS = 0.002;

namespace flag {
// Separate bits, so one comparison of HeightKey::flags covers all of them.
constexpr uint8_t STREAMING = 1, FINAL = 2, EXPANDED = 4, OUTPUT = 8, MEMBER = 16;
}

// The key holds sizes, not the text itself, so swapping a text for another of equal length goes
// unnoticed unless the session's transcript_generation changes too. Streaming and final are left
// out for a group member because its measurement does not take them, and including them would only
// cause needless measuring.
HeightKey height_key(const TranscriptEntry& e, float width, uint64_t generation, bool streaming, bool final,
                     bool member) {
  HeightKey k{.width = width, .font_generation = generation, .kind = static_cast<uint8_t>(e.index())};
  uint8_t f = member ? flag::MEMBER : 0;
  if (!member) f |= (streaming ? flag::STREAMING : 0) | (final ? flag::FINAL : 0);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, entry::Assistant>) {
          k.text_size = v.text.size();
          k.aux_size = v.thinking.size();
        } else if constexpr (std::is_same_v<T, entry::Tool>) {
          // A missing output and an empty one both give size 0; the OUTPUT flag tells them apart.
          k.text_size = v.output ? v.output->size() : 0;
          f |= (v.expanded ? flag::EXPANDED : 0) | (v.output ? flag::OUTPUT : 0);
        } else if constexpr (std::is_same_v<T, entry::Approval>) {
          k.answer = v.answer;
        } else {
          k.text_size = v.text.size();
        }
      },
      e);
  k.flags = f;
  return k;
}

// Heights of one frame, from the session's cache where nothing they depend on changed.
class Heights {
 public:
  Heights(TranscriptHeights& cache, const gui::Painter& p, const std::vector<TranscriptEntry>& entries)
      : cache_(cache), p_(p), entries_(entries), font_generation_(gui::text_layout_stats(p.context()).generation) {
    // Entries added since the last frame get a default key, whose kind 0xff and width -1 match no
    // real entry, so their first lookup measures them.
    cache_.keys.resize(entries.size());
    cache_.heights.resize(entries.size());
  }

  // Rows far from the visible band may keep a stale height and are measured
  // without keeping their laid-out text.
  void set_far(bool far) { far_ = far; }

  float entry(size_t i, float width, bool streaming, bool final) {
    return get(i, height_key(entries_[i], width, font_generation_, streaming, final, false));
  }
  float member(size_t i, float inner_width) {
    return get(i, height_key(entries_[i], inner_width, font_generation_, false, false, true));
  }

  // Measures stale entries again until `seconds` have passed; calls
  // `moved(entry, change)` for each one.
  template <class Moved>
  void refresh_stale(double seconds, Moved&& moved) {
    // Entries left over when the time runs out are not lost: their stored key is still the old
    // one, so the next frame's lookup queues them again.
    const auto start = std::chrono::steady_clock::now();
    gui::MeasureOnlyLayouts measure_only;
    while (!cache_.stale.empty() &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
      // Copied out before pop_back, which destroys the element.
      const auto [i, key] = cache_.stale.back();
      cache_.stale.pop_back();
      if (i >= entries_.size()) continue;
      const float before = cache_.heights[i];
      const float after = store(i, key);
      if (after != before) moved(i, after - before);
    }
  }

 private:
  // For a member the key's width is already the inner width of the group.
  float measure(size_t i, const HeightKey& key) {
    const float w = key.width;
    if (key.flags & flag::MEMBER) return group_member_height(p_, entries_[i], w);
    return entry_height(p_, entries_[i], w, key.flags & flag::STREAMING, key.flags & flag::FINAL);
  }
  float store(size_t i, const HeightKey& key) {
    const float before = cache_.heights[i];
    // Must be worked out before the key is overwritten. Only the same content at a new width or
    // font counts as drift: an entry going from 100 to 120 points in a narrower column adds 20,
    // while a streamed reply that gains a line adds nothing.
    const bool same = cache_.keys[i].kind != 0xff && cache_.keys[i].same_content(key);
    const float h = measure(i, key);
    // Bad input must never poison the sums that place every later row.
    cache_.heights[i] = std::isfinite(h) ? std::max(0.0f, h) : 0.0f;
    cache_.keys[i] = key;
    ++cache_.measured;
    if (same) drift += cache_.heights[i] - before;
    return cache_.heights[i];
  }

 public:
  // What measuring again at a new width or with new fonts changed, since last reset.
  float drift = 0;

 private:
  float get(size_t i, const HeightKey& key) {
    const HeightKey& had = cache_.keys[i];
    if (had == key) return cache_.heights[i];
    if (!far_) return store(i, key);
    // The old height is close enough to place a far row, so it is returned now and the new key is
    // queued.
    if (had.kind != 0xff && had.same_content(key)) {
      cache_.stale.emplace_back(i, key);
      return cache_.heights[i];
    }
    // A far entry that is new or has changed has no usable height, so it is measured at once.
    gui::MeasureOnlyLayouts measure_only;
    return store(i, key);
  }

  TranscriptHeights& cache_;
  const gui::Painter& p_;
  const std::vector<TranscriptEntry>& entries_;
  uint64_t font_generation_;
  bool far_ = false;
};

// An empty list gives no row, and neither does one whose items are all completed.
bool wants_todo_row(const DeskSession& s) {
  return s.busy && std::any_of(s.todos.begin(), s.todos.end(),
                               [](const SessionTodo& t) { return t.status != "completed"; });
}

// The pointer is over the view: over its ground, or over one of its own
// widgets (a header, a step, a card's button), which must not stop the wheel.
bool pointer_over_view(const gui::Ui& view, const Rect& rect) {
  const std::optional<Vec2> pointer = view.input().pointer;
  if (!pointer || !rect.intersect(view.clip_rect()).contains(*pointer)) return false;
  if (view.is_pointer_over(rect)) return true;
  const gui::WidgetInfo* top = nullptr;
  for (const gui::WidgetInfo& w : view.ctx().last_widgets())
    if (w.rect.contains(*pointer)) top = &w;
  // The last widget in the list that holds the pointer decides, and it counts as the view's own
  // only when it lies wholly inside rect.
  return top != nullptr && rect.contains(top->rect.min) && rect.contains(top->rect.max);
}

// Thinking without text counts too, so the busy mark gives way as soon as either arrives.
bool has_words(const TranscriptEntry& e) {
  const auto* a = std::get_if<entry::Assistant>(&e);
  return a != nullptr && (!a->text.empty() || !a->thinking.empty());
}

}  // namespace

// A user entry closes the turn before it. For User, "a", Tool, "b", User, "c", the second User
// flags "b" at index 3; "c" at index 5 is flagged after the loop only when the session is idle.
// Replies without text are passed over, so a turn that ends in one still flags its last reply with
// words.
std::vector<bool> final_reply_flags(const DeskSession& session) {
  std::vector<bool> flags(session.transcript.size(), false);
  std::optional<size_t> latest;
  for (size_t i = 0; i < session.transcript.size(); ++i) {
    const TranscriptEntry& e = session.transcript[i];
    if (const auto* a = std::get_if<entry::Assistant>(&e); a && !a->text.empty()) {
      latest = i;
    } else if (std::holds_alternative<entry::User>(e) && latest) {
      flags[*latest] = true;
      latest.reset();
    }
  }
  if (latest && !session.busy) flags[*latest] = true;
  return flags;
}

TranscriptHeights& transcript_heights(Desk& desk, const DeskSession& session) {
  // Pruning happens only when a session without a cache arrives and more than KEPT_CACHES are
  // held. Sessions still in either list keep theirs, so the map can grow beyond that number.
  if (desk.transcript_heights.size() > KEPT_CACHES && !desk.transcript_heights.contains(session.uid)) {
    std::erase_if(desk.transcript_heights, [&](const auto& kv) {
      auto alive = [&](const std::vector<DeskSession>& list) {
        return std::any_of(list.begin(), list.end(), [&](const DeskSession& s) { return s.uid == kv.first; });
      };
      return !alive(desk.chats) && !alive(desk.code_sessions);
    });
  }
  TranscriptHeights& cache = desk.transcript_heights[session.uid];
  // Keys and heights are emptied together because they are parallel to the entries; the Heights
  // constructor sizes them again.
  if (cache.generation != session.transcript_generation) {
    cache.keys.clear();
    cache.heights.clear();
    cache.generation = session.transcript_generation;
  }
  return cache;
}

void transcript_view(Desk& desk, const gui::Ui& ui, const Rect& rect, float column_width, float appear, bool is_code,
                     size_t index) {
  std::vector<DeskSession>& list = is_code ? desk.code_sessions : desk.chats;
  if (index >= list.size() || !rect.is_positive()) return;
  DeskSession& s = list[index];
  std::vector<TranscriptEntry>& entries = s.transcript;
  const gui::Ui view = ui.with_opacity(appear);
  const gui::Painter p = view.painter().with_clip_rect(rect);
  const double now = desk.now;

  const bool todo_wanted = wants_todo_row(s);
  const std::vector<bool> final = final_reply_flags(s);
  const std::vector<TranscriptRow> rows = group_transcript_rows(entries, s.busy, todo_wanted);

  // Every row's height, every frame: from the cache unless its entry changed.
  TranscriptHeights& cache = transcript_heights(desk, s);
  // The queue belongs to the last frame's widths and positions; the lookups below fill it afresh.
  cache.stale.clear();
  Heights heights(cache, p, entries);
  // Where the band was last frame, in content points; rows more than a screen away are far.
  const float screen = rect.height();
  // This frame's content height is not known yet, so a following view takes the last one. With a
  // 600 point screen and 5000 points of content the band starts at 4400, and rows whose tops lie
  // between 3160 and 5640 are near.
  const float band = desk.transcript_follow ? std::max(0.0f, cache.content - screen) : desk.transcript_scroll;
  const float near_from = band - 2 * screen - PAINT_MARGIN, near_to = band + 2 * screen + PAINT_MARGIN;
  std::vector<float> row_tops(rows.size());
  const float scroll_before = desk.transcript_scroll;
  float shift = 0;
  const float inner = column_width - GROUP_INSET;
  // Uses find so that asking about a group never adds one to the map; an unknown group is folded.
  auto expanded = [&](size_t first) {
    auto it = desk.expanded_groups.find(GroupKey{s.uid, is_code, first});
    return it != desk.expanded_groups.end() && it->second;
  };
  std::vector<float> row_heights(rows.size());
  float content = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    float h = 0;
    row_tops[r] = content;
    heights.set_far(content < near_from || content > near_to);
    // Reset for each row, so that the drift read at the end of the loop belongs to this row alone.
    heights.drift = 0;
    if (const auto* er = std::get_if<row::Entry>(&rows[r])) {
      // Must match the same test in the drawing loop, or a card would be drawn in a state other
      // than the one measured.
      const bool streaming = s.busy && er->index + 1 == entries.size();
      h = heights.entry(er->index, column_width, streaming, final[er->index]);
    } else if (std::holds_alternative<row::TodoPanel>(rows[r])) {
      h = TODO_ROW_PITCH * static_cast<float>(s.todos.size()) + TODO_ROW_EXTRA;
    } else {
      const auto& g = std::get<row::ToolGroup>(rows[r]);
      h = GROUP_COLLAPSED_HEIGHT;
      if (expanded(g.members.front())) {
        // Replaces the collapsed height rather than adding to it.
        h = GROUP_EXTRA_HEIGHT;
        for (size_t m : g.members) h += heights.member(m, inner);
      }
    }
    row_heights[r] = h;
    content += h;
    // A row above the offset that changed with the width moves the offset with it.
    if (!desk.transcript_follow && row_tops[r] < scroll_before) shift += heights.drift;
  }
  // Applied after the loop so that every row was compared with the same starting offset. If a row
  // above offset 1000 grows from 100 to 120 points, the offset becomes 1020 and the visible text
  // stays put.
  desk.transcript_scroll += shift;
  // The drawing loop asks for member heights again for groups that show, and those must be exact,
  // not queued.
  heights.set_far(false);
  content += CONTENT_PAD + (s.busy ? BUSY_ROOM : 0);
  cache.content = content;

  // Scrolling: the wheel over the view moves it; within 2 points of the bottom it follows again.
  const float max_scroll = std::max(0.0f, content - rect.height());
  const float wheel = ui.input().scroll_delta.y;
  // A positive delta lowers the offset. With max_scroll 4400, ending at 4398 or more turns
  // following on, and 4397 turns it off.
  if (wheel != 0 && pointer_over_view(view, rect)) {
    desk.transcript_scroll = std::clamp(desk.transcript_scroll - wheel, 0.0f, max_scroll);
    desk.transcript_follow = desk.transcript_scroll >= max_scroll - FOLLOW_SLACK;
  }
  // Comes before the clamp because a NaN fails both of its comparisons and would pass through.
  if (!std::isfinite(desk.transcript_scroll)) desk.transcript_scroll = 0;
  desk.transcript_scroll = std::clamp(desk.transcript_follow ? max_scroll : desk.transcript_scroll, 0.0f, max_scroll);

  // Emptied before the rows are drawn, so the link loop below sees only areas added after this
  // point.
  link_areas().clear();
  const float x0 = (rect.left() + rect.right()) / 2 - column_width / 2;
  // With rect top 100, offset 250 and appear 1 the first row starts at -136; at appear 0 it sits
  // 10 points lower.
  float y = rect.top() - desk.transcript_scroll + FIRST_ROW + RISE * (1 - appear);
  std::optional<CardResult> result;
  std::optional<std::pair<size_t, bool>> toggle;
  bool any_live = false;
  std::vector<float> member_heights;
  for (size_t r = 0; r < rows.size(); ++r) {
    const float h = row_heights[r];
    // Noted before the skip below, because a live group scrolled out of sight must still suppress
    // the busy mark.
    if (const auto* g = std::get_if<row::ToolGroup>(&rows[r])) any_live = any_live || g->live;
    // A skipped row still advances y, which keeps later rows and the busy mark in place.
    if (!(y < rect.bottom() + PAINT_MARGIN && y + h > rect.top() - PAINT_MARGIN)) {
      y += h;
      continue;
    }
    if (const auto* er = std::get_if<row::Entry>(&rows[r])) {
      const bool streaming = s.busy && er->index + 1 == entries.size();
      CardResult c = transcript_entry_card(view, p, entries[er->index], x0, y, column_width, rect,
                                           EntryKey{index, is_code, er->index}, streaming, final[er->index], now);
      if (!std::holds_alternative<card::Nothing>(c)) result = std::move(c);
    } else if (std::holds_alternative<row::TodoPanel>(rows[r])) {
      todo_panel(p, Rect(x0, y, x0 + column_width, y + h - 14), s.todos, now);
    } else {
      const auto& g = std::get<row::ToolGroup>(rows[r]);
      const size_t first = g.members.front();
      const bool open = expanded(first);
      std::string label;
      std::optional<std::string> secondary;
      if (g.live) {
        label = thinking_indicator(entries[g.members.back()]);
        secondary = elapsed_text(now - s.turn_start);
        view.request_repaint_after(0.25);  // the seconds count up
      } else {
        label = activity_summary(g.members, entries);
      }
      const EntryKey key{index, is_code, first};
      if (tool_group_row(view, p, x0, y, column_width, rect, label, secondary, g.live, open, key, now))
        toggle = {first, !open};
      // Uses the state from before this frame's click, which is also the state the row's height
      // was computed for.
      if (open) {
        member_heights.clear();
        for (size_t m : g.members) member_heights.push_back(heights.member(m, inner));
        tool_group_body(view, p, entries, g.members, member_heights, x0, y, column_width, rect, key, now);
      }
    }
    y += h;
  }

  if (toggle) desk.expanded_groups[GroupKey{s.uid, is_code, toggle->first}] = toggle->second;

  // Stale heights far from the band, a slice a frame; a change above the band
  // moves the offset with it, so what shows stays in place.
  if (!cache.stale.empty()) {
    // rows.size() stands for "in no row", as for members of a folded group. The click has been
    // stored by now, so members of a group just folded get it as well and cannot move the offset.
    std::vector<size_t> row_of(entries.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      if (const auto* er = std::get_if<row::Entry>(&rows[r])) row_of[er->index] = r;
      else if (const auto* g = std::get_if<row::ToolGroup>(&rows[r]); g && expanded(g->members.front()))
        for (size_t m : g->members) row_of[m] = r;
    }
    heights.refresh_stale(STALE_SLICE_SECONDS, [&](size_t i, float change) {
      if (!desk.transcript_follow && row_of[i] < rows.size() && row_tops[row_of[i]] < desk.transcript_scroll)
        desk.transcript_scroll += change;
    });
    // Keeps frames coming until a frame finds nothing left to queue.
    view.request_repaint();
  }

  const bool pending = s.pending_reply.has_value();
  // The mark shows only when nothing else tells of progress; y is now just below the last row.
  if (s.busy && !any_live && !pending && (entries.empty() || !has_words(entries.back())))
    paint_busy_mark(p, Vec2(x0 + 10, y + 12), 6, static_cast<float>(now), palette::ACCENT);

  // Each web link is a widget of its own, so a popup or overlay drawn over
  // it takes the pointer, and it opens only on a click that both pressed and
  // released on it. Ids count repeats of a target, so each area is one widget.
  const gui::Ui links = view.with_clip_rect(rect);
  // The keys are views of the targets, so link_areas() must not change while this loop runs. Two
  // links to one target get the numbers 0 and 1.
  std::unordered_map<std::string_view, int64_t> seen;
  std::optional<std::string> follow;
  for (const LinkArea& link : link_areas()) {
    if (!is_web_link(trim(link.target))) continue;
    const gui::Id id = gui::Id::of("entry_link", s.uid, is_code, link.target, seen[link.target]++);
    const gui::Response r = links.interact(link.rect, id, gui::Sense::click());
    links.describe(r, gui::Role::Link, link.target);
    if (r.hovered) view.set_cursor(gui::CursorIcon::PointingHand);
    if (r.clicked && !follow) follow = link.target;
  }
  // Opened after the loop, and only the first clicked link is followed.
  if (follow) {
    desk.browser.open = true;
    browser_go(desk.browser, *follow);
  }

  if (result) {
    if (const auto* answer = std::get_if<card::ApprovalAnswer>(&*result)) {
      answer_approval(s, answer->allow);
    } else if (auto* copy = std::get_if<card::CopyText>(&*result)) {
      view.copy_text(std::move(copy->text));
      show_notice(desk, "Copied");
    }
  }
}

}  // namespace brinvel
