/*
 * Runs tool_glob and tool_grep on files laid out in temporary folders. Where grep should agree
 * with ripgrep, the same search also goes through the rg command, parse_grep turns both outputs
 * into GrepLine records, and the two lists are compared; rg therefore has to be on the PATH.
 * Limits, trimming, context rules and error texts are compared with results written out in the
 * tests. The fixture's glob and grep helpers expect success, so the tests of bad input call the
 * tools directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "tools/search.h"

using namespace brinvel;
using brinvel::testing::GitRepo;
using brinvel::testing::run_command;
using brinvel::testing::TempDir;

namespace {

// A final line break adds no empty last line, and a last line without one still counts: "a\nb" and
// "a\nb\n" both give two lines, "" gives none. A "\r" stays in the line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string numbered(int count, const std::map<int, std::string>& special = {}) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    auto it = special.find(i);
    out += it != special.end() ? it->second : fmt::format("plain line {}", i);
    out += '\n';
  }
  return out;
}

std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// No user setting reaches the walker or ripgrep.
class SearchTest : public brinvel::testing::IsolatedHomeTest {
 protected:
  // The searches run without state or a delegate hook. A relative "path" in the input is taken
  // from the folder given here.
  ToolContext ctx(const fs::path& folder) const {
    return {.folder = folder, .home = home_.path(), .state = nullptr, .delegate_hook = nullptr};
  }
  std::string glob(const fs::path& folder, json input) const {
    auto out = tool_glob(input, ctx(folder));
    // An EXPECT, because gtest's ASSERT macros can't be used in a function that returns a value.
    // On an error the text is still returned, so the caller's comparison fails as well and shows
    // it.
    EXPECT_FALSE(out.is_error) << out.text;
    return out.text;
  }
  std::string grep(const fs::path& folder, json input) const {
    auto out = tool_grep(input, ctx(folder));
    EXPECT_FALSE(out.is_error) << out.text;
    return out.text;
  }
};

// ---------------------------------------------------------------------------
// glob

TEST_F(SearchTest, GlobListsUpTo200ThenCounts) {
  TempDir d;
  // Three digits with leading zeros make the order by name the order by number, which the indexes
  // below count on.
  for (int i = 0; i < 205; ++i) d.write(fmt::format("f{:03}.txt", i), "");
  // An input without "pattern" lists every file.
  auto lines = lines_of(glob(d.path(), json::object()));
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[0], (d.path() / "f000.txt").native());
  EXPECT_EQ(lines[199], (d.path() / "f199.txt").native());
  EXPECT_EQ(lines[200], "... 5 more");

  // Removes f200 to f204, which leaves exactly 200 files: the list is then complete and has no
  // count line.
  fs::remove(d.path() / "f200.txt");
  for (int i = 201; i < 205; ++i) fs::remove(d.path() / fmt::format("f{:03}.txt", i));
  lines = lines_of(glob(d.path(), {{"pattern", "*.txt"}}));
  EXPECT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.back(), (d.path() / "f199.txt").native());

  EXPECT_EQ(glob(d.path(), {{"pattern", "*.md"}}), "no files matched");
  // A folder that doesn't exist is no error; it gives the same answer as a pattern without a
  // match.
  EXPECT_EQ(glob(d.path(), {{"path", "missing"}}), "no files matched");
}

TEST_F(SearchTest, GlobDialectOnRelativePathsAndNames) {
  // The tree holds files that fit "*.rs" but must not be listed: build/gen.rs is ignored, and
  // .hidden.rs and src/.cache/x.rs are hidden. None of the expected lists has them.
  GitRepo r;
  for (const char* f : {"src/main.rs", "src/net/http.rs", "Cargo.toml", "README.md", "docs/a.md", "build/gen.rs",
                        ".hidden.rs", "src/.cache/x.rs", "img/a1.png", "img/b2.png", "img/cc.png"})
    r.write(f, "x");
  r.write(".gitignore", "build/\n");
  struct Case {
    json input;
    // Relative to the repository in each case, also where the input has its own "path". An empty
    // list stands for "no files matched".
    std::vector<std::string> files;
  } cases[] = {
      {{{"pattern", "*.rs"}}, {"src/main.rs", "src/net/http.rs"}},  // the star crosses folders
      {{{"pattern", "src/**/*.rs"}}, {"src/main.rs", "src/net/http.rs"}},
      {{{"pattern", "http.rs"}}, {"src/net/http.rs"}},  // bare name
      {{{"pattern", "*.{md,toml}"}}, {"Cargo.toml", "README.md", "docs/a.md"}},
      {{{"pattern", "img/[ab][0-9].png"}}, {"img/a1.png", "img/b2.png"}},
      {{{"pattern", "img/[!a]?.png"}}, {"img/b2.png", "img/cc.png"}},
      {{{"pattern", "*.RS"}}, {}},
      {{{"pattern", "*.rs"}, {"path", "src/net"}}, {"src/net/http.rs"}},
      {{{"pattern", "net/*.rs"}, {"path", "src"}}, {"src/net/http.rs"}},  // relative to the walk root
      {{{"pattern", 7}}, {"Cargo.toml", "README.md", "docs/a.md", "img/a1.png", "img/b2.png",
                         "img/cc.png", "src/main.rs", "src/net/http.rs"}},  // not a text: no filter
  };
  for (const auto& c : cases) {
    std::string want;
    // The tool prints full paths in sorted order, so the lists above have to be sorted too.
    for (const auto& f : c.files) want += (want.empty() ? "" : "\n") + (r.path() / f).native();
    if (want.empty()) want = "no files matched";
    EXPECT_EQ(glob(r.path(), c.input), want) << c.input.dump();
  }
}

