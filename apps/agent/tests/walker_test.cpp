/*
 * Checks the file listing used by the tools, from its pattern matching up to whole folder trees.
 * Two pattern languages are tested on their own first: globs, where a star crosses folders, and
 * ignore-file rules, where it does not. The walker tests then build real trees and compare the
 * list, order included, with what ripgrep prints for the same root. Some also name expected files
 * outright, because agreement alone would not show which rule decided. The last tests cover
 * batches, an unreadable folder, and the entry point that resolves a path and applies a glob.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/unprivileged.h"
#include "support/temp_home.h"
#include "tools/walker.h"

using namespace brinvel;
using brinvel::testing::GitRepo;
using brinvel::testing::run_command;
using brinvel::testing::TempDir;

namespace {

// ---------------------------------------------------------------------------
// Glob dialect

struct GlobCase {
  const char* glob;
  const char* path;
  bool matches;
};

TEST(Glob, Dialect) {
  const GlobCase cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", true},  // a single star crosses folders
      {"src/**/*.rs", "src/main.rs", true},
      {"src/**/*.rs", "src/a/b/main.rs", true},
      {"src/**/*.rs", "lib/main.rs", false},
      {"**/*.rs", "main.rs", true},
      {"**", "a/b/c", true},
      {"src/**", "src/a/b", true},
      {"a?b", "a/b", true},
      {"a?b", "ab", false},
      {"?.txt", "é.txt", true},  // one character, not one byte
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[!a].txt", "a.txt", false},
      {"[!a].txt", "b.txt", true},
      {"[^a].txt", "b.txt", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[]]x", "]x", true},
      {"[[:digit:]]*", "1abc", true},
      {"[[:digit:]]*", "abc", false},
      {"*.{rs,toml}", "Cargo.toml", true},
      {"*.{rs,toml}", "x.rs", true},
      {"*.{rs,toml}", "x.py", false},
      {"{a,b{c,d}}", "bd", true},
      {"{a,b{c,d}}", "b", false},
      {"{src/**/,}x.rs", "x.rs", true},
      {"*.RS", "main.rs", false},  // case-sensitive
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {"a,b", "a,b", true},
      {"f(1)+.txt", "f(1)+.txt", true},
      {"a.c", "abc", false},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob);
    // Stops here on a glob that does not compile, since the next line uses the compiled value.
    ASSERT_TRUE(g) << c.glob << ": " << g.error();
    EXPECT_EQ(g->matches(c.path), c.matches) << c.glob << " on " << c.path;
  }
}

