// Similarity over decoded characters, with exact upper bounds that let the
// matcher skip pairs which cannot reach a threshold. Internal to fuzzy/.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fuzzy/match.h"

namespace brinvel::fuzzy {

// The similarity work one match_edit call may still do, and the Stop flag it
// reads as it works. Once a spend fails the budget stays spent, so that every
// later comparison of the call counts as not similar.
class WorkBudget {
 public:
  WorkBudget(uint64_t cells, const std::atomic<bool>* cancel) : left_(cells), cancel_(cancel) {}
  bool spend(uint64_t cells) {
    if (spent_) return false;
    if (cells > left_ || (cancel_ && cancel_->load(std::memory_order_relaxed))) {
      spent_ = true;
      return false;
    }
    left_ -= cells;
    return true;
  }
  bool spent() const { return spent_; }
  // What is left; nothing once a spend has failed.
  uint64_t left() const { return spent_ ? 0 : left_; }

 private:
  uint64_t left_;
  const std::atomic<bool>* cancel_;
  bool spent_ = false;
};

// The characters of the file of one match_edit call, piece by piece, each
// decoded once: the context-aware strategy and the suggestions read the same
// lines. Their storage is a pool that stays with the thread (up to a few
// MiB), so that call after call does not ask the system for fresh pages;
// instances nest, each giving back what it took.
class FileChars {
 public:
  explicit FileChars(std::string_view file);
  ~FileChars();
  FileChars(const FileChars&) = delete;
  FileChars& operator=(const FileChars&) = delete;
  // The characters of `text`, a piece of the file, decoded on first use and
  // kept; none for text outside the file (another buffer could reuse an
  // address with other text) and for pieces shorter than KEPT_PIECE_BYTES,
  // which cost less to decode again than to keep.
  static constexpr size_t KEPT_PIECE_BYTES = 512;
  std::optional<std::u32string_view> of(std::string_view text);
  std::string_view file() const { return file_; }
  // line_spans(file()), found on first use: most strategies walk the lines.
  const std::vector<ByteRange>& spans();

 private:
  struct Entry {
    size_t size;
    std::u32string_view chars;
  };
  std::string_view file_;
  std::unordered_map<size_t, Entry> by_offset_;
  std::optional<std::vector<ByteRange>> spans_;
  size_t pool_mark_block_, pool_mark_used_;  // where this instance's storage starts
};

// The pieces of `file` as line_spans gives them: those of the call's file
// are found once per call; any other text's are found into `own`.
const std::vector<ByteRange>& spans_of(std::string_view file, std::vector<ByteRange>& own);

// The budget and file characters of the match_edit call running on this
// thread, or null outside one (the strategies keep their plain signatures).
WorkBudget* active_budget();
FileChars* active_file_chars();
class BudgetScope {
 public:
  BudgetScope(WorkBudget& budget, FileChars* file_chars = nullptr);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  WorkBudget* previous_;
  FileChars* previous_chars_;
};

// What ratio() gives once it knows the ratio is below its cutoff.
inline constexpr double BELOW_CUTOFF = -1.0;
// The ratio, or none when `budget` (when given) ran out before it was known,
// or BELOW_CUTOFF as soon as the blocks found and the pieces left to search
// show that it is below `cutoff`. Texts whose lengths multiply to more than
// SIMILARITY_MAX_CELLS count as 0.
std::optional<double> ratio(std::u32string_view a, std::u32string_view b, WorkBudget* budget, double cutoff = 0);
inline double ratio(std::u32string_view a, std::u32string_view b) { return *ratio(a, b, nullptr); }

// 2·min(la, lb) / (la + lb): no ratio of texts of these lengths is higher.
double length_bound(size_t la, size_t lb);
// Whether texts of these lengths, when they differ, are too large to compare
// (their ratio counts as 0).
inline bool too_large(uint64_t la, uint64_t lb) { return la * lb > SIMILARITY_MAX_CELLS; }
// Whether a text of `la` characters and one of `b_bytes` bytes of UTF-8 (so
// between b_bytes / 4 and b_bytes characters) cannot reach `threshold`,
// judged before decoding the second.
bool hopeless_by_bytes(size_t la, size_t b_bytes, double threshold);

// The pairs of neighbouring characters of a UTF-8 text seen through their
// bytes: the last byte of each of the two (the first byte of a character of
// two bytes or more says little). A pair of characters two texts share is a
// byte pair they share, so the other text's byte pairs found here bound the
// pairs of characters they share from above: the pair bound read from the
// bytes, without decoding either text.
class BytePairs {
 public:
  explicit BytePairs(std::string_view text);
  // True when `other` is UTF-8 and the pair bound of the two is below
  // `threshold` (the bound decides only above 2/3); false when it cannot tell.
  bool rules_out(std::string_view other, double threshold) const;

