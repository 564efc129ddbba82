// Pieces of a text (split at every line break) and trimming with a fast path
// for ASCII edges. Internal to fuzzy/.
#pragma once
#include <string_view>
#include <vector>

#include "base/text.h"

namespace brinvel::fuzzy {

inline std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Same results as trim_start and trim of base/text.h; only edges that are not
// ASCII go through the Unicode property look-up.
inline std::string_view trim_start_fast(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && ascii_space(s[b])) ++b;
  if (b < s.size() && non_ascii(s[b])) return trim_start(s.substr(b));
  return s.substr(b);
}

inline std::string_view trim_fast(std::string_view s) {
  s = trim_start_fast(s);
  size_t e = s.size();
  while (e > 0 && ascii_space(s[e - 1])) --e;
  if (e > 0 && non_ascii(s[e - 1])) return trim_end(s.substr(0, e));
  return s.substr(0, e);
}

}  // namespace brinvel::fuzzy
