// UTF-8 and Unicode helpers. Lengths and cuts count Unicode scalar values
// (characters) unless a name says bytes.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brinvel {

// Number of characters in valid UTF-8 (an invalid byte counts as one).
size_t char_count(std::string_view s);
// Byte offset of the character with index `chars`, or s.size() past the end.
size_t byte_offset_of_char(std::string_view s, size_t chars);
// The first `chars` characters.
std::string_view take_chars(std::string_view s, size_t chars);
// The last `chars` characters.
std::string_view last_chars(std::string_view s, size_t chars);
// The largest character boundary at or below `pos` (bytes).
size_t floor_char_boundary(std::string_view s, size_t pos);
// The smallest character boundary at or above `pos` (bytes).
size_t ceil_char_boundary(std::string_view s, size_t pos);
bool is_valid_utf8(std::string_view s);
// Where a multi-byte sequence cut short by the end of `s` begins (a stream
// read in blocks keeps it for the next block); s.size() when the end falls
// between characters.
size_t incomplete_utf8_tail(std::string_view s);
// Invalid sequences become U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Decode one character at `pos`, advancing it; invalid bytes give U+FFFD.
char32_t decode_utf8(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
// Full Unicode lowercase (ICU), e.g. "İ" becomes "i̇".
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Removes ASCII and Unicode white space at both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_space(char32_t c);
bool starts_with_ci(std::string_view s, std::string_view prefix);  // ASCII case-insensitive

// Lines split at "\n", each without one "\r" before its "\n"; no line after a
// final "\n", none in the empty text, and a last line's lone "\r" stays.
std::vector<std::string_view> split_lines(std::string_view text);
// Non-overlapping occurrences of a non-empty `needle`, counted from the start.
size_t count_occurrences(std::string_view text, std::string_view needle);
// Every non-overlapping `from` (not empty) replaced by `to`, from the start.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// Text for markup (HTML, or the markup the serif renderer reads): "&", "<" and
// ">" as entities and, with `quotes`, the double quote too.
std::string escape_markup(std::string_view text, bool quotes = false);

}  // namespace brinvel