 private:
  bool usable_ = false;  // the text is UTF-8
  size_t chars_ = 0;
  std::array<uint64_t, 1024> bits_{};  // by (one last byte << 8 | the next's)
};

// Counts the characters of one text, so that the number of characters it
// shares with another (as multisets) bounds their ratio from above. The text
// must outlive the counts.
class CharCounts {
 public:
  explicit CharCounts(std::u32string_view text);
  size_t common(std::u32string_view other) const;
  // The same for pairs of neighbouring characters.
  size_t common_pairs(std::u32string_view other) const;
  // No fewer than common_pairs(other), at one look-up a pair without a
  // branch: the pairs of `other` found in a bit table of this text's pairs
  // by their characters' low bytes. Stops once the count cannot reach
  // `stop_below`, giving a number below it.
  size_t pairs_at_most(std::u32string_view other, size_t stop_below = 0) const;
  size_t size() const { return size_; }

 private:
  void count_pairs() const;
  size_t pair_slot(uint64_t key) const;
  size_t size_ = 0;
  std::u32string_view text_;
  // Open addressing: a key per slot (EMPTY_PAIR when free) and its count.
  mutable bool pairs_counted_ = false;
  mutable std::vector<uint64_t> pair_keys_;
  mutable std::vector<uint32_t> pair_counts_;
  mutable std::vector<uint32_t> pair_taken_;  // slots counted down by one call
  mutable std::array<uint64_t, 1024> pair_filter_{};  // pairs by their low bytes
  uint32_t ascii_[256] = {};  // the first 256 characters (Latin-1 too), counted directly
  std::unordered_map<char32_t, uint32_t> other_index_;  // any later character -> slot
  std::vector<uint32_t> other_counts_;
  mutable std::vector<uint32_t> scratch_;
};

// The length of the longest common subsequence of one text and others, which
// bounds their ratio from above as well (the matched blocks are such a
// subsequence). Bit-parallel: one pass over the other text per 64 characters.
class LcsBound {
 public:
  explicit LcsBound(std::u32string_view text);
  size_t lcs(std::u32string_view other) const;
  // The cells of one lcs() call against a text of `other_size` characters.
  uint64_t cost(size_t other_size) const { return uint64_t{words_} * other_size; }

 private:
  size_t size_ = 0, words_ = 0;
  std::vector<uint64_t> masks_;  // words_ per character below 256
  std::unordered_map<char32_t, std::vector<uint64_t>> other_masks_;
  mutable std::vector<uint64_t> v_;
};

// No ratio of texts of these lengths sharing `common_pairs` pairs of
// neighbouring characters is higher: the matched blocks hold at least their
// length less one such pair each, and the blocks are at most as many as the
// unmatched characters plus one.
inline double pair_bound(size_t common_pairs, size_t la, size_t lb) {
  double n = static_cast<double>(la + lb);
  return n == 0 ? 1.0 : 2.0 * (static_cast<double>(common_pairs) + n + 1) / (3.0 * n);
}

// 2·common / (la + lb) for `common` matched characters.
inline double bound_of(size_t common, size_t la, size_t lb) {
  return la + lb == 0 ? 1.0 : 2.0 * static_cast<double>(common) / static_cast<double>(la + lb);
}

// Decodes UTF-8 into `out`, reusing its storage.
void decode_into(std::string_view s, std::u32string& out);
// Decodes UTF-8 into `out`, which has room for s.size() characters; gives
// the number written.
size_t decode_to(std::string_view s, char32_t* out);

// ratio(a, b) >= threshold, skipping the full computation when a bound rules
// it out. `counts` is built from a when `counts_of_a`, else from b. The work
// is charged to the active budget; false once it runs out.
bool similar_at_least(std::u32string_view a, std::u32string_view b, double threshold, const CharCounts& counts,
                      bool counts_of_a);

}  // namespace brinvel::fuzzy