TEST_F(SearchTest, BadGlobIsAnError) {
  TempDir d;
  // Called directly, since the glob helper would count the error as a failure. The message quotes
  // the glob as it was given.
  auto out = tool_glob({{"pattern", "src/[a"}}, ctx(d.path()));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "error parsing glob 'src/[a': unclosed character class; missing ']'");
  // The "glob" filter of grep reports a bad glob in the same words, although the pattern itself is
  // fine.
  out = tool_grep({{"pattern", "x"}, {"glob", "{a"}}, ctx(d.path()));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "error parsing glob '{a': unclosed alternate group; missing '}' (escape '{' as '\\{')");
}

// ---------------------------------------------------------------------------
// grep against ripgrep

struct GrepLine {
  std::string path;
  // ':' for a match, '-' for a context line, and 0 for a "--" separator, whose other fields are
  // empty or 0.
  char mark;
  int number;
  std::string text;
  // Compares all four fields, which lets EXPECT_EQ compare whole vectors of lines.
  bool operator==(const GrepLine&) const = default;
};

// Lets gtest print readable lines when two vectors differ.
std::ostream& operator<<(std::ostream& os, const GrepLine& l) {
  if (l.mark == 0) return os << "--";
  return os << l.path << l.mark << l.number << l.mark << l.text;
}

// Parses "path:N: text" (ours) or "path:N:text" (ripgrep), dashes for context.
std::vector<GrepLine> parse_grep(const std::string& out, const std::vector<std::string>& paths, bool ours) {
  std::vector<GrepLine> lines;
  for (const auto& line : lines_of(out)) {
    if (line == "--") {
      lines.push_back({"", 0, 0, ""});
      continue;
    }
    // A path may itself contain ':' or '-', so the line can't be split at the first mark. Instead
    // the known paths are tried, and the longest one that is followed by a mark wins, in case one
    // path is the beginning of another.
    std::string path;
    for (const auto& p : paths)
      if (line.starts_with(p) && line.size() > p.size() && (line[p.size()] == ':' || line[p.size()] == '-') &&
          p.size() > path.size())
        path = p;
    EXPECT_FALSE(path.empty()) << line;
    // The failure is already recorded. Going on without a path would hand std::stoi text that need
    // not be a number, and it would throw.
    if (path.empty()) continue;
    char mark = line[path.size()];
    // The mark after the path comes back after the number: "/t/a.txt-12-x-y" has '-' as its mark,
    // 12 as its number and "x-y" as its text. Later marks belong to the text.
    size_t second = line.find(mark, path.size() + 1);
    GrepLine g{path, mark, std::stoi(line.substr(path.size() + 1, second - path.size() - 1)), line.substr(second + 1)};
    if (ours) {
      EXPECT_TRUE(g.text.starts_with(' ')) << line;
      // Removes just the one space that our format adds, so a line's own indentation still takes
      // part in the comparison.
      g.text.erase(0, 1);
    }
    lines.push_back(g);
  }
  return lines;
}

