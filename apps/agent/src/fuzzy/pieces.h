// Pieces of a text: the text split at every line break. Internal to fuzzy/.
#pragma once
#include <string_view>
#include <vector>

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

}  // namespace brinvel::fuzzy
