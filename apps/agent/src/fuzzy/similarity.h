// Similarity over decoded characters, with exact upper bounds that let the
// matcher skip pairs which cannot reach a threshold. Internal to fuzzy/.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brinvel::fuzzy {

double ratio(std::u32string_view a, std::u32string_view b);

// 2·min(la, lb) / (la + lb): no ratio of texts of these lengths is higher.
double length_bound(size_t la, size_t lb);

// Counts the characters of one text, so that the number of characters it
// shares with another (as multisets) bounds their ratio from above.
class CharCounts {
 public:
  explicit CharCounts(std::u32string_view text);
  size_t common(std::u32string_view other) const;
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
  uint32_t ascii_[128] = {};
  std::unordered_map<char32_t, uint32_t> other_index_;  // non-ASCII char -> slot
  std::vector<uint32_t> other_counts_;
  mutable std::vector<uint32_t> scratch_;
};

// ratio(a, b) >= threshold, skipping the full computation when a bound rules
// it out. `counts` is built from a when `counts_of_a`, else from b.
bool similar_at_least(std::u32string_view a, std::u32string_view b, double threshold, const CharCounts& counts,
                      bool counts_of_a);

}  // namespace brinvel::fuzzy
