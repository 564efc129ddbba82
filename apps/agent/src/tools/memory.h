// The memory tool: short facts kept across sessions in MEMORY.md and USER.md,
// one entry a line ("- " and the text). Lines left by others count as entries
// too and are written back unchanged.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/handlers.h"

namespace brinvel {

// Most bytes a memory file may hold after an add; replace and remove may exceed it.
inline constexpr size_t MEMORY_BUDGET = 4000;

// The lines of a memory file: split at "\n" (a "\r" before it belongs to the
// break); no extra empty entry after a final "\n".
std::vector<std::string> memory_entries(std::string_view text);

// The index of the single entry containing `old` (case-sensitive).
Result<size_t> edit_memory_entry(std::string_view old, const std::vector<std::string>& entries);

}  // namespace brinvel
