#include "fuzzy/similarity.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "fuzzy/match.h"

namespace brinvel {

namespace fuzzy {

namespace {

// Positions of each character of b, ascending, for the longest-block search.
class PositionIndex {
 public:
  explicit PositionIndex(std::u32string_view b) {
    order_.resize(b.size());
    for (uint32_t j = 0; j < b.size(); ++j) order_[j] = j;
    std::stable_sort(order_.begin(), order_.end(), [&](uint32_t x, uint32_t y) { return b[x] < b[y]; });
    for (size_t s = 0; s < order_.size();) {
      char32_t c = b[order_[s]];
      size_t e = s;
      while (e < order_.size() && b[order_[e]] == c) ++e;
      Span span{static_cast<uint32_t>(s), static_cast<uint32_t>(e)};
      if (c < 128) ascii_[c] = span;
      else other_.emplace(c, span);
      s = e;
    }
  }
  // Positions of c within [lo, hi).
  std::pair<const uint32_t*, const uint32_t*> positions(char32_t c, uint32_t lo, uint32_t hi) const {
    Span span;
    if (c < 128) span = ascii_[c];
    else if (auto it = other_.find(c); it != other_.end()) span = it->second;
    const uint32_t* first = order_.data() + span.begin;
    const uint32_t* last = order_.data() + span.end;
    return {std::lower_bound(first, last, lo), std::lower_bound(first, last, hi)};
  }

