/*
 * Draws the search overlay and gathers its hits anew on each frame it is open. Title matches come
 * straight from the desk's two session lists, while matches in stored files come from a scan whose
 * lines are cached on the desk by query. Those lines carry session ids, which are resolved to list
 * positions on each call, so cached results follow changes in the lists. Setting search_opened_at
 * starts the fade and the focus; clearing it, by a click outside or a choice, closes the overlay.
 */
#include "desk/mod/search.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "desk/glass.h"
#include "desk/mod/frame.h"
#include "desk/mod/tabs.h"
#include "desk/mod/widgets.h"
#include "gui/text_field.h"
#include "store.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Key;
using gui::Rect;
using gui::Sense;
using gui::Vec2;

namespace {

constexpr double OPEN_SECONDS = 0.22, FOCUS_SECONDS = 0.2;
// The pitch leaves a gap of 2 between rows. The seventh row starts at 72 + 6 * 46 = 348 and ends
// at 392, clear of the footer text centred at 420 in the 440 high block. A change to the row count
// or block size has to keep this fit.
constexpr float BLOCK_RADIUS = 18, ROW_TOP = 72, ROW_PITCH = 46, ROW_HEIGHT = 44;
constexpr Color32 BLOCK_FILL = Color32::grey(40);
constexpr Color32 ICON_COLOR = Color32::rgb(205, 205, 212);
const Id SEARCH = Id::of("search");

// A session of `list` whose id is `id`.
std::optional<size_t> find_id(const std::vector<DeskSession>& list, std::string_view id) {
  // Sessions that have no id yet are passed over.
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].id && *list[i].id == id) return i;
  return std::nullopt;
}

// Clears the open time before navigating, so the overlay is gone on the next frame. The query text
// is left as it was.
void choose(Desk& desk, const SearchHit& hit) {
  desk.search_opened_at.reset();
  desk_navigate(desk, hit.target.kind, hit.target.index);
}

}  // namespace

std::vector<SearchHit> search_hits(Desk& desk) {
  // Lowercasing both sides makes the match ignore case. An empty query is found in any title, so a
  // freshly cleared field lists all chats and code sessions.
  const std::string q = to_lower(desk.search_query);
  std::vector<SearchHit> hits;
  for (size_t i = 0; i < desk.chats.size(); ++i)
    if (to_lower(desk.chats[i].title).find(q) != std::string::npos)
      hits.push_back({desk.chats[i].title, "Chat", Icon::Chat, {view_kind::CHAT, i}});
  for (size_t i = 0; i < desk.code_sessions.size(); ++i)
    if (to_lower(desk.code_sessions[i].title).find(q) != std::string::npos)
      hits.push_back({desk.code_sessions[i].title, "Session", Icon::Code, {view_kind::CODE, i}});
  // The size counts bytes, not characters: "ab" stops here, while "éa" is three bytes in UTF-8 and
  // goes on to the files.
  if (q.size() <= 2) return hits;

  // The file scan runs on this thread, so it runs once per distinct query.
  if (q != desk.search_cache_query) {
    // The key is the lowercased query, so "Foo" and "foo" share one scan. Text stored after the
    // scan shows up only once the query has changed.
    desk.search_cache_hits = search_sessions(home_dir(), q, SEARCH_FILE_LIMIT);
    desk.search_cache_query = q;
  }
  for (const std::string& line : desk.search_cache_hits) {
    // The id runs up to the first space; a line without a space is taken whole.
    const std::string_view id = std::string_view(line).substr(0, line.find(' '));
    std::string snippet;
    // A line such as "abc [user]: hello" gives the id "abc" and the snippet "hello". Without "]:"
    // the snippet stays empty, and when nothing follows the marker substr starts at the end and
    // returns an empty string.
    if (const size_t at = line.find("]:"); at != std::string::npos) {
      size_t from = at + 2;
      if (from < line.size() && line[from] == ' ') ++from;
      snippet = line.substr(from);
    }
    // A line whose session is in neither list is dropped, since there would be nothing to open.
    DeskView target;
    if (auto i = find_id(desk.chats, id)) target = {view_kind::CHAT, *i};
    else if (auto j = find_id(desk.code_sessions, id)) target = {view_kind::CODE, *j};
    else continue;
    // One hit per session: a title match wins over a file match, and of several matching lines the
    // first is kept.
    if (std::any_of(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.target == target; })) continue;
    hits.push_back({std::move(snippet), "Match", Icon::Search, target});
  }
  return hits;
}

const char* search_empty_text(const Desk& desk) {
  return desk.chats.empty() && desk.code_sessions.empty() ? "Nothing to search yet" : "No matches";
}

// The centre sits at 30% of the height and rises 10 units as a goes from 0 to 1. In a window 1000
// high with its top at 0 it moves from 310 to 300, which puts the block's top edge at 80.
Rect search_block_rect(const Rect& W, float a) {
  const Vec2 centre(W.center().x, W.top() + 0.3f * W.height() + (1 - a) * 10);
  return Rect::from_center_size(centre, SEARCH_BLOCK_SIZE);
}

