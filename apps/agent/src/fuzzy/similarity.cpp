#include "fuzzy/similarity.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>

#include <simdjson.h>

#include "base/text.h"
#include "fuzzy/match.h"

namespace brinvel {

namespace fuzzy {

namespace {

// Positions of each character of b, ascending, for the longest-block search.
class PositionIndex {
 public:
  explicit PositionIndex(std::u32string_view b) {
    // A counting sort: positions bucketed by character, ascending in each.
    std::unordered_map<char32_t, uint32_t> slot_of;
    std::vector<uint32_t> slots(b.size()), counts;
    for (uint32_t j = 0; j < b.size(); ++j) {
      auto [it, added] = slot_of.try_emplace(b[j], static_cast<uint32_t>(counts.size()));
      if (added) counts.push_back(0);
      ++counts[it->second];
      slots[j] = it->second;
    }
    std::vector<uint32_t> begin(counts.size());
    for (uint32_t k = 0, at = 0; k < counts.size(); ++k) begin[k] = at, at += counts[k];
    for (auto [c, k] : slot_of) {
      Span span{begin[k], begin[k] + counts[k]};
      if (c < 128) ascii_[c] = span;
      else other_.emplace(c, span);
    }
    order_.resize(b.size());
    for (uint32_t j = 0; j < b.size(); ++j) order_[begin[slots[j]]++] = j;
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

// The automaton serves alphabets of up to this many of the first 256
// characters (its table holds one entry per state and character) ...
constexpr uint32_t AUTOMATON_MAX_SIGMA = 64;
// ... and block searches whose pairs of equal characters are expected to
// outnumber this many times the two lengths, while its table stays under
// this many entries (16 MiB).
constexpr uint64_t AUTOMATON_PAIRS_PER_CHAR = 16;
constexpr uint64_t AUTOMATON_MAX_ENTRIES = 4u << 20;
// A text searched against many others (the old text against every line of a
// file) keeps its automaton while it is the same text; kept small, as it
// stays with the thread.
constexpr uint64_t KEPT_AUTOMATON_MAX_ENTRIES = 1u << 20;

// The block search through a suffix automaton of b[blo, bhi): linear in the
// two lengths, where the pairs of equal characters of a small alphabet grow
// with their product. Characters are the dense ids of `ids` (-1: not in b).
// The first end in a of a longest block gives the earliest start there; the
// automaton's first end of that block in b gives the earliest start in b.
// `Next` holds state numbers in the transition table: 16 bits for texts of
// up to MAX_SHORT_STATES / 2 characters halve the memory a search walks.
template <class Next>
class BlockAutomaton {
 public:
  Block longest(const std::vector<int32_t>& a_ids, const std::vector<int32_t>& b_ids, uint32_t sigma, Work w) {
    build(b_ids, sigma, w.blo, w.bhi);
    Block best{w.alo, w.blo, 0};
    int32_t v = 0;
    uint32_t l = 0;
    for (uint32_t i = w.alo; i < w.ahi; ++i) {
      advance(v, l, a_ids[i]);
      if (l > best.size) best = {i + 1 - l, w.blo + states_[v].first_end + 1 - l, l};
    }
    return best;
  }

  // The same block through an automaton of a[alo, ahi) read by b[blo, bhi),
  // cheaper when that piece of a is the shorter. Characters of a that b
  // lacks (id -1) get an id of their own, which b never reads.
  Block longest_over_a(const std::vector<int32_t>& a_ids, const std::vector<int32_t>& b_ids, uint32_t sigma, Work w) {
    build(a_ids, sigma + 1, w.alo, w.ahi);
    return scan([&](uint32_t j) { return b_ids[j]; }, w);
  }

  // Gives its storage back when it holds more than `max_entries` transitions.
  void release_beyond(uint64_t max_entries) {
    if (next_.capacity() <= max_entries) return;
    next_ = {}, states_ = {};
  }

  // The automaton of a whole text (dense ids `ids`, characters past 255
  // refused: false), kept to search many others against it.
  bool build_whole(std::u32string_view text, std::array<int32_t, 256>& ids, uint64_t max_entries) {
    ids.fill(-1);
    std::vector<int32_t> text_ids(text.size());
    uint32_t sigma = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] >= 256) return false;
      int32_t& id = ids[text[i]];
      if (id < 0) {
        if (sigma == AUTOMATON_MAX_SIGMA) return false;
        id = static_cast<int32_t>(sigma++);
      }
      text_ids[i] = id;
    }
    if ((2 * uint64_t{text.size()} + 1) * sigma > max_entries) return false;
    build(text_ids, sigma, 0, static_cast<uint32_t>(text.size()));
    return true;
  }