// ripgrep separates context blocks of different files too; we do not.
std::vector<GrepLine> without_file_separators(std::vector<GrepLine> lines) {
  std::vector<GrepLine> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    bool between_files = lines[i].mark == 0 && i > 0 && i + 1 < lines.size() && lines[i - 1].path != lines[i + 1].path;
    if (!between_files) out.push_back(lines[i]);
  }
  return out;
}

// Inside single quotes the shell leaves backslashes, '$' and '*' alone, so a pattern reaches rg
// unchanged. A single quote closes the quoting, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The searched files have 87 lines in all, so even the empty pattern, which matches each of them,
// stays under grep's cut at 300 lines.
TEST_F(SearchTest, GrepMatchesRipgrepWithContext) {
  GitRepo r;
  r.write("a.txt", numbered(40, {{10, "alpha match"}, {16, "alpha again"}, {1, "Alpha first"}, {40, "last alpha"}}));
  r.write("b/touch.txt", numbered(30, {{10, "alpha x"}, {15, "alpha y"}, {20, "alpha z"}, {23, "alpha w"}}));
  r.write("b/c/none.txt", numbered(12));
  r.write("b/c/end.txt", "no newline at the end alpha");
  r.write("d.md", "héllo ünïcode alpha\nΣίσυφος\n\nend\n");
  r.write("skip/ignored.txt", "alpha\n");
  r.write(".gitignore", "skip/\n");
  r.write(".dot.txt", "alpha\n");
  // The ignored and the hidden text file are left out on purpose: parse_grep fails on a line whose
  // path is not listed, so a hit in either of them fails the test.
  std::vector<std::string> paths;
  for (const char* f : {"a.txt", "b/touch.txt", "b/c/none.txt", "b/c/end.txt", "d.md", ".gitignore"})
    paths.push_back((r.path() / f).native());

  struct Case {
    const char* pattern;
    int context;
    bool case_insensitive;
  } cases[] = {
      {"alpha", 0, false}, {"alpha", 1, false}, {"alpha", 2, false}, {"alpha", 5, false},
      {"alpha", 2, true},  {"^plain line 2", 3, false}, {"[0-9]$", 0, false}, {"^$", 1, false},
      {"\\bline (1|2)\\d\\b", 2, false}, {"\\p{Greek}+", 1, false}, {"é|ü", 0, false}, {"", 0, false},
  };
  for (const auto& c : cases) {
    json input = {{"pattern", c.pattern}, {"context", c.context}, {"case_insensitive", c.case_insensitive}};
    auto ours = parse_grep(grep(r.path(), input), paths, true);
    // Without RIPGREP_CONFIG_PATH no personal settings change the output, and --sort path gives rg
    // the order of our walk. The -e makes the next argument a pattern even when it is empty or
    // starts with '-'.
    auto rg = run_command(fmt::format("env -u RIPGREP_CONFIG_PATH rg -n -C {} --no-heading --sort path --color never {} -e {} {}",
                                      c.context, c.case_insensitive ? "-i" : "", shell_quote(c.pattern),
                                      shell_quote(r.path().native())));
    // rg ends with 1 when nothing matched, which is a valid result here; 2 means an error.
    ASSERT_TRUE(rg.status == 0 || rg.status == 1) << rg.output;
    EXPECT_EQ(ours, without_file_separators(parse_grep(rg.output, paths, false)))
        << "pattern '" << c.pattern << "' context " << c.context;
  }

  // Files-only against `rg -l`.
  for (const char* pattern : {"alpha", "again|Σ", "nothing here"}) {
    std::string ours = grep(r.path(), {{"pattern", pattern}, {"files_only", true}});
    auto rg = run_command(fmt::format("env -u RIPGREP_CONFIG_PATH rg -l --sort path -e {} {}", shell_quote(pattern),
                                      shell_quote(r.path().native())));
    // rg ends its list with a line break and ours does not, so the last character is taken off.
    EXPECT_EQ(ours, rg.output.empty() ? "no matches" : rg.output.substr(0, rg.output.size() - 1)) << pattern;
  }
}

