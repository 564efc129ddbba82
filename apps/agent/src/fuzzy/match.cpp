// match_edit: the order of the strategy tables, the refusals, the read_file
// gutter retry, how the replacement is built and applied, and the texts the
// model gets when nothing can be applied.
#include "fuzzy/match.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/text.h"
#include "fuzzy/pieces.h"
#include "fuzzy/similarity.h"

namespace brinvel {

using namespace fuzzy;

namespace {

constexpr std::string_view E1 =
    "old_string is empty: nothing to match. Set old_string to the exact existing text the replacement should "
    "replace (read the file first if unsure). To create or fully rewrite a file, use write_file. Do not re-send "
    "this call unchanged.";
constexpr std::string_view E2 =
    "old_string is only whitespace: provide non-blank text to match (read the file first if unsure). Do not "
    "re-send this call unchanged.";
constexpr std::string_view E3 =
    "No edit was applied because old_string and new_string are identical. Provide the existing text to replace "
    "in old_string and the changed replacement text in new_string.";
constexpr std::string_view E4 =
    "old_string looks like read_file output with its `N|` line-number prefixes, but new_string's prefixes are "
    "not a clean read_file gutter, so the intended replacement is ambiguous. Resend both strings without any "
    "`N|` prefixes.";
constexpr std::string_view E5 =
    "Could not find a match for old_string in the file (its read_file `N|` prefixes were stripped first; only "
    "an exact or whitespace-tolerant match of the rest is accepted){}";
constexpr std::string_view E6 = "Could not find a match for old_string in the file{}";
constexpr std::string_view R1 =
    "Found {} matches for old_string. Provide more context to make it unique, or set replace_all. Matches:\n{}";
constexpr std::string_view R2 =
    "Found {} approximate matches via the '{}' strategy; replace_all only applies to exact matches. Provide the "
    "precise text (whitespace included).";
constexpr std::string_view R3 =
    "Escape-drift detected: old_string and new_string contain the literal sequence {} but the matched region of "
    "the file does not. This is a tool-call serialization artifact (a quote got a spurious backslash). Re-read "
    "the file and pass old_string/new_string without backslash-escaping quotes.";
constexpr std::string_view R4 =
    "Escape-drift detected: old_string contains more literal '\\n' sequences than the matched region of the "
    "file, which has real line breaks there. A line break got escaped one extra time; new_string would write it "
    "as backslash + n. Re-read the file and pass real line breaks, keeping only the '\\n' sequences that appear "
    "literally in the file.";
constexpr std::string_view R5 =
    "Escape-drift detected: every backslash run in old_string is exactly twice as long as in the matched region "
    "of the file. The arguments were JSON-escaped one extra time; applying new_string verbatim would double "
    "every backslash. Resend old_string/new_string with the backslash counts exactly as they appear in the file.";
// With replace_all, overlapping regions cannot all be replaced: each would be
// cut from text that another replacement already changed.
constexpr std::string_view OVERLAP =
    "Found {} matches for old_string via the '{}' strategy, but the match at L{} overlaps the one at L{}, so "
    "replace_all cannot replace them all without garbling the text. Provide old_string whose matches do not "
    "overlap, or edit the regions one at a time.";
constexpr std::string_view N1 =
    "old_string carried read_file's line-number prefixes (`N|`); they were stripped before matching. Send file "
    "text without the `N|` gutter next time.";
constexpr std::string_view N2 =
    "Non-exact match (strategy: {}). The edit span was located approximately, not matched to old_string's "
    "literal boundaries: check the result below to confirm the change landed exactly where intended.";

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

bool is_blank(std::string_view s) { return trim_fast(s).empty(); }

size_t line_number_at(std::string_view file, size_t offset) {
  return static_cast<size_t>(std::count(file.begin(), file.begin() + static_cast<ptrdiff_t>(offset), '\n')) + 1;
}

std::string match_location_line(std::string_view file, size_t offset) {
  size_t begin = file.rfind('\n', offset == 0 ? 0 : offset - 1);
  begin = (begin == std::string_view::npos || (offset == 0)) ? 0 : begin + 1;
  size_t end = file.find('\n', offset);
  if (end == std::string_view::npos) end = file.size();
  return fmt::format("  L{}: {}", line_number_at(file, offset), take_chars(trim(file.substr(begin, end - begin)), 80));
}

// Digits (any decimal digit, as a regular expression's \d sees them) at the
// start of `s`, followed by "|": gives the offset of the bar.
std::optional<size_t> digits_then_bar(std::string_view s, bool& ascii_only) {
  size_t pos = 0;
  ascii_only = true;
  while (pos < s.size()) {
    size_t next = pos;
    char32_t c = decode_utf8(s, next);
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) break;
    if (c > '9') ascii_only = false;
    pos = next;
  }
  if (pos == 0 || pos >= s.size() || s[pos] != '|') return std::nullopt;
  return pos;
}

bool has_gutter_line(std::string_view text) {
  bool ascii_only;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    if (digits_then_bar(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start),
                        ascii_only))
      return true;
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
}

