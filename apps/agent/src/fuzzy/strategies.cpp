// The nine ways of locating an old text in a file. Every strategy reports
// byte ranges of the unchanged file text, whatever form it compared.
#include <algorithm>
#include <cstring>
#include <string.h>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "fuzzy/match.h"
#include "fuzzy/pieces.h"
#include "fuzzy/similarity.h"

namespace brinvel {

using namespace fuzzy;

namespace {

// Charges the work budget one cell a step, in batches that also read Stop:
// false once the budget is spent, and from then on.
class StepCharge {
 public:
  explicit StepCharge(WorkBudget* budget) : budget_(budget) {}
  bool step(uint64_t cells = 1) {
    pending_ += cells;
    return pending_ < BATCH || flush();
  }
  // Charges what is pending; false when the budget is spent.
  bool flush() {
    uint64_t cells = std::exchange(pending_, 0);
    return !budget_ || budget_->spend(cells);
  }

 private:
  static constexpr uint64_t BATCH = 4096;
  WorkBudget* budget_;
  uint64_t pending_ = 0;
};

// Windows of k pieces equal to the old text's pieces after `norm`, which may
// treat a window's first and last piece apart from the middle ones. The
// middle pieces are found as one sequence with Knuth-Morris-Pratt over
// numbers that stand for their texts, so runs of equal lines cost what other
// lines cost (comparing window after window piece by piece grows with the
// square of such a run). One cell of the work budget per line of the file;
// a list cut short by the budget could hide a match, so it gives none.
template <class Norm>
std::vector<ByteRange> match_normalized_windows(std::string_view file, std::string_view old_text, Norm norm) {
  WorkBudget* budget = active_budget();
  if (budget && budget->spent()) return {};
  std::vector<ByteRange> own_spans;
  const std::vector<ByteRange>& spans = spans_of(file, own_spans);
  auto old_pieces = pieces(old_text);
  const size_t k = old_pieces.size(), n = spans.size();
  std::vector<ByteRange> out;
  if (k == 0 || n < k) return out;
  std::vector<std::string_view> want(k);
  for (size_t j = 0; j < k; ++j) want[j] = norm(old_pieces[j], j, k);
  auto piece = [&](size_t i) { return file.substr(spans[i].start, spans[i].end - spans[i].start); };
  auto edges_match = [&](size_t i) {
    return norm(piece(i), 0, k) == want[0] && (k == 1 || norm(piece(i + k - 1), k - 1, k) == want[k - 1]);
  };
  StepCharge work(budget);
  if (k <= 2) {
    for (size_t i = 0; i + k <= n; ++i) {
      if (!work.step()) return {};
      if (edges_match(i)) out.push_back({spans[i].start, spans[i + k - 1].end});
    }
    return work.flush() ? out : std::vector<ByteRange>{};
  }
  const size_t m = k - 2;  // middle pieces, old_pieces[1, k - 1)
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<uint32_t> pattern(m);
  for (size_t j = 0; j < m; ++j) pattern[j] = ids.try_emplace(want[j + 1], static_cast<uint32_t>(ids.size())).first->second;
  // fallback[q]: the longest proper prefix of pattern[0, q] that also ends it.
  std::vector<size_t> fallback(m, 0);
  for (size_t q = 1, len = 0; q < m; ++q) {
    while (len > 0 && pattern[q] != pattern[len]) len = fallback[len - 1];
    if (pattern[q] == pattern[len]) ++len;
    fallback[q] = len;
  }
  constexpr uint32_t NONE = UINT32_MAX;  // a text no middle piece has
  size_t matched = 0;
  // A middle piece stands at 1 to n - 2: a window needs a line on each side.
  for (size_t x = 1; x + 1 < n; ++x) {
    if (!work.step()) return {};
    auto it = ids.find(norm(piece(x), 1, k));
    uint32_t id = it == ids.end() ? NONE : it->second;
    while (matched > 0 && pattern[matched] != id) matched = fallback[matched - 1];
    if (pattern[matched] == id) ++matched;
    if (matched == m) {
      size_t i = x - m;  // the window's first piece
      if (edges_match(i)) out.push_back({spans[i].start, spans[i + k - 1].end});
      matched = fallback[m - 1];
    }
  }
  return work.flush() ? out : std::vector<ByteRange>{};
}

// Every occurrence, left to right, none overlapping the one before. glibc's
// memmem (the two-way search) stays linear where a needle's prefix repeats
// all over the text, as in a file of equal lines.
std::vector<ByteRange> find_all(std::string_view haystack, std::string_view needle) {
  std::vector<ByteRange> out;
  if (needle.empty()) return out;
  for (size_t pos = 0; pos + needle.size() <= haystack.size();) {
    const void* hit = ::memmem(haystack.data() + pos, haystack.size() - pos, needle.data(), needle.size());
    if (!hit) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - haystack.data());
    out.push_back({at, at + needle.size()});
    pos = at + needle.size();
  }
  return out;
}

// The collapsed text and where its collapsed spaces came from.
struct Collapsed {
  std::string text;
  struct Run {
    size_t at;         // offset of the single space in `text`
    size_t src_start;  // the run in the source
    size_t src_end;
  };
  std::vector<Run> runs;

