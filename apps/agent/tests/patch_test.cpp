/*
 * Tests the path of a text patch from parsing to files on disk. The parse tests feed strings to
 * parse_patch and compare the operations or the joined error text, mostly through a compact
 * one-line rendering. The apply tests build a small folder, run a whole patch through apply_patch,
 * then look at the result text, the list of written paths and the files themselves. Many of them
 * check that a refused patch leaves the folder as it was, because validation runs over all
 * operations before any write. The last test goes through tool_patch, which adds read records,
 * lint output and the turn's stop flag.
 */
#include "tools/patch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>

#include <string>

#include <fmt/format.h>

#include "support/temp_home.h"
#include "tools/handlers.h"

using namespace brinvel;
using brinvel::testing::TempDir;

namespace {

// Leaving out the hint gives nullopt, the value the parser yields for a bare @@ line or for hunk
// lines with no @@ line before them.
PatchHunk hunk(std::vector<HunkLine> lines, std::optional<std::string> hint = std::nullopt) {
  return {std::move(lines), std::move(hint)};
}

// Flattens a parse result so that one table column can hold either outcome. A space follows each
// operation, which is why the expected strings end in one. A hunk without a hint prints as "@-:",
// and the kind character stands directly before the text, so "{ bare line}" is a context line
// reading "bare line".
std::string show(const Result<std::vector<PatchOp>>& r) {
  if (!r) return "error: " + r.error();
  std::string out;
  for (const auto& op : *r) {
    if (const auto* a = std::get_if<PatchAdd>(&op)) {
      out += "Add[" + a->path + "]";
      for (const auto& l : a->lines) out += "{" + l + "}";
    } else if (const auto* u = std::get_if<PatchUpdate>(&op)) {
      out += "Update[" + u->path + "]";
      for (const auto& h : u->hunks) {
        out += "@" + h.hint.value_or("-") + ":";
        for (const auto& l : h.lines) out += std::string("{") + l.kind + l.text + "}";
      }
    } else if (const auto* d = std::get_if<PatchDelete>(&op)) {
      out += "Delete[" + d->path + "]";
    } else {
      // The last alternative is taken with std::get, which throws if the operation is none of the
      // four kinds, so a new kind cannot be rendered as something else unnoticed.
      const auto& m = std::get<PatchMove>(op);
      out += "Move[" + m.from + "|" + m.to + "]";
    }
    out += " ";
  }
  return out;
}

}  // namespace

// Compares the operations as structures instead of through show, so the field contents are checked
// directly.
TEST(PatchParse, ReadsEveryOperation) {
  auto ops = parse_patch(
      "*** Begin Patch\n"
      "*** Add File: src/new.txt\n"
      "+first\n"
      "*** Update File: src/main.c\n"
      "@@ int main() @@\n"
      " int main() {\n"
      "-  return 1;\n"
      "+  return 0;\n"
      "@@\n"
      "-old\n"
      "*** Delete File: gone.txt\n"
      "*** Move File: a.txt -> b.txt\n"
      "*** End Patch\n");
  ASSERT_TRUE(ops) << ops.error();
  // The "@@ int main() @@" line gives the trimmed hint "int main()", while the bare "@@" starts a
  // second hunk with no hint. Kind characters are split from the text, so the indentation after
  // '-' and '+' stays.
  std::vector<PatchOp> expected{
      PatchAdd{"src/new.txt", {"first"}},
      PatchUpdate{"src/main.c",
                  {hunk({{' ', "int main() {"}, {'-', "  return 1;"}, {'+', "  return 0;"}}, "int main()"),
                   hunk({{'-', "old"}})}},
      PatchDelete{"gone.txt"},
      PatchMove{"a.txt", "b.txt"},
  };
  EXPECT_EQ(*ops, expected);
}

