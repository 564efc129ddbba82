// The edit_file tool: replaces text in one file through the tolerant edit
// matcher (fuzzy/match.h) and tells the model how the edit was located.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace brinvel {

// The lines of `new_text` around an approximately located edit, numbered as
// read_file numbers them: two lines before the edited region, its lines and
// two after (more after when it starts near the top).
std::string edited_excerpt(std::string_view new_text, uint64_t span_start, uint64_t span_end);

}  // namespace brinvel