  // The source range of the byte at `pos` of `text`.
  ByteRange source_of(size_t pos) const {
    auto it = std::upper_bound(runs.begin(), runs.end(), pos, [](size_t p, const Run& r) { return p < r.at; });
    if (it == runs.begin()) return {pos, pos + 1};
    const Run& r = *std::prev(it);
    if (r.at == pos) return {r.src_start, r.src_end};
    size_t src = r.src_end + (pos - r.at - 1);
    return {src, src + 1};
  }
};

// Sixteen bytes at a time, in the vector registers every x86-64 and ARM64
// has; the compiler picks the instructions.
using Bytes16 = signed char __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool any_set(Bytes16 m) {
  uint64_t w[2];
  std::memcpy(w, &m, sizeof w);
  return (w[0] | w[1]) != 0;
}

// The first two spaces in a row at or after `from`.
size_t find_space_pair(std::string_view s, size_t from) {
  const char* p = s.data() + std::min(from, s.size());
  const char* end = s.data() + s.size();
  const Bytes16 space = Bytes16{} + ' ';
  for (; end - p >= 17; p += 16)
    if (any_set((load16(p) == space) & (load16(p + 1) == space))) break;
  for (; end - p >= 2; ++p)
    if (p[0] == ' ' && p[1] == ' ') return static_cast<size_t>(p - s.data());
  return std::string_view::npos;
}

// Where the next run that changes starts: a tab, or two spaces in a row.
// Single spaces map to themselves, so the scan leaps from one changing run
// to the next instead of stopping at every space.
class ChangingRuns {
 public:
  explicit ChangingRuns(std::string_view s) : s_(s), tab_(find_tab(0)), pair_(find_space_pair(s, 0)) {}
  size_t next(size_t from) {
    if (tab_ < from) tab_ = find_tab(from);
    if (pair_ < from) pair_ = find_space_pair(s_, from);
    return std::min(tab_, pair_);
  }

 private:
  size_t find_tab(size_t from) {
    if (from >= s_.size()) return std::string_view::npos;
    const void* hit = std::memchr(s_.data() + from, '\t', s_.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s_.data()) : std::string_view::npos;
  }
  std::string_view s_;
  size_t tab_, pair_;
};

// Only runs that change (two or more characters, or a tab) are recorded:
// a single space maps to itself.
Collapsed collapse_with_runs(std::string_view s) {
  Collapsed c;
  c.text.reserve(s.size());
  size_t copied = 0;  // s[copied, i) is still to be appended
  ChangingRuns changing(s);
  for (size_t i = changing.next(0); i != std::string_view::npos; i = changing.next(i)) {
    // A run starts at the first space or tab before the one found.
    size_t start = i;
    while (start > copied && (s[start - 1] == ' ' || s[start - 1] == '\t')) --start;
    size_t e = i + 1;
    while (e < s.size() && (s[e] == ' ' || s[e] == '\t')) ++e;
    c.text.append(s.substr(copied, start - copied));
    c.runs.push_back({c.text.size(), start, e});
    c.text += ' ';
    copied = e;
    i = e;
  }
  c.text.append(s.substr(copied));
  return c;
}

// The Unicode-normalised text and the characters whose image differs. The
// text is built only when some character is mapped; otherwise it is the source.
struct Normalized {
  std::string_view source;
  std::string built;
  struct Mapped {
    size_t at, len;             // the image in the normalised text
    size_t src_start, src_len;  // the character in the source
  };
  std::vector<Mapped> mapped;
  bool changed() const { return !mapped.empty(); }
  std::string_view text() const { return changed() ? std::string_view(built) : source; }