// \w, \d, \s and \b cover every script, as in ripgrep: a model's Gr\w+e finds
// "Grüße". Each pattern is checked line by line against ripgrep.
TEST_F(SearchTest, UnicodeClassesMatchRipgrep) {
  TempDir d;
  d.write("de.txt", "Grüße aus Köln\nGrusse\nstraße und Weg\n");
  // Has a no-break space after "price" and Arabic-Indic digits after "count", so "price\\s100" and
  // "\\d{3}" find their lines only if \s and \d go beyond ASCII.
  d.write("mixed.txt",
          "naïve café\nprice\u00a0100\ncount ١٢٣ items\nsnake_case ok\nΣίσυφος rolls\nplain ascii line\n"
          "tab\there\nx²\nfoo-bar baz\n");
  std::vector<std::string> paths{(d.path() / "de.txt").native(), (d.path() / "mixed.txt").native()};
  const char* patterns[] = {
      "Gr\\w+e",        "\\w+ße",        "\\bße\\b",        "\\bstraße\\b", "caf\\w\\b",  "\\bna\\w+",
      "price\\s100",   "\\d{3}",        "count \\D+",      "^\\S+\\s\\S+$", "[\\w]+ße",   "[\\d]+ items",
      "\\W",           "\\bx\\B",       "\\Bü",             "^\\w+ \\w+$",   "\\bfoo\\b",  "ß\\w*|rolls",
      "[^\\s]+ rolls", "K\\wln",        "\\p{Greek}\\w+",
  };
  for (const char* pattern : patterns) {
    // "no matches" is a message without a path, which parse_grep would report as a bad line, so it
    // becomes an empty text first.
    std::string out = grep(d.path(), {{"pattern", pattern}});
    auto ours = parse_grep(out == "no matches" ? "" : out, paths, true);
    auto rg = run_command(fmt::format("env -u RIPGREP_CONFIG_PATH rg -n --no-heading --sort path --color never -e {} {}",
                                      shell_quote(pattern), shell_quote(d.path().native())));
    ASSERT_TRUE(rg.status == 0 || rg.status == 1) << rg.output;
    EXPECT_EQ(ours, parse_grep(rg.output, paths, false)) << "pattern " << pattern;
  }
}

// Only lines holding a pattern's required text are checked: patterns whose
// literal parts are optional, repeated, alternated or escaped find what
// ripgrep finds.
TEST_F(SearchTest, LiteralPartsOfPatternsMatchRipgrep) {
  TempDir d;
  d.write("a.txt", "color and colour\njust color\ncolr\nab\nfoo.bar\nfooxbar\nxyz alone\nxabcyz\nabd ac abbbc\n"
                   "HELLO there\nStraßee\nStraß\nx{2}y\nError(404) raised\nParseError(12)\n"
                   "left \\ right\nABCDEF here\nZfooo\nend_of_file");
  std::vector<std::string> paths{(d.path() / "a.txt").native()};
  // Each pattern has a part that looks required but may not be. "ab{0,3}c" also finds "ac", so
  // "ab" can't be demanded; "abc{0}d" finds "abd", so "abc" can't; and the ? in "colou?r" covers
  // only the "u".
  const char* patterns[] = {
      "colou?r",        "colou*r",     "colo(u)?r",     "foo\\.bar",     "foo.bar",          "x(abc)?yz",
      "foo|xyz",        "ab+c",        "ab{0,3}c",      "abc{0}d",       "(?i)hello",        "Straße+",
      "Straß[e]",       "x\\{2\\}y",   "[A-Z][a-z]+Error\\(\\d{3}\\)", "left \\\\ right", "end_of_file$",
      "Error\\(\\d+\\)", "\\x41BCDEF",     "\\x{41}BCDEF",   "\\pLfooo",        "\\PLfooo",
  };
  for (const char* pattern : patterns) {
    std::string out = grep(d.path(), {{"pattern", pattern}});
    auto ours = parse_grep(out == "no matches" ? "" : out, paths, true);
    auto rg = run_command(fmt::format("env -u RIPGREP_CONFIG_PATH rg -n --no-heading --sort path --color never -e {} {}",
                                      shell_quote(pattern), shell_quote(d.path().native())));
    ASSERT_TRUE(rg.status == 0 || rg.status == 1) << rg.output;
    EXPECT_EQ(ours, parse_grep(rg.output, paths, false)) << "pattern " << pattern;
    // The same pattern in files-only mode. With one file in the folder, any output from rg means
    // that this file is the answer.
    EXPECT_EQ(grep(d.path(), {{"pattern", pattern}, {"files_only", true}}),
              rg.output.empty() ? "no matches" : paths[0])
        << "pattern " << pattern;
  }
  // Octal escapes, which ripgrep does not take: the digits are the character.
  EXPECT_EQ(grep(d.path(), {{"pattern", "\\101BCDEF"}}), paths[0] + ":17: ABCDEF here");
}

