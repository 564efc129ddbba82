/*
 * Tests the file tools against a temporary folder: reading in windows, writing behind the
 * read-before-write guard, and the syntax check that follows a write. The tests share a pattern:
 * the fixture's context remembers which files were read and when they were last changed, and a
 * write or edit to an existing file is checked against that record. So a test either reads a file
 * first, marks it as read by hand, or expects the refusal. The tests at the end cover the helpers
 * that run a checker and split text into lines.
 */
#include "tools/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent/agent.h"
#include "base/files.h"
#include "support/temp_home.h"
#include "tools/handlers.h"
#include "tools/registry.h"

using namespace brinvel;
using brinvel::testing::TempDir;

namespace {

class FileToolsTest : public ::testing::Test {
 protected:
  FileToolsTest() : ctx_{dir_.path(), dir_.path() / "home", std::make_shared<SharedToolState>(), {}} {}

  ToolOutput read(const json& input) { return tool_read_file(input, ctx_); }
  ToolOutput write(const std::string& path, const std::string& content) {
    return tool_write_file(json{{"path", path}, {"content", content}}, ctx_);
  }
  // Looks up the exact path in the read records, taking the lock that guards the shared state.
  bool recorded(const fs::path& p) {
    std::lock_guard lock(ctx_.state->mutex);
    return ctx_.state->state.read_files.contains(p);
  }
  std::string path(const std::string& rel) const { return (dir_.path() / rel).string(); }