  const Mapped* last_before(size_t pos, bool inclusive) const {
    auto it = std::upper_bound(mapped.begin(), mapped.end(), pos,
                               [&](size_t p, const Mapped& m) { return inclusive ? p < m.at : p <= m.at; });
    return it == mapped.begin() ? nullptr : &*std::prev(it);
  }
  std::optional<size_t> source_start(size_t pos) const {
    const Mapped* m = last_before(pos, true);
    if (!m) return pos;
    if (pos == m->at) return m->src_start;
    if (pos < m->at + m->len) return std::nullopt;  // inside a longer image
    return m->src_start + m->src_len + (pos - m->at - m->len);
  }
  size_t source_end(size_t pos) const {
    const Mapped* m = last_before(pos, false);
    if (!m) return pos;
    if (pos < m->at + m->len) return m->src_start + m->src_len;  // ends inside: take the whole character
    return m->src_start + m->src_len + (pos - m->at - m->len);
  }
};

Normalized normalize_with_map(std::string_view s) {
  Normalized n{s, {}, {}};
  size_t copied = 0;
  for (size_t pos = 0; pos < s.size();) {
    // Only characters that start with these bytes map to something else:
    // skip sixteen bytes at a time while none is there (the next block
    // starts at the byte after a lead, so none is cut off from its follower).
    if (pos + 17 <= s.size()) {
      Bytes16 v = load16(s.data() + pos);
      if (!any_set(v < Bytes16{})) {  // plain ASCII, the common case
        pos += 16;
        continue;
      }
      Bytes16 next = load16(s.data() + pos + 1);
      const Bytes16 c2 = Bytes16{} + static_cast<signed char>(0xC2), a0 = Bytes16{} + static_cast<signed char>(0xA0),
                    e2 = Bytes16{} + static_cast<signed char>(0xE2), e3 = Bytes16{} + static_cast<signed char>(0xE3);
      if (!any_set(((v == c2) & (next == a0)) | (v == e2) | (v == e3))) {
        pos += 16;
        continue;
      }
    }
    // Every mapped character starts with one of these pairs of bytes
    // (U+00A0; U+2000-U+207F, U+2212; U+3000); others are not decoded.
    unsigned char lead = static_cast<unsigned char>(s[pos]);
    unsigned char second = pos + 1 < s.size() ? static_cast<unsigned char>(s[pos + 1]) : 0;
    bool may_map = (lead == 0xC2 && second == 0xA0) || (lead == 0xE2 && (second == 0x80 || second == 0x81 || second == 0x88)) ||
                   (lead == 0xE3 && second == 0x80);
    if (!may_map) {
      ++pos;
      continue;
    }
    size_t start = pos;
    char32_t c = decode_utf8(s, pos);
    auto rep = unicode_replacement(c);
    if (!rep) continue;
    if (n.built.empty()) n.built.reserve(s.size() + 16);
    n.built.append(s.substr(copied, start - copied));
    n.mapped.push_back({n.built.size(), rep->size(), start, pos - start});
    n.built += *rep;
    copied = pos;
  }
  if (n.changed()) n.built.append(s.substr(copied));
  return n;
}

// Trimmed pieces of a text as characters, converted on first use (pieces of
// the call's file through its shared characters).
class TrimmedPieces {
 public:
  explicit TrimmedPieces(std::vector<std::string_view> p)
      : pieces_(std::move(p)), chars_(pieces_.size()), file_chars_(active_file_chars()) {
    for (auto& piece : pieces_) piece = trim_fast(piece);
  }
  size_t size() const { return pieces_.size(); }
  std::string_view text(size_t i) const { return pieces_[i]; }
  std::u32string_view chars(size_t i) {
    if (!chars_[i] && file_chars_) chars_[i] = file_chars_->of(pieces_[i]);
    if (!chars_[i]) decode_into(pieces_[i], own_.emplace_back()), chars_[i] = own_.back();
    return *chars_[i];
  }
  // A piece's number of characters: decoding it costs less than counting
  // them one at a time.
  size_t char_count(size_t i) { return chars(i).size(); }

 private:
  std::vector<std::string_view> pieces_;
  std::vector<std::optional<std::u32string_view>> chars_;
  FileChars* file_chars_;
  std::deque<std::u32string> own_;  // pieces decoded here; a deque never moves them
};

}  // namespace

std::vector<ByteRange> match_exact(std::string_view file, std::string_view old_text) {
  return find_all(file, old_text);
}