TEST_F(SearchTest, GrepAcrossBlockBoundariesMatchesRipgrep) {
  TempDir d;
  // Over three 1 MiB blocks, with matches and context around the seams (all
  // lines are 28 bytes, so the first block ends after line 37449 and the
  // second after line 74898), and a single line longer than a block.
  const std::set<int> hits{1, 100, 37440, 37449, 37450, 37452, 37470, 74890, 74898, 74899, 74905, 80000};
  std::string big;
  // "needle" and "filler" have the same length and the number is padded to eight digits, which
  // keeps every line at 28 bytes and the seams where the comment above puts them.
  for (int n = 1; n <= 80000; ++n)
    big += fmt::format("{} line number {:08}\n", hits.contains(n) ? "needle" : "filler", n);
  d.write("big.txt", big);
  // The match comes after 3 MiB of text on the same line, so it is found only if the line is put
  // together across blocks. "start" and "after" show that its neighbours still get the right
  // numbers.
  d.write("long.txt", "start\n" + std::string(size_t{3} << 20, 'x') + " needle\nafter\n");
  std::vector<std::string> paths{(d.path() / "big.txt").native(), (d.path() / "long.txt").native()};
  // 20 is the widest context grep gives. Even then the output is 217 lines with separators, below
  // the cut at 300, so the two lists stay comparable.
  for (int context : {0, 3, 20}) {
    auto ours = parse_grep(grep(d.path(), {{"pattern", "needle"}, {"context", context}}), paths, true);
    auto rg = run_command(fmt::format("env -u RIPGREP_CONFIG_PATH rg -n -C {} --no-heading --sort path -e needle {}",
                                      context, shell_quote(d.path().native())));
    auto theirs = without_file_separators(parse_grep(rg.output, paths, false));
    for (auto& l : theirs) l.text = l.text.substr(0, 300);  // we cut long lines
    // Twelve hits in big.txt and one in long.txt. Without this, two empty outputs would compare as
    // equal.
    ASSERT_GE(ours.size(), hits.size() + 1) << "context " << context;
    ASSERT_EQ(ours.size(), theirs.size()) << "context " << context;
    EXPECT_EQ(ours, theirs) << "context " << context;
  }
}

// ---------------------------------------------------------------------------
// grep's own rules

