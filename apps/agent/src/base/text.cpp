/*
 * Decodes, counts, cuts, trims and rewrites UTF-8 text held in byte strings. decode_utf8 is the
 * base: counting, offsets, validation, repair and conversion to UTF-32 step through the text with
 * it, and since it moves at least one byte per call those loops end on any input. append_utf8 is
 * its counterpart for building text. Functions that return a string_view point into the caller's
 * text, which has to outlive the result. Nothing here keeps state between calls.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace brinvel {

namespace {
bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// Needs pos < s.size(), as the first byte is read unchecked. A bad sequence uses up one byte only,
// so the bytes after it are looked at afresh: E2 82 41 gives U+FFFD, U+FFFD, then "A".
char32_t decode_utf8(std::string_view s, size_t& pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) { ++pos; return c; }
  int len = 0;
  char32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else { ++pos; return 0xFFFD; }
  // Checked before the loop so that a sequence cut off by the end of the text is not read past it.
  if (pos + len > s.size()) { ++pos; return 0xFFFD; }
  for (int i = 1; i < len; ++i) {
    if (!is_cont(b(pos + i))) { ++pos; return 0xFFFD; }
    cp = (cp << 6) | (b(pos + i) & 0x3F);
  }
  // `min` rejects overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and so should have
  // been one byte. Surrogates and values above 0x10FFFF are not characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++pos; return 0xFFFD; }
  pos += len;
  return cp;
}

// Writes one to four bytes by the size of `c`: U+20AC becomes E2 82 AC. `c` is not checked, so a
// surrogate would give bytes that decode_utf8 rejects.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) out += static_cast<char>(c);
  else if (c < 0x800) { out += static_cast<char>(0xC0 | (c >> 6)); out += static_cast<char>(0x80 | (c & 0x3F)); }
  else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12)); out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18)); out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size();) { decode_utf8(s, pos); ++n; }
  return n;
}

// Walks from the start of the text, so the cost grows with the offset; a count past the end stops
// at s.size().
size_t byte_offset_of_char(std::string_view s, size_t chars) {
  size_t pos = 0;
  for (size_t n = 0; n < chars && pos < s.size(); ++n) decode_utf8(s, pos);
  return pos;
}

std::string_view take_chars(std::string_view s, size_t chars) { return s.substr(0, byte_offset_of_char(s, chars)); }

// Takes two passes, one for the total and one for the cut: the last 2 of "aé€" skip 3 - 2 = 1
// character and start at byte 1.
std::string_view last_chars(std::string_view s, size_t chars) {
  size_t total = char_count(s);
  if (chars >= total) return s;
  return s.substr(byte_offset_of_char(s, total - chars));
}

size_t floor_char_boundary(std::string_view s, size_t pos) {
  // The end counts as a boundary, and s[pos] must not be read there.
  if (pos >= s.size()) return s.size();
  while (pos > 0 && is_cont(static_cast<unsigned char>(s[pos]))) --pos;
  return pos;
}

// Moves forward over continuation bytes: in "a€" (4 bytes) position 2 lies inside the euro sign
// and gives 4. A `pos` beyond the end is brought back to s.size().
size_t ceil_char_boundary(std::string_view s, size_t pos) {
  while (pos < s.size() && is_cont(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos > s.size() ? s.size() : pos;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    // Runs of ASCII go 32, then eight bytes at a time: most text is ASCII,
    // and grep checks every file it reports.
    while (pos + 32 <= s.size()) {
      // Copied with memcpy because the text may start at any address. The mask picks the top bit
      // of each byte, which is set only in non-ASCII bytes.
      uint64_t words[4];
      std::memcpy(words, s.data() + pos, 32);
      if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) break;
      pos += 32;
    }
    while (pos + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + pos, 8);
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos >= s.size()) break;
    // An ASCII byte can still stand here, before a non-ASCII one in the same word or among the
    // last seven bytes.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t before = pos;
    char32_t c = decode_utf8(s, pos);
    // U+FFFD may really be in the text, as EF BF BD. That moves `pos` by three bytes, while a
    // decoding error moves it by one, which tells the two apart.
    if (c == 0xFFFD && !(pos - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

// The result can outgrow the reserved size: each rejected byte turns into the three bytes of
// U+FFFD.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) append_utf8(out, decode_utf8(s, pos));
  return out;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) out += decode_utf8(s, pos);
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

namespace {
// Maps ASCII-only text byte by byte. An empty result for non-empty input means that there was a
// non-ASCII byte and the caller has to use ICU.
template <class F>
std::string map_case(std::string_view s, F f) {
  bool ascii = true;
  for (unsigned char c : s) if (c >= 0x80) { ascii = false; break; }
  if (ascii) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(f(static_cast<unsigned char>(c)));
    return out;
  }
  return {};
}
}  // namespace

// The root locale keeps the result independent of the user's language, as Turkish has its own
// rules for "i". toUTF8String appends, which works because `out` is empty by then.
std::string to_lower(std::string_view s) {
  std::string out = map_case(s, [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
  if (!out.empty() || s.empty()) return out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out = map_case(s, [](unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; });
  if (!out.empty() || s.empty()) return out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

// The ASCII range runs from tab to carriage return, 0x09 to 0x0D. U+FFFD is not white space, so
// trimming stops at an invalid byte.
bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    // ASCII needs no decoding; every line of a model stream is trimmed.
    if (auto c = static_cast<unsigned char>(s[pos]); c < 0x80) {
      if (!is_space(c)) break;
      pos++;
      continue;
    }
    size_t next = pos;
    if (!is_space(decode_utf8(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    if (auto c = static_cast<unsigned char>(s[end - 1]); c < 0x80) {
      if (!is_space(c)) break;
      end--;
      continue;
    }
    // Finds the character that holds the last byte: for "a" followed by C2 A0 (a no-break space)
    // `end` is 3, `start` is 1, and decoding ends at 3 again, so the space is cut.
    size_t start = floor_char_boundary(s, end - 1);
    size_t p = start;
    // Only a whole white-space character ending at `end`: stray continuation
    // bytes after a space are not white space.
    if (!is_space(decode_utf8(s, p)) || p != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lo(s[i]) != lo(prefix[i])) return false;
  }
  return true;
}

// Three bytes back are enough, as the longest sequence has four and a cut one lacks at least one.
// "a" followed by E2 82 finds E2 two bytes back, needs three, and returns 1.
size_t incomplete_utf8_tail(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<uint8_t>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? n - back : n;
  }
  return n;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    // The pieces are views into `text`; nothing is copied.
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

size_t count_occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  // The search resumes after the whole match, so "aa" occurs twice in "aaaa". An empty needle
  // would never move it forward.
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// Inserted text is not searched again: replacing "a" by "aa" in "aba" gives "aabaa" and ends.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, pos)) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// One pass over the input, so the "&" of an added entity is not escaped again. An entity already
// in the text is: "&lt;" becomes "&amp;lt;".
std::string escape_markup(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quotes) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

}  // namespace brinvel
