/*
 * Checks fuzzy text matching from the bottom up: the character similarity score and its shortcuts,
 * the strategies that turn an old text into byte ranges of a file, and match_edit, which tries
 * strategies in turn and returns new file text or an error. Fast code is largely held against
 * slow, plain reference versions written here, on pseudo-random texts, while fixed tables cover
 * chosen edge cases. The generators start from constant seeds, so a failing round comes back on
 * the next run, but adding a draw shifts the texts of later rounds. Expected ranges are half-open
 * byte offsets into the original file. Work limits reach a single strategy through a BudgetScope
 * and match_edit through its MatchLimits argument.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "fuzzy/match.h"
#include "fuzzy/similarity.h"

namespace brinvel {
// googletest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of ByteRange. Without it a failed comparison of ranges would not show readable offsets.
void PrintTo(const ByteRange& r, std::ostream* os) { *os << "{" << r.start << ", " << r.end << "}"; }
}  // namespace brinvel

using namespace brinvel;

namespace {

// ---------------------------------------------------------------- similarity

struct RatioCase {
  const char* a;
  const char* b;
  // Compared with EXPECT_DOUBLE_EQ, which tolerates a difference of four units in the last place,
  // so the table must carry the ratio at full double precision.
  double expected;
};

// Pairs and the ratio that difflib's SequenceMatcher(None, a, b,
// autojunk=False) gives them; regenerate with data/gen_similarity.py.
const RatioCase RATIO_CASES[] = {
#include "data/similarity_cases.inc"
};

TEST(Similarity, MatchesDifflib) {
  for (const RatioCase& c : RATIO_CASES)
    EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), c.expected) << "a=\"" << c.a << "\" b=\"" << c.b << "\"";
}

TEST(Similarity, ComparisonsTooLargeCountAsNotSimilar) {
  // Two texts of 20,000 characters make a table of 20,000 × 20,000 cells, over the cap of 10,000 ×
  // 10,000 that the next test pins down. Changing one character therefore drops the result from
  // 1.0 straight to 0.0. The 5,000-character pair needs 25 million cells and is scored: 4,999
  // characters match, giving 2 × 4,999 / 10,000.
  std::string a(20'000, 'x'), b = a;
  EXPECT_EQ(similarity_ratio(a, b), 1.0);  // equal texts need no search
  b.back() = 'y';
  EXPECT_EQ(similarity_ratio(a, b), 0.0);  // 4·10^8 cells
  std::string small_a(5'000, 'x'), small_b = small_a;
  small_b.back() = 'y';
  EXPECT_DOUBLE_EQ(similarity_ratio(small_a, small_b), 9'998.0 / 10'000.0);
}

// The cap applies once, to the product of the two lengths of one comparison,
// never to the blocks searched inside it. Texts whose characters each occur
// twice keep the search itself quick.
TEST(Similarity, CapIsOnTheProductOfOneComparison) {
  // The 5,000 different characters start at U+4E00 and end well before the surrogates, so from_u32
  // gives three bytes for each. The cap is thus shown to count characters: 10,000 of them are
  // 30,000 bytes a side and must still pass.
  auto periodic = [](size_t n) {
    std::u32string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char32_t>(0x4E00 + i % 5'000);
    return s;
  };
  struct Case {
    const char* what;
    size_t la, lb;
    // Has to be below lb. The index also fixes how the equal text splits: with 9,000 characters
    // and a change at 4,500, the blocks are 4,500 and 4,499 long, 8,999 together.
    size_t changed;  // index of the one character of b changed
    double expected;
  } cases[] = {
      {"9,000 characters, one differs", 9'000, 9'000, 4'500, 2.0 * 8'999 / 18'000},
      {"10,000 by 10,000 is exactly the cap", 10'000, 10'000, 5'000, 2.0 * 9'999 / 20'000},
      {"10,000 by 10,001 is over it", 10'000, 10'001, 5'000, 0.0},
  };
  for (const Case& c : cases) {
    std::u32string a = periodic(c.la), b = periodic(c.lb);
    // '#' occurs in neither generated text, so exactly one position is lost. In the 10,000 case
    // the first 5,000 characters of b equal both halves of a. Taking the earlier half leaves 4,999
    // more to match after the change; taking the later one would leave nothing on either side and
    // give 0.5 instead of 0.9999.
    b[c.changed] = U'#';
    EXPECT_DOUBLE_EQ(similarity_ratio(from_u32(a), from_u32(b)), c.expected) << c.what;
  }
  // The same on both sides of the cap for four letters, whose blocks are
  // searched by the automaton.
  uint32_t seed = 5;
  // The seed is captured by reference, so each call continues the sequence and the cases get
  // different texts. Unsigned arithmetic wraps by definition, and the shift drops the low bits,
  // which repeat with short periods in a generator of this kind.
  auto four_letters = [&](size_t n) {
    std::u32string s;
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      s += U"ACGT"[(seed >> 16) % 4];
    }
    return s;
  };
  for (const Case& c : cases) {
    std::u32string a = four_letters(c.la), b = a;
    // Appends a single letter, which fits these cases because lb is either la or la + 1. A new
    // case with a larger gap would need more letters here to reach lb.
    if (c.lb > c.la) b += U'A';
    b[c.changed] = U'#';
    EXPECT_DOUBLE_EQ(similarity_ratio(from_u32(a), from_u32(b)), c.expected) << c.what << ", four letters";
  }
}

// The textbook ratio: the longest block by a full table over every pair
// (earliest in a, then in b, on ties), then the same on each side of it.
double plain_ratio(std::u32string_view a, std::u32string_view b) {
  // Two empty texts count as equal, and returning here also keeps the division at the end from
  // being 0 / 0.
  if (a.size() + b.size() == 0) return 1.0;
  size_t matched = 0;
  // Each entry is a pair of half-open ranges, alo to ahi in a and blo to bhi in b, still to be
  // searched. The order in which they are taken does not matter, since the block lengths are just
  // summed. For "abxcd" and "abcd" the first block is "ab", the right-hand rest yields "cd", and
  // the ratio is 2 × 4 / 9.
  std::vector<std::array<size_t, 4>> work{{0, a.size(), 0, b.size()}};
  while (!work.empty()) {
    auto [alo, ahi, blo, bhi] = work.back();
    work.pop_back();
    size_t bi = alo, bj = blo, bk = 0;
    // Cell j - blo + 1 of a row holds the length of the common run ending at b[j]. The extra cell
    // 0 is never written and stays 0, so a run starting at the left edge of the range needs no
    // special case.
    std::vector<size_t> prev(bhi - blo + 1, 0), cur(bhi - blo + 1, 0);
    for (size_t i = alo; i < ahi; ++i) {
      for (size_t j = blo; j < bhi; ++j) {
        size_t k = a[i] == b[j] ? prev[j - blo] + 1 : 0;
        cur[j - blo + 1] = k;
        // The run's length is turned back into its start: for "xab" and "ab" the run ends at i =
        // 2, j = 1 with k = 2, so the block starts at 1 and 0. The strict comparison keeps the
        // first of equally long blocks, which is the tie rule the ratio depends on.
        if (k > bk) bi = i + 1 - k, bj = j + 1 - k, bk = k;
      }
      // The old row becomes scratch space for the next one. It need not be cleared, because the
      // inner loop overwrites all its cells but the first.
      std::swap(prev, cur);
    }
    // Covers ranges without a common character and empty ranges alike, so the pushes below need no
    // check of their own. The loop ends because the pushed ranges leave out the block just
    // matched.
    if (bk == 0) continue;
    matched += bk;
    work.push_back({alo, bi, blo, bj});
    work.push_back({bi + bk, ahi, bj + bk, bhi});
  }
  return 2.0 * static_cast<double>(matched) / static_cast<double>(a.size() + b.size());
}

// The fast block searches (positions of equal characters; an automaton for
// small alphabets) and the cutoff that stops a search once the ratio cannot
// reach it, against the textbook ratio: texts of two to many letters, long
// enough for every search, unrelated or one an edited copy of the other.
TEST(Similarity, FastSearchesAgreeWithTheTextbookRatio) {
  uint32_t seed = 777;
  // Yields 0 to n - 1. n must not be 0, and since 16 bits remain after the shift, an n above
  // 65,536 would leave the upper values out of reach.
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  const std::u32string alphabets[] = {U"ab", U"ACGT", U"0123456789abcdef", U"ab\u00e9\u4e2d", U"abcdefghijklmnopqrstuvwxyz {}[]:,\"",
                                      U"A\u00a0\u00e9\u00c3\u00ff\u0100\u20ac\U0001F600"};
  for (int round = 0; round < 120; ++round) {
    // The alphabet follows round % 6 and the kind of pair follows round % 3, so adding or removing
    // an alphabet also changes which kinds of pair the others meet.
    const std::u32string& alphabet = alphabets[round % std::size(alphabets)];
    auto draw = [&](size_t n) {
      std::u32string s;
      for (size_t i = 0; i < n; ++i) s += alphabet[next(static_cast<uint32_t>(alphabet.size()))];
      return s;
    };
    std::u32string a = draw(1 + next(700)), b;
    if (round % 3 == 0) {
      b = draw(1 + next(700));
    } else {  // an edited copy: characters changed, dropped and added
      b = a;
      // Light edits number 1 to 5 and heavy ones 1 to 60. Erasing can use up the text, and the
      // loop must then stop, because next(0) would divide by zero. An erase count running past the
      // end is cut off by std::u32string itself.
      for (uint32_t e = 0, edits = 1 + next(round % 3 == 1 ? 5 : 60); e < edits && !b.empty(); ++e) {
        size_t at = next(static_cast<uint32_t>(b.size()));
        switch (next(3)) {
          case 0: b[at] = alphabet[next(static_cast<uint32_t>(alphabet.size()))]; break;
          case 1: b.erase(at, 1 + next(8)); break;
          default: b.insert(at, draw(1 + next(8)));
        }
      }
    }
    double expected = plain_ratio(a, b);
    EXPECT_DOUBLE_EQ(fuzzy::ratio(a, b), expected) << "round " << round;
    // The bounds that skip comparisons never fall below the ratio, and the
    // threshold test agrees with it.
    fuzzy::CharCounts counts(a);
    // The bound can equal the ratio exactly, as for an anagram-free copy, but the two may be
    // rounded differently; the small allowance keeps that from failing. The next check orders the
    // two counts, so a bound built on the looser pairs_at_most cannot fall below the ratio either.
    EXPECT_GE(fuzzy::pair_bound(counts.common_pairs(b), a.size(), b.size()) + 1e-9, expected) << "round " << round;
    EXPECT_GE(counts.pairs_at_most(b), counts.common_pairs(b)) << "round " << round;
    fuzzy::BytePairs byte_pairs(from_u32(a));
    for (double threshold : {0.5, 0.7, 0.8, 0.95}) {
      EXPECT_EQ(fuzzy::similar_at_least(a, b, threshold, counts, true), expected >= threshold)
          << "round " << round << " threshold " << threshold;
      // Checked in one direction: a pair that is ruled out must really be below the threshold,
      // while a pair that is not ruled out says nothing and goes on to a full comparison.
      if (byte_pairs.rules_out(from_u32(b), threshold)) {
        EXPECT_LT(expected, threshold) << "round " << round << " threshold " << threshold;
      }
    }
    // The expected ratio serves as a cutoff as well, which tests the edge: a ratio equal to the
    // cutoff has to come back exact, not be given up. Below the cutoff the returned number may be
    // anything smaller than it.
    for (double cutoff : {0.3, 0.5, 0.8, expected}) {
      double got = *fuzzy::ratio(a, b, nullptr, cutoff);
      if (expected >= cutoff) EXPECT_DOUBLE_EQ(got, expected) << "round " << round << " cutoff " << cutoff;
      else EXPECT_LT(got, cutoff) << "round " << round << " cutoff " << cutoff;
    }
  }
}

// The pair bound read from the bytes: it rules out long unrelated lines of
// one- and two-byte characters (binary bytes read as text) without decoding
// them, never a near copy, and nothing it cannot read as UTF-8.
TEST(Similarity, BytePairsRuleOutUnrelatedLinesOnly) {
  uint32_t seed = 99;
  // Draws 3,000 characters from U+0001 to U+00FF. Those from U+0080 up take two bytes in UTF-8, so
  // byte and character counts differ.
  auto line = [&] {
    std::u32string s;
    for (int i = 0; i < 3000; ++i) {
      seed = seed * 1103515245u + 12345u;
      s += static_cast<char32_t>(1 + (seed >> 16) % 255);
    }
    return s;
  };
  const std::u32string a = line(), unrelated = line();
  std::u32string near = a;
  // The euro sign takes three bytes and occurs nowhere else in the line, so the near copy also
  // shows that longer characters are read. With 2,999 of 3,000 characters left in place, the ratio
  // is about 0.9997, far above the threshold of 0.8.
  near[1500] = U'\u20ac';
  fuzzy::BytePairs pairs(from_u32(a));
  EXPECT_TRUE(pairs.rules_out(from_u32(unrelated), 0.8));
  EXPECT_LT(fuzzy::ratio(a, unrelated), 0.8);
  EXPECT_FALSE(pairs.rules_out(from_u32(near), 0.8));
  EXPECT_FALSE(pairs.rules_out(from_u32(unrelated), 0.6)) << "the bound decides only above 2/3";
  // The byte FF never occurs in UTF-8, and C3 at the end announces a continuation byte that does
  // not follow. One check puts the bad byte in the compared text, the other in the text given to
  // the constructor; in both the answer must be false, which leaves the decision to the full
  // comparison.
  EXPECT_FALSE(pairs.rules_out(from_u32(unrelated) + "\xff", 0.8)) << "not UTF-8";
  EXPECT_FALSE(fuzzy::BytePairs(from_u32(a) + "\xc3").rules_out(from_u32(unrelated), 0.8)) << "not UTF-8";
}

// The matcher's own decoder against the text helpers', on every kind of byte
// sequence: ASCII, two to four bytes, stray continuations, cut sequences,
// overlong forms and surrogates. Every other round mixes ASCII runs with
// two-byte characters only (Latin-1 text, which has a path of its own), at
// times with one other sequence among them.
TEST(Similarity, DecodingAgreesWithTheTextHelpers) {
  // Parts can also join into something new when they meet: "\xc2" followed by "\x80" reads as the
  // valid U+0080. The decoders therefore have to agree on where a sequence ends, not just on each
  // part alone.
  const char* parts[] = {"a", "\u00e9", "\u00a0", "\u4e2d", "\U0001F600", "\x80", "\xbf", "\xc2", "\xc0\x80",
                         "\xc1\xbf", "\xe2\x80", "\xed\xa0\x80", "\xf0\x9f", "\xf4\x90\x80\x80", "\xff", "\xdf\xbf"};
  const char* short_parts[] = {"a", "0123456789abcdef", "\u00e9", "\u00a0", "\u00ff", "\u0080", "\xdf\xbf", "\x7f"};
  uint32_t seed = 31337;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  // Shared by all rounds, so the comparison also fails if decode_into appends to what the last
  // round left instead of replacing it.
  std::u32string out;
  for (int round = 0; round < 1000; ++round) {
    std::string text;
    if (round % 2) {
      for (uint32_t i = 0, n = next(40); i < n; ++i) text += short_parts[next(std::size(short_parts))];
      // The insertion point is a byte offset and may fall inside a two-byte character, cutting it.
      // The + 1 allows insertion at the end and keeps the argument of next above zero when the
      // text is empty.
      if (next(3) == 0) text.insert(next(static_cast<uint32_t>(text.size()) + 1), parts[next(std::size(parts))]);
    } else {
      for (uint32_t i = 0, n = next(30); i < n; ++i) text += parts[next(std::size(parts))];
    }
    fuzzy::decode_into(text, out);
    EXPECT_EQ(out, to_u32(text)) << round;
  }
}

// The bit-parallel subsequence length against the textbook table, across
// word boundaries (texts over 64 and 128 characters) and non-ASCII text.
TEST(Similarity, LcsBoundIsTheLongestCommonSubsequence) {
  uint32_t seed = 99;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  // In even rounds b draws from just the first three letters while a uses all six, so a then holds
  // characters that b lacks. Lengths run from 0 to 199, empty texts included.
  const char32_t alphabet[] = {U'a', U'b', U'c', U' ', U'\u00e9', U'\u4e2d'};
  for (int round = 0; round < 60; ++round) {
    std::u32string a, b;
    for (uint32_t i = 0, n = next(200); i < n; ++i) a += alphabet[next(6)];
    for (uint32_t i = 0, n = next(200); i < n; ++i) b += alphabet[next(round % 2 ? 6 : 3)];
    // t[i][j] is the answer for the first i characters of a and the first j of b; row and column 0
    // stand for an empty text. "abc" and "ac" give 2. The blocks counted by the ratio lie in order
    // in both texts and so form a common subsequence, which is why this length can bound them from
    // above.
    std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = 1; i <= a.size(); ++i)
      for (size_t j = 1; j <= b.size(); ++j)
        t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    EXPECT_EQ(fuzzy::LcsBound(a).lcs(b), t[a.size()][b.size()]) << "round " << round;
  }
}

// The bounds that let the matcher skip hopeless lines must not change a
// result: compare with scoring every line in full.
TEST(Similarity, BoundsNeverChangeAResult) {
  const char* words[] = {"value", "=", "1", "10", ";", " ", "  ", "\t", "foo", "(x)", "\u00e9", "ret"};
  uint32_t seed = 12345;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  auto random_line = [&] {
    std::string line;
    for (uint32_t i = 0, n = 1 + next(6); i < n; ++i) line += words[next(12)];
    return line;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> lines;
    std::string file;
    for (int i = 0; i < 60; ++i) {
      lines.push_back(random_line());
      file += lines.back() + "\n";
    }
    std::string old_text = random_line();
    std::string anchor(trim(old_text));
    // A line drawn from spaces and tabs alone trims to nothing and leaves no anchor to score, so
    // the round is dropped.
    if (anchor.empty()) continue;

    std::vector<ByteRange> expected_windows;
    std::vector<std::pair<double, size_t>> scored;
    size_t offset = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string t(trim(lines[i]));
      // The anchor goes first because the ratio may depend on the order of its arguments: ties
      // between blocks are settled by position in the first text.
      double r = similarity_ratio(anchor, t);
      // Scoring uses the trimmed line, but the expected range covers the line as it stands,
      // indentation included and line break left out.
      if (t == anchor || r >= 0.8) expected_windows.push_back({offset, offset + lines[i].size()});
      // The score is negated so that an ascending sort puts the best line first. The stable sort
      // compares scores alone and thus keeps equal lines in file order. Blank lines and scores of
      // 0.3 or less get no excerpt.
      if (!t.empty() && r > 0.3) scored.push_back({-r, i});
      offset += lines[i].size() + 1;
    }
    EXPECT_EQ(match_context_aware(file, old_text), expected_windows) << old_text;

    std::stable_sort(scored.begin(), scored.end(), [](auto& x, auto& y) { return x.first < y.first; });
    std::string suggestions = suggest_sections(old_text, file);
    std::string centres;  // the best lines, found in the excerpts in order
    size_t pos = 0;
    for (size_t e = 0; e < scored.size() && e < 3; ++e) {
      size_t i = scored[e].second;
      std::string numbered = fmt::format("\n{:>4}| {}", i + 1, lines[i]);
      pos = suggestions.find(numbered, pos);
      ASSERT_NE(pos, std::string::npos) << "line " << i + 1 << " for " << old_text << " in " << suggestions;
      size_t sep = suggestions.find("\n---\n", pos);
      // Moves to the separator, so the next centre has to appear in a later excerpt. The separator
      // itself is not skipped, as its last line break is the one the next search text begins with.
      // After the last excerpt the position is the end of the text, and a further centre fails the
      // assertion.
      pos = sep == std::string::npos ? suggestions.size() : sep;
    }
    EXPECT_EQ(scored.empty(), suggestions.empty());
    size_t excerpts = 0;
    // Counts separators, which are one fewer than the excerpts; hence the + 1 below.
    for (size_t at = suggestions.find("\n---\n"); at != std::string::npos; at = suggestions.find("\n---\n", at + 1))
      ++excerpts;
    if (!suggestions.empty()) {
      EXPECT_EQ(excerpts + 1, std::min<size_t>(scored.size(), 3));
    }
  }
}

// ---------------------------------------------------------------- strategies

struct StrategyCase {
  const char* what;
  std::string file;
  std::string old_text;
  // In ascending order of their start, as whole vectors are compared; ranges may overlap for
  // strategies that slide a window of lines.
  std::vector<ByteRange> expected;
};

void check_strategy(MatchFn fn, const std::vector<StrategyCase>& cases) {
  for (const StrategyCase& c : cases) EXPECT_EQ(fn(c.file, c.old_text), c.expected) << c.what;
}

TEST(Strategies, Exact) {
  check_strategy(match_exact, {
                                  {"two occurrences", "a b a", "a", {{0, 1}, {4, 5}}},
                                  {"no overlap", "aaaa", "aa", {{0, 2}, {2, 4}}},
                                  {"absent", "abc", "x", {}},
                                  {"empty old text", "abc", "", {}},
                              });
}

TEST(Strategies, LineTrimmed) {
  // A window runs from the start of its first line to the end of its last, without the final "\n"
  // but with a "\r" before it: in the CRLF case "one\r\ntwo\r" is 9 bytes. In "x \nx \nx \n" lines
  // start every 3 bytes and are 2 long, so the two windows are 0 to 5 and 3 to 8, and both are
  // reported.
  check_strategy(match_line_trimmed,
                 {
                     {"CRLF window keeps its carriage returns", "one\r\ntwo\r\nthree\r\n", "one\ntwo", {{0, 9}}},
                     {"final line break meets a blank piece", "a\n  \nb", "a\n", {{0, 4}}},
                     {"other indentation", "    x = 1\n    y = 2\n", "x = 1\ny = 2", {{0, 19}}},
                     {"windows overlap", "x \nx \nx \n", "x\nx", {{0, 5}, {3, 8}}},
                     {"different text", "    x = 1\n", "x = 2", {}},
                     {"more pieces than the file", "a", "a\nb", {}},
                 });
}

TEST(Strategies, WhitespaceNormalized) {
  // Matches are found in the collapsed text and mapped back, from the start of what the first
  // character stands for to the end of what the last one does. In "x  \t y" the collapsed space
  // stands for bytes 1 to 5, so " y" gives 1 to 6.
  check_strategy(match_whitespace_normalized,
                 {
                     {"range starts at the text, covers both spaces", "call(a,   b,  c)", "b, c", {{10, 15}}},
                     {"leading collapsed space covers the run", "x  \t y", " y", {{1, 6}}},
                     {"tabs and spaces alike", "f(a,\tb)", "f(a, b)", {{0, 7}}},
                     {"a missing space is not whitespace drift", "call(a,   b,  c)", "b,c", {}},
                 });
}

TEST(Strategies, IndentationFlexible) {
  check_strategy(match_indentation_flexible, {
                                                 {"leading white space dropped", "\t\tfoo \n", "foo ", {{0, 6}}},
                                                 {"trailing white space must match", "\t\tfoo \n", "foo", {}},
                                             });
}

TEST(Strategies, EscapeNormalized) {
  // The old text is searched with its escapes turned into real characters, and the range measures
  // the file: "a\\nb" is four characters sent but covers three bytes. If there is no escape to
  // turn, nothing is returned, even where the text occurs literally.
  check_strategy(match_escape_normalized, {
                                              {"escaped line break", "a\nb\n", "a\\nb", {{0, 3}}},
                                              {"escaped tab", "x\ty", "x\\ty", {{0, 3}}},
                                              {"escaped carriage return", "x\r\ny", "x\\r\\ny", {{0, 4}}},
                                              {"no escape: never this strategy", "a b", "a b", {}},
                                          });
}

TEST(Strategies, TrimmedBoundary) {
  // Only the first and last piece are trimmed. A single piece is both at once, so it is trimmed
  // too.
  check_strategy(match_trimmed_boundary,
                 {
                     {"ends trimmed, middle unchanged", "  a\n b \n  c  ", "a\n b \nc", {{0, 13}}},
                     {"middle must match as it is", "  a\n b \n  c  ", "a\nb\nc", {}},
                     {"one piece is trimmed", "  a", " a ", {{0, 3}}},
                 });
}

TEST(Strategies, UnicodeNormalizedMapsBackToFileOffsets) {
  // One character may normalise to several, as an em dash gives two hyphens, and the two ends of a
  // match are treated differently. A match starting at the second hyphen is dropped, while one
  // ending inside an image grows to the whole character: "wait.." ends at the second dot of the
  // ellipsis and takes all 3 bytes, 4 + 3 = 7.
  check_strategy(match_unicode_normalized,
                 {
                     {"em dash for two hyphens", "one \u2014 two", "one -- two", {{0, 11}}},
                     {"start inside the dash's image is dropped", "one \u2014 two", "- two", {}},
                     {"typographic quotes", "say \u201chi\u201d", "say \"hi\"", {{0, 12}}},
                     {"end inside an image takes the whole character", "wait\u2026", "wait..", {{0, 7}}},
                     {"offsets after mapped characters", "\u2018a\u2019 = \u2018b\u2019", "'b'", {{10, 17}}},
                     {"old text typographic, file plain", "a - b", "a \u2212 b", {{0, 5}}},
                     {"line_trimmed on the normalised text", "  \u201ca\u201d\n", "\"a\"  ", {{0, 9}}},
                     {"no mapped character anywhere", "abc", "abc", {}},
                 });
}

TEST(Strategies, BlockAnchor) {
  // First and last line must agree and the middle is scored, against a threshold that rises once
  // several windows qualify. "abcxy" and "abcde" share three of five characters, 2 × 3 / 10 = 0.6,
  // enough for a lone candidate but not for two. The Unicode case scores 2 × 1 / 4 = 0.5, exactly
  // the lower limit, and its range counts the three-byte quotes of the file.
  check_strategy(match_block_anchor,
                 {
                     {"two pieces: anchors only", "fn a\nend\nfn a\nend", "fn a\nend", {{0, 8}, {9, 17}}},
                     {"one candidate at 0.6 passes 0.5", "begin\nabcxy\nend", "begin\nabcde\nend", {{0, 15}}},
                     {"two candidates at 0.6 miss 0.7", "begin\nabcxy\nend\nbegin\nabcxy\nend", "begin\nabcde\nend",
                      {}},
                     {"anchors compared after Unicode normalisation", "\u201ca\u201d\nxx\nend", "\"a\"\nxy\nend",
                      {{0, 14}}},
                     {"a single piece never", "begin", "begin", {}},
                 });
}

TEST(Strategies, ContextAware) {
  // "hello wordl" against "hello world" matches "hello wor" and one more letter, 20 / 22 or about
  // 0.91. A blank piece acts as a wildcard just in the middle of the old text; at the start it is
  // scored against the line "x" and fails.
  check_strategy(match_context_aware,
                 {
                     {"one piece: every line at 0.8 or more", "hello world\nhello wordl\nbye", "hello world",
                      {{0, 11}, {12, 23}}},
                     {"blank middle piece accepts any line", "start\nanything here\nend", "start\n\nend", {{0, 23}}},
                     {"blank first piece is still compared", "x\nfoo", "\nfoo", {}},
                     {"a middle piece below 0.8 stops the window", "start\nabc\nend", "start\nxyz\nend", {}},
                 });
}

// Runs of equal lines: every window is a candidate, and each is judged like
// the first.
TEST(Strategies, RepeatedLinesJudgedAlike) {
  std::string file;
  for (int i = 0; i < 400; ++i) file += "    total = total + step;\n";
  std::string old_text;
  for (int i = 0; i < 20; ++i) old_text += i == 10 ? "    total = total - step;\n" : "    total = total + step;\n";
  // Drops the final line break, which would otherwise add an empty 21st piece.
  old_text.pop_back();
  // Four spaces, 21 characters of text and the line break. Window i therefore starts at 26 × i and
  // ends one byte before the start of line i + 20. 400 lines hold 400 - 20 + 1 = 381 such windows;
  // the empty line after the file's last break completes no further one.
  const size_t line = 26;
  auto expected = [&](size_t windows) {
    std::vector<ByteRange> out;
    for (size_t i = 0; i < windows; ++i) out.push_back({i * line, (i + 20) * line - 1});
    return out;
  };
  EXPECT_EQ(match_block_anchor(file, old_text), expected(381));
  EXPECT_EQ(match_context_aware(file, old_text), expected(381));
}

// The line-window strategies and the plain searches against a walk over every
// window (every occurrence), on texts drawn from a few lines that differ only
// in white space, so that windows share long prefixes and repeat.
TEST(Strategies, WindowSearchesAgreeWithAPlainWalk) {
  const char* lines[] = {"a", " a", "a ", "b", "", "  "};
  uint32_t seed = 99;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  // Draws from the first `kinds` entries of lines, so a small value makes texts repeat themselves
  // heavily. Breaks go between lines, not after the last.
  auto text_of = [&](uint32_t count, uint32_t kinds) {
    std::string s;
    for (uint32_t i = 0; i < count; ++i) s += std::string(i ? "\n" : "") + lines[next(kinds)];
    return s;
  };
  using Norm = std::string_view (*)(std::string_view, size_t, size_t);
  auto plain = [](std::string_view file, std::string_view old_text, Norm norm) {
    auto spans = line_spans(file), old_spans = line_spans(old_text);
    std::vector<std::string_view> f, o;
    for (ByteRange r : spans) f.push_back(file.substr(r.start, r.end - r.start));
    for (ByteRange r : old_spans) o.push_back(old_text.substr(r.start, r.end - r.start));
    std::vector<ByteRange> out;
    // Written as a sum because the sizes are unsigned: f.size() - o.size() would wrap around when
    // the old text has more lines than the file.
    for (size_t i = 0; i + o.size() <= f.size(); ++i) {
      bool ok = true;
      for (size_t j = 0; ok && j < o.size(); ++j) ok = norm(f[i + j], j, o.size()) == norm(o[j], j, o.size());
      if (ok) out.push_back({spans[i].start, spans[i + o.size() - 1].end});
    }
    return out;
  };
  Norm trimmed = [](std::string_view p, size_t, size_t) { return trim(p); };
  Norm indent = [](std::string_view p, size_t, size_t) { return trim_start(p); };
  // Needs the index and the number of pieces, which is why the other two normalisers also take
  // these arguments and ignore them.
  Norm boundary = [](std::string_view p, size_t j, size_t k) { return j == 0 || j + 1 == k ? trim(p) : p; };
  for (int round = 0; round < 2000; ++round) {
    uint32_t kinds = 2 + next(5);
    std::string file = text_of(1 + next(40), kinds), old_text = text_of(1 + next(6), kinds);
    EXPECT_EQ(match_line_trimmed(file, old_text), plain(file, old_text, trimmed)) << file << " / " << old_text;
    EXPECT_EQ(match_indentation_flexible(file, old_text), plain(file, old_text, indent)) << file << " / " << old_text;
    EXPECT_EQ(match_trimmed_boundary(file, old_text), plain(file, old_text, boundary)) << file << " / " << old_text;
    std::vector<ByteRange> found;
    // An empty search text must be kept out of this loop: it is found anywhere, and adding its
    // length would never move the position on.
    for (size_t at = file.find(old_text); !old_text.empty() && at != std::string::npos;
         at = file.find(old_text, at + old_text.size()))
      found.push_back({at, at + old_text.size()});
    EXPECT_EQ(match_exact(file, old_text), found) << file << " / " << old_text;
  }
}

// Every strategy that walks lines counts them against the call's budget and
// reads Stop, also where every line compares equal and no similarity work
// is done; a spent budget gives no matches rather than a list cut short.
TEST(Strategies, LineWalksDrawOnTheBudget) {
  std::string file, old_text;
  for (int i = 0; i < 400; ++i) file += "    total = total + step;\n";
  for (int i = 0; i < 20; ++i) old_text += "total = total + step;\n";
  old_text.pop_back();
  std::atomic<bool> stopped{true};
  struct Case {
    const char* what;
    MatchFn fn;
    uint64_t cells;
    const std::atomic<bool>* cancel;
    // The number of ranges. 0 additionally means that the budget must report itself spent, which
    // it does after Stop as well.
    size_t expected;
  } cases[] = {
      {"line_trimmed, budget enough", match_line_trimmed, 1'000, nullptr, 381},
      {"line_trimmed, small budget", match_line_trimmed, 100, nullptr, 0},
      {"line_trimmed, stopped", match_line_trimmed, 1'000'000, &stopped, 0},
      {"indentation_flexible, small budget", match_indentation_flexible, 100, nullptr, 0},
      {"trimmed_boundary, small budget", match_trimmed_boundary, 100, nullptr, 0},
      {"context_aware, budget enough", match_context_aware, 1'000'000, nullptr, 381},
      {"context_aware, small budget", match_context_aware, 1'000, nullptr, 0},
      {"context_aware, stopped", match_context_aware, 1'000'000, &stopped, 0},
      {"block_anchor, small budget", match_block_anchor, 100, nullptr, 0},
  };
  for (const Case& c : cases) {
    fuzzy::WorkBudget budget(c.cells, c.cancel);
    // MatchFn has no parameter for a budget, so the scope object is what connects this one to the
    // call. It must exist before the strategy runs, and being declared after the budget it is
    // destroyed first.
    fuzzy::BudgetScope scope(budget);
    auto got = c.fn(file, old_text);
    EXPECT_EQ(got.size(), c.expected) << c.what;
    EXPECT_EQ(budget.spent(), c.expected == 0) << c.what;
  }
}

TEST(Strategies, Helpers) {
  EXPECT_EQ(collapse_spaces("a \t b\t\tc  "), "a b c ");
  EXPECT_EQ(normalize_unicode("\u201cx\u201d \u2014 \u2026\u3000y\u2009z"), "\"x\" -- ... y z");
  EXPECT_EQ(unicode_replacement(U'\u2013'), "-");
  EXPECT_EQ(unicode_replacement(U'a'), std::nullopt);
  // The carriage return belongs to its line, and a final line break is followed by an empty line
  // at the end of the text. The window strategies' expected ranges rest on both.
  EXPECT_EQ(line_spans("a\r\nbc\n"), (std::vector<ByteRange>{{0, 2}, {3, 5}, {6, 6}}));
  EXPECT_EQ(first_nonblank_line("\n  \n  x \ny"), "  x ");
  EXPECT_EQ(first_nonblank_line(" \n\t"), std::nullopt);
  EXPECT_EQ(leading_indent("\t  x  "), "\t  ");
  EXPECT_EQ(leading_indent("  "), "  ");
  EXPECT_EQ(backslash_runs("a\\b\\\\\\c\\"), (std::vector<size_t>{1, 3, 1}));
  // Just the leading white space is made visible; the blanks after the text stay as they are.
  EXPECT_EQ(visible_indent("\t  x \t"), "→··x \t");
}

// The scans that leap over text that cannot change (runs of spaces, bytes
// that start no mapped character) against a plain walk over every byte, on
// texts of spaces, tabs, mapped and unmapped characters and broken UTF-8.
TEST(Strategies, LeapingScansAgreeWithAPlainWalk) {
  // Many parts share their first bytes: U+2019 and U+2030 both begin with E2 80, and the cut
  // sequence is those two bytes alone. A scan that leaps to possible lead bytes must still look at
  // the whole sequence there.
  const char* parts[] = {" ", "  ", "\t", "a", "bc", "\u00a0", "\u2019", "\u2212", "\u3000", "\u00e9", "\u205f",
                         "\u2030", "\xe2\x80", "\xc2", "\xe3\x80", "\n", "abcdefghijklmnop"};
  uint32_t seed = 4242;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  auto random_text = [&](uint32_t n) {
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s += parts[next(std::size(parts))];
    return s;
  };
  // Every run of spaces and tabs becomes one space that stands for the run.
  auto plain_collapse = [](std::string_view s, std::vector<ByteRange>& source) {
    // source gets one entry per byte of the output, the range of the input it stands for. "a \t b"
    // becomes "a b" with the ranges 0 to 1, 1 to 4 and 4 to 5.
    std::string out;
    source.clear();
    for (size_t i = 0; i < s.size();) {
      size_t e = i;
      while (e < s.size() && (s[e] == ' ' || s[e] == '\t')) ++e;
      if (e > i) {
        out += ' ';
        source.push_back({i, e});
        i = e;
      } else {
        out += s[i];
        source.push_back({i, i + 1});
        ++i;
      }
    }
    return out;
  };
  auto plain_normalize = [](std::string_view s) {
    std::string out;
    for (size_t pos = 0; pos < s.size();) {
      size_t start = pos;
      // decode_utf8 moves pos past what it read. A character without a replacement is copied as
      // raw bytes from start to pos, so broken sequences have to come through unchanged.
      char32_t c = decode_utf8(s, pos);
      if (auto rep = unicode_replacement(c)) out += *rep;
      else out += s.substr(start, pos - start);
    }
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    std::string file = random_text(1 + next(80));
    std::vector<ByteRange> source;
    std::string collapsed = plain_collapse(file, source);
    EXPECT_EQ(collapse_spaces(file), collapsed) << file;
    EXPECT_EQ(normalize_unicode(file), plain_normalize(file)) << file;

    // A piece of the file, cut between whole parts of the collapsed text.
    size_t from = next(static_cast<uint32_t>(collapsed.size()));
    std::string old_text = collapsed.substr(from, 1 + next(12));
    std::vector<ByteRange> expected;
    std::vector<ByteRange> unused;
    std::string needle = plain_collapse(old_text, unused);
    if (!needle.empty())
      for (size_t at = collapsed.find(needle); at != std::string::npos; at = collapsed.find(needle, at)) {
        expected.push_back({source[at].start, source[at + needle.size() - 1].end});
        at += needle.size();
      }
    EXPECT_EQ(match_whitespace_normalized(file, old_text), expected) << file << " / " << old_text;
  }
}

// ---------------------------------------------------------------- match_edit

struct EditCase {
  const char* what;
  std::string file;
  std::string old_text;
  std::string new_text;
  bool replace_all;
  std::string_view strategy;  // expected strategy, or "" when an error is expected
  // Which of the two it is depends on strategy being empty or not; check_edits branches on that.
  std::string expected;       // the new file text, or the error text
};

void check_edits(const std::vector<EditCase>& cases) {
  for (const EditCase& c : cases) {
    auto got = match_edit(c.file, c.old_text, c.new_text, c.replace_all);
    if (c.strategy.empty()) {
      // A failed ASSERT leaves check_edits, not the test that called it: the table's remaining
      // cases are skipped, and code after the call still runs. The check has to stop here because
      // error() below needs a result without a value.
      ASSERT_FALSE(got.has_value()) << c.what << ": matched by " << got->strategy;
      EXPECT_EQ(got.error(), c.expected) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
      EXPECT_EQ(got->strategy, c.strategy) << c.what;
      EXPECT_EQ(got->new_text, c.expected) << c.what;
    }
  }
}

// These messages are compared in full, so a change of wording in the matcher has to be repeated
// here. E5 and E6 can also be the beginning of a longer error, with suggested sections appended.
const std::string E1 =
    "old_string is empty: nothing to match. Set old_string to the exact existing text the replacement should "
    "replace (read the file first if unsure). To create or fully rewrite a file, use write_file. Do not re-send "
    "this call unchanged.";
const std::string E2 =
    "old_string is only whitespace: provide non-blank text to match (read the file first if unsure). Do not "
    "re-send this call unchanged.";
const std::string E3 =
    "No edit was applied because old_string and new_string are identical. Provide the existing text to replace "
    "in old_string and the changed replacement text in new_string.";
const std::string E4 =
    "old_string looks like read_file output with its `N|` line-number prefixes, but new_string's prefixes are "
    "not a clean read_file gutter, so the intended replacement is ambiguous. Resend both strings without any "
    "`N|` prefixes.";
const std::string E5 =
    "Could not find a match for old_string in the file (its read_file `N|` prefixes were stripped first; only "
    "an exact or whitespace-tolerant match of the rest is accepted)";
const std::string E6 = "Could not find a match for old_string in the file";
const std::string R3_QUOTE =
    "Escape-drift detected: old_string and new_string contain the literal sequence \\\" but the matched region "
    "of the file does not. This is a tool-call serialization artifact (a quote got a spurious backslash). "
    "Re-read the file and pass old_string/new_string without backslash-escaping quotes.";
const std::string R4 =
    "Escape-drift detected: old_string contains more literal '\\n' sequences than the matched region of the "
    "file, which has real line breaks there. A line break got escaped one extra time; new_string would write it "
    "as backslash + n. Re-read the file and pass real line breaks, keeping only the '\\n' sequences that appear "
    "literally in the file.";
const std::string R5 =
    "Escape-drift detected: every backslash run in old_string is exactly twice as long as in the matched region "
    "of the file. The arguments were JSON-escaped one extra time; applying new_string verbatim would double "
    "every backslash. Resend old_string/new_string with the backslash counts exactly as they appear in the file.";
const std::string N1 =
    "old_string carried read_file's line-number prefixes (`N|`); they were stripped before matching. Send file "
    "text without the `N|` gutter next time.";

TEST(MatchEdit, InputErrors) {
  check_edits({
      {"empty old text", "abc", "", "x", false, "", E1},
      {"blank old text", "abc", " \n\t", "x", false, "", E2},
      {"old equals new", "abc", "abc", "abc", false, "", E3},
  });
}

// Each strategy with a case it is selected for. indentation_flexible and
// trimmed_boundary only accept windows that line_trimmed accepts first, so
// match_edit never reports them; their own tables are above.
TEST(MatchEdit, SelectsStrategiesInOrder) {
  // In the first re-indenting case the file is indented by 8 and the old text by 2, so lines of
  // the new text move by 6: "c" from 2 to 8 and "d" from 4 to 10. An exact match takes the new
  // text as given. The escape_normalized case sends a real line break in its new text; with an
  // escaped one the edit would be refused, as the EscapeDrift test shows.
  check_edits({
      {"exact", "int x = 1;\n", "x = 1", "x = 2", false, "exact", "int x = 2;\n"},
      {"exact inside an indented line, new text as given", "    foo();\n", "foo();", "bar();", false, "exact",
       "    bar();\n"},
      {"line_trimmed re-indents 2 to 8 spaces", "        a\n        b\n", "  a\n  b", "  a\n  c\n    d", false,
       "line_trimmed", "        a\n        c\n          d\n"},
      {"line_trimmed re-indents spaces to tabs", "{\n\t\treturn 1;\n}\n", "    return 1;",
       "    return 2;\n    return 3;", false, "line_trimmed", "{\n\t\treturn 2;\n\t\treturn 3;\n}\n"},
      {"line_trimmed on CRLF replaces the window's carriage returns", "one\r\ntwo\r\nthree\r\n", "one\ntwo",
       "uno\ndos", false, "line_trimmed", "uno\ndos\nthree\r\n"},
      {"whitespace_normalized", "call(a,   b,  c)\n", "b, c", "b, d", false, "whitespace_normalized",
       "call(a,   b, d)\n"},
      {"escape_normalized", "a\nb\n", "a\\nb", "a\nc", false, "escape_normalized", "a\nc\n"},
      {"unicode_normalized", "x = \u201ca\u201d \u2014 b\n", "x = \"a\" -- b", "x = \"a\" - c", false,
       "unicode_normalized", "x = \"a\" - c\n"},
      {"block_anchor", "fn main() {\n    let a = 1;\n    let b = 2;\n}\n",
       "fn main() {\n    let a = 10;\n    let b = 2;\n}", "fn main() {\n    let a = 11;\n}", false, "block_anchor",
       "fn main() {\n    let a = 11;\n}\n"},
      {"context_aware", "say \"hello there\"\n", "say \"hello thare\"", "say \"hi\"", false, "context_aware",
       "say \"hi\"\n"},
  });
}

TEST(MatchEdit, ReplacementsAndSpan) {
  auto m = match_edit("a b a", "a", "cc", true);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->new_text, "cc b cc");
  EXPECT_EQ(m->replacements, 2u);
  // The span is in the new text and covers the first replacement, "cc", although two were made.
  EXPECT_EQ(m->span_start, 0u);
  EXPECT_EQ(m->span_end, 2u);
  EXPECT_TRUE(m->notes.empty());

  // An old text ending with a line break: its empty last piece meets the
  // blank line, and the replacement's blank last piece stays blank.
  m = match_edit("x\n  old\n\ny\n", "old \n", "new1\nnew2\n", false);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->strategy, "line_trimmed");
  EXPECT_EQ(m->new_text, "x\n  new1\n  new2\n\ny\n");
  EXPECT_EQ(m->span_start, 2u);
  // The replacement "  new1\n  new2\n" is 14 bytes long and starts at 2. Its closing line break
  // belongs to the span.
  EXPECT_EQ(m->span_end, 16u);

  m = match_edit("fn main() {\n    let a = 1;\n}\n", "fn main() {\n    let a = 2;\n}", "fn main() {}", false);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->strategy, "block_anchor");
  ASSERT_EQ(m->notes.size(), 1u);
  EXPECT_EQ(m->notes[0],
            "Non-exact match (strategy: block_anchor). The edit span was located approximately, not matched to "
            "old_string's literal boundaries: check the result below to confirm the change landed exactly where "
            "intended.");
}

TEST(MatchEdit, Ambiguity) {
  // The first strategy that finds anything settles the matter, so two exact matches are reported
  // rather than passed on. Up to five are listed, a line appearing twice if it holds two. With
  // replace_all, line_trimmed is accepted as long as its windows stay apart: in "x \nx \nx \n" the
  // second starts at 3, before the first ends at 5. block_anchor is refused because its matches
  // are approximate.
  check_edits({
      {"two matches on one line", "a b a", "a", "c", false, "",
       "Found 2 matches for old_string. Provide more context to make it unique, or set replace_all. Matches:\n"
       "  L1: a b a\n  L1: a b a"},
      {"more than five", "x\n  x\nx\nx\nx\nx\nx\n", "x", "y", false, "",
       "Found 7 matches for old_string. Provide more context to make it unique, or set replace_all. Matches:\n"
       "  L1: x\n  L2: x\n  L3: x\n  L4: x\n  L5: x\n  ... and 2 more"},
      {"exact's two matches end the search", "x = 1\nx = 1;\n", "x = 1", "y", false, "",
       "Found 2 matches for old_string. Provide more context to make it unique, or set replace_all. Matches:\n"
       "  L1: x = 1\n  L2: x = 1;"},
      {"location lines are cut to 80 characters", std::string(100, 'a') + " k\nk\n", "k", "j", false, "",
       "Found 2 matches for old_string. Provide more context to make it unique, or set replace_all. Matches:\n"
       "  L1: " + std::string(80, 'a') + "\n  L2: k"},
      {"replace_all with approximate matches", "begin\nmid one\nend\nbegin\nmid one\nend\n", "begin\nmid onx\nend",
       "begin\nend", true, "",
       "Found 2 approximate matches via the 'block_anchor' strategy; replace_all only applies to exact matches. "
       "Provide the precise text (whitespace included)."},
      {"replace_all with overlapping windows", "x \nx \nx \n", "x\nx", "y", true, "",
       "Found 2 matches for old_string via the 'line_trimmed' strategy, but the match at L1 overlaps the one at "
       "L2, so replace_all cannot replace them all without garbling the text. Provide old_string whose matches "
       "do not overlap, or edit the regions one at a time."},
      {"replace_all with separate windows", "x \nx \ny\nx \nx \n", "x\nx", "z", true, "line_trimmed",
       "z\ny\nz\n"},
  });
}

TEST(MatchEdit, EscapeDrift) {
  // Whether an edit is refused depends on old text, new text and matched region together. Doubled
  // backslashes in both sent texts are an error, but if the new text already has single ones, as
  // in the file, the edit goes through. An escaped tab in the new text becomes a real one when the
  // old text matched by turning its own escapes; after an exact or line_trimmed match it stays a
  // backslash and a t.
  check_edits({
      {"escaped quotes the file lacks", "say \"hi\"\n", "say \\\"hi\\\"", "say \\\"bye\\\"", false, "", R3_QUOTE},
      {"escaped line break", "a\nb\n", "a\\nb", "a\\nc", false, "", R4},
      {"doubled backslashes", "path = \"C:\\Users\\me\"\n", "path = \"C:\\\\Users\\\\me\"",
       "path = \"C:\\\\Users\\\\you\"", false, "", R5},
      {"new text with the file's backslashes is applied", "path = \"C:\\Users\\me\"\n",
       "path = \"C:\\\\Users\\\\me\"", "path = \"C:\\Users\\you\"", false, "context_aware",
       "path = \"C:\\Users\\you\"\n"},
      {"exact: backslash-t stays literal even beside a tab", "a\tb\n", "a\tb", "x\\ty", false, "exact",
       "x\\ty\n"},
      {"escaped tab in old and new becomes a tab", "foo\tbar\n", "foo\\tbar", "foo\\tbaz", false,
       "escape_normalized", "foo\tbaz\n"},
      {"a string literal with backslash-t is kept", "  x\tone\n  y\n", "x\tone\ny", "x\tone\ny = \"a\\tb\"",
       false, "line_trimmed", "  x\tone\n  y = \"a\\tb\"\n"},
  });
}

TEST(MatchEdit, GutterRetry) {
  auto m = match_edit("l1\nl2\nfoo\nbar\nl5\n", "3|foo\n4|bar", "3|foo\n4|baz", false);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->strategy, "exact");
  EXPECT_EQ(m->new_text, "l1\nl2\nfoo\nbaz\nl5\n");
  EXPECT_EQ(m->notes, std::vector<std::string>{N1});

  m = match_edit("a\n\tfoo\nb\n", "7|  foo", "bar", false);  // one prefixed line: line_trimmed only
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->strategy, "line_trimmed");
  EXPECT_EQ(m->new_text, "a\n\tbar\nb\n");
  EXPECT_EQ(m->notes, std::vector<std::string>{N1});

  // A single numbered line stands for a whole file line, so "compute()" is not accepted inside a
  // longer one although it occurs there. The new text may come without prefixes, but prefixes that
  // skip a number are refused. Old and new are compared again after stripping: "3|foo" and "foo"
  // differ as sent and are equal then.
  check_edits({
      {"one prefixed line is not searched inside longer lines", "let value = compute();\n", "1|compute()",
       "1|other()", false, "",
       E5 + "\n\nDid you mean one of these sections?\n   1| let value = compute();"},
      {"a file with gutter-like lines of its own gets no retry", "1|a\nfoo\n", "2|foo", "2|bar", false, "",
       E6 + "\n\nDid you mean one of these sections?\n   1| 1|a\n   2| foo"},
      {"new text prefixes that skip a number", "foo\nbar\n", "3|foo\n4|bar", "3|foo\n5|baz", false, "", E4},
      {"equal after stripping", "bar\n", "3|foo", "foo", false, "", E3},
  });
}

TEST(StripLineGutter, CleanGuttersOnly) {
  struct Case {
    std::string text;
    // With 2, "12|a" is refused while "12|a\n13|b" is stripped. A blank line may lack its prefix
    // but still uses up a number, so 12, blank, 14 is in order and 12, 14 is not.
    size_t minimum;
    std::optional<std::string> expected;
  } cases[] = {
      {"12|a\n13|b", 1, "a\nb"},
      {"12|a\n14|b", 1, std::nullopt},
      {"12|a\n\n14|b", 1, "a\n\nb"},
      {"\n12|a", 1, "\na"},
      {"12|a\nb", 1, std::nullopt},
      {"12|a", 2, std::nullopt},
      {"12|a\n13|b", 2, "a\nb"},
      {"a", 1, std::nullopt},
      {"99999999999999999999|a", 1, std::nullopt},
      {"\u0661|a", 1, std::nullopt},  // Arabic-Indic digit
      {"5|x|y", 1, "x|y"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_line_gutter(c.text, c.minimum), c.expected) << c.text;
}

TEST(SuggestSections, OrderAndExcerpts) {
  std::string file = "value = 1\nunrelated\nvalue = 10;\nvalue = 1\nvalue = 2\n";
  EXPECT_EQ(suggest_sections("value = 10", file),
            "\n\nDid you mean one of these sections?\n"
            "   1| value = 1\n   2| unrelated\n   3| value = 10;\n   4| value = 1\n   5| value = 2\n---\n"
            "   1| value = 1\n   2| unrelated\n   3| value = 10;\n---\n"
            "   2| unrelated\n   3| value = 10;\n   4| value = 1\n   5| value = 2");
  EXPECT_EQ(suggest_sections("  \n", file), "");
  EXPECT_EQ(suggest_sections("value", ""), "");
  EXPECT_EQ(suggest_sections("zzzz", file), "");

  // Line numbers wider than the field are not cut.
  std::string long_file;
  for (int i = 1; i <= 10'001; ++i) long_file += i == 10'000 ? "needle here\n" : "-\n";
  EXPECT_EQ(suggest_sections("needle here", long_file),
            "\n\nDid you mean one of these sections?\n9998| -\n9999| -\n10000| needle here\n10001| -");
}

TEST(SuggestSections, WhitespaceHint) {
  // The hint compares the first line sent with the file line that differs from it in white space
  // alone. "bar();" gets an excerpt of its own since it shares "(" and ");" with "foo(x);", 2 × 3
  // / 13 or about 0.46, above the limit of 0.3.
  check_edits({
      {"tab in the file, spaces sent", "\tfoo(x);\n\tbar();\n", "  foo(x);\n  nothing_like_this();", "y", false, "",
       E6 + "\n\nDid you mean one of these sections?\n   1| \tfoo(x);\n   2| \tbar();\n---\n   1| \tfoo(x);\n"
            "   2| \tbar();\n\nWhitespace difference detected (→ = tab, · = space):\n  file has: →foo(x);\n"
            "  you sent: ··foo(x);\nUse the exact whitespace shown in 'file has'."},
      {"nothing above 0.3", "abc\n", "zzzzzz", "y", false, "", E6},
  });
}

// Long lines are decoded once per call and shared by the strategies and the
// suggestions: a miss among long lines of Latin-1 and other text, close to
// one line only, is suggested that line, as suggest_sections does on its own.
TEST(SuggestSections, LongLinesSharedWithTheStrategies) {
  uint32_t seed = 4242;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  // The third line from letters, the others from characters none of them share.
  const std::u32string letters = U"abcdefgh \u00e9\u00fc\u00df\u4e2d", others = U"0123456789+-*/=<>\u00b1\u00d7";
  std::vector<std::string> lines;
  std::string file;
  for (int k = 0; k < 6; ++k) {
    const std::u32string& alphabet = k == 2 ? letters : others;
    std::u32string line = to_u32(fmt::format("record {} ", k));
    while (line.size() < 700) line += alphabet[next(static_cast<uint32_t>(alphabet.size()))];
    lines.push_back(from_u32(line));
    // Line ends alternate between "\n" and "\r\n", while the expected excerpt is built from the
    // bare lines: a suggestion must not carry the carriage return along.
    file += lines.back() + (k % 2 ? "\r\n" : "\n");
  }
  // Every fourth character changed: between the suggestions' threshold and
  // the context-aware strategy's.
  std::u32string near = to_u32(lines[2]);
  // Changes 175 of 700 characters to one the line does not contain. At most 525 can match, so the
  // ratio is no more than 2 × 525 / 1,400 = 0.75 and misses the 0.8 of match_context_aware.
  for (size_t i = 3; i < near.size(); i += 4) near[i] = U'#';
  std::string old_text = from_u32(near);
  std::string expected = "\n\nDid you mean one of these sections?";
  for (int k = 0; k < 5; ++k) expected += fmt::format("\n{:>4}| {}", k + 1, lines[static_cast<size_t>(k)]);
  EXPECT_EQ(suggest_sections(old_text, file), expected);
  auto got = match_edit(file, old_text, "x", false);
  ASSERT_FALSE(got.has_value()) << got->strategy;
  EXPECT_EQ(got.error(), E6 + expected);
}