// One range's replacement for a non-exact match: the new text was written
// against old_string's indentation, the file may carry another.
std::string reindent(std::string_view file, ByteRange r, std::string_view old_text, std::string_view replacement) {
  std::string_view region = file.substr(r.start, r.end - r.start);
  auto b = first_nonblank_line(region);
  if (!b) return std::string(replacement);
  size_t p = static_cast<size_t>(b->data() - file.data());
  size_t nl = p == 0 ? std::string_view::npos : file.rfind('\n', p - 1);
  size_t q = nl == std::string_view::npos ? 0 : nl + 1;
  if (replacement.empty()) return std::string(replacement);
  for (size_t i = q; i < p; ++i)
    if (file[i] != ' ' && file[i] != '\t' && file[i] != '\r') return std::string(replacement);
  auto a = first_nonblank_line(old_text);
  if (!a) return std::string(replacement);
  std::string_view oi = leading_indent(*a), fi = leading_indent(*b);
  if (oi == fi) return std::string(replacement);
  std::string out;
  bool first = true;
  for (std::string_view piece : pieces(replacement)) {
    if (!first) out += '\n';
    first = false;
    if (is_blank(piece)) {
      out += piece;
      continue;
    }
    std::string_view indent = leading_indent(piece);
    out += fi;
    if (indent.starts_with(oi)) out += piece.substr(oi.size());
    else out += piece.substr(indent.size());
  }
  return out;
}

struct Outcome {
  enum Kind { Match, Refusal, NoMatch } kind = NoMatch;
  EditMatch match;
  std::string refusal;
};

Outcome refusal(std::string text) { return {Outcome::Refusal, {}, std::move(text)}; }