void search_overlay(const gui::Ui& base, Desk& desk) {
  if (!desk.search_opened_at) return;
  const gui::Ui ui = base.with_layer(gui::Layer::Foreground);
  const gui::Painter p = ui.painter();
  const double open_for = desk.now - *desk.search_opened_at;
  const float a = ease_out_cubic(static_cast<float>(open_for / OPEN_SECONDS));
  // Asks for further frames while the fade runs, as it would otherwise stall until the next input.
  if (open_for < OPEN_SECONDS) ui.request_repaint();
  const Rect W = ui.screen_rect();
  const Rect block = search_block_rect(W, a);

  // 1. The scrim closes the overlay on a click outside the block.
  p.rect_filled(W, 0, Color32::black_alpha(static_cast<uint8_t>(std::round(110 * a))));
  const gui::Response scrim = ui.interact(W, SEARCH.with("search_scrim"), Sense::click());
  if (scrim.clicked) {
    // The scrim covers the whole window, the block's area included, so the pointer position
    // decides whether a click was outside. With no known pointer position the click closes the
    // overlay.
    const std::optional<Vec2> at = ui.input().pointer;
    if (!at || !block.contains(*at)) {
      desk.search_opened_at.reset();
      return;
    }
  }

  // 2-5. The block, its icon, the field and the line under it.
  (void)ui.interact(block, SEARCH.with("search_block"), Sense::click());
  paint_chip(p, block, BLOCK_RADIUS, BLOCK_FILL, 0, a);
  paint_icon(p, Icon::Search, block.left() + 28, block.top() + 32, 7.5f, ICON_COLOR);
  const Id field = Id::of("search_field");
  // Focus is requested repeatedly during the opening and then left alone, so that it can move
  // elsewhere afterwards.
  if (open_for < FOCUS_SECONDS) {
    ui.request_focus(field);
    ui.request_repaint();
  }
  gui::text_field(ui, Rect(block.left() + 48, block.top() + 18, block.right() - 22, block.top() + 46), field,
                  desk.search_query,
                  {.font = FontId::named(16.5f, INTERFACE_FONT), .text_color = Color32::grey(237),
                   .hint = "Search chats and sessions", .hint_color = Color32::grey(150)});
  p.line_segment({block.left() + 14, block.top() + 62}, {block.right() - 14, block.top() + 62},
                 {1, Color32::grey(52)});

  // 6-8. Hits and choosing.
  const std::vector<SearchHit> hits = search_hits(desk);
  const bool enter = ui.input().key_pressed(Key::Enter);
  const FontId title_font = FontId::named(14.5f, INTERFACE_FONT), label_font = FontId::named(12, INTERFACE_FONT);
  std::optional<size_t> chosen;
  for (size_t r = 0; r < std::min(hits.size(), SEARCH_MAX_ROWS); ++r) {
    const float top = block.top() + ROW_TOP + ROW_PITCH * static_cast<float>(r);
    const Rect row(block.left() + 10, top, block.right() - 10, top + ROW_HEIGHT);
    // Ids follow the row number, not the hit, so a row's hover fade carries over when the results
    // under it change.
    const gui::Response resp = ui.interact(row, Id::of("search_hit", static_cast<int64_t>(r)), Sense::click());
    ui.describe(resp, gui::Role::Button, hits[r].title);
    const float t = ui.animate_bool(Id::of("search_hit_h", static_cast<int64_t>(r)), resp.hovered, HOVER_SECONDS);
    // Once something is typed the first row is marked as the one Enter opens, and this fill
    // replaces its hover fill.
    if (r == 0 && !desk.search_query.empty()) p.rect_filled(row, 10, Color32::grey(46));
    else if (t > 0.01f) p.rect_filled(row, 10, Color32::white_alpha(static_cast<uint8_t>(std::round(10 * t))));
    const float cy = row.center().y;
    paint_icon(p, hits[r].icon, row.left() + 20, cy, 6.5f, ICON_COLOR);
    // The row is 600 wide, so the title gets 460 and ends by 500 at the latest; the label,
    // right-aligned at 588, has the rest.
    p.text({row.left() + 40, cy}, Align2::LEFT_CENTER,
           elide_to_width(p, hits[r].title, title_font, row.width() - 140), title_font,
           Color32::grey(237) * a);
    p.text({row.right() - 12, cy}, Align2::RIGHT_CENTER, hits[r].label, label_font, Color32::grey(150) * a);
    if (resp.clicked) chosen = r;
  }
  // Enter overrides a click made in the same frame. It opens the first hit even when the query is
  // empty and no row is marked.
  if (enter && !hits.empty()) chosen = 0;
  if (hits.empty()) {
    p.text({block.center().x, block.top() + 140}, Align2::CENTER_CENTER, search_empty_text(desk),
           FontId::named(14, INTERFACE_FONT), Color32::grey(150));
  }
  p.text({block.left() + 22, block.bottom() - 20}, Align2::LEFT_CENTER, "Enter to open  \u00b7  Esc to close",
         FontId::named(11.5f, INTERFACE_FONT), Color32::grey(105));
  // Navigation waits until drawing is done. The hit comes from the local list built this frame, so
  // its index still fits the desk's lists.
  if (chosen) choose(desk, hits[*chosen]);
}

}  // namespace brinvel