std::vector<ByteRange> match_line_trimmed(std::string_view file, std::string_view old_text) {
  return match_normalized_windows(file, old_text, [](std::string_view p, size_t, size_t) { return trim_fast(p); });
}

std::vector<ByteRange> match_indentation_flexible(std::string_view file, std::string_view old_text) {
  return match_normalized_windows(file, old_text, [](std::string_view p, size_t, size_t) { return trim_start_fast(p); });
}

std::vector<ByteRange> match_trimmed_boundary(std::string_view file, std::string_view old_text) {
  return match_normalized_windows(file, old_text, [](std::string_view p, size_t j, size_t k) {
    return (j == 0 || j + 1 == k) ? trim_fast(p) : p;
  });
}

std::vector<ByteRange> match_whitespace_normalized(std::string_view file, std::string_view old_text) {
  std::string no = collapse_spaces(old_text);
  if (no.empty()) return {};
  Collapsed nf = collapse_with_runs(file);
  std::vector<ByteRange> out;
  for (ByteRange hit : find_all(nf.text, no))
    out.push_back({nf.source_of(hit.start).start, nf.source_of(hit.end - 1).end});
  return out;
}

std::vector<ByteRange> match_escape_normalized(std::string_view file, std::string_view old_text) {
  std::string u = replace_all(old_text, "\\n", "\n");
  u = replace_all(u, "\\t", "\t");
  u = replace_all(u, "\\r", "\r");
  if (u == old_text || u.empty()) return {};
  return find_all(file, u);
}

std::vector<ByteRange> match_unicode_normalized(std::string_view file, std::string_view old_text) {
  Normalized nf = normalize_with_map(file);
  Normalized no = normalize_with_map(old_text);
  if (!nf.changed() && !no.changed()) return {};
  std::vector<ByteRange> found = find_all(nf.text(), no.text());
  if (found.empty()) found = match_line_trimmed(nf.text(), no.text());
  std::vector<ByteRange> out;
  for (ByteRange r : found) {
    auto start = nf.source_start(r.start);
    if (!start) continue;
    out.push_back({*start, nf.source_end(r.end)});
  }
  return out;
}

std::vector<ByteRange> match_block_anchor(std::string_view file, std::string_view old_text) {
  if (WorkBudget* budget = active_budget(); budget && budget->spent()) return {};
  Normalized old_norm = normalize_with_map(old_text);
  auto o = pieces(old_norm.text());
  size_t k = o.size();
  if (k < 2) return {};
  std::string_view first = trim_fast(o[0]), last = trim_fast(o[k - 1]);
  Normalized file_norm = normalize_with_map(file);
  auto g = pieces(file_norm.text());
  if (g.size() < k) return {};
  std::vector<size_t> candidates;
  for (size_t i = 0; i + k <= g.size(); ++i)
    if (trim_fast(g[i]) == first && trim_fast(g[i + k - 1]) == last) candidates.push_back(i);
  if (candidates.empty()) return {};
  double threshold = candidates.size() == 1 ? 0.5 : 0.7;

  std::u32string middle;
  if (k >= 3) {
    auto begin = o[1].data();
    auto end = o[k - 2].data() + o[k - 2].size();
    decode_into(std::string_view(begin, static_cast<size_t>(end - begin)), middle);
  }
  CharCounts middle_counts(middle);
  std::vector<ByteRange> own_spans;
  const std::vector<ByteRange>& spans = spans_of(file, own_spans);
  std::vector<ByteRange> out;
  // Runs of equal lines give many windows with the same middle: judge each
  // text once.
  std::unordered_map<std::string_view, bool> judged;
  std::u32string window;
  StepCharge work(active_budget());
  for (size_t i : candidates) {
    if (k >= 3) {
      auto begin = g[i + 1].data();
      auto end = g[i + k - 2].data() + g[i + k - 2].size();
      std::string_view text(begin, static_cast<size_t>(end - begin));
      // Looking the middle up reads all of it: a cell per eight bytes.
      if (!work.step(text.size() / 8 + 1)) return {};
      auto [it, added] = judged.try_emplace(text, false);
      if (added) {
        decode_into(text, window);
        it->second = similar_at_least(window, middle, threshold, middle_counts, false);
      }
      if (!it->second) continue;
    }
    out.push_back({spans[i].start, spans[i + k - 1].end});
  }
  // A list cut short by the budget could hide a second match.
  if (!work.flush()) return {};
  if (WorkBudget* budget = active_budget(); budget && budget->spent()) return {};
  return out;
}

