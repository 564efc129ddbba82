/*
 * Runs the tool runner and the git functions against throwaway repositories and checks their
 * results, error texts and side effects. Two helpers set up state: one gives a bare folder, the
 * other a git repository that the tests fill, commit to and configure. A typical test writes
 * files, calls a function, then compares the whole returned list or reads the repository back
 * through git itself. Some tests change PATH or git's variables, which belong to the whole
 * process, so they put PATH back before the first assertion that could leave the test. Files made
 * beside a repository are removed by the test that caused them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "desk/system/git.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::GitRepo;
using brinvel::testing::run_command;
using brinvel::testing::TempDir;

namespace {

// Returns a pointer into the files of the given result, so that result must outlive it, or null
// when no path matches. The match is exact: an untracked file is found only with its " (new)"
// suffix.
const ChangedFile* find_file(const GitChanges& c, const std::string& path) {
  for (const auto& f : c.files)
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace

TEST(RunTool, OutputsAndErrors) {
  TempDir dir;
  // Output is trimmed at both ends but not inside: two leading spaces, one trailing space and two
  // line breaks go, the space between the words stays.
  EXPECT_EQ(*run_tool(dir.path(), "sh", {"-c", "printf '  hi there \\n\\n'"}), "hi there");
  // The argument stays one argument, spaces and quotes included.
  EXPECT_EQ(*run_tool(dir.path(), "printf", {"%s|", "a b 'c'"}), "a b 'c'|");
  // On a nonzero exit the trimmed stderr becomes the error; the exit code 3 does not appear in it.
  auto err = run_tool(dir.path(), "sh", {"-c", "echo oops >&2; exit 3"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "oops");
  // With nothing on stderr the error falls back to the program's name and "failed", so a failure
  // never comes with an empty message.
  auto silent = run_tool(dir.path(), "false", {});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "false failed");
  auto missing = run_tool(dir.path(), "no-such-program-xyz", {});
  ASSERT_FALSE(missing);
  // Only the prefix is compared, because the reason after it is the system's own wording.
  EXPECT_TRUE(missing.error().starts_with("no-such-program-xyz: ")) << missing.error();
  // The last argument is a time limit far below the five seconds of sleep, so the child has to be
  // ended early and the error has to say so.
  auto slow = run_tool(dir.path(), "sleep", {"5"}, 200);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("stopped"), std::string::npos);
}

TEST(GitChanges, OutsideARepository) {
  TempDir dir;
  auto c = git_changes(dir.path());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "This folder isn't a git repository, so there's no diff to show.");
  // Unlike the diff, the branch query has no error result: outside a repository it returns empty
  // fields, with the name still taken from the folder.
  RepoInfo info = git_branch_info(dir.path());
  EXPECT_FALSE(info.is_repo);
  EXPECT_EQ(info.branch, "");
  EXPECT_TRUE(info.branches.empty());
  EXPECT_EQ(info.name, dir.path().filename().string());
}

// Without git the pane says it can't show a diff and the push says why.
TEST(GitChanges, NoGitOnPath) {
  GitRepo repo;
  TempDir empty;
  // Copied into a string at once, since the pointer from getenv may become invalid when setenv
  // changes the variable.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  // All three calls run before any assertion. A failing ASSERT returns from the test, and leaving
  // here with the empty PATH would break each later test that needs git.
  auto changes = git_changes(repo.path());
  auto pushed = push_and_open_pr(repo.path());
  RepoInfo info = git_branch_info(repo.path());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(changes);
  EXPECT_EQ(changes.error(), "This folder isn't a git repository, so there's no diff to show.");
  ASSERT_FALSE(pushed);
  // The push keeps the runner's "program: reason" form for a program that could not start, while
  // the diff gives the same message as for a plain folder.
  EXPECT_TRUE(pushed.error().starts_with("git: ")) << pushed.error();
  EXPECT_FALSE(info.is_repo);
}

TEST(GitChanges, TrackedUntrackedBinaryAndNonAscii) {
  GitRepo repo;
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "line " + std::to_string(i) + "\n";
  repo.write("a.txt", ten);
  repo.write("é dir/ü.txt", "x\n");
  // The length is given because the data begins with a zero byte; built from the bare literal the
  // string would be empty.
  repo.write("bin.dat", std::string("\0\1\2\3", 4));
  repo.commit_all("init");

  repo.write("a.txt", "line 0\nchanged\n" + ten.substr(14));
  repo.write("é dir/ü.txt", "x\ny\n");
  repo.write("bin.dat", std::string("\0\1\2\4\5", 5));
  repo.write("new.txt", "one\ntwo\nthree");  // no final line break
  // There is no zero byte in this data, but it is not valid UTF-8, and that is enough for its line
  // count to be 0.
  repo.write("img.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
  repo.write("crlf.txt", "a\r\nb\r\n");

  auto c = git_changes(repo.path());
  ASSERT_TRUE(c) << c.error();
  const ChangedFile* a = find_file(*c, "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->added, 1u);
  EXPECT_EQ(a->removed, 1u);
  // The path must come back as it was written, not in the quoted octal form git prints by default
  // for names outside ASCII.
  EXPECT_TRUE(find_file(*c, "é dir/ü.txt"));
  EXPECT_EQ(find_file(*c, "é dir/ü.txt")->added, 1u);
  ASSERT_TRUE(find_file(*c, "bin.dat"));
  EXPECT_EQ(*find_file(*c, "bin.dat"), (ChangedFile{"bin.dat", 0, 0}));
  // Two line breaks give three lines: an unfinished last line counts as one. A file that ends in a
  // line break, such as crlf.txt, gets no extra line.
  EXPECT_EQ(*find_file(*c, "new.txt (new)"), (ChangedFile{"new.txt (new)", 3, 0}));
  EXPECT_EQ(*find_file(*c, "img.png (new)"), (ChangedFile{"img.png (new)", 0, 0}));
  EXPECT_EQ(*find_file(*c, "crlf.txt (new)"), (ChangedFile{"crlf.txt (new)", 2, 0}));
  // Tracked changes come before untracked files.
  size_t first_new = 0;
  while (first_new < c->files.size() && !c->files[first_new].path.ends_with(" (new)")) ++first_new;
  // The three are a.txt, bin.dat and the file with the accented name. The loop below then shows
  // that no tracked file follows an untracked one.
  EXPECT_EQ(first_new, 3u);
  for (size_t i = first_new; i < c->files.size(); ++i) EXPECT_TRUE(c->files[i].path.ends_with(" (new)"));
  ASSERT_FALSE(c->diff_lines.empty());
  EXPECT_TRUE(c->diff_lines[0].starts_with("diff --git")) << c->diff_lines[0];
  for (const auto& l : c->diff_lines) EXPECT_FALSE(l.ends_with('\r'));
}

TEST(GitChanges, NoCommitsManyUntrackedAndDiffCap) {
  GitRepo repo;
  for (int i = 0; i < 250; ++i) repo.write("f" + std::to_string(1000 + i) + ".txt", "a\n");
  auto c = git_changes(repo.path());
  ASSERT_TRUE(c) << c.error();
  // The list stops at 200 of the 250 files, and the call still succeeds.
  EXPECT_EQ(c->files.size(), 200u);
  // Untracked files are listed and counted but add nothing to the diff text.
  EXPECT_TRUE(c->diff_lines.empty());
  RepoInfo info = git_branch_info(repo.path());
  EXPECT_TRUE(info.is_repo);
  // The branch has a name before it has a commit, so the name can't depend on resolving HEAD to a
  // commit.
  EXPECT_EQ(info.branch, "main");

  repo.commit_all("many");
  std::string big;
  // Five thousand added lines plus the headers exceed the diff limit, so exactly 4000 lines must
  // come back, without an error.
  for (int i = 0; i < 5000; ++i) big += std::to_string(i) + "\n";
  repo.write("f1000.txt", big);
  auto d = git_changes(repo.path());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->diff_lines.size(), 4000u);
}

// Nothing configured inside the repository runs: its fsmonitor and external
// diff commands, and the post-index-change hook that writing back a stale
// index would run (a copied or unpacked repository has stale stat data).
TEST(GitChanges, ScansNeverRunRepositoryConfiguredCommands) {
  GitRepo repo;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) repo.write(name, "one\n");
  repo.commit_all("init");
  // The marker lies beside the repository, not in it, where it would show up as an untracked file.
  // The repository's folder name keeps it distinct.
  fs::path marker = repo.path() / ".." / (repo.path().filename().string() + "-ran");
  std::string hook = "sh -c 'touch " + marker.string() + "'";
  // From here on the test itself runs only "git config" in the repository. A status or add could
  // run these commands too and create the marker before the scan.
  repo.git("config core.fsmonitor \"" + hook + "\"");
  repo.git("config diff.external \"" + hook + "\"");
  repo.write(".git/hooks/post-index-change", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  // Git ignores a hook that is not executable, and the test would then pass without proving
  // anything.
  fs::permissions(repo.path() / ".git/hooks/post-index-change", fs::perms::owner_all);
  repo.write("a.txt", "two\n");
  // Newer times than the index holds, as after a copy.
  const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) fs::last_write_time(repo.path() / name, later);
  auto c = git_changes(repo.path());
  ASSERT_TRUE(c) << c.error();
  git_branch_info(repo.path());
  // b.txt and c.txt have new times but the same content. They must be compared by content and left
  // out, even though the refreshed times may not be written to the index.
  EXPECT_EQ(c->files, (std::vector<ChangedFile>{{"a.txt", 1, 1}}));
  EXPECT_FALSE(fs::exists(marker));
  fs::remove(marker);
}

TEST(GitChanges, ScansNeverRunFilterDrivers) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.write("b.bin", "two\n");
  repo.write("d.md", "doc\n");
  repo.commit_all("init");
  fs::path marker = repo.path() / ".." / (repo.path().filename().string() + "-filtered");
  // The command ends in cat, so it passes content through like a working filter. Only the marker
  // tells that it ran.
  const std::string touch = "sh -c 'touch " + marker.string() + "; cat'";
  // A plain driver, a required one with a dotted name, and a long-running one.
  repo.write(".gitattributes", "*.txt filter=mark\n*.bin filter=my.mark\n*.dat filter=proc\n*.md filter=a=b\n");
  repo.git("config filter.mark.clean \"" + touch + "\"");
  repo.git("config filter.mark.smudge \"" + touch + "\"");
  repo.git("config filter.my.mark.clean \"" + touch + "\"");
  // Git reports an error when a required filter can't do its work. Disabling only its command
  // would therefore make the scan fail, so the flag has to be dealt with as well.
  repo.git("config filter.my.mark.required true");
  repo.git("config filter.proc.process \"" + touch + "\"");
  // Git cuts a "-c" argument at its first equals sign, so "filter.a=b.clean=" would set the key
  // "filter.a" and leave this driver active.
  repo.git("config filter.a=b.clean \"" + touch + "\"");  // a name that "-c" would split
  repo.write("a.txt", "one\nmore\n");
  repo.write("b.bin", "changed\n");
  repo.write("c.dat", "new\n");
  repo.write("d.md", "changed doc\n");
  auto c = git_changes(repo.path());
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE(find_file(*c, "a.txt"));
  // The count comes from the raw content: "more" is the one added line.
  EXPECT_EQ(find_file(*c, "a.txt")->added, 1u);
  EXPECT_TRUE(find_file(*c, "b.bin"));
  fs::remove(marker);
}

// A file named like a revision must not make the comparison ambiguous.
TEST(GitChanges, AFileNamedHeadHidesNothing) {
  GitRepo repo;
  repo.write("HEAD", "h\n");
  repo.write("f", "a\n");
  repo.commit_all("init");
  repo.write("f", "a\nb\n");
  auto c = git_changes(repo.path());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->files, (std::vector<ChangedFile>{{"f", 1, 0}}));
  // The list and the diff text are checked separately, so that a comparison which fails for only
  // one of them is noticed.
  EXPECT_NE(std::find(c->diff_lines.begin(), c->diff_lines.end(), "+b"), c->diff_lines.end());
}

TEST(GitChanges, ZeroSeparatedPathsKeepTheirSpaces) {
  GitRepo repo;
  repo.write(" lead.txt", "a\n");
  repo.write("trail.txt ", "a\n");
  repo.commit_all("init");
  repo.write(" lead.txt", "b\n");
  repo.write("trail.txt ", "b\n");
  repo.write(" new lead.txt", "x\n");
  repo.write("new trail.txt ", "x\n");
  auto c = git_changes(repo.path());
  ASSERT_TRUE(c) << c.error();
  // The last name has two spaces before "(new)": one ends the file name, the other belongs to the
  // suffix.
  for (const char* path : {" lead.txt", "trail.txt ", " new lead.txt (new)", "new trail.txt  (new)"})
    EXPECT_TRUE(find_file(*c, path)) << "[" << path << "]";
}

TEST(GitChanges, LineCountsAcrossReadBlocks) {
  struct Case {
    const char* what;
    size_t at;           // where the multi-byte character starts
    std::string character;
  };
  // The offsets sit around 65536, the size of a 64 KiB block. A two-byte character at 65535 has
  // its first byte in one block and its second in the next; at 65534 it ends exactly with the
  // block. A split character must not make the text look like binary data.
  const Case cases[] = {
      {"two bytes over the block end", 65535, "\xc3\xa9"},
      {"three bytes, one before the end", 65535, "\xe2\x82\xac"},
      {"three bytes, two before the end", 65534, "\xe2\x82\xac"},
      {"four bytes, three before the end", 65533, "\xf0\x9f\x98\x80"},
      {"ends exactly at the block end", 65534, "\xc3\xa9"},
  };
  GitRepo repo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    while (text.size() < c.at) text += text.size() % 80 == 79 ? '\n' : 'a';
    text.resize(c.at, 'a');
    text += c.character + "\nlast line";
    // Every 80th byte is a line break, which gives 819 before the character in each case. With the
    // break after it and the unfinished last line the total is 821.
    const size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
    repo.write("u.txt", text);
    auto changes = git_changes(repo.path());
    ASSERT_TRUE(changes) << changes.error();
    ASSERT_TRUE(find_file(*changes, "u.txt (new)"));
    EXPECT_EQ(find_file(*changes, "u.txt (new)")->added, lines);
  }
  // Cut short at the very end of the file: not UTF-8.
  repo.write("u.txt", std::string(65535, 'a') + "\xc3");
  // The file is exactly 65536 bytes long, so the unfinished character ends the block and nothing
  // follows. Bytes held back for a next block must still be judged at the end of the file.
  EXPECT_EQ(find_file(*git_changes(repo.path()), "u.txt (new)")->added, 0u);
}

// Before the first commit there is no HEAD to compare with: staged files are
// counted and shown against the empty tree, untracked ones as usual.
TEST(GitChanges, NewRepositoryComparesStagedFilesWithTheEmptyTree) {
  struct Case {
    const char* what;
    const char* init;  // extra arguments of "git init"
  };
  // The id of the empty tree depends on the hash format, so both are tried; an id fixed for SHA-1
  // would not exist in the other repository.
  for (Case c : {Case{"sha1", ""}, Case{"sha256", "--object-format=sha256"}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A git that doesn't know these options fails here, and the case is skipped instead of
    // reported as an error.
    if (run_command(std::string("git init -q -b main ") + c.init + " .", dir.path()).status != 0) continue;
    dir.write("a.txt", "one\ntwo\nthree\n");
    dir.write("sub/b.txt", "x\n");
    dir.write("loose.txt", "l\n");
    ASSERT_EQ(run_command("git add a.txt sub/b.txt", dir.path()).status, 0);
    auto changes = git_changes(dir.path());
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ(changes->files, (std::vector<ChangedFile>{{"a.txt", 3, 0}, {"sub/b.txt", 1, 0}, {"loose.txt (new)", 1, 0}}));
    ASSERT_FALSE(changes->diff_lines.empty());
    EXPECT_EQ(changes->diff_lines[0], "diff --git a/a.txt b/a.txt");
    EXPECT_NE(std::find(changes->diff_lines.begin(), changes->diff_lines.end(), "+three"), changes->diff_lines.end());
  }
}

TEST(GitInfo, NameIsTheLastComponentWithTrailingSeparators) {
  GitRepo repo;
  const std::string name = repo.path().filename().string();
  // For a path that ends in a separator, filename() is empty, so the separators have to be dealt
  // with before the name is taken.
  for (const std::string& shown : {repo.path().string(), repo.path().string() + "/", repo.path().string() + "//"})
    EXPECT_EQ(git_branch_info(shown).name, name) << shown;
  // The root has no last component; its name is the separator itself, not an empty string.
  EXPECT_EQ(git_branch_info("/").name, "/");
}

TEST(GitActions, CommitRunsOnATaskThreadWithoutTheUiLimit) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  // A pre-commit hook slower than the scans' 20 s limit.
  repo.write(".git/hooks/pre-commit", "#!/bin/sh\nsleep 21\n");
  fs::permissions(repo.path() / ".git/hooks/pre-commit", fs::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  auto task = start_git_commit_all(repo.path(), "slow hook");
  // The hook sleeps for 21 seconds, so the task can't be finished yet.
  EXPECT_TRUE(task->running());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // returned at once
  while (task->running()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // There are two layers: the outer value says whether there is an outcome, the inner one whether
  // the commit succeeded.
  auto outcome = task->outcome.get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome) << outcome->error();
  EXPECT_EQ(repo.git("log -1 --format=%s"), "slow hook\n");

  repo.write("a.txt", "changed\n");
  auto discard = start_git_discard_changes(repo.path());
  while (discard->running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(*discard->outcome.get());
  EXPECT_EQ(repo.read("a.txt"), "one\n");
}

TEST(GitActions, CommitDiscardBranchesAndWorktrees) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  ASSERT_TRUE(git_commit_all(repo.path(), "first commit, with 'quotes' & spaces"));
  EXPECT_EQ(repo.git("log -1 --format=%s"), "first commit, with 'quotes' & spaces\n");
  auto nothing = git_commit_all(repo.path(), "again");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "git failed");  // git says "nothing to commit" on stdout only

  repo.write("a.txt", "changed\n");
  // The change is staged as well, so Discard has to restore both the index and the file.
  repo.git("add a.txt");
  ASSERT_TRUE(git_discard_changes(repo.path()));
  EXPECT_EQ(repo.read("a.txt"), "one\n");

  repo.git("branch feature");
  RepoInfo info = git_branch_info(repo.path());
  EXPECT_EQ(info.branches, (std::vector<std::string>{"feature", "main"}));

  std::string name = repo.path().filename().string();
  // Plain folders are enough to occupy the first two names; the worktree must move on to 3 instead
  // of failing or using one of them.
  fs::create_directory(repo.path().parent_path() / (name + "-wt-1"));
  fs::create_directory(repo.path().parent_path() / (name + "-wt-2"));
  auto wt = create_worktree(repo.path());
  ASSERT_TRUE(wt) << wt.error();
  EXPECT_EQ(*wt, repo.path().parent_path() / (name + "-wt-3"));
  EXPECT_TRUE(fs::exists(*wt / "a.txt"));
  // The new worktree is on a branch of its own, named like its folder.
  EXPECT_EQ(git_branch_info(*wt).branch, name + "-wt-3");
  // The worktrees are siblings of the repository, so the test removes them itself.
  for (int i = 1; i <= 3; ++i) fs::remove_all(repo.path().parent_path() / (name + "-wt-" + std::to_string(i)));
}

// Commit stages everything before committing; when the commit then fails,
// the files it staged were untracked a moment ago and Discard must keep them.
TEST(GitActions, DiscardAfterAFailedCommitKeepsUntrackedFiles) {
  GitRepo repo;
  repo.write("f", "committed\n");
  repo.write("gone.txt", "tracked\n");
  repo.commit_all("init");
  repo.write(".git/hooks/pre-commit", "#!/bin/sh\necho lint failed >&2\nexit 1\n");
  fs::permissions(repo.path() / ".git/hooks/pre-commit", fs::perms::owner_all);
  repo.write("f", "edited\n");
  fs::remove(repo.path() / "gone.txt");
  repo.write("notes.txt", "my unsaved notes\n");
  repo.write("dir/more.txt", "more\n");

  auto commit = git_commit_all(repo.path(), "Session title");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error(), "lint failed");
  // The index now holds the edit, the deletion and both new files. A plain hard reset would delete
  // the new files, because they are in the index but not in HEAD.
  ASSERT_TRUE(git_discard_changes(repo.path()));
  EXPECT_EQ(repo.read("f"), "committed\n");
  EXPECT_EQ(repo.read("gone.txt"), "tracked\n");
  EXPECT_EQ(repo.read("notes.txt"), "my unsaved notes\n");
  EXPECT_EQ(repo.read("dir/more.txt"), "more\n");
  auto c = git_changes(repo.path());
  ASSERT_TRUE(c) << c.error();
  // The new files are untracked again, not staged, and the tracked ones match HEAD.
  EXPECT_EQ(c->files, (std::vector<ChangedFile>{{"dir/more.txt (new)", 1, 0}, {"notes.txt (new)", 1, 0}}));
}

// Before the first commit there is nothing to go back to: Discard fails and
// says why, and staged files stay staged.
TEST(GitActions, DiscardWithoutCommitsFails) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.git("add a.txt");
  auto r = git_discard_changes(repo.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("HEAD"), std::string::npos) << r.error();
  // "A" in the first column means added to the index; the blank second column means the file on
  // disk still matches it.
  EXPECT_EQ(repo.git("status --porcelain"), "A  a.txt\n");
  EXPECT_EQ(repo.read("a.txt"), "a\n");
}

TEST(GitActions, CommitWithoutIdentityFailsWithGitsMessage) {
  GitRepo repo;
  repo.git("config --unset user.name");
  repo.git("config --unset user.email");
  // The repository's own identity is gone, and the lines below shut out further sources: the
  // global configuration, the author name and EMAIL. Otherwise the developer's own settings could
  // let the commit succeed.
  repo.write("a.txt", "x\n");
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_AUTHOR_NAME", "", 1);
  ::unsetenv("EMAIL");
  auto r = git_commit_all(repo.path(), "m");
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ::unsetenv("GIT_AUTHOR_NAME");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("identity"), std::string::npos) << r.error();
}

TEST(GitActions, PushAndPullRequestWithFakeGh) {
  GitRepo repo;
  TempDir remote, bin;
  ASSERT_EQ(run_command("git init -q --bare " + remote.path().string()).status, 0);
  repo.write("a.txt", "x\n");
  repo.commit_all("init");
  repo.git("remote add origin " + remote.path().string());
  bin.write("gh", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\necho Creating pull request\necho https://example.invalid/pr/7\n");
  fs::permissions(bin.path() / "gh", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  auto r = push_and_open_pr(repo.path());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "https://example.invalid/pr/7");
  EXPECT_EQ(bin.read("args"), "pr create --fill\n");
  // The bare repository can resolve main only if the push really arrived there.
  EXPECT_EQ(run_command("git --git-dir=" + remote.path().string() + " rev-parse --abbrev-ref main").status, 0);
}

// Push and gh must never reach the terminal Brinvel was started from: each
// runs as the leader of a session of its own, with git's prompts off.
TEST(GitActions, PushAndPullRequestRunWithoutATerminal) {
  GitRepo repo;
  TempDir bin;
  // The script logs its name, process id, session id and prompt setting. Cutting the stat line
  // after the last ") " removes the command name, which may contain spaces; of the remaining
  // fields the fourth is the session. The final exit 0 is needed because the test for gh is false
  // in the git copy and would otherwise leave status 1.
  const std::string fake =
      "#!/bin/sh\n"
      "read -r stat < /proc/$$/stat\n"
      "set -- ${stat##*) }\n"
      "echo \"$(basename \"$0\") $$ $4 ${GIT_TERMINAL_PROMPT:-unset}\" >> \"$(dirname \"$0\")/calls\"\n"
      "[ \"$(basename \"$0\")\" = gh ] && echo https://example.invalid/pr/9\n"
      "exit 0\n";
  for (const char* name : {"git", "gh"}) {
    bin.write(name, fake);
    fs::permissions(bin.path() / name, fs::perms::owner_all);
  }
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  auto r = push_and_open_pr(repo.path());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "https://example.invalid/pr/9");
  // The calls are read in the order they were made: the push first, then gh.
  std::istringstream calls(bin.read("calls"));
  for (const char* want : {"git", "gh"}) {
    std::string name, prompt;
    pid_t pid = 0, session = 0;
    ASSERT_TRUE(calls >> name >> pid >> session >> prompt) << bin.read("calls");
    EXPECT_EQ(name, want);
    // A session's id is the process id of its leader, so equal numbers prove the program started
    // its own session and has not inherited the terminal of this one.
    EXPECT_EQ(session, pid) << name << " runs in our session";
    EXPECT_EQ(prompt, "0") << name;
  }
}
