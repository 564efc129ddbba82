// The desk notice toast and the model-catalogue search predicate.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace brinvel {

struct Desk;

// Both replace the current notice and stamp it with the frame time; its
// display time runs from the first frame that draws it.
void show_notice(Desk& desk, std::string_view text);
void show_notice_owned(Desk& desk, std::string text);

// The row's label or note, lower-cased, contains `query` (already trimmed and
// lower-cased). The model id is not searched.
bool model_matches_query(std::string_view query, size_t row);

}  // namespace brinvel
