// The tolerant edit matcher: finds a model's copy of some file text despite
// whitespace, indentation, typographic characters, escapes, read_file's
// line-number gutter and near-misses, and builds the edited file text. Pure
// functions of texts; used by the edit_file and patch tools.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brinvel {

// Byte offsets into UTF-8 text, start inclusive, end exclusive.
struct ByteRange {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

struct EditMatch {
  std::string new_text;            // the whole file text after the edit
  std::vector<std::string> notes;  // remarks for the model, in order
  std::string_view strategy;       // name of the strategy that matched
  uint64_t replacements = 0;
  uint64_t span_start = 0;  // where the first (lowest) replacement starts in new_text
  uint64_t span_end = 0;    // just after it
};

using MatchFn = std::vector<ByteRange> (*)(std::string_view file, std::string_view old_text);

struct MatchStrategy {
  std::string_view name;
  MatchFn match;
};

// The similarity work one match_edit call may do, in cells of the similarity
// matrices it visits (and of the bit-parallel bounds), shared by every
// strategy and the suggestions. Two blocks of a few hundred lines that differ
// in one line take under half a million, the suggestions for a miss in 1 MB of
// code under a million; beyond it comparisons count as not similar, so an
// approximate strategy finds nothing and the suggestions stay out. Spent in
// full it costs a few milliseconds: a one-line miss in a file of long similar
// lines stays under a hundred plain searches of the file.
inline constexpr uint64_t MATCH_WORK_CELLS = 6'000'000;

struct MatchLimits {
  uint64_t work_cells = MATCH_WORK_CELLS;
  const std::atomic<bool>* cancel = nullptr;  // Stop: ends the similarity work like a spent budget
  // A budget shared by several calls (the hunks of one patch): the call draws
  // on the cells left there, in place of `work_cells`, and leaves the rest.
  uint64_t* shared_cells = nullptr;
};

// Tries the strategy tables in order and applies the edit, or explains why not.
Result<EditMatch> match_edit(std::string_view file, std::string_view old_text, std::string_view new_text,
                             bool replace_all, const MatchLimits& limits = {});
// Whether a strategy locates the edit span only approximately.
bool is_approximate(std::string_view strategy);
// True when the edit looks done already: the whole new text (over 7
// characters when trimmed) is in the file and the old text is not, or equals it.
bool edit_already_applied(std::string_view file, std::string_view old_text, std::string_view new_text);

// The text without read_file's "N|" prefixes, or none when they are not a
// clean gutter on every non-blank line or fewer than `minimum` lines carry one.
std::optional<std::string> strip_line_gutter(std::string_view text, size_t minimum);
// "Did you mean one of these sections?" excerpts and the whitespace hint, or "".
std::string suggest_sections(std::string_view old_text, std::string_view file);
std::vector<size_t> backslash_runs(std::string_view text);
// The leading spaces and tabs shown as "·" and "→".
std::string visible_indent(std::string_view line);

// Strategies, each giving the matching byte ranges of the file in the order found.
std::vector<ByteRange> match_exact(std::string_view file, std::string_view old_text);
std::vector<ByteRange> match_line_trimmed(std::string_view file, std::string_view old_text);
std::vector<ByteRange> match_whitespace_normalized(std::string_view file, std::string_view old_text);
std::vector<ByteRange> match_indentation_flexible(std::string_view file, std::string_view old_text);
std::vector<ByteRange> match_escape_normalized(std::string_view file, std::string_view old_text);
std::vector<ByteRange> match_trimmed_boundary(std::string_view file, std::string_view old_text);
std::vector<ByteRange> match_unicode_normalized(std::string_view file, std::string_view old_text);
std::vector<ByteRange> match_block_anchor(std::string_view file, std::string_view old_text);
std::vector<ByteRange> match_context_aware(std::string_view file, std::string_view old_text);

inline constexpr std::array<MatchStrategy, 7> PRIMARY_STRATEGIES{{
    {"exact", match_exact},
    {"line_trimmed", match_line_trimmed},
    {"whitespace_normalized", match_whitespace_normalized},
    {"indentation_flexible", match_indentation_flexible},
    {"escape_normalized", match_escape_normalized},
    {"trimmed_boundary", match_trimmed_boundary},
    {"unicode_normalized", match_unicode_normalized},
}};
inline constexpr std::array<MatchStrategy, 2> FALLBACK_STRATEGIES{{
    {"block_anchor", match_block_anchor},
    {"context_aware", match_context_aware},
}};
inline constexpr std::array<MatchStrategy, 1> GUTTER_STRATEGIES{{
    {"line_trimmed", match_line_trimmed},
}};

// Ratcliff/Obershelp similarity over characters, 0.0 to 1.0 (difflib's
// SequenceMatcher ratio without junk). Two different texts whose lengths
// multiply to more than SIMILARITY_MAX_CELLS count as not similar (0.0), so
// one call stays well under a second.
inline constexpr uint64_t SIMILARITY_MAX_CELLS = 100'000'000;
double similarity_ratio(std::string_view a, std::string_view b);

std::string collapse_spaces(std::string_view text);
std::optional<std::string_view> unicode_replacement(char32_t c);
std::string normalize_unicode(std::string_view text);
// Byte range of each piece (text between line breaks, the break excluded).
std::vector<ByteRange> line_spans(std::string_view text);
std::optional<std::string_view> first_nonblank_line(std::string_view text);
std::string_view leading_indent(std::string_view line);

}  // namespace brinvel