TEST_F(SearchTest, ContextBlocksAndSeparators) {
  TempDir d;
  struct Case {
    std::map<int, std::string> matches;
    // Kept as json so that a text, a negative number and 1.0 can be passed just as a caller might
    // send them.
    json context;
    std::vector<std::string> expected;  // "N:" for a match, "N-" for context, "--"
  } cases[] = {
      {{{10, "hit"}, {16, "hit"}}, 2, {"8-", "9-", "10:", "11-", "12-", "--", "14-", "15-", "16:", "17-", "18-"}},
      {{{10, "hit"}, {15, "hit"}}, 2, {"8-", "9-", "10:", "11-", "12-", "13-", "14-", "15:", "16-", "17-"}},
      {{{10, "hit"}, {13, "hit"}}, 2, {"8-", "9-", "10:", "11-", "12-", "13:", "14-", "15-"}},
      {{{10, "hit"}, {11, "hit"}}, 1, {"9-", "10:", "11:", "12-"}},
      {{{1, "hit"}, {30, "hit"}}, 2, {"1:", "2-", "3-", "--", "28-", "29-", "30:"}},
      {{{10, "hit"}, {16, "hit"}}, 0, {"10:", "16:"}},
      {{{10, "hit"}, {16, "hit"}}, "2", {"10:", "16:"}},   // a text counts as 0
      {{{10, "hit"}, {16, "hit"}}, -3, {"10:", "16:"}},    // so does a negative number
      {{{10, "hit"}, {12, "hit"}}, 1.0, {"9-", "10:", "11-", "12:", "13-"}},
      {{{30, "hit"}}, 50, {"10-", "11-", "12-", "13-", "14-", "15-", "16-", "17-", "18-", "19-", "20-", "21-", "22-",
                            "23-", "24-", "25-", "26-", "27-", "28-", "29-", "30:"}},  // at most 20
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the folder holds only the lines of the current case.
    auto f = d.write("f.txt", numbered(30, c.matches));
    std::string want;
    for (const auto& e : c.expected) {
      if (!want.empty()) want += '\n';
      if (e == "--") {
        want += e;
        continue;
      }
      // std::stoi stops at the first character that is no digit, so "10:" gives 10; the last
      // character is then the mark.
      int line = std::stoi(e);
      char mark = e.back();
      auto it = c.matches.find(line);
      want += fmt::format("{}{}{}{} {}", f.native(), mark, line, mark,
                          it != c.matches.end() ? it->second : fmt::format("plain line {}", line));
    }
    EXPECT_EQ(grep(d.path(), {{"pattern", "^hit$"}, {"context", c.context}}), want) << c.context.dump();
  }
}

TEST_F(SearchTest, LinesAreTrimmedCutAndCrlfAware) {
  TempDir d;
  // 406 characters: "find ", 400 times "y" and one "é".
  std::string long_line = "find " + std::string(400, 'y') + "é";
  auto f = d.write("f.txt", "find me   \t\r\nfind crlf\r\n" + long_line + "\n");
  std::string out = grep(d.path(), {{"pattern", "^find [a-z]+\\s*$"}});
  // White space at the end of a line is left out of the output, together with the "\r" of a CRLF
  // ending.
  EXPECT_EQ(out, f.native() + ":1: find me\n" + f.native() + ":2: find crlf");
  out = grep(d.path(), {{"pattern", "y+é$"}});
  // The pattern needs the "é" at the very end, yet the output shows only the first 300 characters,
  // 5 + 295. The search therefore sees the full line and the cut comes afterwards.
  EXPECT_EQ(out, f.native() + ":3: find " + std::string(295, 'y'));
  // Anchors that only the whole-line check gets right.
  EXPECT_EQ(grep(d.path(), {{"pattern", "\\Afind crlf\\z"}}), f.native() + ":2: find crlf");
  EXPECT_EQ(grep(d.path(), {{"pattern", "(?-m)^find c"}}), f.native() + ":2: find crlf");
}

// A whole-file search settles files-only mode in one pass only where its
// verdict is the line-by-line one: line breaks, a line's final "\r" and the
// text after the last line break are where they could differ.
TEST_F(SearchTest, FilesOnlyVerdictIsTheLinesVerdict) {
  // A line break is never part of a match, so "a\\sb" fails on "a\nb\n", but "a\\n?b" finds "ab"
  // by skipping the optional part. A final "\r" is not part of the line, so "x." has nothing left
  // to match in "x\r\n". After the last line break there is no further empty line: "^$" fails on
  // "ab\n" and matches "ab\n\n". An empty file has no lines, so even the empty pattern fails.
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"x\r\n", "x.", false},          {"x\r\n", "x\\s", false},      {"x\r\ny\r\n", "x[^a]", false},
      {"x\r\nyz\r\n", "y.", true},    {"ab\n", "^$", false},          {"ab\n\n", "^$", true},
      {"", "^$", false},               {"", "", false},                 {"a\nb\n", "a[^x]b", false},
      {"a\nb\n", "a\\sb", false},      {"a\nb\n", "(?s)a.b", false},    {"a\nb\n", "a\\Cb", false},
      {"a\nb\n", "a\\n?b", false},     {"a\nab\n", "a\\n?b", true},     {"abc", "c$", true},
      {"abc\n", "^c", false},          {"ab\ncd\n", "b$", true},        {"Grüße\n", "Gr\\w+e", true},
      {"x yz\n", "\\bx\\b", true},     {"xyz\n", "\\bx\\b", false},    {"üx\n", "\\bx", false},
  };
  for (const auto& c : cases) {
    // A new folder per case, so no file from another case can answer.
    TempDir d;
    auto f = d.write("f.txt", c.text);
    std::string want = c.matches ? f.native() : "no matches";
    EXPECT_EQ(grep(d.path(), {{"pattern", c.pattern}, {"files_only", true}}), want)
        << "pattern '" << c.pattern << "' on '" << c.text << "'";
    // Match mode has to reach the same verdict as files-only mode.
    std::string lines = grep(d.path(), {{"pattern", c.pattern}});
    EXPECT_EQ(lines != "no matches", c.matches) << "pattern '" << c.pattern << "' on '" << c.text << "': " << lines;
  }
}