// Pins down how forgiving the parser is. Envelope markers may be absent or loosely spaced, text
// outside them is dropped, and an unrecognised header is not an error: "*** DeleteFile: a" simply
// yields no operation. Faults inside recognised operations are gathered and joined with "; " in a
// single parse error, so one bad section does not hide the next.
TEST(PatchParse, FollowsTheLenientRules) {
  struct Case {
    const char* name;
    std::string patch;
    std::string expected;
  } cases[] = {
      {"no envelope", "*** Add File: a\n+x\n", "Add[a]{x} "},
      {"markers with spaces and tabs", " \t***  Begin\tPatch  \n*** Add File: a\n+x\n  *** End   Patch\t\n+y\n",
       "Add[a]{x} "},
      {"prose around the envelope", "Here it is:\n*** Begin Patch\n*** Delete File: a\n*** End Patch\nThanks!\n",
       "Delete[a] "},
      {"asterisks joined to Begin is no marker", "***Begin Patch\n*** Add File: a\n+x\n", "Add[a]{x} "},
      {"a fourth word is no marker", "*** Add File: a\n*** End Patch now\n+x\n", "Add[a]{*** End Patch now}{x} "},
      {"end marker before the begin marker does not count",
       "*** End Patch\n*** Add File: skipped\n*** Begin Patch\n*** Add File: a\n+x\n", "Add[a]{x} "},
      {"CRLF", "*** Begin Patch\r\n*** Update File: a\r\n@@ h @@\r\n-x\r\n+y\r\n*** End Patch\r\n",
       "Update[a]@h:{-x}{+y} "},
      {"no space after *** or File:", "***Update File:a\n-x\n", "Update[a]@-:{-x} "},
      {"lower-case kind is no header", "*** update File: a\n-x\n*** Delete File: b\n", "Delete[b] "},
      {"kind joined to File: is no header", "*** DeleteFile: a\n", ""},
      {"move with spaces around the arrow", "*** Move File:  old dir/a.txt  ->  new/b.txt \n",
       "Move[old dir/a.txt|new/b.txt] "},
      {"move without arrow", "*** Move File: a.txt\n",
       "error: Parse error: Move a.txt: missing destination (expected 'src -> dst')"},
      {"move without source passes", "*** Move File: -> b\n", "Move[|b] "},
      {"update followed by a header", "*** Update File: a\n*** Delete File: b\n",
       "error: Parse error: Update a: no hunks found"},
      {"update with only @@ lines", "*** Update File: a\n@@ x @@\n@@\n", "error: Parse error: Update a: no hunks found"},
      {"two faults joined", "*** Update File: a\n*** Move File: b\n*** Add File:   \n",
       "error: Parse error: Update a: no hunks found; Move b: missing destination (expected 'src -> dst'); operation "
       "with empty file path"},
      {"hunk line kinds", "*** Update File: a\nbare line\n\\ No newline at end of file\n+\n-\n \n\n-gone\n",
       "Update[a]@-:{ bare line}{+}{-}{ }{-gone} "},
      {"add body", "*** Add File: a\n+one\ntwo\n+\n\n@@ ignored @@\n++three\n", "Add[a]{one}{two}{}{+three} "},
      {"empty add", "*** Add File: a\n*** Add File: b\n", "Add[a] Add[b] "},
      {"lines after delete and move are ignored", "*** Delete File: a\n-x\n@@ y @@\n*** Move File: b -> c\n+z\n",
       "Delete[a] Move[b|c] "},
      {"same file several times", "*** Delete File: a\n*** Add File: a\n+x\n*** Update File: a\n-x\n+y\n",
       "Delete[a] Add[a]{x} Update[a]@-:{-x}{+y} "},
      {"empty patch", "", ""},
      {"only envelope", "*** Begin Patch\n*** End Patch\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(parse_patch(c.patch)), c.expected);
  }
}

// A hint is the trimmed text between the opening @@ and the next @@. "@@ a @@ b @@" therefore
// gives "a", and anything after the closing pair is ignored. With no closing pair, or with blank
// text between the two, there is no hint. Line numbers in unified diff style are not interpreted:
// "-1,3 +1,4" is kept as plain hint text.
TEST(PatchParse, HunkHints) {
  struct Case {
    const char* line;
    std::optional<std::string> hint;
  } cases[] = {
      {"@@ def foo(): @@", "def foo():"},
      {"@@def foo@@ trailing text", "def foo"},
      {"@@ -1,3 +1,4 @@ fn main()", "-1,3 +1,4"},
      {"@@", std::nullopt},
      {"@@ no closing", std::nullopt},
      {"@@@@", std::nullopt},
      {"@@   @@", std::nullopt},
      {"@@ a @@ b @@", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The "-x" line is needed because an update with no hunk lines is itself a parse error.
    auto ops = parse_patch(std::string("*** Update File: f\n") + c.line + "\n-x\n");
    ASSERT_TRUE(ops) << ops.error();
    EXPECT_EQ(std::get<PatchUpdate>(ops->at(0)).hunks.at(0).hint, c.hint);
  }
}

// Resolution works on the components of the written path, and nothing here creates /work/proj.
// "sub/../../proj/a.txt" goes down to /work/proj/sub, up twice to /work, then down to
// /work/proj/a.txt. Backslashes count as separators, an absolute path replaces the folder, and
// ".." at the root stays at the root.
TEST(PatchPath, ResolvesComponents) {
  fs::path folder = "/work/proj";
  struct Case {
    const char* written;
    const char* target;
  } cases[] = {
      {"a.txt", "/work/proj/a.txt"},
      {"./src/../a.txt", "/work/proj/a.txt"},
      {"sub/../../proj/a.txt", "/work/proj/a.txt"},
      {"src\\lib\\x.c", "/work/proj/src/lib/x.c"},
      {"..\\other\\y", "/work/other/y"},
      {"/etc/./hosts", "/etc/hosts"},
      {"/../../z", "/z"},
      {"a//b/", "/work/proj/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_patch_path(folder, c.written), fs::path(c.target)) << c.written;
}

// The test framework builds a new fixture object for each test, so each starts with its own
// temporary folder.
class PatchApply : public ::testing::Test {
 protected:
  TempDir dir;
  // Relative paths in the patch resolve against the temporary folder, and the matching limits stay
  // at their defaults.
  Result<PatchResult> apply(const std::string& patch) { return apply_patch(patch, dir.path()); }
  bool exists(const std::string& rel) const { return fs::exists(dir.path() / rel); }
};

// One operation of each kind in a single patch, including an Add whose parent folders do not exist
// yet and a Move into a new folder.
TEST_F(PatchApply, AddsUpdatesDeletesAndMoves) {
  dir.write("src/main.c", "int main() {\n  return 1;\n}\n");
  dir.write("old.txt", "bye\n");
  dir.write("a.txt", "moving\n");
  auto r = apply(
      "*** Begin Patch\n"
      "*** Add File: new/dir/n.txt\n+one\n+two\n"
      "*** Add File: empty.txt\n"
      "*** Update File: src/main.c\n@@ int main() @@\n int main() {\n-  return 1;\n+  return 0;\n"
      "*** Delete File: old.txt\n"
      "*** Move File: a.txt -> b/c.txt\n"
      "*** End Patch");
  ASSERT_TRUE(r) << r.error();
  // The text has one line per operation in patch order, with paths as the patch wrote them and no
  // newline at the end.
  EXPECT_EQ(r->text, "created new/dir/n.txt\ncreated empty.txt\nupdated src/main.c\ndeleted old.txt\nmoved a.txt -> b/c.txt");
  // Added lines are each ended by a newline, while an Add without a body creates an empty file.
  EXPECT_EQ(dir.read("new/dir/n.txt"), "one\ntwo\n");
  EXPECT_EQ(dir.read("empty.txt"), "");
  EXPECT_EQ(dir.read("src/main.c"), "int main() {\n  return 0;\n}\n");
  EXPECT_FALSE(exists("old.txt"));
  EXPECT_FALSE(exists("a.txt"));
  EXPECT_EQ(dir.read("b/c.txt"), "moving\n");
  // The written list holds resolved paths that exist after the patch. The deleted file and the
  // source of the move are left out, and the move is listed by its destination.
  std::vector<fs::path> written{dir.path() / "new/dir/n.txt", dir.path() / "empty.txt", dir.path() / "src/main.c",
                                dir.path() / "b/c.txt"};
  EXPECT_EQ(r->written, written);
}

// A moved file keeps its permissions: a script stays executable and a
// private file stays private, also when moved twice. A file added where a
// moved one was deleted is a new file.
TEST_F(PatchApply, MovesKeepPermissions) {
  // Keeps the permission bits and drops the file type. A failed stat gives 0, which matches none
  // of the expected modes, so a missing file fails the comparison.
  auto mode = [&](const std::string& rel) {
    struct stat st{};
    return ::stat((dir.path() / rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  ::chmod(dir.write("run.sh", "echo hi\n").c_str(), 0751);
  ::chmod(dir.write("secret.txt", "key\n").c_str(), 0600);
  ::chmod(dir.write("gone.txt", "x\n").c_str(), 0600);
  auto r = apply(
      "*** Move File: run.sh -> bin/run.sh\n"
      "*** Move File: secret.txt -> s1.txt\n"
      "*** Move File: s1.txt -> s2.txt\n"
      "*** Move File: gone.txt -> g.txt\n"
      "*** Delete File: g.txt\n"
      "*** Add File: g.txt\n+new\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(mode("bin/run.sh"), 0751u);
  EXPECT_EQ(mode("s2.txt"), 0600u);
  EXPECT_EQ(dir.read("s2.txt"), "key\n");
  // The process umask can be read only by setting it, so the second call puts the old value back
  // at once. A new file is expected to have 0644 less the masked bits, not the 0600 of the file
  // moved there and deleted.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode("g.txt"), 0644u & ~mask);
}

// Operations build on one another's result within a patch. The second Update looks for "return
// 10", which exists only once the first section's hunk has turned 1 into 10.
TEST_F(PatchApply, UpdatesSeveralHunksAndRepeatedOperations) {
  dir.write("f.py", "def a():\n    return 1\n\ndef b():\n    return 2\n\ndef c():\n    return 3\n");
  auto r = apply(
      "*** Update File: f.py\n"
      "@@ def a @@\n def a():\n-    return 1\n+    return 10\n"
      "@@ def c @@\n def c():\n-    return 3\n+    return 30\n"
      "*** Update File: f.py\n"
      "-    return 10\n+    return 100\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "updated f.py\nupdated f.py");
  EXPECT_EQ(dir.read("f.py"), "def a():\n    return 100\n\ndef b():\n    return 2\n\ndef c():\n    return 30\n");
  // Two updates of one file give two lines of text but a single entry in the written list.
  EXPECT_EQ(r->written.size(), 1u);

  // A Move followed by an Update of the new path updates the moved text.
  r = apply("*** Move File: f.py -> g.py\n*** Update File: g.py\n-    return 2\n+    return 20\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(exists("f.py"));
  EXPECT_NE(dir.read("g.py").find("return 20"), std::string::npos);
}

// A valid operation before the failing one must not reach the disk: the update and deletion of
// a.txt and the new c.txt are all dropped along with the bad hunk in b.txt.
TEST_F(PatchApply, AFailingHunkLeavesEveryFileUntouched) {
  dir.write("a.txt", "alpha\nbeta\n");
  dir.write("b.txt", "gamma\ndelta\n");
  auto r = apply(
      "*** Update File: a.txt\n-beta\n+BETA\n"
      "*** Update File: b.txt\n@@ near delta @@\n-epsilon\n+EPSILON\n-zeta\n"
      "*** Add File: c.txt\n+new\n"
      "*** Delete File: a.txt\n"
      "*** Update File: missing.txt\n-x\n+y\n");
  ASSERT_FALSE(r);
  // Hunks are numbered from 1 and named with their hint. A prefix test leaves the rest of the
  // matcher's message free to change.
  EXPECT_TRUE(r.error().starts_with("Patch validation failed (no files were modified):\n"
                                    "  - b.txt: hunk 1 'near delta' not found: Could not find a match"))
      << r.error();
  // Validation goes on after the first failure, so the later missing file gets its own line in the
  // same message.
  EXPECT_NE(r.error().find("\n  - missing.txt: No such file or directory"), std::string::npos) << r.error();
  EXPECT_EQ(dir.read("a.txt"), "alpha\nbeta\n");
  EXPECT_EQ(dir.read("b.txt"), "gamma\ndelta\n");
  EXPECT_FALSE(exists("c.txt"));
}

// Operations are checked against the state the earlier ones would leave, not just against the
// disk. Adding n.txt twice fails on the second Add though no n.txt exists, and an Update after a
// Delete of the same file finds nothing. The rows can share two files because a refused patch
// changes neither, which the last lines confirm.
TEST_F(PatchApply, ReportsOperationErrorsTogether) {
  dir.write("here.txt", "x\n");
  dir.write("there.txt", "y\n");
  struct Case {
    const char* patch;
    // Null marks the row that fails in parsing. That error lacks the validation heading, since no
    // operation was checked.
    const char* error;
  } cases[] = {
      {"*** Add File: here.txt\n+x\n", "here.txt: file already exists; use Update File, not Add File"},
      {"*** Add File: n.txt\n+x\n*** Add File: n.txt\n+y\n", "n.txt: file already exists; use Update File, not Add File"},
      {"*** Move File: here.txt -> n.txt\n*** Add File: n.txt\n",
       "n.txt: file already exists; use Update File, not Add File"},
      {"*** Delete File: here.txt\n*** Update File: here.txt\n-x\n+z\n", "here.txt: file not found"},
      {"*** Delete File: nope.txt\n", "nope.txt: file not found for deletion"},
      {"*** Move File: here.txt -> there.txt\n", "there.txt: destination already exists; move would overwrite"},
      {"*** Move File: nope.txt -> n.txt\n", "nope.txt: source file not found for move"},
      {"*** Move File: -> n.txt\n", ": source file not found for move"},
      {"*** Update File: here.txt\n+one\n@@ absent @@\n+two\n", "here.txt: addition-only hunk 2 hint 'absent' not found"},
      {"*** Update File: here.txt\n x\n", "Patch contains no changes (only context lines were provided)"},
      {"", "Patch contains no changes (only context lines were provided)"},
      {"*** Move File: a\n", nullptr},  // a parse error comes back unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    auto r = apply(c.patch);
    ASSERT_FALSE(r);
    if (c.error)
      EXPECT_EQ(r.error(), std::string("Patch validation failed (no files were modified):\n  - ") + c.error);
    else
      EXPECT_EQ(r.error(), "Parse error: Move a: missing destination (expected 'src -> dst')");
  }
  EXPECT_EQ(dir.read("here.txt"), "x\n");
  EXPECT_FALSE(exists("n.txt"));
}

// A link and its target are one file: updating it under both names would
// keep only the second update, so the patch is refused whole.
TEST_F(PatchApply, OneFileUnderTwoNamesIsRefused) {
  dir.write("a.txt", "one\ntwo\nthree\n");
  fs::create_symlink("a.txt", dir.path() / "alias.txt");
  // A hard link has no target path to follow, so comparing resolved paths would miss it; the two
  // names can be matched only by the identity of the file.
  fs::create_hard_link(dir.path() / "a.txt", dir.path() / "hard.txt");
  // The refusal leaves a.txt unchanged, so the second pass starts from the same text as the first.
  for (const char* other : {"alias.txt", "hard.txt"}) {
    SCOPED_TRACE(other);
    auto r = apply(fmt::format("*** Update File: a.txt\n-one\n+ONE\n*** Update File: {}\n-three\n+THREE\n", other));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Patch validation failed (no files were modified):\n  - {}: the same file as a.txt; "
                                     "update it under one name",
                                     other));
    EXPECT_EQ(dir.read("a.txt"), "one\ntwo\nthree\n");
  }
  // The same name twice is one file updated twice.
  auto r = apply("*** Update File: a.txt\n-one\n+ONE\n*** Update File: ./a.txt\n-three\n+THREE\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dir.read("a.txt"), "ONE\ntwo\nTHREE\n");
}

// Add refuses a name that exists, but a Delete earlier in the same patch frees it.
TEST_F(PatchApply, AddAfterDeleteAndUnchangingHunks) {
  dir.write("a.txt", "old\n");
  auto r = apply("*** Delete File: a.txt\n*** Add File: a.txt\n+fresh\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dir.read("a.txt"), "fresh\n");
  EXPECT_EQ(r->written, std::vector<fs::path>{dir.path() / "a.txt"});

  // A line removed and added back counts as a change and leaves the text.
  r = apply("*** Update File: a.txt\n-fresh\n+fresh\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "updated a.txt");
  EXPECT_EQ(dir.read("a.txt"), "fresh\n");
}

// The line to remove is absent and the line to add is already there, so the hunk counts as done.
// The operation still succeeds and reports an update, with the text unchanged.
TEST_F(PatchApply, SkipsHunksAlreadyApplied) {
  const std::string text = "[core]\nretries = 3\nbackground = dark slate grey\n";
  dir.write("cfg.ini", text);
  auto r = apply("*** Update File: cfg.ini\n@@ [core] @@\n-fg=1\n+background = dark slate grey\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "updated cfg.ini");
  EXPECT_EQ(dir.read("cfg.ini"), text);
}

// A hunk of plus lines alone has no old text to search for, so its place comes from the hint, or
// from the end of the file when there is none. Without a hint, the blank lines at the end are
// dropped first: "a\r\n\n\n" becomes "a\r\nNEW\n". With a hint, the lines go right after the
// hint's line, and a last line without a newline stays without one.
TEST_F(PatchApply, AdditionOnlyHunks) {
  struct Case {
    const char* file;
    const char* hunk;
    const char* result;
  } cases[] = {
      {"a\r\n\n\n", "+NEW\n", "a\r\nNEW\n"},
      {"", "+NEW\n+TWO\n", "\nNEW\nTWO\n"},
      {"fn one\nbody\nfn two\n", "@@ fn one @@\n+inserted\n", "fn one\ninserted\nbody\nfn two\n"},
      {"x\nlast hint", "@@ hint @@\n+NEW\n", "x\nlast hint\nNEW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hunk);
    dir.write("f.txt", c.file);
    auto r = apply(std::string("*** Update File: f.txt\n") + c.hunk);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dir.read("f.txt"), c.result);
  }
  // With the hint on two lines there is no single place to insert, so the hunk is refused rather
  // than put at the first one.
  dir.write("f.txt", "item\nitem\n");
  auto r = apply("*** Update File: f.txt\n@@ item @@\n+x\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Patch validation failed (no files were modified):\n"
            "  - f.txt: addition-only hunk 1 hint 'item' is ambiguous (2 occurrences)");
}

TEST_F(PatchApply, HintWindowSeparatesRepeatedText) {
  // The 600 marks keep the first copy of the old line more than 600 characters ahead of the hint,
  // so the text near the hint holds just the second copy.
  std::string filler(600, '#');
  filler += "\n";
  std::string file = "start\n    value = 1\n" + filler + "section two\n    value = 1\nend\n";
  dir.write("f.txt", file);
  // The whole-file match sees two copies; near the hint there is one.
  auto r = apply("*** Update File: f.txt\n@@ section two @@\n-    value = 1\n+    value = 2\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dir.read("f.txt"), "start\n    value = 1\n" + filler + "section two\n    value = 2\nend\n");

  // Old lines farther than the window from the hint are not looked for there.
  std::string far = "    target line\n    target line\n" + std::string(3000, '-') + "\nanchor\nend\n";
  dir.write("g.txt", far);
  r = apply("*** Update File: g.txt\n@@ anchor @@\n-    target line\n+    changed\n");
  ASSERT_FALSE(r);
  // The count comes from the search over the whole file. The hint cannot settle it, because the
  // 3000 dashes put both copies out of its reach.
  EXPECT_TRUE(r.error().starts_with("Patch validation failed (no files were modified):\n"
                                    "  - g.txt: hunk 1 'anchor' not found: Found 2 matches"))
      << r.error();
  EXPECT_EQ(dir.read("g.txt"), far);
}

// Notes from the matcher come after all operation lines, set off by an empty line and led by the
// file's path.
TEST_F(PatchApply, MatcherNotesFollowTheResult) {
  dir.write("a.txt", "created\n");
  dir.write("b.txt", "alpha\nbeta\ngamma\n");
  // read_file's numbered lines pasted into a hunk are stripped, with a note.
  auto r = apply("*** Add File: new.txt\n+x\n*** Update File: b.txt\n 1|alpha\n-2|beta\n+2|BETA\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dir.read("b.txt"), "alpha\nBETA\ngamma\n");
  EXPECT_TRUE(r->text.starts_with("created new.txt\nupdated b.txt\n\nb.txt: ")) << r->text;
}

// Two blocks that only an approximate strategy finds: each hunk changes the
// middle line of a block and names it slightly wrong.
const std::string NEAR_MISS_FILE =
    "fn one() {\n  let a = 1;\n  let b = 2;\n  let c = 3;\n}\n\nfn two() {\n  let d = 4;\n  let e = 5;\n  let f = 6;\n}\n";
// The hunks say 22 and 55 where the file has 2 and 5, so an exact search for either block fails.
// The bare @@ lines give no hint to help.
const std::string NEAR_MISS_PATCH =
    "*** Update File: a.txt\n@@\n fn one() {\n   let a = 1;\n-  let b = 22;\n+  let b = 7;\n   let c = 3;\n }\n"
    "@@\n fn two() {\n   let d = 4;\n-  let e = 55;\n+  let e = 8;\n   let f = 6;\n }\n";

// The cells one edit of the first block costs the matcher.
uint64_t first_hunk_cells() {
  // The matcher counts its work down from this shared number, so the drop is the cost. The start
  // is far above what so small a text needs and does not limit the search. The old and new strings
  // are those of the first hunk in NEAR_MISS_PATCH.
  uint64_t left = uint64_t{1} << 40;
  auto m = match_edit(NEAR_MISS_FILE, "fn one() {\n  let a = 1;\n  let b = 22;\n  let c = 3;\n}",
                      "fn one() {\n  let a = 1;\n  let b = 7;\n  let c = 3;\n}", false, {.shared_cells = &left});
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns a number.
  EXPECT_TRUE(m) << m.error();
  return (uint64_t{1} << 40) - left;
}

// The hunks of one patch draw on one matching budget, and Stop reaches them.
TEST_F(PatchApply, HunksShareOneMatchingBudgetAndStop) {
  const uint64_t one = first_hunk_cells();
  // With a cost of zero, both budgets below would be zero and the rows would prove nothing.
  ASSERT_GT(one, 0u);
  std::atomic<bool> stop{false}, stopped{true};
  struct Case {
    const char* name;
    // The two blocks are alike in size, so their costs are close. If one costs 100 cells, a budget
    // of 300 covers both, while 150 leaves about 50 for the second hunk, which then fails. A
    // separate budget of 150 per hunk would let both pass, so the second row shows that they share
    // one.
    MatchLimits limits;
    bool applies;
  } cases[] = {
      {"budget for both hunks", {.work_cells = one * 3}, true},
      {"budget for one hunk", {.work_cells = one + one / 2}, false},
      {"not stopped", {.cancel = &stop}, true},
      {"stopped", {.cancel = &stopped}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, since a patch that applies changes the file.
    dir.write("a.txt", NEAR_MISS_FILE);
    auto r = apply_patch(NEAR_MISS_PATCH, dir.path(), c.limits);
    EXPECT_EQ(bool(r), c.applies) << (r ? r->text : r.error());
    if (c.applies)
      EXPECT_EQ(dir.read("a.txt"), "fn one() {\n  let a = 1;\n  let b = 7;\n  let c = 3;\n}\n\n"
                                   "fn two() {\n  let d = 4;\n  let e = 8;\n  let f = 6;\n}\n");
    else
      EXPECT_EQ(dir.read("a.txt"), NEAR_MISS_FILE);
  }
}

// Validation passes because blocker/x.txt does not exist. The failure comes later, when a folder
// is needed where a plain file named blocker stands.
TEST_F(PatchApply, WriteFailureAfterValidationLeavesNoHalfWrittenFile) {
  dir.write("a.txt", "before\n");
  dir.write("blocker", "a file where a folder is expected\n");
  auto r = apply("*** Update File: a.txt\n-before\n+after\n*** Add File: blocker/x.txt\n+x\n");
  ASSERT_FALSE(r);
  // This message gives the full resolved path, where validation errors repeat the path as written
  // in the patch.
  EXPECT_EQ(r.error(), "Apply failed at " + (dir.path() / "blocker/x.txt").string() +
                           " after validation (some files may already be written; check with git diff): Not a directory");
  // Staged first: the update that came before the failure was not put in place.
  EXPECT_EQ(dir.read("a.txt"), "before\n");
  // Looks through the top folder for staging files left behind by the failed run.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

// The old file x has to leave the disk before a folder of that name can be made, so deletions and
// moves cannot all be put off until the new files are in place.
TEST_F(PatchApply, AFileGivesWayToAFolderOfTheSameName) {
  struct Case {
    const char* name;
    std::string patch;
    std::map<std::string, std::string> after;  // files by path; "" for a folder
    std::vector<std::string> gone;
  } cases[] = {
      {"delete then add inside", "*** Delete File: x\n*** Add File: x/y.txt\n+y\n", {{"x/y.txt", "y\n"}}, {}},
      {"move away then add inside", "*** Move File: x -> z.txt\n*** Add File: x/deeper/y.txt\n+y\n",
       {{"z.txt", "was x\n"}, {"x/deeper/y.txt", "y\n"}}, {}},
      {"update, delete, add inside", "*** Update File: keep.txt\n-k\n+K\n*** Delete File: x\n*** Add File: x/y.txt\n+y\n",
       {{"keep.txt", "K\n"}, {"x/y.txt", "y\n"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own folder, because a successful patch turns x into a directory and the
    // next row could not write a file there.
    TempDir fresh;
    fresh.write("x", "was x\n");
    fresh.write("keep.txt", "k\n");
    auto r = apply_patch(c.patch, fresh.path());
    ASSERT_TRUE(r) << r.error();
    for (const auto& [path, text] : c.after) EXPECT_EQ(fresh.read(path), text) << path;
    EXPECT_TRUE(fs::is_directory(fresh.path() / "x"));
  }
}

TEST_F(PatchApply, PathsHoldingANulByteTouchNothing) {
  dir.write("a.txt", "a\n");
  dir.write("b.txt", "b\n");
  // The length is passed because a plain C string would end at the NUL: five characters of
  // "a.txt", the NUL itself and four of "-old" make 10.
  const std::string nul("a.txt\0-old", 10);
  // System calls would read such a path as "a.txt", a file that exists here, so an unchecked patch
  // would hit the wrong file. Move is tried with the bad path on either side.
  for (std::string patch : {"*** Delete File: " + nul + "\n", "*** Add File: " + nul + "\n+x\n",
                            "*** Update File: " + nul + "\n-a\n+A\n", "*** Move File: b.txt -> " + nul + "\n",
                            "*** Move File: " + nul + " -> c.txt\n"}) {
    SCOPED_TRACE(patch);
    auto r = apply(patch);
    ASSERT_FALSE(r);
    // The NUL is printed as a backslash and a zero, which keeps the message readable and whole.
    EXPECT_EQ(r.error(), "Patch validation failed (no files were modified):\n  - a.txt\\0-old: a path cannot hold a NUL byte");
    EXPECT_EQ(dir.read("a.txt"), "a\n");
    EXPECT_EQ(dir.read("b.txt"), "b\n");
    EXPECT_FALSE(exists("c.txt"));
  }
}

// Opening a pipe for reading blocks until a writer appears, so the file type has to be checked
// before the content is read; otherwise this test would hang.
TEST_F(PatchApply, TargetsThatAreNoRegularFilesAreRefused) {
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  auto r = apply("*** Update File: pipe\n-a\n+b\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Patch validation failed (no files were modified):\n  - pipe: not a regular file");
}

// Both spellings resolve to top.txt in the folder, so the Update finds the text the Add has just
// planned. The result text keeps the two spellings, while the written list names the file once.
TEST_F(PatchApply, ClimbingPathsNameTheSameTarget) {
  dir.write("sub/keep.txt", "k\n");
  auto r = apply("*** Add File: sub/../top.txt\n+t\n*** Update File: sub\\..\\top.txt\n-t\n+T\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dir.read("top.txt"), "T\n");
  EXPECT_EQ(r->text, "created sub/../top.txt\nupdated sub\\..\\top.txt");
  EXPECT_EQ(r->written, std::vector<fs::path>{dir.path() / "top.txt"});
}

TEST(PatchTool, RecordsAndLintsWrittenFiles) {
  TempDir dir;
  dir.write("gone.txt", "x\n");
  ToolContext ctx{.folder = dir.path(), .home = {}, .state = std::make_shared<SharedToolState>(), .delegate_hook = {}};
  // The second file is deliberately broken JSON. It is still written, and the lint report is
  // appended to the text without making the call an error.
  ToolOutput out = tool_patch(
      {{"patch", "*** Add File: ok.txt\n+fine\n*** Add File: bad.json\n+{\"a\": \n*** Delete File: gone.txt\n"}}, ctx);
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_TRUE(out.text.starts_with("created ok.txt\ncreated bad.json\ndeleted gone.txt\n\nLint errors after this write"))
      << out.text;
  // Files the patch wrote are recorded in the shared state as read, and the deleted one is not.
  const auto& read = ctx.state->state.read_files;
  EXPECT_TRUE(read.contains(dir.path() / "ok.txt"));
  EXPECT_TRUE(read.contains(dir.path() / "bad.json"));
  EXPECT_FALSE(read.contains(dir.path() / "gone.txt"));
  EXPECT_TRUE(read.at(dir.path() / "ok.txt").has_value());

  // The tool hands the turn's Stop to the matcher.
  std::atomic<bool> stop{true};
  // The context holds a pointer to the flag, so changing the flag between calls is enough to stop
  // or release the next one.
  ctx.cancel = &stop;
  dir.write("a.txt", NEAR_MISS_FILE);
  EXPECT_TRUE(tool_patch({{"patch", NEAR_MISS_PATCH}}, ctx).is_error);
  EXPECT_EQ(dir.read("a.txt"), NEAR_MISS_FILE);
  stop = false;
  EXPECT_FALSE(tool_patch({{"patch", NEAR_MISS_PATCH}}, ctx).is_error);

  // A patch argument that is not a string ends in the same message as an empty patch instead of a
  // type error.
  EXPECT_EQ(tool_patch({{"patch", 5}}, ctx),
            ToolOutput::error("Patch validation failed (no files were modified):\n"
                              "  - Patch contains no changes (only context lines were provided)"));
}