  // Declared before ctx_, which is initialised from its path.
  TempDir dir_;
  ToolContext ctx_;
};

TEST_F(FileToolsTest, ReadWindows) {
  dir_.write("three.txt", "a\nb\nc\n");
  // Has no newline at its end, yet the last line counts: the notes say "of 5".
  dir_.write("five.txt", "1\n2\n3\n4\n5");
  dir_.write("crlf.txt", "x\r\ny\r\n");
  dir_.write("empty.txt", "");
  dir_.write("eight.txt", "1\n2\n3\n4\n5\n6\n7\n8\n");
  dir_.write("controls.txt", "\tcol\x01umn\n");
  struct Case {
    const char* what;
    json input;
    std::string expected;
  } cases[] = {
      {"whole file, no note", {{"path", "three.txt"}}, "1|a\n2|b\n3|c"},
      {"from offset 2", {{"path", "three.txt"}, {"offset", 2}}, "2|b\n3|c\n(lines 2-3 of 3; use offset to read more)"},
      {"limit 2 of 5", {{"path", "five.txt"}, {"limit", 2}}, "1|1\n2|2\n(lines 1-2 of 5; use offset to read more)"},
      {"offset past the end", {{"path", "three.txt"}, {"offset", 10}}, "(no lines in that range; the file has 3 lines)"},
      {"offset 0 reads from 1", {{"path", "three.txt"}, {"offset", 0}}, "1|a\n2|b\n3|c"},
      {"negative offset reads from 1", {{"path", "three.txt"}, {"offset", -3}}, "1|a\n2|b\n3|c"},
      {"negative limit reads 2000", {{"path", "three.txt"}, {"limit", -1}}, "1|a\n2|b\n3|c"},
      {"limit 0", {{"path", "three.txt"}, {"limit", 0}}, "(no lines in that range; the file has 3 lines)"},
      {"the file's own numbers", {{"path", "eight.txt"}, {"offset", 5}, {"limit", 2}},
       "5|5\n6|6\n(lines 5-6 of 8; use offset to read more)"},
      {"carriage returns dropped", {{"path", "crlf.txt"}}, "1|x\n2|y"},
      {"empty file", {{"path", "empty.txt"}}, "(no lines in that range; the file has 0 lines)"},
      {"tabs and control characters pass", {{"path", "controls.txt"}}, "1|\tcol\x01umn"},
      {"absolute path", {{"path", path("three.txt")}, {"limit", 1}},
       "1|a\n(lines 1-1 of 3; use offset to read more)"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.input), ToolOutput::ok(c.expected)) << c.what;
  EXPECT_TRUE(recorded(dir_.path() / "three.txt"));  // recorded whatever the range
  EXPECT_TRUE(recorded(dir_.path() / "empty.txt"));
}

TEST_F(FileToolsTest, ReadCutsLongLinesAtCharacterBoundaries) {
  std::string ascii(2001, 'a');
  // Lines are limited to 2000 bytes, and a cut there would split the two-byte é, so this line has
  // to end at 1999. The line of exactly 2000 bytes stays whole and gets no mark.
  std::string wide = std::string(1999, 'b') + "\u00e9" + "c";  // é spans bytes 1999 and 2000
  std::string exact(2000, 'd');
  dir_.write("long.txt", ascii + "\n" + wide + "\n" + exact + "\n");
  EXPECT_EQ(read({{"path", "long.txt"}}),
            ToolOutput::ok("1|" + std::string(2000, 'a') + "... [truncated]\n2|" + std::string(1999, 'b') +
                           "... [truncated]\n3|" + exact));
  EXPECT_EQ(numbered_line(7, "x"), "7|x");
}

TEST_F(FileToolsTest, ReadFailuresRecordNothing) {
  dir_.write("bad.bin", "ok\xff\xfe");
  fs::create_directory(dir_.path() / "folder");
  EXPECT_EQ(read({{"path", "missing.txt"}}), ToolOutput::error(path("missing.txt") + ": No such file or directory"));
  EXPECT_EQ(read({{"path", "folder"}}), ToolOutput::error(path("folder") + ": Is a directory"));
  EXPECT_EQ(read({{"path", "bad.bin"}}),
            ToolOutput::error(path("bad.bin") + ": stream did not contain valid UTF-8 (invalid byte at offset 2)"));
  // A failed read must leave no record, or a later write could replace a file whose text was never
  // shown.
  EXPECT_FALSE(recorded(dir_.path() / "bad.bin"));
  EXPECT_FALSE(recorded(dir_.path() / "missing.txt"));

  // A sparse file just over the limit: refused by its size, never loaded.
  fs::path big = dir_.path() / "big.log";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // 64 << 20 is 67108864 bytes, so this is one byte over the limit. ftruncate sets the size
  // without writing data, which keeps the test quick.
  ASSERT_EQ(::ftruncate(fd, (64 << 20) + 1), 0);
  ::close(fd);
  EXPECT_EQ(read({{"path", "big.log"}}),
            ToolOutput::error(big.string() + ": file too large to read as text (67108865 bytes; the limit is 64 MiB)"));
}

TEST_F(FileToolsTest, WriteCreatesFoldersAndCountsLines) {
  EXPECT_EQ(write("new/deeper/a.txt", "one\ntwo\n"), ToolOutput::ok("wrote " + path("new/deeper/a.txt") + " (2 lines)"));
  EXPECT_EQ(dir_.read("new/deeper/a.txt"), "one\ntwo\n");
  EXPECT_EQ(write("empty.txt", ""), ToolOutput::ok("wrote " + path("empty.txt") + " (0 lines)"));
  // Counts two lines although the second has no newline; the carriage return does not affect the
  // count.
  EXPECT_EQ(write("crlf.txt", "a\r\nb"), ToolOutput::ok("wrote " + path("crlf.txt") + " (2 lines)"));
  EXPECT_EQ(dir_.read("crlf.txt"), "a\r\nb");  // byte for byte

  dir_.write("plain", "x");
  EXPECT_EQ(tool_read_file(json{{"path", "plain"}}, ctx_).is_error, false);
  // The parent of this path is a regular file, so the folder cannot be created and the system's
  // error has to come through.
  ToolOutput under_file = write("plain/inner.txt", "y");
  EXPECT_TRUE(under_file.is_error);
  EXPECT_NE(under_file.text.find("Not a directory"), std::string::npos) << under_file.text;
}

TEST_F(FileToolsTest, ReadBeforeWriteGuard) {
  fs::path p = dir_.write("kept.txt", "old\n");
  std::string refused = p.string() + " exists but has not been read in this session. Read it with read_file first, "
                                     "then edit it.";
  EXPECT_EQ(write("kept.txt", "new\n"), ToolOutput::error(refused));
  // The refusal has to come before the file is touched.
  EXPECT_EQ(dir_.read("kept.txt"), "old\n");

  ASSERT_FALSE(read({{"path", "kept.txt"}}).is_error);
  EXPECT_FALSE(write("kept.txt", "new\n").is_error);
  EXPECT_FALSE(write("kept.txt", "newer\n").is_error);  // the write recorded its own time

  // Someone else changes the file: its modification time moves.
  dir_.write("kept.txt", "edited elsewhere\n");
  // An explicit time avoids depending on the clock's resolution, since two writes in quick
  // succession may get the same timestamp. It is older than the recorded one, so a difference in
  // either direction must count as a change.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(write("kept.txt", "mine\n"),
            ToolOutput::error(p.string() + " changed on disk since you last read it. Read it again before editing."));
  EXPECT_EQ(dir_.read("kept.txt"), "edited elsewhere\n");
  // Reading again replaces the old record, and the same write is then accepted.
  ASSERT_FALSE(read({{"path", "kept.txt"}}).is_error);
  EXPECT_FALSE(write("kept.txt", "mine\n").is_error);