TEST_F(SearchTest, CaseInsensitiveOnlyWhenTrue) {
  TempDir d;
  auto f = d.write("f.txt", "Hello\nHÉLLO\nhello\n");
  // Case is ignored beyond ASCII too: "é" finds "É". "Hello" and "hello" stay out because "e" and
  // "é" are different letters.
  EXPECT_EQ(grep(d.path(), {{"pattern", "héllo"}, {"case_insensitive", true}}), f.native() + ":2: HÉLLO");
  EXPECT_EQ(grep(d.path(), {{"pattern", "hello"}, {"case_insensitive", "true"}}), f.native() + ":3: hello");
  EXPECT_EQ(grep(d.path(), {{"pattern", "HELLO"}, {"case_insensitive", true}, {"files_only", true}}), f.native());
}

TEST_F(SearchTest, EmptyPatternMatchesEveryLine) {
  TempDir d;
  auto a = d.write("a.txt", "one\n\nthree");
  d.write("empty.txt", "");
  // A missing pattern counts as the empty one. The blank line keeps the space after its number,
  // since only the line's own text is trimmed, and empty.txt adds nothing.
  EXPECT_EQ(grep(d.path(), json::object()), a.native() + ":1: one\n" + a.native() + ":2: \n" + a.native() + ":3: three");
}

TEST_F(SearchTest, Cap300LinesThenStops) {
  TempDir d;
  // 250 lines from a.txt leave room for 50 of the 100 in b.txt; c.txt is never reached.
  auto a = d.write("a.txt", repeat("hit\n", 250));
  auto b = d.write("b.txt", repeat("hit\n", 100));
  d.write("c.txt", "hit\n");
  auto lines = lines_of(grep(d.path(), {{"pattern", "hit"}}));
  // 300 lines and the notice.
  ASSERT_EQ(lines.size(), 301u);
  EXPECT_EQ(lines[249], a.native() + ":250: hit");
  EXPECT_EQ(lines[250], b.native() + ":1: hit");
  EXPECT_EQ(lines[299], b.native() + ":50: hit");
  EXPECT_EQ(lines[300], "... more matches cut; narrow the search");

  // A file that brings the count to exactly 300 is cut as well, and later
  // files are not searched.
  d.write("b.txt", repeat("hit\n", 50));
  lines = lines_of(grep(d.path(), {{"pattern", "hit"}}));
  ASSERT_EQ(lines.size(), 301u);
  EXPECT_EQ(lines[299], b.native() + ":50: hit");
  EXPECT_EQ(lines[300], "... more matches cut; narrow the search");

  // Files-only has no cap, and keeps the walk order however many threads
  // read the files.
  std::vector<std::string> expected{a.native(), b.native(), (d.path() / "c.txt").native()};
  // Every third file has no match, and the seven folders are filled in turn, so the order of
  // writing differs from the order of the walk.
  for (int i = 0; i < 2000; ++i) {
    auto f = d.write(fmt::format("many/{:02}/{:04}.txt", i % 7, i), i % 3 ? "hit\n" : "miss\n");
    if (i % 3) expected.push_back(f.native());
  }
  // The first three entries are already in place, since "a.txt", "b.txt" and "c.txt" sort before
  // "many"; only the rest needs sorting.
  std::sort(expected.begin() + 3, expected.end());
  EXPECT_EQ(lines_of(grep(d.path(), {{"pattern", "hit"}, {"files_only", true}})), expected);

  // Match mode over many files keeps the walk order up to the cut, however
  // far ahead the threads searched.
  TempDir m;
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) {
    auto f = m.write(fmt::format("{:02}/{:04}.txt", i % 9, i), i % 4 ? "hit\nmiss\n" : "miss\n");
    if (i % 4) want.push_back(f.native() + ":1: hit");
  }
  // 1500 of the 2000 files match. Sorted by path, the first 300 are what has to come out, followed
  // by the notice.
  std::sort(want.begin(), want.end());
  want.resize(300);
  want.push_back("... more matches cut; narrow the search");
  // Thread timing can differ from run to run, so one correct result would say little about the
  // order.
  for (int run = 0; run < 3; ++run) EXPECT_EQ(lines_of(grep(m.path(), {{"pattern", "hit"}})), want) << run;
}