  // The longest block of the whole text this automaton was built over (a)
  // and other[blo, bhi), with the ids of build_whole.
  Block longest_against(std::u32string_view other, const std::array<int32_t, 256>& ids, Work w) {
    return scan([&](uint32_t j) { return other[j] < 256 ? ids[other[j]] : -1; }, w);
  }

 private:
  Next& next(int32_t state, int32_t c) { return next_[static_cast<size_t>(state) * sigma_ + static_cast<size_t>(c)]; }
  // Reads character id `c` (negative: not in the text) after state `v`,
  // where the longest match so far ends with `l` characters.
  void advance(int32_t& v, uint32_t& l, int32_t c) {
    if (c < 0) {
      v = 0, l = 0;
      return;
    }
    while (v != 0 && next(v, c) < 0) v = states_[v].link, l = states_[v].len;
    if (int32_t t = next(v, c); t >= 0) v = t, ++l;
    else l = 0;
  }
  // The longest block of the text built over, from w.alo on, and the text
  // whose ids id_at(blo) to id_at(bhi - 1) give. Ties: the earliest start in
  // the built text (the first end of the block there), then in the other,
  // which is read in order.
  template <class IdAt>
  Block scan(IdAt id_at, Work w) {
    Block best{w.alo, w.blo, 0};
    int32_t v = 0;
    uint32_t l = 0;
    for (uint32_t j = w.blo; j < w.bhi; ++j) {
      advance(v, l, id_at(j));
      if (l == 0) continue;
      uint32_t i = w.alo + states_[v].first_end + 1 - l;
      if (l > best.size || (l == best.size && i < best.i)) best = {i, j + 1 - l, l};
    }
    return best;
  }
  int32_t add_state(uint32_t len, int32_t link, uint32_t first_end) {
    size_t state = states_.size();
    states_.push_back({len, link, first_end});
    std::fill_n(next_.data() + state * sigma_, sigma_, Next{-1});
    return static_cast<int32_t>(state);
  }
  // The automaton of ids[lo, hi); an id of -1 reads as sigma - 1.
  void build(const std::vector<int32_t>& ids, uint32_t sigma, uint32_t lo, uint32_t hi) {
    sigma_ = sigma;
    states_.clear();
    size_t states = 2 * static_cast<size_t>(hi - lo) + 1;
    states_.reserve(states);
    // Sized once for the most states; rows are filled as states are added.
    if (next_.size() < states * sigma) next_.resize(states * sigma);
    int32_t last = add_state(0, -1, 0);
    for (uint32_t j = lo; j < hi; ++j) {
      int32_t c = ids[j] < 0 ? static_cast<int32_t>(sigma) - 1 : ids[j];
      int32_t cur = add_state(states_[last].len + 1, 0, j - lo);
      int32_t p = last;
      while (p >= 0 && next(p, c) < 0) next(p, c) = static_cast<Next>(cur), p = states_[p].link;
      if (p >= 0) {
        int32_t q = next(p, c);
        if (states_[p].len + 1 == states_[q].len) {
          states_[cur].link = q;
        } else {
          int32_t clone = add_state(states_[p].len + 1, states_[q].link, states_[q].first_end);
          std::copy_n(next_.begin() + static_cast<ptrdiff_t>(q) * sigma_, sigma_,
                      next_.begin() + static_cast<ptrdiff_t>(clone) * sigma_);
          for (; p >= 0 && next(p, c) == q; p = states_[p].link) next(p, c) = static_cast<Next>(clone);
          states_[q].link = states_[cur].link = clone;
        }
      }
      last = cur;
    }
  }
  struct State {
    uint32_t len;        // of the longest text the state stands for
    int32_t link;        // the state of its longest suffix that ends elsewhere too; -1 at the root
    uint32_t first_end;  // where in the built text that text first ends
  };
  uint32_t sigma_ = 0;
  std::vector<State> states_;  // one record a state: a walk along links reads one place
  std::vector<Next> next_;
};

// The most states of an automaton with 16-bit transitions. The shorter side
// of a comparison under the cap, which a piece's automaton is built over,
// has at most 10,000 characters: always few enough.
constexpr size_t MAX_SHORT_STATES = 32767;
static_assert(uint64_t{10'001} * 10'001 > SIMILARITY_MAX_CELLS && 2 * 10'000 + 1 <= MAX_SHORT_STATES);

// Texts whose product of lengths is at most this use the dense search.
constexpr uint64_t DENSE_CELLS = 1 << 14;

}  // namespace

bool hopeless_by_bytes(size_t la, size_t b_bytes, double threshold) {
  size_t min_chars = (b_bytes + 3) / 4;
  if (b_bytes < la) return length_bound(la, b_bytes) < threshold;
  if (min_chars > la) return length_bound(la, min_chars) < threshold || too_large(la, min_chars);
  return false;
}

namespace {

struct KeptAutomaton {
  std::u32string text;
  std::array<int32_t, 256> ids{};
  bool usable = false;
  BlockAutomaton<int32_t> automaton;
};
thread_local KeptAutomaton kept;

// Whether the kept automaton is that of `text`, building it when the text is
// new (and small enough).
bool kept_usable(std::u32string_view text) {
  if (2 * uint64_t{text.size()} + 1 > KEPT_AUTOMATON_MAX_ENTRIES) return false;  // could never fit
  if (kept.text != text) {
    kept.text.assign(text);
    kept.usable = kept.automaton.build_whole(text, kept.ids, KEPT_AUTOMATON_MAX_ENTRIES);
  }
  return kept.usable;
}

}  // namespace

std::optional<double> ratio(std::u32string_view a, std::u32string_view b, WorkBudget* budget, double cutoff) {
  size_t total = a.size() + b.size();
  if (total == 0 || a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The cap bounds one comparison by the size of its matrix; the blocks
  // found inside it never add to that.
  if (too_large(a.size(), b.size())) return 0.0;
  bool dense = uint64_t{a.size()} * b.size() <= DENSE_CELLS;
  std::optional<PositionIndex> index;  // built when a sparse search first needs it
  thread_local std::vector<uint32_t> row1, row2;
  if (row1.size() < b.size() + 1) row1.resize(b.size() + 1), row2.resize(b.size() + 1);
  // The sparse search reads stamps (row2) left by earlier rows of this call only.
  if (!dense) std::fill(row2.begin(), row2.begin() + static_cast<ptrdiff_t>(b.size()), 0);

  // Small alphabets: dense ids for the automaton, and the number of pairs of
  // equal characters, from which each search's share is estimated.
  std::vector<int32_t> a_ids, b_ids;
  // Rebuilt for each piece, over its shorter side; its storage stays with the
  // thread up to the size of a kept automaton, so that comparing line after
  // line does not ask the system for fresh pages every time.
  thread_local BlockAutomaton<int16_t> automaton;
  struct Release {
    ~Release() { automaton.release_beyond(KEPT_AUTOMATON_MAX_ENTRIES); }
  } release;
  uint32_t sigma = 0;
  double pairs_per_cell = 0;
  if (!dense) {
    // Ids of the first 256 characters come from a table; any other character
    // ends the attempt, as do more than AUTOMATON_MAX_SIGMA characters.
    std::array<int32_t, 256> id_of;
    id_of.fill(-1);
    std::vector<uint64_t> count_b;
    b_ids.resize(b.size());
    bool small = true;
    for (size_t j = 0; j < b.size() && small; ++j) {
      char32_t c = b[j];
      if (c >= 256) {
        small = false;
        break;
      }
      if (id_of[c] < 0) {
        if (count_b.size() == AUTOMATON_MAX_SIGMA) {
          small = false;
          break;
        }
        id_of[c] = static_cast<int32_t>(count_b.size());
        count_b.push_back(0);
      }
      ++count_b[static_cast<size_t>(id_of[c])];
      b_ids[j] = id_of[c];
    }
    if (small) {
      sigma = static_cast<uint32_t>(count_b.size());
      a_ids.resize(a.size());
      uint64_t pairs = 0;
      for (size_t i = 0; i < a.size(); ++i) {
        a_ids[i] = a[i] < 256 ? id_of[a[i]] : -1;
        if (a_ids[i] >= 0) pairs += count_b[static_cast<size_t>(a_ids[i])];
      }
      pairs_per_cell = static_cast<double>(pairs) / (static_cast<double>(a.size()) * static_cast<double>(b.size()));
    }
  }

  std::vector<Work> work{{0, static_cast<uint32_t>(a.size()), 0, static_cast<uint32_t>(b.size())}};
  // What the work still to do can add at most: the shorter side of each piece.
  auto most = [](const Work& w) -> uint64_t { return w.alo >= w.ahi || w.blo >= w.bhi ? 0 : std::min(w.ahi - w.alo, w.bhi - w.blo); };
  uint64_t matched = 0, pending = most(work[0]);
  // The largest piece first: its block shows soonest how much of it stays
  // unmatched, so a ratio short of the cutoff is known early.
  auto smaller = [&](const Work& x, const Work& y) { return most(x) < most(y); };
  while (!work.empty()) {
    std::pop_heap(work.begin(), work.end(), smaller);
    Work w = work.back();
    work.pop_back();
    pending -= most(w);
    if (w.alo >= w.ahi || w.blo >= w.bhi) continue;
    uint64_t la = w.ahi - w.alo, lb = w.bhi - w.blo;
    Block block;
    if (dense) {
      if (budget && !budget->spend(la * lb)) return std::nullopt;
      block = longest_block_dense(a, b, w, row1, row2);
    } else if (pairs_per_cell * static_cast<double>(la) * static_cast<double>(lb) >
                   static_cast<double>(AUTOMATON_PAIRS_PER_CHAR * (la + lb)) &&
               (2 * lb + 1) * sigma <= AUTOMATON_MAX_ENTRIES) {
      if (budget && !budget->spend(AUTOMATON_PAIRS_PER_CHAR * (la + lb))) return std::nullopt;
      if (la == a.size() && kept_usable(a)) {
        block = kept.automaton.longest_against(b, kept.ids, w);
      } else if (la < lb) {
        block = automaton.longest_over_a(a_ids, b_ids, sigma, w);
      } else {
        block = automaton.longest(a_ids, b_ids, sigma, w);
      }
    } else {
      if (!index) index.emplace(b);
      auto found = longest_block(a, *index, w.alo, w.ahi, w.blo, w.bhi, row1, row2, budget);
      if (!found) return std::nullopt;
      block = *found;
    }
    if (block.size == 0) continue;
    matched += block.size;
    Work left{w.alo, block.i, w.blo, block.j}, right{block.i + block.size, w.ahi, block.j + block.size, w.bhi};
    pending += most(left) + most(right);
    if (2.0 * static_cast<double>(matched + pending) / static_cast<double>(total) < cutoff) return BELOW_CUTOFF;
    for (const Work& piece : {left, right})
      if (most(piece) > 0) work.push_back(piece), std::push_heap(work.begin(), work.end(), smaller);
  }
  return 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

namespace {
thread_local WorkBudget* current_budget = nullptr;
thread_local FileChars* current_file_chars = nullptr;
}  // namespace

WorkBudget* active_budget() { return current_budget; }
FileChars* active_file_chars() { return current_file_chars; }

BudgetScope::BudgetScope(WorkBudget& budget, FileChars* file_chars)
    : previous_(current_budget), previous_chars_(current_file_chars) {
  current_budget = &budget;
  current_file_chars = file_chars;
}
BudgetScope::~BudgetScope() {
  current_budget = previous_;
  current_file_chars = previous_chars_;
}

namespace {

// Blocks of characters for FileChars, taken in order and given back in the
// reverse order of the instances that took them.
struct CharPool {
  static constexpr size_t BLOCK_CHARS = size_t{1} << 16;
  // What stays with the thread once no instance is left: 4 MiB.
  static constexpr size_t KEPT_CHARS = size_t{1} << 20;
  std::vector<std::unique_ptr<char32_t[]>> blocks;
  std::vector<size_t> sizes;
  size_t block = 0, used = 0;  // the next free character: blocks[block] + used

  char32_t* take(size_t n) {
    while (block < blocks.size() && used + n > sizes[block]) ++block, used = 0;
    if (block == blocks.size()) {
      size_t size = std::max(n, BLOCK_CHARS);
      blocks.push_back(std::make_unique_for_overwrite<char32_t[]>(size));
      sizes.push_back(size);
      used = 0;
    }
    char32_t* p = blocks[block].get() + used;
    used += n;
    return p;
  }
  // The last `n` characters taken are not needed.
  void give_back(size_t n) { used -= n; }
  void release_to(size_t mark_block, size_t mark_used) {
    block = mark_block, used = mark_used;
    if (block != 0 || used != 0) return;
    size_t total = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
      if (total + sizes[k] > KEPT_CHARS) {
        blocks.resize(k), sizes.resize(k);
        break;
      }
      total += sizes[k];
    }
  }
};
thread_local CharPool char_pool;

}  // namespace

FileChars::FileChars(std::string_view file)
    : file_(file), pool_mark_block_(char_pool.block), pool_mark_used_(char_pool.used) {}

FileChars::~FileChars() { char_pool.release_to(pool_mark_block_, pool_mark_used_); }

const std::vector<ByteRange>& FileChars::spans() {
  if (!spans_) spans_ = line_spans(file_);
  return *spans_;
}

const std::vector<ByteRange>& spans_of(std::string_view file, std::vector<ByteRange>& own) {
  FileChars* chars = active_file_chars();
  if (chars && chars->file().data() == file.data() && chars->file().size() == file.size()) return chars->spans();
  own = line_spans(file);
  return own;
}

std::optional<std::u32string_view> FileChars::of(std::string_view text) {
  if (text.size() < KEPT_PIECE_BYTES) return std::nullopt;
  if (text.data() < file_.data() || text.data() + text.size() > file_.data() + file_.size()) return std::nullopt;
  auto [it, added] = by_offset_.try_emplace(static_cast<size_t>(text.data() - file_.data()));
  if (added || it->second.size != text.size()) {
    char32_t* out = char_pool.take(text.size());
    size_t n = decode_to(text, out);
    char_pool.give_back(text.size() - n);
    it->second = {text.size(), std::u32string_view(out, n)};
  }
  return it->second.chars;
}

namespace {
constexpr uint64_t EMPTY_PAIR = ~uint64_t{0};
uint64_t pair_key(char32_t x, char32_t y) { return (uint64_t{x} << 32) | y; }
size_t pair_filter_bit(char32_t x, char32_t y) { return ((x & 0xFF) << 8) | (y & 0xFF); }
}  // namespace

CharCounts::CharCounts(std::u32string_view text) : size_(text.size()), text_(text) {
  for (char32_t c : text) {
    if (c < 256) {
      ++ascii_[c];
      continue;
    }
    auto [it, added] = other_index_.emplace(c, static_cast<uint32_t>(other_counts_.size()));
    if (added) other_counts_.push_back(0);
    ++other_counts_[it->second];
  }
}

size_t CharCounts::pair_slot(uint64_t key) const {
  size_t mask = pair_keys_.size() - 1;
  // The high bits of a multiplicative hash; the capacity is a power of two.
  size_t at = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(pair_keys_.size())));
  while (pair_keys_[at] != key && pair_keys_[at] != EMPTY_PAIR) at = (at + 1) & mask;
  return at;
}

void CharCounts::count_pairs() const {
  // The pair table is made on first use: most texts are judged by their
  // characters alone.
  if (pairs_counted_) return;
  pairs_counted_ = true;
  if (text_.size() < 2) return;
  size_t capacity = 16;
  while (capacity < 2 * text_.size()) capacity *= 2;
  pair_keys_.assign(capacity, EMPTY_PAIR);
  pair_counts_.assign(capacity, 0);
  for (size_t j = 1; j < text_.size(); ++j) {
    uint64_t key = pair_key(text_[j - 1], text_[j]);
    size_t at = pair_slot(key);
    pair_keys_[at] = key;
    ++pair_counts_[at];
    size_t bit = pair_filter_bit(text_[j - 1], text_[j]);
    pair_filter_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

size_t CharCounts::common_pairs(std::u32string_view other) const {
  count_pairs();
  if (pair_keys_.empty()) return 0;
  pair_taken_.clear();
  size_t n = 0;
  for (size_t j = 1; j < other.size(); ++j) {
    // Most pairs of an unrelated text are not in this one: a small bit table
    // of the pairs' low bytes settles those without the larger table.
    size_t bit = pair_filter_bit(other[j - 1], other[j]);
    if (!(pair_filter_[bit / 64] >> (bit % 64) & 1)) continue;
    size_t at = pair_slot(pair_key(other[j - 1], other[j]));
    if (pair_counts_[at] > 0) {
      --pair_counts_[at];
      pair_taken_.push_back(static_cast<uint32_t>(at));
      ++n;
    }
  }
  // The counts taken are given back: cheaper than copying the whole table.
  for (uint32_t at : pair_taken_) ++pair_counts_[at];
  return n;
}

namespace {
bool is_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

BytePairs::BytePairs(std::string_view text) {
  // Only in UTF-8 does every character start at a byte that is not a
  // continuation, as the decoder reads it.
  if (!simdjson::validate_utf8(text)) return;
  usable_ = true;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 1, before = 0; i <= text.size(); ++i) {
    // b[i - 1] ends a character when the next byte starts one.
    if (i < text.size() && is_continuation_byte(b[i])) continue;
    if (chars_++ > 0) {
      size_t key = (before << 8) | b[i - 1];
      bits_[key / 64] |= uint64_t{1} << (key % 64);
    }
    before = b[i - 1];
  }
}

bool BytePairs::rules_out(std::string_view other, double threshold) const {
  if (!usable_ || threshold <= 2.0 / 3.0 || other.size() < 2 || !simdjson::validate_utf8(other)) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(other.data());
  const size_t n = other.size();
  // A count that reaches the threshold's bound for a text of as many
  // characters as bytes (no fewer than it has) cannot rule it out: the count
  // stops there, as the lines of a file alike enough to compare get there soon.
  const double most = static_cast<double>(chars_ + n);
  const double enough = 1.5 * threshold * most - most + 1;
  size_t first_end = 0;
  while (first_end + 1 < n && is_continuation_byte(b[first_end + 1])) ++first_end;
  // Then without a branch a byte: at each end of a character (a byte before
  // one that starts the next, or the last), the pair of its last byte and
  // that of the character before.
  size_t chars = 1, found = 0, before = b[first_end];
  auto pair_ends = [&](size_t at, size_t end) {
    size_t key = (before << 8) | b[at];
    found += end & (bits_[key / 64] >> (key % 64));
    chars += end;
    before = end ? b[at] : before;
  };
  constexpr size_t STRIDE = 1024;  // bytes between looks at the count
  for (size_t from = first_end + 2; from < n; from += STRIDE) {
    if (static_cast<double>(found) >= enough) return false;
    // Each byte still to read adds at most a character and a pair; the bound
    // grows with the pairs and, as long as it is short of 1, with the
    // characters that bring them, so the most it can still be is settled
    // from either end. Out of reach: ruled out without reading the rest.
    size_t rest = n - from + 1;
    if (std::max(pair_bound(found + rest, chars_, chars + rest), pair_bound(found, chars_, chars)) < threshold - 1e-9)
      return true;
    for (size_t i = from, stop = std::min(n, from + STRIDE); i < stop; ++i) pair_ends(i - 1, !is_continuation_byte(b[i]));
  }
  if (first_end + 1 < n) pair_ends(n - 1, 1);
  // A hair of slack keeps rounding on the safe side, as for the characters' bound.
  return pair_bound(found, chars_, chars) < threshold - 1e-9;
}

size_t CharCounts::pairs_at_most(std::u32string_view other, size_t stop_below) const {
  count_pairs();
  size_t n = 0;
  constexpr size_t STRIDE = 512;  // pairs between looks at what is still possible
  for (size_t from = 1; from < other.size(); from += STRIDE) {
    if (n + (other.size() - from) < stop_below) return n;
    for (size_t j = from, end = std::min(other.size(), from + STRIDE); j < end; ++j) {
      size_t bit = pair_filter_bit(other[j - 1], other[j]);
      n += pair_filter_[bit / 64] >> (bit % 64) & 1;
    }
  }
  return n;
}

size_t CharCounts::common(std::u32string_view other) const {
  uint32_t ascii[256];
  std::copy(std::begin(ascii_), std::end(ascii_), ascii);
  scratch_ = other_counts_;
  size_t n = 0;
  for (char32_t c : other) {
    uint32_t* slot;
    if (c < 256) slot = &ascii[c];
    else if (auto it = other_index_.find(c); it != other_index_.end()) slot = &scratch_[it->second];
    else continue;
    // Without a branch: whether a count is left is as good as random.
    uint32_t left = *slot != 0;
    *slot -= left;
    n += left;
  }
  return n;
}

LcsBound::LcsBound(std::u32string_view text) : size_(text.size()), words_((text.size() + 63) / 64) {
  masks_.assign(256 * words_, 0);
  for (size_t j = 0; j < text.size(); ++j) {
    char32_t c = text[j];
    uint64_t* mask;
    if (c < 256) {
      mask = &masks_[c * words_];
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
  const size_t words = words_;  // a local: the stores below could alias the member
  v_.assign(words, ~uint64_t{0});
  uint64_t* v = v_.data();
  for (char32_t c : other) {
    const uint64_t* mask;
    if (c < 256) {
      mask = &masks_[c * words];
    } else if (auto it = other_masks_.find(c); it != other_masks_.end()) {
      mask = it->second.data();
    } else {
      continue;  // a character the text lacks changes nothing
    }
    // One addition across all the words, v + (v & mask), with the carry
    // passed from word to word.
    uint64_t carry = 0;
    for (size_t w = 0; w < words; ++w) {
      uint64_t x = v[w], m = mask[w];
      uint64_t t = x + (x & m), sum = t + carry;
      carry = (t < x) | (sum < t);
      v[w] = sum | (x & ~m);
    }
  }
  size_t ones = 0;
  for (size_t w = 0; w < words; ++w) {
    uint64_t x = v[w];
    if (w + 1 == words && size_ % 64) x &= (uint64_t{1} << (size_ % 64)) - 1;
    ones += static_cast<size_t>(std::popcount(x));
  }
  return size_ - ones;
}

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
bool two_byte_lead(unsigned char c) { return c >= 0xC2 && c <= 0xDF; }

// Sixteen bytes, their values widened, and lane masks, in the vector
// registers every x86-64 and ARM64 has; the compiler picks the instructions.
using U8x16 = uint8_t __attribute__((vector_size(16)));
using I8x16 = int8_t __attribute__((vector_size(16)));
using I16x16 = int16_t __attribute__((vector_size(32)));
using U16x16 = uint16_t __attribute__((vector_size(32)));
using U32x16 = uint32_t __attribute__((vector_size(64)));

U8x16 load_u8x16(const unsigned char* p) {
  U8x16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Text of ASCII and two-byte characters only (Latin-1 text, and binary bytes
// read as text, mostly are), decoded sixteen bytes at a time without a branch
// per character, which mispredicts on such a mix; false, with `out` partly
// written, on any other byte sequence. b[-1], when `b` is not the text's
// start, is read as the byte before.
bool decode_short_sequences(const unsigned char* b, size_t n, bool at_start, char32_t* out, size_t& chars) {
  auto is_lead = [](U8x16 v) { return (v >= 0xC2) & (v <= 0xDF); };
  size_t w = 0, i = 0;
  U8x16 bad{};
  alignas(64) uint32_t values[16];
  alignas(16) uint8_t cont_lanes[16];
  // A byte before the first block to compare with: the text's start is read
  // one byte later, that byte by itself.
  if (at_start && n > 0) {
    if (b[0] >= 0x80 && !(b[0] >= 0xC2 && b[0] <= 0xDF)) return false;
    if (b[0] < 0x80) out[w++] = b[0];
    else if (n > 1) out[w++] = static_cast<char32_t>(((b[0] & 0x1F) << 6) | (b[1] & 0x3F));
    i = 1;
  }
  for (; i + 17 <= n; i += 16) {
    U8x16 v = load_u8x16(b + i), next = load_u8x16(b + i + 1), before = load_u8x16(b + i - 1);
    auto cont = (v & 0xC0) == 0x80;
    // Each continuation follows a lead of two bytes, and each such lead is
    // followed by one; no other byte above 0x7F.
    bad |= (U8x16)((cont ^ is_lead(before)) | ((v >= 0x80) & ~cont & ~is_lead(v)));
    U16x16 v16 = __builtin_convertvector(v, U16x16), next16 = __builtin_convertvector(next, U16x16);
    // The lane mask widened by sign: a compare of unsigned 16-bit lanes has
    // no instruction of its own on every processor.
    U16x16 high = (U16x16)__builtin_convertvector((I8x16)(v >= 0x80), I16x16);
    U16x16 value = (v16 & ~high) | ((((v16 & 0x1F) << 6) | (next16 & 0x3F)) & high);
    U32x16 wide = __builtin_convertvector(value, U32x16);
    std::memcpy(values, &wide, sizeof values);
    std::memcpy(cont_lanes, &cont, sizeof cont_lanes);
    // A lead writes its character; a continuation writes a value that the
    // next character overwrites.
    for (size_t k = 0; k < 16; ++k) {
      out[w] = values[k];
      w += 1 + static_cast<int8_t>(cont_lanes[k]);
    }
  }
  uint32_t tail_bad = 0, prev_lead = i > 0 && b[i - 1] >= 0xC2 && b[i - 1] <= 0xDF;
  for (; i < n; ++i) {
    uint32_t c = b[i], next = i + 1 < n ? b[i + 1] : 0;
    uint32_t cont = (c & 0xC0) == 0x80, lead = c - 0xC2 <= 0xDF - 0xC2, high = c >> 7;
    tail_bad |= (cont ^ prev_lead) | (high & ~cont & ~lead & 1);
    uint32_t high_mask = 0 - high;
    out[w] = (c & ~high_mask) | ((((c & 0x1F) << 6) | (next & 0x3F)) & high_mask);
    w += cont ^ 1;
    prev_lead = lead;
  }
  uint64_t lanes[2];
  std::memcpy(lanes, &bad, sizeof lanes);
  chars = w;
  return !(lanes[0] | lanes[1] | tail_bad | prev_lead);
}

}  // namespace

size_t decode_to(std::string_view s, char32_t* out) {
  char32_t* w = out;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), pos = 0;
  // ASCII eight bytes at a time, the common case.
  for (uint64_t chunk; pos + 8 <= n; pos += 8) {
    std::memcpy(&chunk, b + pos, 8);
    if (chunk & 0x8080808080808080ull) break;
    for (size_t k = 0; k < 8; ++k) w[k] = b[pos + k];
    w += 8;
  }
  while (pos < n && b[pos] < 0x80) *w++ = b[pos++];  // the rest of an ASCII text, or up to its first other byte
  if (pos == n) return static_cast<size_t>(w - out);
  size_t chars = 0;
  if (decode_short_sequences(b + pos, n - pos, pos == 0, w, chars)) return static_cast<size_t>(w - out) + chars;
  while (pos < n) {
    unsigned char c = b[pos];
    if (c < 0x80) {
      *w++ = c;
      ++pos;
    } else if (two_byte_lead(c) && pos + 1 < n && is_continuation(b[pos + 1])) {
      *w++ = static_cast<char32_t>(((c & 0x1F) << 6) | (b[pos + 1] & 0x3F));
      pos += 2;
    } else {
      *w++ = decode_utf8(s, pos);
    }
  }
  return static_cast<size_t>(w - out);
}

void decode_into(std::string_view s, std::u32string& out) {
  // Never more characters than bytes: written in place, then cut to size.
  out.resize_and_overwrite(s.size(), [&](char32_t* p, size_t) { return decode_to(s, p); });
}

bool similar_at_least(std::u32string_view a, std::u32string_view b, double threshold, const CharCounts& counts,
                      bool counts_of_a) {
  if (a == b) return true;
  size_t total = a.size() + b.size();
  if (length_bound(a.size(), b.size()) < threshold || too_large(a.size(), b.size())) return false;
  std::u32string_view other = counts_of_a ? b : a;
  // Pairs only decide above 2/3; a hair of slack keeps rounding on the safe
  // side. The bit table's count, one look-up a pair without a branch, comes
  // first: it settles most texts that share few pairs, whatever characters
  // they share.
  bool pairs_decide = threshold > 2.0 / 3.0;
  if (pairs_decide) {
    // The count below which the bound is short of the threshold, less one
    // for rounding: the count stops there once out of reach.
    double n = static_cast<double>(total), needed = 1.5 * (threshold - 1e-9) * n - n - 1;
    size_t stop_below = needed > 1 ? static_cast<size_t>(needed) - 1 : 0;
    if (pair_bound(counts.pairs_at_most(other, stop_below), a.size(), b.size()) < threshold - 1e-9) return false;
  }
  size_t common = counts.common(other);
  if (2.0 * static_cast<double>(common) / static_cast<double>(total) < threshold) return false;
  if (pairs_decide && pair_bound(counts.common_pairs(other), a.size(), b.size()) < threshold - 1e-9) return false;
  // The blocks' own search then stops as soon as the ratio cannot reach the
  // threshold, which costs less than a subsequence bound on long texts.
  WorkBudget* budget = active_budget();
  auto r = ratio(a, b, budget, threshold);
  return r && *r >= threshold;
}

}  // namespace fuzzy

double similarity_ratio(std::string_view a, std::string_view b) {
  return fuzzy::ratio(to_u32(a), to_u32(b));
}

}  // namespace brinvel