// A block of code-like lines, each unique, for the approximate strategies.
std::string numbered_code(int from, int to) {
  // Covers from up to but not including to. A line depends on its number alone, so neighbouring
  // ranges joined together equal one longer call; the expected file texts below are put together
  // that way.
  std::string s;
  for (int i = from; i < to; ++i) s += fmt::format("    int value_{} = compute({}, {});\n", i, i * 7 % 100, i % 13);
  return s;
}

// A few hundred lines with one of them rewritten are found approximately:
// the middle of such a block is one comparison of about 10^8 cells.
TEST(MatchEdit, LongBlockWithOneRewrittenLine) {
  // At about 36 characters a line, 260 lines come to roughly 9,300 characters a side, which keeps
  // the comparison under the cap of 10,000 by 10,000. Longer blocks would pass it and count as not
  // similar.
  for (int lines : {230, 260}) {
    std::string file = numbered_code(0, 300);
    std::string old_text = numbered_code(20, 20 + lines);
    // The space after the number keeps a shorter number from matching the start of a longer one.
    // The replacement below stops before the line break, so the block keeps its number of lines
    // and still lines up with a window of the file.
    size_t at = old_text.find(fmt::format("    int value_{} ", 20 + lines / 2));
    old_text.replace(at, old_text.find('\n', at) - at, "    return nothing_like_it();");
    old_text.pop_back();
    auto got = match_edit(file, old_text, "// replaced", false);
    ASSERT_TRUE(got.has_value()) << lines << " lines: " << got.error().substr(0, 60);
    EXPECT_EQ(got->strategy, "block_anchor") << lines;
    EXPECT_EQ(got->new_text, numbered_code(0, 20) + "// replaced\n" + numbered_code(20 + lines, 300)) << lines;
  }
}