 private:
  struct Span {
    uint32_t begin = 0, end = 0;
  };
  std::vector<uint32_t> order_;
  std::array<Span, 128> ascii_{};
  std::unordered_map<char32_t, Span> other_;
};

struct Block {
  uint32_t i = 0, j = 0, size = 0;
};

// Cells are charged to a budget in batches of about this many.
constexpr uint64_t CHARGE_EVERY = 1 << 16;

// The longest common block of a[alo, ahi) and b[blo, bhi); ties go to the
// earliest start in a, then in b. Only pairs of equal characters are visited:
// len[j] holds the length of the block ending at b[j] for the row stamped in
// stamp[j] (row i is stamped i + 1).
// Charges the cells it visits to `budget` (when given) and gives none when
// the budget runs out.
std::optional<Block> longest_block(std::u32string_view a, const PositionIndex& index, uint32_t alo, uint32_t ahi,
                                   uint32_t blo, uint32_t bhi, std::vector<uint32_t>& len,
                                   std::vector<uint32_t>& stamp, WorkBudget* budget) {
  Block best{alo, blo, 0};
  uint64_t visited = 0;
  for (uint32_t i = alo; i < ahi; ++i) {
    auto [first, last] = index.positions(a[i], blo, bhi);
    visited += static_cast<uint64_t>(last - first) + 1;
    if (budget && visited >= CHARGE_EVERY) {
      if (!budget->spend(visited)) return std::nullopt;
      visited = 0;
    }
    // Descending, so that len[j - 1] still holds the previous row when read.
    for (const uint32_t* p = last; p != first;) {
      uint32_t j = *--p;
      uint32_t k = 1;
      if (i > alo && j > blo && stamp[j - 1] == i) k = len[j - 1] + 1;
      len[j] = k;
      stamp[j] = i + 1;
      uint32_t si = i + 1 - k, sj = j + 1 - k;
      if (k > best.size || (k == best.size && si == best.i && sj < best.j)) best = {si, sj, k};
    }
  }
  if (budget && !budget->spend(visited)) return std::nullopt;
  return best;
}

}  // namespace

double length_bound(size_t la, size_t lb) {
  if (la + lb == 0) return 1.0;
  return 2.0 * static_cast<double>(std::min(la, lb)) / static_cast<double>(la + lb);
}

namespace {

struct Work {
  uint32_t alo, ahi, blo, bhi;
};

// The block search on every pair of characters, two rows of counts; for
// short texts this beats building an index of b.
Block longest_block_dense(std::u32string_view a, std::u32string_view b, Work w, std::vector<uint32_t>& prev,
                          std::vector<uint32_t>& cur) {
  Block best{w.alo, w.blo, 0};
  uint32_t width = w.bhi - w.blo;
  std::fill(prev.begin(), prev.begin() + width + 1, 0);
  for (uint32_t i = w.alo; i < w.ahi; ++i) {
    char32_t c = a[i];
    cur[0] = 0;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t k = b[w.blo + x] == c ? prev[x] + 1 : 0;
      cur[x + 1] = k;
      if (k > best.size) best = {i + 1 - k, w.blo + x + 1 - k, k};
    }
    std::swap(prev, cur);
  }
  return best;
}

// Texts whose product of lengths is at most this use the dense search.
constexpr uint64_t DENSE_CELLS = 1 << 14;

}  // namespace

bool hopeless_by_bytes(size_t la, size_t b_bytes, double threshold) {
  size_t min_chars = (b_bytes + 3) / 4;
  if (b_bytes < la) return length_bound(la, b_bytes) < threshold;
  if (min_chars > la) return length_bound(la, min_chars) < threshold || too_large(la, min_chars);
  return false;
}

std::optional<double> ratio(std::u32string_view a, std::u32string_view b, WorkBudget* budget) {
  size_t total = a.size() + b.size();
  if (total == 0 || a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The cap bounds one comparison by the size of its matrix; the blocks
  // found inside it never add to that.
  if (too_large(a.size(), b.size())) return 0.0;
  bool dense = uint64_t{a.size()} * b.size() <= DENSE_CELLS;
  std::optional<PositionIndex> index;
  if (!dense) index.emplace(b);
  thread_local std::vector<uint32_t> row1, row2;
  if (row1.size() < b.size() + 1) row1.resize(b.size() + 1), row2.resize(b.size() + 1);
  // The sparse search reads stamps (row2) left by earlier rows of this call only.
  if (!dense) std::fill(row2.begin(), row2.begin() + static_cast<ptrdiff_t>(b.size()), 0);
  std::vector<Work> work{{0, static_cast<uint32_t>(a.size()), 0, static_cast<uint32_t>(b.size())}};
  uint64_t matched = 0;
  while (!work.empty()) {
    Work w = work.back();
    work.pop_back();
    if (w.alo >= w.ahi || w.blo >= w.bhi) continue;
    Block block;
    if (dense) {
      if (budget && !budget->spend(uint64_t{w.ahi - w.alo} * (w.bhi - w.blo))) return std::nullopt;
      block = longest_block_dense(a, b, w, row1, row2);
    } else {
      auto found = longest_block(a, *index, w.alo, w.ahi, w.blo, w.bhi, row1, row2, budget);
      if (!found) return std::nullopt;
      block = *found;
    }
    if (block.size == 0) continue;
    matched += block.size;
    work.push_back({w.alo, block.i, w.blo, block.j});
    work.push_back({block.i + block.size, w.ahi, block.j + block.size, w.bhi});
  }
  return 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

namespace {
thread_local WorkBudget* current_budget = nullptr;
}

WorkBudget* active_budget() { return current_budget; }

BudgetScope::BudgetScope(WorkBudget& budget) : previous_(current_budget) { current_budget = &budget; }
BudgetScope::~BudgetScope() { current_budget = previous_; }

CharCounts::CharCounts(std::u32string_view text) : size_(text.size()) {
  for (char32_t c : text) {
    if (c < 128) {
      ++ascii_[c];
      continue;
    }
    auto [it, added] = other_index_.emplace(c, static_cast<uint32_t>(other_counts_.size()));
    if (added) other_counts_.push_back(0);
    ++other_counts_[it->second];
  }
}

size_t CharCounts::common(std::u32string_view other) const {
  uint32_t ascii[128];
  std::copy(std::begin(ascii_), std::end(ascii_), ascii);
  scratch_ = other_counts_;
  size_t n = 0;
  for (char32_t c : other) {
    uint32_t* slot;
    if (c < 128) slot = &ascii[c];
    else if (auto it = other_index_.find(c); it != other_index_.end()) slot = &scratch_[it->second];
    else continue;
    if (*slot > 0) {
      --*slot;
      ++n;
    }
  }
  return n;
}

LcsBound::LcsBound(std::u32string_view text) : size_(text.size()), words_((text.size() + 63) / 64) {
  ascii_masks_.assign(128 * words_, 0);
  for (size_t j = 0; j < text.size(); ++j) {
    char32_t c = text[j];
    uint64_t* mask;
    if (c < 128) {
      mask = &ascii_masks_[c * words_];
    } else {
      auto& m = other_masks_[c];
      if (m.empty()) m.assign(words_, 0);
      mask = m.data();
    }
    mask[j / 64] |= uint64_t{1} << (j % 64);
  }
}

size_t LcsBound::lcs(std::u32string_view other) const {
  if (size_ == 0) return 0;
  v_.assign(words_, ~uint64_t{0});
  for (char32_t c : other) {
    const uint64_t* mask;
    if (c < 128) {
      mask = &ascii_masks_[c * words_];
    } else if (auto it = other_masks_.find(c); it != other_masks_.end()) {
      mask = it->second.data();
    } else {
      continue;  // a character the text lacks changes nothing
    }
    uint64_t carry = 0;
    for (size_t w = 0; w < words_; ++w) {
      uint64_t v = v_[w], u = v & mask[w];
      uint64_t t = v + u;
      uint64_t sum = t + carry;
      carry = (t < v) | (sum < t);
      v_[w] = sum | (v & ~mask[w]);
    }
  }
  size_t ones = 0;
  for (size_t w = 0; w < words_; ++w) {
    uint64_t v = v_[w];
    if (w + 1 == words_ && size_ % 64) v &= (uint64_t{1} << (size_ % 64)) - 1;
    ones += static_cast<size_t>(__builtin_popcountll(v));
  }
  return size_ - ones;
}

void decode_into(std::string_view s, std::u32string& out) {
  out.clear();
  for (size_t pos = 0; pos < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      out += c;
      ++pos;
    } else {
      out += decode_utf8(s, pos);
    }
  }
}

bool similar_at_least(std::u32string_view a, std::u32string_view b, double threshold, const CharCounts& counts,
                      const LcsBound& lcs, bool counts_of_a) {
  if (a == b) return true;
  size_t total = a.size() + b.size();
  if (length_bound(a.size(), b.size()) < threshold || too_large(a.size(), b.size())) return false;
  size_t common = counts.common(counts_of_a ? b : a);
  if (2.0 * static_cast<double>(common) / static_cast<double>(total) < threshold) return false;
  WorkBudget* budget = active_budget();
  std::u32string_view other = counts_of_a ? b : a;
  if (budget && !budget->spend(lcs.cost(other.size()))) return false;
  if (bound_of(lcs.lcs(other), a.size(), b.size()) < threshold) return false;
  auto r = ratio(a, b, budget);
  return r && *r >= threshold;
}

}  // namespace fuzzy

double similarity_ratio(std::string_view a, std::string_view b) {
  return fuzzy::ratio(to_u32(a), to_u32(b));
}

}  // namespace brinvel