Outcome run_strategies(std::string_view file, std::string_view old_text, std::string_view new_text, bool replace_all,
                       std::span<const MatchStrategy> table) {
  std::vector<ByteRange> ranges;
  std::string_view strategy;
  for (const MatchStrategy& s : table) {
    ranges = s.match(file, old_text);
    if (!ranges.empty()) {
      strategy = s.name;
      break;
    }
  }
  if (ranges.empty()) return {};

  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](ByteRange x, ByteRange y) { return x.start != y.start ? x.start < y.start : x.end < y.end; });
  if (ranges.size() > 1) {
    if (!replace_all) {
      std::string list;
      for (size_t i = 0; i < ranges.size() && i < 5; ++i) {
        if (i) list += '\n';
        list += match_location_line(file, ranges[i].start);
      }
      if (ranges.size() > 5) list += fmt::format("\n  ... and {} more", ranges.size() - 5);
      return refusal(fmt::format(fmt::runtime(R1), ranges.size(), list));
    }
    if (is_approximate(strategy)) return refusal(fmt::format(fmt::runtime(R2), ranges.size(), strategy));
    for (size_t i = 1; i < sorted.size(); ++i)
      if (sorted[i].start < sorted[i - 1].end)
        return refusal(fmt::format(fmt::runtime(OVERLAP), ranges.size(), strategy,
                                   line_number_at(file, sorted[i - 1].start), line_number_at(file, sorted[i].start)));
  }

  std::string matched;
  for (ByteRange r : ranges) matched.append(file.substr(r.start, r.end - r.start));

  bool exact = strategy == "exact";
  if (!exact && (contains(new_text, "\\'") || contains(new_text, "\\\"") || contains(old_text, "\\"))) {
    for (std::string_view seq : {std::string_view("\\'"), std::string_view("\\\"")})
      if (contains(new_text, seq) && contains(old_text, seq) && !contains(matched, seq))
        return refusal(fmt::format(fmt::runtime(R3), seq));
    if (contains(new_text, "\\n")) {
      size_t k = count_occurrences(old_text, "\\n");
      for (ByteRange r : ranges) {
        std::string_view text = file.substr(r.start, r.end - r.start);
        if (contains(text, "\n") && count_occurrences(text, "\\n") < k) return refusal(std::string(R4));
      }
    }
    auto o = backslash_runs(old_text);
    auto m = backslash_runs(matched);
    if (!o.empty() && o.size() == m.size() && !(m.size() == 1 && m[0] == 1)) {
      bool doubled = true;
      for (size_t i = 0; i < o.size(); ++i) doubled = doubled && o[i] == 2 * m[i];
      if (doubled && backslash_runs(new_text) != m) return refusal(std::string(R5));
    }
  }

  // An escaped tab or carriage return becomes the real character only when the
  // model escaped it in old_string as well and the file has one there; an
  // exact match means the escapes were meant literally.
  std::string replacement(new_text);
  if (!exact) {
    if (contains(replacement, "\\t") && contains(old_text, "\\t") && contains(matched, "\t"))
      replacement = brinvel::replace_all(replacement, "\\t", "\t");
    if (contains(replacement, "\\r") && contains(old_text, "\\r") && contains(matched, "\r"))
      replacement = brinvel::replace_all(replacement, "\\r", "\r");
  }

  Outcome out{Outcome::Match, {}, {}};
  EditMatch& em = out.match;
  em.new_text.assign(file);
  for (size_t idx = sorted.size(); idx-- > 0;) {
    ByteRange r = sorted[idx];
    std::string rep = exact ? replacement : reindent(file, r, old_text, replacement);
    em.new_text.replace(r.start, r.end - r.start, rep);
    if (idx == 0) {
      em.span_start = r.start;
      em.span_end = r.start + rep.size();
    }
  }
  em.strategy = strategy;
  em.replacements = ranges.size();
  if (is_approximate(strategy)) em.notes.push_back(fmt::format(fmt::runtime(N2), strategy));
  return out;
}

}  // namespace

bool is_approximate(std::string_view strategy) { return strategy == "block_anchor" || strategy == "context_aware"; }

Result<EditMatch> match_edit(std::string_view file, std::string_view old_text, std::string_view new_text,
                             bool replace_all, const MatchLimits& limits) {
  WorkBudget budget(limits.shared_cells ? *limits.shared_cells : limits.work_cells, limits.cancel);
  FileChars file_chars(file);
  BudgetScope scope(budget, &file_chars);
  struct GiveBack {
    const WorkBudget& budget;
    uint64_t* shared;
    ~GiveBack() {
      if (shared) *shared = budget.left();
    }
  } give_back{budget, limits.shared_cells};
  if (old_text.empty()) return fail(std::string(E1));
  if (is_blank(old_text)) return fail(std::string(E2));
  if (old_text == new_text) return fail(std::string(E3));

  Outcome primary = run_strategies(file, old_text, new_text, replace_all, PRIMARY_STRATEGIES);
  if (primary.kind == Outcome::Match) return std::move(primary.match);
  if (primary.kind == Outcome::Refusal) return fail(std::move(primary.refusal));

  // read_file's "N|" gutter copied into old_string. A file with such lines of
  // its own is never taken for gutter text.
  auto stripped = strip_line_gutter(old_text, 1);
  if (stripped && !is_blank(*stripped) && !has_gutter_line(file)) {
    std::span<const MatchStrategy> table = GUTTER_STRATEGIES;
    if (strip_line_gutter(old_text, 2)) table = PRIMARY_STRATEGIES;
    std::string retry_new;
    if (auto n = strip_line_gutter(new_text, 1)) retry_new = std::move(*n);
    else if (has_gutter_line(new_text)) return fail(std::string(E4));
    else retry_new.assign(new_text);
    if (*stripped == retry_new) return fail(std::string(E3));
    Outcome retry = run_strategies(file, *stripped, retry_new, replace_all, table);
    if (retry.kind == Outcome::Refusal) return fail(std::move(retry.refusal));
    if (retry.kind == Outcome::NoMatch)
      return fail(fmt::format(fmt::runtime(E5), suggest_sections(*stripped, file)));
    retry.match.notes.emplace_back(N1);
    return std::move(retry.match);
  }

  Outcome fallback = run_strategies(file, old_text, new_text, replace_all, FALLBACK_STRATEGIES);
  if (fallback.kind == Outcome::Match) return std::move(fallback.match);
  if (fallback.kind == Outcome::Refusal) return fail(std::move(fallback.refusal));
  return fail(fmt::format(fmt::runtime(E6), suggest_sections(old_text, file)));
}

