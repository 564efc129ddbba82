/*
 * Replaces the desk's single notice and restarts its timing, and tests rows of the model catalogue
 * against search text.
 */
#include "desk/mod/notices.h"

#include "base/text.h"
#include "desk/mod/desk.h"
#include "desk/system/models.h"

namespace brinvel {

void show_notice(Desk& desk, std::string_view text) { show_notice_owned(desk, std::string(text)); }

void show_notice_owned(Desk& desk, std::string text) {
  desk.notice = std::move(text);
  desk.notice_at = desk.now;
  desk.notice_timed = false;
}

bool model_matches_query(std::string_view query, size_t row) {
  if (row >= MODELS.size()) return false;
  const ModelInfo& m = MODELS[row];
  // An empty query is found at position 0, so it matches every valid row.
  return to_lower(m.label).find(query) != std::string::npos || to_lower(m.note).find(query) != std::string::npos;
}

}  // namespace brinvel
