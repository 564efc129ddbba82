/*
 * Tests tool_edit_file through its replies and the file left on disk. An edit needs a record that
 * the file was read, so most tests go through seen(), which writes the file and reads it with the
 * read tool, and then call edit() with the same context. That context holds the read records, the
 * folder that relative paths start from and the stop flag. The last test checks edited_excerpt,
 * the numbered window that an approximate match adds to its reply.
 */
#include "tools/edit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "support/temp_home.h"
#include "tools/files.h"
#include "tools/handlers.h"

using namespace brinvel;
using brinvel::testing::TempDir;

namespace {

const std::string NO_CHANGE = "no change: new_string is already in the file (this edit was applied earlier)";
// Full reply texts are kept here because the tests compare whole replies; a change of wording in
// the tool has to be repeated in these constants.
const std::string N1 =
    "old_string carried read_file's line-number prefixes (`N|`); they were stripped before matching. Send file "
    "text without the `N|` gutter next time.";
std::string n2(const char* strategy) {
  return std::string("Non-exact match (strategy: ") + strategy +
         "). The edit span was located approximately, not matched to old_string's literal boundaries: check the "
         "result below to confirm the change landed exactly where intended.";
}

class EditFileTest : public ::testing::Test {
 protected:
  EditFileTest() : ctx_{dir_.path(), dir_.path() / "home", std::make_shared<SharedToolState>(), {}} {}

  // Writes a file and reads it with read_file, as the model would before editing.
  std::string seen(const std::string& rel, const std::string& content) {
    dir_.write(rel, content);
    // This read is what records the file. Without it the guard would refuse the edit before any
    // matching.
    EXPECT_FALSE(tool_read_file(json{{"path", rel}}, ctx_).is_error);
    // Returns the absolute path, since replies name the file that way even when the call used a
    // relative one.
    return (dir_.path() / rel).string();
  }
  ToolOutput edit(const std::string& rel, const std::string& old_text, const std::string& new_text,
                  json replace_all = nullptr) {
    json input{{"path", rel}, {"old_string", old_text}, {"new_string", new_text}};
    // replace_all is raw JSON, so that a test can send a value of the wrong type; null leaves the
    // key out of the input.
    if (!replace_all.is_null()) input["replace_all"] = replace_all;
    return tool_edit_file(input, ctx_);
  }

  // Must stay declared before ctx_: members are built in declaration order, and ctx_ is
  // initialised from dir_'s path.
  TempDir dir_;
  ToolContext ctx_;
};

// Stop reaches the matcher: an edit that only an approximate strategy would
// locate is not applied once the turn is stopped.
TEST_F(EditFileTest, StopEndsApproximateMatching) {
  const std::string content = "begin\n  alpha();\n  beta();\nend\n";
  std::string path = seen("a.txt", content);
  // The flag is set before the call, so the matcher sees the stop from the start. The context
  // keeps a pointer to it, which is why clearing it below is enough for the second call.
  std::atomic<bool> stop{true};
  ctx_.cancel = &stop;
  auto out = edit("a.txt", "begin\n  alpha();\n  gamma();\nend", "done");
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("Could not find a match for old_string in the file")) << out.text;
  EXPECT_EQ(dir_.read("a.txt"), content);
  stop = false;
  // The same call now succeeds, which shows that the stop alone held it back. The old text says
  // gamma where the file says beta, so an exact match is impossible. It also ends before the last
  // newline, so that newline stays and the file becomes "done\n".
  out = edit("a.txt", "begin\n  alpha();\n  gamma();\nend", "done");
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(dir_.read("a.txt"), "done\n");
}