  // Another spelling of the same file is another record.
  EXPECT_TRUE(write("./kept.txt", "x").is_error);

  fs::create_directory(dir_.path() / "folder");
  // The guard comes first, so a folder gets the same refusal as an unread file and not an error
  // about its type.
  EXPECT_EQ(write("folder", "x"), ToolOutput::error(path("folder") + " exists but has not been read in this session. "
                                                                     "Read it with read_file first, then edit it."));
}

TEST_F(FileToolsTest, ReadAndEditRefuseWhatIsNotARegularFile) {
  // A FIFO would block the read forever and /dev/zero would never end.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  for (std::string target : {path("pipe"), std::string("/dev/zero")}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(read({{"path", target}}), ToolOutput::error(target + ": not a regular file"));
    // Without this mark the edit would stop at the read guard, and the check for a regular file
    // would go untested.
    mark_file_read(ctx_, target);  // as if it had been read once
    EXPECT_EQ(tool_edit_file({{"path", target}, {"old_string", "a"}, {"new_string", "b"}}, ctx_),
              ToolOutput::error(target + ": not a regular file"));
  }
}

TEST_F(FileToolsTest, PathsHoldingANulByteAreRefusedBeforeTheDisk) {
  dir_.write("a.txt", "kept\n");
  auto tools = build_tool_registry();
  // Goes through the registry and run_one_tool rather than the handler functions. If a tool were
  // renamed, the "no tool" error would fail the check on the message instead of passing as just
  // another error.
  auto run = [&](const std::string& name, json input) {
    for (const auto& t : tools)
      if (t.name == name) return run_one_tool(t, input, ctx_);
    return ToolOutput::error("no tool");
  };
  // The explicit lengths keep the NUL and what follows it; built from a plain literal, the strings
  // would end at "a.txt" and "sub". The first has 5 + 1 + 4 = 10 bytes, the second 3 + 1 + 11 =
  // 15.
  const std::string nul_path("a.txt\0-old", 10), nul_folder("sub\0dir/new.txt", 15);
  struct Case {
    std::string tool;
    json input;
  } cases[] = {
      {"read_file", {{"path", nul_path}}},
      {"write_file", {{"path", nul_path}, {"content", "x"}}},
      {"write_file", {{"path", nul_folder}, {"content", "x"}}},
      {"edit_file", {{"path", nul_path}, {"old_string", "kept"}, {"new_string", "gone"}}},
      {"glob", {{"pattern", "*"}, {"path", nul_folder}}},
      {"grep", {{"pattern", "kept"}, {"path", nul_path}}},
      {"web_fetch", {{"url", "http://127.0.0.1:1/"}, {"save_to", nul_path}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto out = run(c.tool, c.input);
    EXPECT_TRUE(out.is_error);
    EXPECT_NE(out.text.find("a path cannot hold a NUL byte"), std::string::npos) << out.text;
  }
  // The system's file calls stop at a NUL, so a path that got through would have reached a.txt,
  // and the folder case would have created sub.
  EXPECT_EQ(dir_.read("a.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "sub"));
  // The layers below refuse it as well.
  EXPECT_FALSE(write_file_atomic(dir_.path() / nul_path, "x"));
  EXPECT_EQ(dir_.read("a.txt"), "kept\n");
}

TEST_F(FileToolsTest, WriteKeepsModeAndWritesThroughLinks) {
  fs::path target = dir_.write("target.sh", "echo 1\n");
  ::chmod(target.c_str(), 0750);
  // The link's target is relative and is resolved from the folder that holds the link.
  fs::create_symlink("target.sh", dir_.path() / "link.sh");
  // Read under the link's name, because records go by the path as spelled and the write below uses
  // that name.
  ASSERT_FALSE(read({{"path", "link.sh"}}).is_error);
  EXPECT_FALSE(write("link.sh", "echo 2\n").is_error);
  // The link must still be a link: replacing the path itself would leave a regular file here and
  // the target unchanged.
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link.sh"));
  EXPECT_EQ(dir_.read("target.sh"), "echo 2\n");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The target had its mode set to 0750 before the write, and the new content must not reset it to
  // a default.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(FileToolsTest, LintAfterWrite) {
  const std::string header = "\n\nLint errors after this write (fix them):\n";
  // The extension picks the checker and is matched by case, so bad.JSON and notes.txt get no check
  // although their content is broken. In bad.json the closing brace after the trailing comma is
  // the ninth character, hence column 9.
  struct Case {
    const char* file;
    const char* content;
    int lines;
    const char* expected_in_block;  // nullptr: no block
  } cases[] = {
      {"bad.js", "function f( {\n", 1, "SyntaxError"},
      {"bad.mjs", "export const = 1;\n", 1, "SyntaxError"},
      {"bad.py", "def f(:\n  pass\n", 2, "SyntaxError"},
      {"bad.json", "{\"a\": 1,}\n", 1, "parse error at line 1, column 9"},
      {"good.js", "const a = 1;\n", 1, nullptr},
      {"good.py", "x = 1\n", 1, nullptr},
      {"good.json", "{\"a\": [1, 2]}\n", 1, nullptr},
      {"bad.JSON", "{oops", 1, nullptr},
      {"notes.txt", "function f( {", 1, nullptr},
      {"noext", "{oops", 1, nullptr},
  };
  for (const Case& c : cases) {
    ToolOutput out = write(c.file, c.content);
    ASSERT_FALSE(out.is_error) << c.file << ": " << out.text;  // lint never fails a write
    std::string plain = "wrote " + path(c.file) + " (" + std::to_string(c.lines) + " lines)";
    if (!c.expected_in_block) {
      // Equality, not a prefix check: a file that passes, or has no checker, must add nothing to
      // the reply.
      EXPECT_EQ(out.text, plain) << c.file;
      continue;
    }
    ASSERT_TRUE(out.text.starts_with(plain + header)) << c.file << ": " << out.text;
    EXPECT_NE(out.text.find(c.expected_in_block), std::string::npos) << c.file << ": " << out.text;
    EXPECT_NE(out.text.back(), '\n') << c.file << ": the output is trimmed";
  }
}

// The syntax check runs in the program's current folder; a module written
// there must not stand in for the one the check imports.
TEST_F(FileToolsTest, PythonCheckImportsNoModuleFromTheCurrentFolder) {
  // Shadows Python's own ast module. If the check imported this one, it would leave the file
  // shadow-ran in the current folder.
  dir_.write("ast.py", "open('shadow-ran', 'w').write('x')\n");
  fs::path saved = fs::current_path();
  fs::current_path(dir_.path());
  ToolOutput out = write("good.py", "x = 1\n");
  // The current folder belongs to the whole process, so it is put back before anything is checked;
  // the temporary folder goes away with the fixture.
  fs::current_path(saved);
  EXPECT_EQ(out, ToolOutput::ok("wrote " + path("good.py") + " (1 lines)"));
  EXPECT_FALSE(fs::exists(dir_.path() / "shadow-ran"));
}

TEST_F(FileToolsTest, MissingCheckersAreSilent) {
  // Copied into a string, because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  // An empty folder as the whole PATH means no checker can be found. Both writes run before PATH
  // is restored, and the checks come after, so a failure cannot leave the changed PATH to later
  // tests.
  TempDir empty_bin;
  ::setenv("PATH", empty_bin.path().c_str(), 1);
  ToolOutput py = write("bad.py", "def f(:\n");
  ToolOutput js = write("bad.js", "function f( {\n");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(py, ToolOutput::ok("wrote " + path("bad.py") + " (1 lines)"));
  EXPECT_EQ(js, ToolOutput::ok("wrote " + path("bad.js") + " (1 lines)"));
}

TEST(RunLintCommand, OutputOnlyWhenTheCheckerFails) {
  TempDir dir;
  fs::path file = dir.write("f.txt", "x");
  // The last "sh" becomes $0 of the script, so the file that run_lint_command appends arrives as
  // $1, which the next case prints. Standard output and standard error are both captured.
  EXPECT_EQ(run_lint_command("sh", {"-c", "echo out; echo err >&2; exit 3", "sh"}, file), "out\nerr\n");
  EXPECT_EQ(run_lint_command("sh", {"-c", "echo \"$1\"; exit 1", "sh"}, file), file.string() + "\n");
  // A checker that succeeds gives no result even when it prints something, and a program that
  // cannot be found is treated the same way, so a missing checker looks like a pass.
  EXPECT_EQ(run_lint_command("sh", {"-c", "echo fine; exit 0", "sh"}, file), std::nullopt);
  EXPECT_EQ(run_lint_command("no-such-checker-here", {}, file), std::nullopt);
}

TEST(TextLines, LineRule) {
  // A newline ends a line and does not start another, so "word\n" is one line and "\n" is one
  // empty line, while empty text has none. The carriage return before a newline is dropped.
  EXPECT_EQ(text_lines(""), std::vector<std::string_view>{});
  EXPECT_EQ(text_lines("word\n"), std::vector<std::string_view>{"word"});
  EXPECT_EQ(text_lines("a\r\nb"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(text_lines("\n"), std::vector<std::string_view>{""});
}

}  // namespace