TEST(Glob, BadGlobsGiveTheCompilerText) {
  // The message quotes the glob as it was given and then the reason. Doubled backslashes are C++
  // escapes, so "a\\" is a glob of two characters that ends in a lone backslash.
  const std::pair<const char*, const char*> cases[] = {
      {"a[b", "error parsing glob 'a[b': unclosed character class; missing ']'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid character range"},
      {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}' (escape '{' as '\\{')"},
      {"a}", "error parsing glob 'a}': unopened alternate group; missing '{' (escape '}' as '\\}')"},
      {"a\\", "error parsing glob 'a\\': dangling '\\'"},
      {"[[:nope:]]", "error parsing glob '[[:nope:]]': invalid character class name 'nope'"},
  };
  for (const auto& [glob, text] : cases) {
    auto g = Glob::compile(glob);
    ASSERT_FALSE(g) << glob;
    EXPECT_EQ(g.error(), text);
  }
}

TEST(Glob, FilterTriesRelativePathThenName) {
  auto g = Glob::compile("src/*.rs");
  ASSERT_TRUE(g);
  // The relative path is "src/a/main.rs", and the star spans "a/main".
  EXPECT_TRUE(glob_filter(&*g, "/p", "/p/src/a/main.rs"));
  EXPECT_FALSE(glob_filter(&*g, "/p/src", "/p/src/main.rs"));  // relative path is "main.rs"
  auto full = Glob::compile("/p/*.rs");
  ASSERT_TRUE(full);
  EXPECT_TRUE(glob_filter(&*full, "/q", "/p/src/main.rs"));  // not under the root: full path
  // Under the root the full path is not tried. The candidates are "src/main.rs" and "main.rs", and
  // neither starts with "/p/".
  EXPECT_FALSE(glob_filter(&*full, "/p", "/p/src/main.rs"));
  EXPECT_FALSE(glob_filter(&*g, "/p/sr", "/p/src/main.rs"));    // "sr" is no folder of it
  auto name = Glob::compile("main.rs");
  ASSERT_TRUE(name);
  EXPECT_TRUE(glob_filter(&*name, "/p", "/p/src/main.rs"));  // bare name
  // Without a glob the file is let through.
  EXPECT_TRUE(glob_filter(nullptr, "/p", "/p/x"));
}

// ---------------------------------------------------------------------------
// Ignore-file rules

struct IgnoreCase {
  // The text of a whole ignore file; "\n" separates its rules.
  const char* rules;
  const char* path;
  bool is_dir;
  // Whitelist means a "!" rule decided, which differs from None, where no rule matched.
  IgnoreRules::Match expected;
};

TEST(IgnoreRules, GitignoreSemantics) {
  using M = IgnoreRules::Match;
  const IgnoreCase cases[] = {
      {"*.log", "a/b.log", false, M::Ignore},
      {"*.log", "a/b.logx", false, M::None},
      {"build/", "build", true, M::Ignore},
      {"build/", "build", false, M::None},  // trailing slash: folders only
      {"build/", "x/build", true, M::Ignore},
      {"/root.txt", "root.txt", false, M::Ignore},
      {"/root.txt", "sub/root.txt", false, M::None},  // leading slash anchors
      {"doc/*.txt", "doc/a.txt", false, M::Ignore},
      {"doc/*.txt", "doc/x/a.txt", false, M::None},  // star stays in one folder
      {"doc/*.txt", "x/doc/a.txt", false, M::None},  // middle slash anchors
      {"**/foo", "a/b/foo", false, M::Ignore},
      {"**/foo", "foo", false, M::Ignore},
      {"a/**/b", "a/b", false, M::Ignore},
      {"a/**/b", "a/x/y/b", false, M::Ignore},
      {"a/**/b", "c/a/b", false, M::None},
      {"foo/**", "foo/x/y", false, M::Ignore},
      {"foo/**", "foo", true, M::None},
      {"**", "any/thing", false, M::Ignore},
      {"a**b", "axxb", false, M::Ignore},  // not a whole component: a plain star
      {"*.log\n!keep.log", "keep.log", false, M::Whitelist},
      {"!keep.log\n*.log", "keep.log", false, M::Ignore},  // the last matching rule decides
      // Plain names, paths and suffixes are looked up apart from the other
      // rules; the last matching rule of any kind still decides.
      {"*.generated.h\n!x.generated.h", "x.generated.h", false, M::Whitelist},
      {"!x.generated.h\n*.h", "x.generated.h", false, M::Ignore},
      {"*.h\n!d/x.h", "d/x.h", false, M::Whitelist},
      {"!d/x.h\n*.h\nd/?.h", "d/x.h", false, M::Ignore},
      {"d/?.h\n!*.h", "d/x.h", false, M::Whitelist},
      {"out\n!out/", "out", false, M::Ignore},  // the later rule is for folders only
      {"out\n!out/", "out", true, M::Whitelist},
      {"*.tar.gz\n!*.gz", "a.tar.gz", false, M::Whitelist},
      {"!*.gz\n*.tar.gz", "a.tar.gz", false, M::Ignore},
      {"*~\n!a~", "a~", false, M::Whitelist},
      {"\\!bang", "!bang", false, M::Ignore},
      {"\\#hash", "#hash", false, M::Ignore},
      {"#hash", "#hash", false, M::None},
      {"trail  ", "trail", false, M::Ignore},
      {"sp\\ ", "sp ", false, M::Ignore},
      {"a\\*b", "a*b", false, M::Ignore},
      {"a\\*b", "axb", false, M::None},
      {"[ab]c", "bc", false, M::Ignore},
      {"[!ab]c", "xc", false, M::Ignore},
      {"a/d[!x]b", "a/d/b", false, M::None},  // classes never match a separator
      {"a/d[!x]b", "a/dyb", false, M::Ignore},
      {"d/a?b", "d/a/b", false, M::None},
      {"x.tmp\r\n", "x.tmp", false, M::Ignore},
      {"{a,b}", "a", false, M::None},  // braces are literal in ignore files
      {"{a,b}", "{a,b}", false, M::Ignore},
      {"bad[\ngood", "good", false, M::Ignore},  // a broken line is dropped
      {"\n\n# c\n", "c", false, M::None},
  };
  for (const auto& c : cases) {
    IgnoreRules rules(c.rules);
    EXPECT_EQ(rules.match(c.path, c.is_dir), c.expected) << "rules '" << c.rules << "' on " << c.path;
  }
}

// ---------------------------------------------------------------------------
// The walker against ripgrep

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Reading by line leaves no empty last element, so no output at all gives an empty list.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every test gets an empty HOME and XDG config folder, so the user's own git
// settings never leak in (for the walker and ripgrep alike).
class WalkerTest : public brinvel::testing::IsolatedHomeTest {
 protected:
  // Gives the expected list. The variable is unset so that a personal ripgrep configuration cannot
  // change it, and sorting by path fixes the order to compare with. The root is put in single
  // quotes, so its path must not contain one.
  static std::vector<std::string> rg_files(const fs::path& root) {
    auto r = run_command("env -u RIPGREP_CONFIG_PATH rg --files --sort path '" + root.string() + "'");
    // ripgrep exits with 1 when it finds no files, which is a valid answer here; other codes are
    // real errors.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.output;
    return lines_of(r.output);
  }

  // The lists must agree in order as well as in content, and in spelling too, because the root
  // goes to both sides as given.
  void expect_same_as_rg(const fs::path& root) {
    auto ours = walk_files(root);
    EXPECT_EQ(ours, rg_files(root)) << "root " << root;
  }
};

void write_files(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [rel, content] : files) dir.write(rel, content);
}

TEST_F(WalkerTest, PlainFolderHonoursIgnoreButNotGitignore) {
  TempDir d;
  // The names a, a.b and a.txt test the sorting. Compared folder by folder, a/x.txt comes first;
  // compared as plain strings it would come last, since "." sorts before "/".
  write_files(d, {
                     {"a.txt", "a"},
                     {"a/x.txt", "x"},
                     {"a.b/y.txt", "y"},
                     {"B.txt", "b"},
                     {"_under", ""},
                     {"sp ace.md", ""},
                     {"ünï.txt", ""},
                     {".hidden", ""},
                     {".hdir/z.txt", ""},
                     {"deep/er/and/deeper/f.c", ""},
                     {".gitignore", "a.txt\n"},   // no repository: not applied
                     {".ignore", "*.c\n!keep.c\n"},  // applied everywhere
                     {"deep/keep.c", ""},
                 });
  // Folders without files must add nothing to the list.
  fs::create_directories(d.path() / "empty/dir");
  expect_same_as_rg(d.path());
  auto files = walk_files(d.path());
  // a.txt stays because .gitignore has no force outside a repository, while .ignore does and
  // removes f.c. These checks hold whatever ripgrep says.
  EXPECT_NE(std::find(files.begin(), files.end(), (d.path() / "a.txt").native()), files.end());
  EXPECT_EQ(std::find(files.begin(), files.end(), (d.path() / "deep/er/and/deeper/f.c").native()), files.end());
}

TEST_F(WalkerTest, RepositoryRules) {
  GitRepo r;
  write_files(r, {
                     {".gitignore",
                      "*.log\n!keep.log\nbuild/\n/top.txt\ndocs/*.tmp\n**/gen/**\nx/**/y.txt\n\\#lit\n"
                      "trail.txt   \n!.env\n!.github/\n"},
                     {"keep.log", ""},
                     {"drop.log", ""},
                     {"build/out.o", ""},
                     {"src/build", "a file named build"},
                     {"top.txt", ""},
                     {"src/top.txt", ""},
                     {"docs/a.tmp", ""},
                     {"docs/sub/b.tmp", ""},
                     {"a/gen/c.c", ""},
                     {"gen.c", ""},
                     {"x/y.txt", ""},
                     {"x/m/n/y.txt", ""},
                     {"x/z.txt", ""},
                     {"#lit", ""},
                     {"trail.txt", ""},
                     {".env", ""},
                     {".other", ""},
                     {".github/workflows/ci.yml", ""},
                     {"src/.gitignore", "*.rs\n!main.rs\n"},
                     {"src/main.rs", ""},
                     {"src/lib.rs", ""},
                     {"src/sub/lib.rs", ""},
                     {"src/sub/main.rs", ""},
                     {".ignore", "ignored_by_dot_ignore/\n"},
                     {"ignored_by_dot_ignore/f", ""},
                     {"exc/a.txt", ""},
                     {"exc/b.txt", ""},
                     {"glob1.swp", ""},
                 });
  r.write(".git/info/exclude", "exc/a.txt\n");
  // This is git's default global ignore file, used when no configuration names another.
  home_.write("xdg/git/ignore", "*.swp\n");
  // Links are not followed and not listed.
  fs::create_symlink(r.path() / "keep.log", r.path() / "link.log");
  // Following this link would list the files of src a second time.
  fs::create_directory_symlink(r.path() / "src", r.path() / "srclink");
  // A named pipe is neither a regular file nor a folder, so it must not be listed.
  ASSERT_EQ(::mkfifo((r.path() / "pipe").c_str(), 0644), 0);
  // A nested repository is not governed by the outer one's ignore files.
  write_files(r, {{"inner/drop.log", ""}, {"inner/own.txt", ""}, {"inner/.gitignore", "own.txt\n"}});
  // This makes inner a repository of its own. From then on the outer "*.log" no longer reaches
  // inner/drop.log, while inner's own .gitignore still hides own.txt.
  ASSERT_EQ(run_command("git init -q", r.path() / "inner").status, 0);

  expect_same_as_rg(r.path());
  auto files = walk_files(r.path());
  // Each kept file escapes some rule, so the list guards against ignoring too much; the one after
  // it guards against ignoring too little.
  for (const char* kept : {"keep.log", "src/build", "src/top.txt", "docs/sub/b.tmp", "x/z.txt", ".env",
                           ".github/workflows/ci.yml", "src/main.rs", "src/sub/main.rs", "exc/b.txt",
                           "inner/drop.log"})
    EXPECT_NE(std::find(files.begin(), files.end(), (r.path() / kept).native()), files.end()) << kept;
  for (const char* gone : {"drop.log", "build/out.o", "top.txt", "docs/a.tmp", "a/gen/c.c", "x/y.txt",
                           "x/m/n/y.txt", "#lit", "trail.txt", ".other", "src/lib.rs", "ignored_by_dot_ignore/f",
                           "exc/a.txt", "glob1.swp", "link.log", "pipe", "inner/own.txt", ".git/HEAD"})
    EXPECT_EQ(std::find(files.begin(), files.end(), (r.path() / gone).native()), files.end()) << gone;

  // Walked from inside: the ignore files of the folders above still apply.
  expect_same_as_rg(r.path() / "src");
  expect_same_as_rg(r.path() / "x");
  // The root as the caller spelled it is kept, and rules apply to the real
  // location ("docs/*.tmp" of the top folder still holds below "src/..").
  expect_same_as_rg(r.path().string() + "/");
  // The "src/.." stays in the result, and docs/a.tmp is still hidden by the rule from the top
  // folder.
  EXPECT_EQ(walk_files(r.path().string() + "/src/../docs"),
            std::vector<std::string>{r.path().string() + "/src/../docs/sub/b.tmp"});
}

TEST_F(WalkerTest, ExcludesFileFromGitConfig) {
  GitRepo r;
  write_files(r, {{"a.bak", ""}, {"b.txt", ""}, {"c.swp", ""}});
  home_.write("my-excludes", "*.bak\n");
  home_.write("xdg/git/ignore", "*.swp\n");  // not used: the config names another file
  // Naming a file here replaces the default one, so c.swp is listed although the default file
  // ignores it. The "~" stands for the test's own home folder.
  home_.write(".gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/my-excludes\n");
  expect_same_as_rg(r.path());
  const std::vector<std::string> expected{(r.path() / "b.txt").native(), (r.path() / "c.swp").native()};
  EXPECT_EQ(walk_files(r.path()), expected);
  // Quoted values with a comment, as git itself reads them.
  home_.write(".gitconfig", "[core \"x\"]\n\texcludesFile = nothing\n[Core]\n\tEXCLUDESFILE = \"~/my-excludes\" ; c\n");
  // Exit status 0 means git ignores the path, so git itself confirms the reading of this
  // configuration. [core "x"] is a separate section and its value does not count, while section
  // and key names ignore case.
  EXPECT_EQ(run_command("git check-ignore -q a.bak", r.path()).status, 0);
  EXPECT_EQ(walk_files(r.path()), expected);
}

TEST_F(WalkerTest, LinkedWorktreeUsesTheCommonExcludeFile) {
  GitRepo r;
  r.write("a.txt", "");
  // The new worktree is checked out from this commit, which is how a.txt gets there.
  r.commit_all("first");
  // The rule is written in the main repository. A linked worktree has a .git file instead of a
  // folder, so the walker must follow it to the shared folder to find this.
  r.write(".git/info/exclude", "*.local\n");
  TempDir parent;
  fs::path wt = parent.path() / "wt";
  r.git("worktree add -q " + wt.string());
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // walk.
  std::ofstream(wt / "x.local") << "";
  std::ofstream(wt / "y.txt") << "";
  EXPECT_EQ(run_command("git check-ignore -q x.local", wt).status, 0);
  // The committed a.txt and the new y.txt remain; x.local is hidden by the shared exclude file.
  EXPECT_EQ(walk_files(wt), (std::vector<std::string>{(wt / "a.txt").native(), (wt / "y.txt").native()}));
  expect_same_as_rg(wt);
}

TEST_F(WalkerTest, RootFileAndMissingRoot) {
  TempDir d;
  auto f = d.write(".hidden.txt", "x");
  // A file given as the root is listed even though its name is hidden, since the caller asked for
  // it by name.
  EXPECT_EQ(walk_files(f), std::vector<std::string>{f.native()});
  // A missing root gives an empty list and no error.
  EXPECT_TRUE(walk_files(d.path() / "missing").empty());
  expect_same_as_rg(f);
}

// The stream hands out the walk's files in the walk's order whatever the
// size of the batches it is asked for, while its folders are still listed.
TEST_F(WalkerTest, StreamBatchesKeepWalkOrder) {
  TempDir d;
  for (int a = 0; a < 12; ++a)
    for (int b = 0; b < 6; ++b) d.write(fmt::format("d{:02}/s{}/f{}.txt", a, b, (a * 7 + b) % 5), "x");
  d.write("root.txt", "x");
  // Drops the whole folder d03 and the files named f4.txt. Of 72 files 66 are left after the first
  // rule and 53 after the second; root.txt makes 54.
  d.write(".ignore", "d03/\n*4.txt\n");
  const std::vector<std::string> whole = walk_files(d.path());
  // Makes sure the tree still needs many batches; a rule that removed too much would make the
  // comparison below pass for little reason.
  ASSERT_GT(whole.size(), 50u);
  // For 54 files these sizes range from one file at a time to more than the whole list at once.
  for (size_t max : {size_t{1}, size_t{3}, size_t{1000}}) {
    WalkStream stream(d.path(), std::nullopt);
    std::vector<std::string> streamed;
    // An empty batch marks the end, so the loop asks again until it gets one. A batch may be
    // shorter than asked.
    for (auto batch = stream.next_batch(max); !batch.empty(); batch = stream.next_batch(max)) {
      EXPECT_LE(batch.size(), max);
      streamed.insert(streamed.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(streamed, whole) << "batches of " << max;
  }
  // A stream whose root is a file gives that file once and then ends.
  WalkStream single((d.path() / "root.txt").native(), std::nullopt);
  EXPECT_EQ(single.next_batch(8), std::vector<std::string>{(d.path() / "root.txt").native()});
  EXPECT_TRUE(single.next_batch(8).empty());
}

// Walked as an ordinary user, so the locked folder stays locked under root too.
TEST_F(WalkerTest, UnreadableFolderIsSkipped) {
  TempDir d;
  write_files(d, {{"a/x", ""}, {"locked/y", ""}, {"z", ""}});
  // An ordinary user has to pass through each parent folder to reach the tree. The loop stops at
  // the filesystem root, which is its own parent.
  for (fs::path p = d.path(); p != p.parent_path(); p = p.parent_path()) brinvel::testing::open_to_others(p);
  brinvel::testing::open_to_others(d.path() / "a");
  fs::permissions(d.path() / "locked", fs::perms::none);
  // The list is joined into one string because that is what the callback returns. A locked folder
  // must not end the walk: z comes after it and is still expected.
  auto walked = brinvel::testing::run_unprivileged([&]() -> Result<std::string> {
    std::string out;
    for (const std::string& f : walk_files(d.path())) out += f + "\n";
    return out;
  });
  // Restored before the assertions, so that the folder can be opened and removed again even when
  // one of them ends the test early.
  fs::permissions(d.path() / "locked", fs::perms::owner_all);
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(*walked, (d.path() / "a/x").native() + "\n" + (d.path() / "z").native() + "\n");
}

TEST_F(WalkerTest, FileWalkerResolvesPathAndFilters) {
  TempDir d;
  write_files(d, {{"src/main.rs", ""}, {"src/a/lib.rs", ""}, {"Cargo.toml", ""}, {"README.md", ""}});
  // The folder is the base for relative paths; the two null members are not needed by these calls.
  ToolContext ctx{.folder = d.path(), .home = home_.path(), .state = nullptr, .delegate_hook = nullptr};

  auto all = file_walker(ctx, "", std::nullopt);
  ASSERT_TRUE(all);
  // An empty path means the context's folder. Capital letters sort before small ones, so
  // Cargo.toml and README.md come before src.
  EXPECT_EQ(*all, (std::vector<std::string>{(d.path() / "Cargo.toml").native(),
                                                      (d.path() / "README.md").native(),
                                                      (d.path() / "src/a/lib.rs").native(),
                                                      (d.path() / "src/main.rs").native()}));

  // The relative "src" is looked up below the context's folder. The results are full paths all the
  // same.
  auto rs = file_walker(ctx, "src", std::string("*.rs"));
  ASSERT_TRUE(rs);
  EXPECT_EQ(*rs, (std::vector<std::string>{(d.path() / "src/a/lib.rs").native(),
                                                     (d.path() / "src/main.rs").native()}));

  // An absolute path is accepted too. "**" may stand for no folder at all, so src/main.rs matches
  // as well as src/a/lib.rs.
  auto anchored = file_walker(ctx, d.path().string(), std::string("src/**/*.rs"));
  ASSERT_TRUE(anchored);
  EXPECT_EQ(anchored->size(), 2u);

  // The relative path "src/main.rs" does not match this glob; the file is found by its bare name.
  auto named = file_walker(ctx, "", std::string("main.rs"));
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, std::vector<std::string>{(d.path() / "src/main.rs").native()});

  // A bad glob is reported as an error with the compiler's text, so the caller can tell it from a
  // search that found nothing.
  auto bad = file_walker(ctx, "", std::string("{x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "error parsing glob '{x': unclosed alternate group; missing '}' (escape '{' as '\\{')");
}

}  // namespace