bool edit_already_applied(std::string_view file, std::string_view old_text, std::string_view new_text) {
  if (new_text.empty()) return false;
  if (char_count(trim(new_text)) <= 7) return false;
  if (!contains(file, new_text)) return false;
  if (old_text == new_text) return true;
  return !contains(file, old_text);
}

std::optional<std::string> strip_line_gutter(std::string_view text, size_t minimum) {
  std::string out;
  size_t prefixed = 0;
  // The number the next line must carry; none before the first prefixed line,
  // and none left after the largest number there is.
  enum { None, Expect, Exhausted } state = None;
  uint64_t expected = 0;
  auto advance = [&](uint64_t from) {
    if (from == UINT64_MAX) state = Exhausted;
    else expected = from + 1, state = Expect;
  };
  bool first = true;
  for (std::string_view piece : pieces(text)) {
    if (!first) out += '\n';
    first = false;
    bool ascii_only;
    if (auto bar = digits_then_bar(piece, ascii_only)) {
      if (!ascii_only || state == Exhausted) return std::nullopt;
      uint64_t number = 0;
      for (size_t i = 0; i < *bar; ++i) {
        uint64_t digit = static_cast<uint64_t>(piece[i] - '0');
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
      }
      if (state == Expect && number != expected) return std::nullopt;
      out += piece.substr(*bar + 1);
      ++prefixed;
      advance(number);
      continue;
    }
    if (!is_blank(piece)) return std::nullopt;
    out += piece;
    if (state == Expect) advance(expected);
  }
  if (prefixed < minimum) return std::nullopt;
  return out;
}