TEST_F(SearchTest, SkipsNonUtf8HugeAndUnreadableFiles) {
  TempDir d;
  auto good = d.write("good.txt", "needle\n");
  d.write("image.png", std::string("\x89PNG\r\n\x1a\nneedle\n\xff\xfe", 16));
  d.write("late_bad.txt", "needle\n" + std::string(100, 'a') + "\xc3\n");  // the fault after the match
  // 1.5 MiB of "a" puts the bad byte into the second 1 MiB block, while the match is in the first.
  // A match already found must not be printed when a later block turns out not to be UTF-8.
  std::string bad_block = std::string(size_t{3} << 19, 'a') + "\n\xff\n";   // fault in a later block
  d.write("bad_block.txt", "needle\n" + bad_block);
  {
    // Larger than the limit: skipped without being read (a sparse file).
    int fd = ::open((d.path() / "huge.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "needle\n", 7), 7);
    // Extends the file to one byte over the limit. Its first line holds a match, so the file would
    // show up in the results if it were searched.
    ASSERT_EQ(::ftruncate(fd, GREP_MAX_FILE_BYTES + 1), 0);
    ::close(fd);
  }
  EXPECT_EQ(grep(d.path(), {{"pattern", "needle"}}), good.native() + ":1: needle");
  EXPECT_EQ(grep(d.path(), {{"pattern", "needle"}, {"files_only", true}}), good.native());
  // As with glob, a missing path is no error.
  EXPECT_EQ(grep(d.path(), {{"pattern", "needle"}, {"path", "missing"}}), "no matches");
}

TEST_F(SearchTest, HiddenAndIgnoredFilesAreNotSearched) {
  GitRepo r;
  r.write(".gitignore", "build/\n*.log\n");
  r.write("build/out.txt", "needle\n");
  r.write("x.log", "needle\n");
  r.write(".env", "needle\n");
  auto src = r.write("src/a.txt", "needle\n");
  EXPECT_EQ(grep(r.path(), {{"pattern", "needle"}, {"files_only", true}}), src.native());
  // The "glob" filter only narrows the search; it doesn't bring back a file that .gitignore leaves
  // out.
  EXPECT_EQ(grep(r.path(), {{"pattern", "needle"}, {"glob", "*.log"}}), "no matches");
  // "path" may name a single file as well as a folder.
  EXPECT_EQ(grep(r.path(), {{"pattern", "needle"}, {"path", "src/a.txt"}}), src.native() + ":1: needle");
}

TEST_F(SearchTest, BadPatternGivesTheRegexError) {
  TempDir d;
  d.write("a.txt", "x\n");
  // Each text is the complete error, with nothing put before or after it. Named groups written as
  // (?<n>x) are among the patterns that are refused.
  const std::pair<const char*, const char*> cases[] = {
      {"(abc", "missing ): (abc"},
      {"a{2,1}", "invalid repetition size: {2,1}"},
      {"[z-a]", "invalid character class range: z-a"},
      {"(?<n>x)", "invalid perl operator: (?<"},
  };
  for (const auto& [pattern, text] : cases) {
    // Called directly, because the grep helper expects success.
    auto out = tool_grep({{"pattern", pattern}}, ctx(d.path()));
    EXPECT_TRUE(out.is_error) << pattern;
    EXPECT_EQ(out.text, text) << pattern;
  }
}

}  // namespace