// One budget of similarity work per call: below it the results are those of
// an unlimited call; past it, or after Stop, nothing approximate is accepted
// and no suggestions are made.
TEST(MatchEdit, WorkBudgetAndStop) {
  std::string file = numbered_code(0, 300);
  std::string near_block = numbered_code(20, 120);
  near_block.replace(near_block.find("value_70 ="), 8, "value_7x");
  near_block.pop_back();
  const std::string near_line = "    int value_77 = compute(38, 21);";  // close to one line
  const std::string far_line = "    float weight_7 = blend(3);";       // only worth a suggestion
  // Its first line stands in the file as it is: still no suggestion once the
  // budget cannot bound every line, as the file's best lines could be missed.
  const std::string anchored = numbered_code(0, 1) + "    float weight_7 = blend(3);";
  std::atomic<bool> stopped{true};
  struct Case {
    const char* what;
    std::string old_text;
    MatchLimits limits;
    // False means the call must end in the bare E6, without a match and without suggestions.
    bool same_as_unlimited;
  } cases[] = {
      {"block, default budget", near_block, {}, true},
      {"block, budget just large enough", near_block, {.work_cells = 3'000'000}, true},
      {"block, small budget", near_block, {.work_cells = 10'000}, false},
      {"block, stopped", near_block, {.cancel = &stopped}, false},
      {"one line, default budget", near_line, {}, true},
      {"one line, small budget", near_line, {.work_cells = 100}, false},
      {"one line, stopped", near_line, {.cancel = &stopped}, false},
      {"suggestions, default budget", far_line, {}, true},
      {"suggestions, small budget", far_line, {.work_cells = 2'000}, false},
      {"suggestions, stopped", far_line, {.cancel = &stopped}, false},
      {"suggestions with the anchor in the file, small budget", anchored, {.work_cells = 2'000}, false},
  };
  for (const Case& c : cases) {
    auto unlimited = match_edit(file, c.old_text, "// replaced", false, {.work_cells = UINT64_MAX});
    auto got = match_edit(file, c.old_text, "// replaced", false, c.limits);
    if (c.same_as_unlimited) {
      ASSERT_EQ(got.has_value(), unlimited.has_value()) << c.what;
      if (got) EXPECT_EQ(got->new_text, unlimited->new_text) << c.what;
      else EXPECT_EQ(got.error(), unlimited.error()) << c.what;
      continue;
    }
    EXPECT_EQ(got.has_value() ? std::string(got->strategy) : got.error(), E6) << c.what;
    // Makes sure the unlimited call does find a match or a suggestion; otherwise a bare E6 under
    // the small limit would prove nothing about the budget.
    EXPECT_NE(unlimited.has_value() ? std::string(unlimited->strategy) : unlimited.error(), E6) << c.what;
  }
}

// Many equal short lines, and an old text of a third as many with one of them
// indented: every window of the file passes the trimmed comparison. The
// window searches stay linear, so the default budget is far from spent and
// the answer is the one an unlimited call gives; a small budget or Stop
// ends them with nothing found.
TEST(MatchEdit, RunsOfEqualLinesStayWithinTheBudget) {
  std::string file, old_text;
  for (int i = 0; i < 48'000; ++i) file += "x\n";
  // The one indented line makes the exact search fail and leaves the text to line_trimmed. 48,000
  // lines hold 48,000 - 16,000 + 1 = 32,001 windows, the number in the expected error; the
  // pop_back below keeps an empty last piece from changing it.
  for (int i = 0; i < 16'000; ++i) old_text += i == 8'000 ? "  x\n" : "x\n";
  old_text.pop_back();
  std::atomic<bool> stopped{true};
  const std::string found = "Found 32001 matches for old_string.";
  struct Case {
    const char* what;
    MatchLimits limits;
    std::string expected;  // how the error starts
  } cases[] = {
      {"unlimited", {.work_cells = UINT64_MAX}, found},
      {"default budget", {}, found},
      {"small budget", {.work_cells = 10'000}, E6},
      {"stopped", {.cancel = &stopped}, E6},
  };
  for (const Case& c : cases) {
    // The call counts this variable down through limits.shared_cells, so what is missing from it
    // afterwards is the work done. It is set anew for each case and must outlive the call.
    uint64_t left = c.limits.work_cells;
    MatchLimits limits = c.limits;
    limits.shared_cells = &left;
    auto got = match_edit(file, old_text, "y", false, limits);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_TRUE(got.error().starts_with(c.expected)) << c.what << ": " << got.error().substr(0, 80);
    // The work is counted per line, a few cells a line of the file.
    if (c.expected == found) {
      // The limit is 240,000 cells. Comparing line by line in each window would come to 32,001 ×
      // 16,000, over 500 million, so a return to such a walk shows up here.
      EXPECT_LT(c.limits.work_cells - left, 5u * 48'000) << c.what;
    }
  }
}

TEST(EditAlreadyApplied, Rules) {
  struct Case {
    const char* what;
    std::string file, old_text, new_text;
    bool expected;
  } cases[] = {
      {"new text of six characters", "abcdef", "x", "abcdef", false},
      {"seven characters after trimming, counted as characters", "  \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9  ",
       "x", "  \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9  ", false},
      {"present, old absent", "0123456789", "abc", "0123456789", true},
      {"present, old present too", "0123456789 abc", "abc", "0123456789", false},
      {"old equals new", "0123456789", "0123456789", "0123456789", true},
      {"new text absent", "abc", "x", "0123456789", false},
      {"empty new text", "abc", "x", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(edit_already_applied(c.file, c.old_text, c.new_text), c.expected) << c.what;
}

}  // namespace