TEST_F(EditFileTest, Replies) {
  struct Case {
    const char* what;
    std::string file;
    std::string old_text, new_text;
    json replace_all;
    std::string reply_tail;  // after "edited <path> "
    std::string result;
  } cases[] = {
      {"exact, one replacement", "int x = 1;\n", "x = 1", "x = 2", nullptr, "(1 replacement)", "int x = 2;\n"},
      {"exact, replace_all", "x x x\n", "x", "yy", true, "(3 replacements)", "yy yy yy\n"},
      {"line_trimmed names its strategy", "  a\n  b\n", "a\nb", "c", nullptr,
       "(1 replacement, matched by line_trimmed)", "  c\n"},
      {"gutter stripped", "l1\nfoo\nbar\n", "2|foo\n3|bar", "2|foo\n3|baz", nullptr, "(1 replacement)\n" + N1,
       "l1\nfoo\nbaz\n"},
      {"context_aware on line 1: excerpt of lines 1 to 5", "say \"hello there\"\nl2\nl3\nl4\nl5\nl6\nl7\n",
       "say \"hello thare\"", "say \"hi\"", nullptr,
       "(1 replacement, matched by context_aware)\n" + n2("context_aware") +
           "\n1|say \"hi\"\n2|l2\n3|l3\n4|l4\n5|l5",
       "say \"hi\"\nl2\nl3\nl4\nl5\nl6\nl7\n"},
      {"block_anchor in the middle: two lines either side", "a\nb\nc\nfn x() {\n  one;\n  two;\n}\nd\ne\nf\n",
       "fn x() {\n  one;\n  tw0;\n}", "fn x() {\n  three;\n}", nullptr,
       "(1 replacement, matched by block_anchor)\n" + n2("block_anchor") +
           "\n2|b\n3|c\n4|fn x() {\n5|  three;\n6|}\n7|d\n8|e",
       "a\nb\nc\nfn x() {\n  three;\n}\nd\ne\nf\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A file of its own for every case, so no read record or content carries over from the one
    // before.
    std::string rel = "dir/f" + std::to_string(n++) + ".txt";
    std::string path = seen(rel, c.file);
    EXPECT_EQ(edit(rel, c.old_text, c.new_text, c.replace_all), ToolOutput::ok("edited " + path + " " + c.reply_tail))
        << c.what;
    EXPECT_EQ(dir_.read(rel), c.result) << c.what;
  }
}

TEST_F(EditFileTest, MatcherErrorsPassThroughAndReplaceAllNeedsTrue) {
  seen("f.txt", "x x\n");
  EXPECT_EQ(edit("f.txt", "x", "y", "true"),
            ToolOutput::error("Found 2 matches for old_string. Provide more context to make it unique, or set "
                              "replace_all. Matches:\n  L1: x x\n  L1: x x"));
  EXPECT_EQ(edit("f.txt", "", "y"), ToolOutput::error(
                                        "old_string is empty: nothing to match. Set old_string to the exact existing "
                                        "text the replacement should replace (read the file first if unsure). To "
                                        "create or fully rewrite a file, use write_file. Do not re-send this call "
                                        "unchanged."));
  EXPECT_EQ(dir_.read("f.txt"), "x x\n");
}

TEST_F(EditFileTest, NoChangeWhenAlreadyApplied) {
  std::string path = seen("f.txt", "alpha\nbeta\n");
  ASSERT_FALSE(edit("f.txt", "beta", "gamma delta").is_error);
  // Taken after the first edit, so the comparison below covers just the repeated one.
  struct stat before{};
  ::stat(path.c_str(), &before);
  // beta is gone by now, but the new text is in the file, so the repeated call is reported as a
  // success and not as a missing match.
  EXPECT_EQ(edit("f.txt", "beta", "gamma delta"), ToolOutput::ok(NO_CHANGE));
  EXPECT_EQ(dir_.read("f.txt"), "alpha\ngamma delta\n");
  struct stat after{};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  // Old equals new and is present: the matcher refuses, the edit is done.
  EXPECT_EQ(edit("f.txt", "gamma delta", "gamma delta"), ToolOutput::ok(NO_CHANGE));

  // A short new text proves nothing: the matcher's error stands.
  seen("g.txt", "alpha\nbeta\n");
  // Differs from the first file only in the length of the new text: "gamma" is too short to count
  // as a sign of an earlier edit, while "gamma delta" was long enough.
  ASSERT_FALSE(edit("g.txt", "beta", "gamma").is_error);
  EXPECT_EQ(edit("g.txt", "beta", "gamma"), ToolOutput::error("Could not find a match for old_string in the file"));

  // After an approximate match, a new text already present means done.
  seen("h.txt", "say \"hello there\"\nsay \"hi there!\"\n");
  EXPECT_EQ(edit("h.txt", "say \"hello thare\"", "say \"hi there!\""), ToolOutput::ok(NO_CHANGE));
  EXPECT_EQ(dir_.read("h.txt"), "say \"hello there\"\nsay \"hi there!\"\n");
}

TEST_F(EditFileTest, GuardAndUnreadableFiles) {
  // Written without seen(), so no read is on record and the guard has to refuse.
  fs::path p = dir_.write("unread.txt", "x\n");
  EXPECT_EQ(edit("unread.txt", "x", "y"),
            ToolOutput::error(p.string() + " exists but has not been read in this session. Read it with read_file "
                                           "first, then edit it."));

  std::string seen_path = seen("seen.txt", "x\n");
  dir_.write("seen.txt", "changed\n");
  // Sets the modification time outright, because a rewrite right after the read could fall on the
  // same timestamp and look unchanged. UTIME_OMIT leaves the access time alone. The new time is
  // older than the recorded one, so the guard has to react to a difference and not just to a newer
  // file.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, seen_path.c_str(), times, 0), 0);
  EXPECT_EQ(edit("seen.txt", "changed", "y"),
            ToolOutput::error(seen_path + " changed on disk since you last read it. Read it again before editing."));

  fs::path bin = dir_.write("bin.dat", "ok\xff\n");
  // The read tool refuses this file, so the record is made by hand; otherwise the edit would stop
  // at the guard and never reach the UTF-8 check. The bad byte follows "ok", hence offset 2.
  mark_file_read(ctx_, bin);
  EXPECT_EQ(edit("bin.dat", "ok", "no"),
            ToolOutput::error(bin.string() + ": stream did not contain valid UTF-8 (invalid byte at offset 2)"));
  EXPECT_EQ(dir_.read("bin.dat"), "ok\xff\n");

  // A file that does not exist gets the system's error, not the advice to read it first.
  EXPECT_EQ(edit("missing.txt", "a", "b"),
            ToolOutput::error((dir_.path() / "missing.txt").string() + ": No such file or directory"));
}

TEST_F(EditFileTest, EditRecordsTheFileAndLints) {
  std::string path = seen("app.py", "x = 1\n");
  ToolOutput out = edit("app.py", "x = 1", "x = (");
  ASSERT_FALSE(out.is_error) << out.text;
  // The edit counts as done even though it breaks the syntax: the errors are added to a successful
  // reply and the file keeps the new text. Python's wording can vary, so the test looks only for
  // the name of the error.
  EXPECT_TRUE(out.text.starts_with("edited " + path + " (1 replacement)\n\nLint errors after this write (fix them):\n"))
      << out.text;
  EXPECT_NE(out.text.find("SyntaxError"), std::string::npos) << out.text;
  // The edit recorded the new time, so a second edit needs no read.
  EXPECT_EQ(edit("app.py", "x = (", "x = 2"), ToolOutput::ok("edited " + path + " (1 replacement)"));
  EXPECT_EQ(dir_.read("app.py"), "x = 2\n");
}

TEST(EditedExcerpt, Window) {
  std::string text = "1\n2\n3\n4\n5\n6\n7\n8\n9\n";
  EXPECT_EQ(edited_excerpt(text, 0, 1), "1|1\n2|2\n3|3\n4|4\n5|5");
  EXPECT_EQ(edited_excerpt(text, 2, 3), "1|1\n2|2\n3|3\n4|4\n5|5");
  EXPECT_EQ(edited_excerpt(text, 8, 11), "3|3\n4|4\n5|5\n6|6\n7|7\n8|8");  // lines 5-6
  EXPECT_EQ(edited_excerpt(text, 16, 17), "7|7\n8|8\n9|9");               // near the end
  EXPECT_EQ(edited_excerpt("a\r\nb", 0, 0), "1|a\n2|b");
}

}  // namespace