std::vector<ByteRange> match_context_aware(std::string_view file, std::string_view old_text) {
  // A spent budget finds nothing: no need to look.
  if (WorkBudget* budget = active_budget(); budget && budget->spent()) return {};
  std::vector<ByteRange> own_spans;
  const std::vector<ByteRange>& spans = spans_of(file, own_spans);
  TrimmedPieces o(pieces(old_text));
  size_t k = o.size();
  std::vector<std::string_view> file_pieces;
  file_pieces.reserve(spans.size());
  for (ByteRange s : spans) file_pieces.push_back(file.substr(s.start, s.end - s.start));
  TrimmedPieces f(std::move(file_pieces));
  // Built on first use, and held by pointer: each is some kilobytes, and an
  // old text of many thousand lines would pay for them all up front.
  std::vector<std::unique_ptr<CharCounts>> counts(k);
  // Per old piece, the verdicts on file texts already judged: runs of equal
  // lines meet the same pairs in window after window.
  std::vector<std::unordered_map<std::string_view, bool>> judged(k);
  std::vector<std::unique_ptr<BytePairs>> byte_pairs(k);
  WorkBudget* budget = active_budget();

  auto piece_ok = [&](size_t j, size_t x) {
    if (o.text(j) == f.text(x)) return true;
    // Cheap tests on the bytes before decoding the file piece: the lengths,
    // then the pairs of neighbouring characters, which rule out most long
    // lines that merely share their characters.
    if (hopeless_by_bytes(o.char_count(j), f.text(x).size(), 0.8)) return false;
    if (!byte_pairs[j]) byte_pairs[j] = std::make_unique<BytePairs>(o.text(j));
    if (byte_pairs[j]->rules_out(f.text(x), 0.8)) return false;
    auto [it, added] = judged[j].try_emplace(f.text(x), false);
    if (!added) return it->second;
    if (!counts[j]) counts[j] = std::make_unique<CharCounts>(o.chars(j));
    it->second = similar_at_least(o.chars(j), f.chars(x), 0.8, *counts[j], true);
    return it->second;
  };
  // One cell for each piece compared besides the similarity work, so that
  // windows over a run of equal lines, every piece equal, still count.
  StepCharge work(budget);
  auto compared_ok = [&](size_t j, size_t x) { return work.step() && piece_ok(j, x); };
  // The first and last pieces first, then the middle; a window stops at its
  // first piece that cannot reach the threshold.
  std::vector<ByteRange> out;
  for (size_t i = 0; k > 0 && i + k <= spans.size(); ++i) {
    if (budget && budget->spent()) break;
    bool ok = compared_ok(0, i) && (k == 1 || compared_ok(k - 1, i + k - 1));
    for (size_t j = 1; ok && j + 1 < k; ++j) ok = o.text(j).empty() || compared_ok(j, i + j);
    if (ok) out.push_back({spans[i].start, spans[i + k - 1].end});
  }
  // A list cut short by the budget could hide a second match.
  if (!work.flush() || (budget && budget->spent())) return {};
  return out;
}

std::string collapse_spaces(std::string_view text) { return collapse_with_runs(text).text; }

std::optional<std::string_view> unicode_replacement(char32_t c) {
  switch (c) {
    case 0x201C: case 0x201D: return "\"";
    case 0x2018: case 0x2019: return "'";
    case 0x2014: return "--";
    case 0x2013: return "-";
    case 0x2026: return "...";
    case 0x00A0: return " ";
    case 0x2212: return "-";
    case 0x202F: case 0x205F: case 0x3000: return " ";
    default:
      if (c >= 0x2000 && c <= 0x200A) return " ";
      return std::nullopt;
  }
}

std::string normalize_unicode(std::string_view text) { return std::string(normalize_with_map(text).text()); }

std::vector<ByteRange> line_spans(std::string_view text) {
  std::vector<ByteRange> out;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    out.push_back({start, nl});
    start = nl + 1;
  }
  out.push_back({start, text.size()});
  return out;
}

std::optional<std::string_view> first_nonblank_line(std::string_view text) {
  for (std::string_view p : pieces(text))
    if (!trim_fast(p).empty()) return p;
  return std::nullopt;
}

std::string_view leading_indent(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(0, i);
}

}  // namespace brinvel