std::string suggest_sections(std::string_view old_text, std::string_view file) {
  auto old_lines = split_lines(old_text);
  std::string_view anchor;
  for (std::string_view l : old_lines)
    if (!is_blank(l)) {
      anchor = trim(l);
      break;
    }
  if (anchor.empty() || file.empty()) return {};
  // Once the work budget is spent (or Stop pressed), no suggestions.
  WorkBudget* budget = active_budget();
  if (budget && !budget->spend(0)) return {};
  auto file_lines = split_lines(file);

  // Only the best three lines above 0.3 are wanted: bound every line's score
  // from above, then score lines in order of their bounds until no remaining
  // bound can reach the third best score.
  std::u32string anchor_chars;
  decode_into(anchor, anchor_chars);
  // Built for the first line that passes the length bounds: a long anchor
  // in a file of far shorter or longer lines needs neither.
  std::optional<CharCounts> anchor_counts;
  std::optional<LcsBound> anchor_lcs;
  size_t la = anchor_chars.size();
  struct Candidate {
    size_t index;
    double bound;
  };
  std::vector<Candidate> candidates;
  // Long lines are decoded once, through the call's characters of the file
  // when there are some.
  FileChars* file_chars = active_file_chars();
  std::optional<FileChars> own_chars;
  if (!file_chars || file_chars->file().data() != file.data() || file_chars->file().size() != file.size())
    file_chars = &own_chars.emplace(file);
  std::u32string scratch;  // a short line's characters, until the next line's
  auto chars_of = [&](size_t line) -> std::u32string_view {
    std::string_view t = trim_fast(file_lines[line]);
    if (auto kept = file_chars->of(t)) return *kept;
    decode_into(t, scratch);
    return scratch;
  };
  // Lines that pass the cheap bounds, whose subsequence bound is still to come.
  std::vector<Candidate> unbounded;
  uint64_t lcs_cells = 0;
  for (size_t i = 0; i < file_lines.size(); ++i) {
    std::string_view t = trim_fast(file_lines[i]);
    if (t.empty()) continue;
    if (t == anchor) {
      candidates.push_back({i, 1.0});
      continue;
    }
    // Bounds from the byte length first, as lines can be megabytes long.
    if (t.size() < la && length_bound(la, t.size()) <= 0.3) continue;
    if ((t.size() + 3) / 4 > la && (length_bound(la, (t.size() + 3) / 4) <= 0.3 || too_large(la, (t.size() + 3) / 4)))
      continue;
    std::u32string_view chars = chars_of(i);
    double bound = length_bound(la, chars.size());
    if (bound <= 0.3 || too_large(la, chars.size())) continue;
    if (!anchor_counts) anchor_counts.emplace(anchor_chars), anchor_lcs.emplace(anchor_chars);
    bound = std::min(bound, bound_of(anchor_counts->common(chars), la, chars.size()));
    if (bound <= 0.3) continue;
    unbounded.push_back({i, bound});
    lcs_cells += anchor_lcs->cost(chars.size());
    if (budget && lcs_cells > budget->left()) break;  // the spend below fails: the rest need no bounds
  }
  // The subsequence bounds of all those lines, or none and no suggestions:
  // suggestions drawn from part of the file could miss its best lines, and a
  // budget that cannot pay for them all is better spent at once than on
  // lines whose work would be thrown away.
  if (budget && !budget->spend(lcs_cells)) return {};
  for (const Candidate& c : unbounded) {
    std::u32string_view chars = chars_of(c.index);
    double bound = std::min(c.bound, bound_of(anchor_lcs->lcs(chars), la, chars.size()));
    if (bound > 0.3) candidates.push_back({c.index, bound});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) { return x.bound > y.bound; });
  struct Scored {
    size_t index;
    double score;
  };
  std::vector<Scored> best;  // by score, highest first; equal scores in file order
  for (const Candidate& c : candidates) {
    if (best.size() == 3 && c.bound < best.back().score) break;
    std::u32string_view chars = chars_of(c.index);
    // A line below 0.3, or below the third best once there are three, is
    // left out: its ratio need not be known exactly.
    double cutoff = best.size() == 3 ? std::max(0.3, best.back().score) : 0.3;
    std::optional<double> ratio = fuzzy::ratio(anchor_chars, chars, budget, cutoff);
    if (!ratio) break;  // out of budget: the lines scored so far are the suggestions
    double score = *ratio;
    if (score <= 0.3 || score < cutoff) continue;
    Scored s{c.index, score};
    auto at = std::find_if(best.begin(), best.end(), [&](const Scored& b) {
      return s.score > b.score || (s.score == b.score && s.index < b.index);
    });
    best.insert(at, s);
    if (best.size() > 3) best.pop_back();
  }
  if (best.empty()) return {};

  size_t n = old_lines.size();
  std::string excerpts;
  for (size_t e = 0; e < best.size(); ++e) {
    if (e) excerpts += "\n---\n";
    size_t i = best[e].index;
    size_t from = i >= 2 ? i - 2 : 0;
    size_t to = std::min(i + n + 2, file_lines.size());
    for (size_t l = from; l < to; ++l) {
      if (l > from) excerpts += '\n';
      excerpts += fmt::format("{:>4}| {}", l + 1, file_lines[l]);
    }
  }
  std::string out = "\n\nDid you mean one of these sections?\n" + excerpts;
  std::string_view t = file_lines[best[0].index];
  std::string_view f = old_lines.empty() ? std::string_view() : old_lines[0];
  if (trim(t) == anchor && t != f)
    out += fmt::format(
        "\n\nWhitespace difference detected (→ = tab, · = space):\n  file has: {}\n  you sent: {}\nUse the exact "
        "whitespace shown in 'file has'.",
        visible_indent(t), visible_indent(f));
  return out;
}

std::vector<size_t> backslash_runs(std::string_view text) {
  std::vector<size_t> runs;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] == '\\') ++j;
    runs.push_back(j - i);
    i = j;
  }
  return runs;
}

std::string visible_indent(std::string_view line) {
  std::string_view indent = leading_indent(line);
  std::string out;
  for (char c : indent) out += c == '\t' ? "→" : "·";
  out += line.substr(indent.size());
  return out;
}

}  // namespace brinvel
