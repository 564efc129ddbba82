/*
 * Works in two passes: one over words, one over characters. The input is split into views, and
 * each word gets a punctuation-free form that decides whether it is a filler or a repeat of the
 * word kept last; the survivors are copied with their punctuation. The second pass joins them with
 * single spaces and repairs commas, the opening letter and the ending. Empty text comes back when
 * no word survives or just commas and spaces are left.
 */
#include "desk/dictation/tidy.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace brinvel {

namespace {

// ASCII is answered without asking ICU; anything else goes by the Unicode Alphabetic property.
bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_alphabetic(c) || (c >= '0' && c <= '9');
  if (is_alphabetic(c)) return true;
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The word without the leading and trailing characters that are neither
// letters nor digits.
std::string_view trimmed_form(std::string_view word) {
  // Both ends move by whole characters, so a multi-byte letter is never cut in half. A word made
  // of punctuation alone drives start to the end and yields an empty view.
  size_t start = 0;
  while (start < word.size()) {
    size_t next = start;
    if (is_alphanumeric(decode_utf8(word, next))) break;
    start = next;
  }
  size_t end = word.size();
  while (end > start) {
    size_t prev = floor_char_boundary(word, end - 1);
    size_t p = prev;
    if (is_alphanumeric(decode_utf8(word, p))) break;
    end = prev;
  }
  return word.substr(start, end - start);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lower-cased letters of the trimmed form, runs of one letter squeezed.
std::u32string word_core(std::string_view trimmed) {
  std::u32string core;
  auto add = [&](char32_t c) {
    // Skipped characters do not end a run: "uh-huh" gives "uhuh", since the hyphen is passed over
    // and the second h meets the first. Digits are skipped too, so "42" has an empty core and
    // matches no filler.
    if (is_alphabetic(c) && (core.empty() || core.back() != c)) core.push_back(c);
  };
  if (is_ascii(trimmed)) {
    for (char ch : trimmed) add(static_cast<char32_t>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
    return core;
  }
  std::string lower = to_lower(trimmed);
  for (size_t p = 0; p < lower.size();) add(decode_utf8(lower, p));
  return core;
}

bool is_filler(const std::u32string& core) {
  // The longest filler has three letters; a longer entry in FILLER_WORDS needs this bound raised.
  if (core.size() > 3) return false;
  for (std::string_view f : FILLER_WORDS) {
    if (f.size() == core.size() && std::equal(f.begin(), f.end(), core.begin())) return true;
  }
  return false;
}

// Folds ASCII letters only, so two words that differ in the case of an accented letter count as
// different.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Words: maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t p = 0; p < text.size();) {
    // Decoding moves p past the character, so its start is kept: it is where a word begins, or
    // where the one before it ends.
    size_t at = p;
    unsigned char b = static_cast<unsigned char>(text[p]);
    bool space;
    if (b < 0x80) {
      space = b == ' ' || (b >= 0x09 && b <= 0x0d);
      p++;
    } else {
      space = is_space(decode_utf8(text, p));
    }
    if (space) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace

// For "So, um, the the plan" the filler takes the comma off "So,", the second "the" is dropped,
// and the result is "So the plan.".
std::string tidy_transcript(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view word : split_words(text)) {
    std::string_view trimmed = trimmed_form(word);
    if (is_filler(word_core(trimmed))) {
      // "think, uh, we": the filler takes the comma before it along.
      if (word.ends_with(',') && !kept.empty() && kept.back().ends_with(',')) kept.back().pop_back();
      continue;
    }
    // Fillers never enter kept, so "the uh the" also collapses to one "the". The earlier copy
    // stays, with its own punctuation. The test for an empty form keeps lone dashes from counting
    // as repeats of each other.
    if (!kept.empty() && !trimmed.empty() && ascii_iequal(trimmed, trimmed_form(kept.back()))) continue;
    kept.emplace_back(word);
  }

  std::string joined;
  for (size_t i = 0; i < kept.size(); i++) {
    if (i > 0) joined += ' ';
    joined += kept[i];
  }
  std::string out;
  out.reserve(joined.size() + 1);
  for (size_t i = 0; i < joined.size(); i++) {
    // A comma standing as its own word is pulled to the word before it: "yes , but" becomes "yes,
    // but".
    if (joined[i] == ' ' && i + 1 < joined.size() && joined[i + 1] == ',') continue;
    out += joined[i];
  }
  size_t lead = out.find_first_not_of(", ");
  out.erase(0, lead == std::string::npos ? out.size() : lead);
  if (out.empty()) return out;

  size_t first_end = 0;
  decode_utf8(out, first_end);
  // The first character may take several bytes, and its upper case may have another length, so a
  // range is replaced, not one byte.
  out.replace(0, first_end, to_upper(std::string_view(out).substr(0, first_end)));
  if (!out.ends_with('.') && !out.ends_with('?') && !out.ends_with('!')) out += '.';
  return out;
}

}  // namespace brinvel
