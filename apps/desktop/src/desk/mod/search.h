// The search overlay: a modal block over the desk that finds a chat or code
// session by title and, past two characters, by the text of its stored
// session file. The desk frame draws it while `search_opened_at` is set; a
// choice closes it and navigates.
#pragma once
#include <string>
#include <vector>

#include "desk/icons.h"
#include "desk/mod/desk.h"
#include "gui/context.h"

namespace brinvel {

inline constexpr gui::Vec2 SEARCH_BLOCK_SIZE{620, 440};
inline constexpr size_t SEARCH_MAX_ROWS = 7;
inline constexpr size_t SEARCH_FILE_LIMIT = 20;

struct SearchHit {
  std::string title;
  std::string label;  // "Chat", "Session" or "Match"
  Icon icon = Icon::Search;
  DeskView target;
};

// The hits for the desk's query: titles of chats, then of code sessions, then
// stored-file matches. Searches the files again only when the query is longer
// than two bytes and differs from the cached one.
std::vector<SearchHit> search_hits(Desk& desk);

// What the block says when there are no hits.
const char* search_empty_text(const Desk& desk);

// The block's rectangle in the window's content rectangle at opening level a.
gui::Rect search_block_rect(const gui::Rect& screen, float a);

void search_overlay(const gui::Ui& ui, Desk& desk);

}  // namespace brinvel
