#include "base/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process_table.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::group_has_live_members;
using brinvel::testing::is_live;
using brinvel::testing::TempDir;
using brinvel::testing::wait_until;

namespace {

SpawnOptions sh(const std::string& script) { return {.argv = {"/bin/sh", "-c", script}}; }

RunOutput run_ok(const SpawnOptions& opts, const RunLimits& limits = {}) {
  auto r = run_process(opts, limits);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(RunOutput{});
}

}  // namespace

TEST(RunForked, ResultsFailuresAndBounds) {
  using Work = std::function<Result<std::string>()>;
  struct Case {
    const char* name;
    Work work;
    ForkLimits limits;
    Result<std::string> want;
  } cases[] = {
      {"result", [] { return Result<std::string>("done\n\0bytes"); }, {}, std::string("done\n\0bytes")},
      {"failure", [] { return Result<std::string>(fail("no good")); }, {}, fail("no good")},
      {"throws", []() -> Result<std::string> { throw std::runtime_error("thrown"); }, {}, fail("thrown")},
      {"spins", []() -> Result<std::string> {
         for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(5));
       },
       {.timeout_ms = 100}, fail("took longer than 100 ms")},
      {"too much output", [] { return Result<std::string>(std::string(100'000, 'x')); }, {.output_cap = 1000},
       fail("result larger than 1000 bytes")},
      {"crashes", []() -> Result<std::string> {
         ::raise(SIGKILL);
         return "";
       },
       {}, fail("worker ended by signal 9")},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      {"eats memory", []() -> Result<std::string> {
         std::vector<std::unique_ptr<char[]>> hog;
         for (;;) hog.emplace_back(new char[1 << 20]);
       },
       {.memory_bytes = 64 << 20}, fail("ran out of memory")},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(run_forked(c.work, c.limits), c.want) << c.name;
}

TEST(Process, ExitStatusesAsTheyEnded) {
  struct Case {
    const char* script;
    ExitStatus status;
    int exit_code;
  } cases[] = {
      {"true", {0, 0}, 0},
      {"exit 7", {7, 0}, 7},
      {"kill -TERM $$", {0, SIGTERM}, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    RunOutput r = run_ok(sh(c.script));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status.exit_code(), c.exit_code);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(Process, LooksProgramsUpOnPathAndReportsMissingOnes) {
  RunOutput r = run_ok({.argv = {"echo", "a b", "$HOME"}});
  EXPECT_EQ(r.out, "a b $HOME\n");  // arguments reach the program as they are, no shell

  // The system would end an argument at a NUL byte; such a command is refused.
  for (SpawnOptions bad : {SpawnOptions{.argv = {"echo", std::string("a\0b", 3)}},
                           SpawnOptions{.argv = {"true"}, .env = {{"X", std::string("a\0b", 3)}}}}) {
    auto refused = run_process(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "a command cannot hold a NUL byte");
  }

  auto missing = run_process({.argv = {"brinvel-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "brinvel-no-such-program: No such file or directory");

  // A PATH given in the child's environment is the one searched.
  TempDir dir;
  fs::path tool = dir.write("mytool", "#!/bin/sh\necho \"tool $MY_SETTING\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  RunOutput t = run_ok({.argv = {"mytool"}, .env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}, {"MY_SETTING", "x"}}});
  EXPECT_EQ(t.out, "tool x\n");
  EXPECT_EQ(find_program("mytool", "/nonexistent:" + dir.path().string()), tool);
  EXPECT_EQ(find_program("mytool", "/usr/bin"), std::nullopt);
}

TEST(Process, RunsInTheFolderGivenWithNullInput) {
  TempDir dir;
  SpawnOptions o = sh("pwd; cat; echo end");
  o.cwd = dir.path();
  RunOutput r = run_ok(o);
  EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\nend\n");  // cat saw end of input at once
}

TEST(Process, FeedsInputThroughAPipe) {
  std::string big(1 << 20, 'x');  // larger than a pipe buffer: writing and reading interleave
  RunOutput r = run_ok({.argv = {"cat"}}, {.input = big});
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_EQ(r.out, big);
}

TEST(Process, SeparatesOrMergesTheOutputs) {
  const char* script = "echo out; echo err >&2";
  RunOutput apart = run_ok(sh(script));
  EXPECT_EQ(apart.out, "out\n");
  EXPECT_EQ(apart.err, "err\n");

  SpawnOptions merged = sh(script);
  merged.stderr_mode = ChildOutput::Merge;
  RunOutput m = run_ok(merged);
  EXPECT_EQ(m.out, "out\nerr\n");
  EXPECT_EQ(m.err, "");

  SpawnOptions quiet = sh(script);
  quiet.stderr_mode = ChildOutput::Null;
  RunOutput q = run_ok(quiet);
  EXPECT_EQ(q.out, "out\n");
  EXPECT_EQ(q.err, "");
}

TEST(Process, CapsTheOutputButDrainsIt) {
  RunOutput r = run_ok(sh("head -c 1000000 /dev/zero; echo done >&2"), {.output_cap = 1000});
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.err, "done\n");
  EXPECT_TRUE(r.status.success());
}

TEST(Process, ChildrenGetDefaultSigpipe) {
  // We ignore SIGPIPE; a child must not inherit that, or "yes" would complain
  // about a broken pipe instead of ending quietly.
  RunOutput r = run_ok(sh("yes | head -n 1"));
  EXPECT_EQ(r.out, "y\n");
  EXPECT_EQ(r.err, "");
}

TEST(Process, TimeOutKillsTheWholeTree) {
  // The shell starts grandchildren; all of them share its process group.
  auto r = run_process(sh("sleep 60 & sleep 60 & echo $$; wait"), {.timeout_ms = 300});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  pid_t group = std::stoi(r->out);  // the shell leads its own group
  EXPECT_TRUE(wait_until([&] { return !group_has_live_members(group); }));
}

TEST(Process, GivesUpOnPipesHeldByABackgroundChild) {
  auto r = run_process(sh("sleep 60 & echo $!"), {.pipe_grace_ms = 200});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->pipes_held);
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->status.success());
  pid_t stray = std::stoi(r->out);
  ::kill(stray, SIGKILL);
}

TEST(Process, PeekDoesNotReapSoKillsCannotMissfire) {
  auto p = Process::spawn(sh("exit 3"));
  ASSERT_TRUE(p) << p.error();
  auto st = p->wait_exit(10'000);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(**st, (ExitStatus{3, 0}));
  // Still in the process table as a zombie: its pid cannot have been reused.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(p->pid())));
  EXPECT_FALSE(is_live(p->pid()));
  EXPECT_EQ(*p->peek(), st->value());
  p->kill_group(SIGKILL);  // harmless on the zombie
  auto reaped = p->reap();
  ASSERT_TRUE(reaped);
  EXPECT_EQ(*reaped, (ExitStatus{3, 0}));
  EXPECT_TRUE(p->reaped());
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(p->pid())));
}

TEST(Process, WaitTimesOutWhileRunningAndDroppingKillsTheGroup) {
  pid_t grandchild = 0, leader = 0;
  {
    auto p = Process::spawn(sh("sleep 60 & echo $!; wait"));
    ASSERT_TRUE(p) << p.error();
    leader = p->pid();
    EXPECT_EQ(getpgid(leader), leader);  // its own process group
    UniqueFd out = p->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
    auto st = p->wait_exit(50);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->has_value());
    EXPECT_TRUE(is_live(grandchild));
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(leader)));  // reaped
  EXPECT_TRUE(wait_until([&] { return !is_live(grandchild); }));
}

// Fields 5 and 6 of /proc/self/stat as the child sees them: its process
// group and its session, beside its own pid.
TEST(Process, OwnGroupOrOwnSession) {
  const std::string script = "read -r stat < /proc/$$/stat; set -- ${stat##*) }; echo \"$$ $3 $4\"";
  for (bool new_session : {false, true}) {
    SpawnOptions o = sh(script);
    o.new_session = new_session;
    std::istringstream fields(run_ok(o).out);
    pid_t pid = 0, group = 0, session = 0;
    fields >> pid >> group >> session;
    ASSERT_GT(pid, 0) << new_session;
    EXPECT_EQ(group, pid) << new_session;  // killed by group either way
    EXPECT_EQ(session == pid, new_session) << "session " << session << " of " << pid;
    EXPECT_EQ(session == ::getsid(0), !new_session);
  }
  // A session leader's group is still ended by kill_tree.
  SpawnOptions o = sh("sleep 60");
  o.new_session = true;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error();
  p->kill_tree();
  EXPECT_EQ(*p->peek(), (ExitStatus{0, SIGKILL}));
}

TEST(Process, KillTreeEndsAndReaps) {
  auto p = Process::spawn(sh("sleep 60"));
  ASSERT_TRUE(p) << p.error();
  p->kill_tree();
  EXPECT_TRUE(p->reaped());
  EXPECT_EQ(*p->peek(), (ExitStatus{0, SIGKILL}));
}

// A handle that a static (or a detached thread) still owns at exit is ended
// and reaped then, after statics made later are gone: the record of running
// groups must still be there.
TEST(Process, AHandleEndedAtExitStillReaps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh program, where the handle's static comes first
  EXPECT_EXIT(
      {
        static std::optional<Process> held;
        auto p = Process::spawn(sh("sleep 60"));
        if (!p) std::_Exit(3);
        held.emplace(std::move(*p));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// An inherited descriptor next to standard-stream pipes: each reaches the
// child at its own number, none in place of another.
TEST(Process, InheritedDescriptorsLeaveTheStandardPipesAlone) {
  int extra[2];
  ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);
  ASSERT_EQ(::write(extra[1], "from three\n", 11), 11);
  ::close(extra[1]);
  SpawnOptions opts = sh("cat; echo \"fd3: $(cat <&3)\"; echo oops >&2");
  opts.inherit = {{extra[0], 3}};
  auto run = run_process(opts, {.timeout_ms = 10'000, .input = std::string("hello\n")});
  ::close(extra[0]);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "hello\nfd3: from three\n");
  EXPECT_EQ(run->err, "oops\n");
}

// The DevTools pipe hands the child two of our close-on-exec pipe ends at 3
// and 4; anything else of ours (even without close-on-exec) must not leak.
TEST(Process, PlacesInheritedDescriptorsAtTheirNumbersAndNoOthers) {
  int to_child[2], from_child[2], stray[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe(stray), 0);
  SpawnOptions opts = sh("read line <&3; echo \"got $line\" >&4; ls /proc/self/fd/ | tr '\\n' ' ' >&4");
  opts.inherit = {{to_child[0], 3}, {from_child[1], 4}};
  auto child = Process::spawn(opts);
  ASSERT_TRUE(child.has_value()) << child.error();
  ::close(to_child[0]);
  ::close(from_child[1]);
  ASSERT_EQ(::write(to_child[1], "hello\n", 6), 6);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(from_child[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ASSERT_TRUE(child->reap().has_value());
  EXPECT_TRUE(out.starts_with("got hello\n")) << out;
  // Besides 0 to 4, only the one descriptor ls opens to list the folder.
  std::istringstream fds(out.substr(out.find('\n') + 1));
  std::vector<int> open;
  for (int fd; fds >> fd;) open.push_back(fd);
  for (int fd : open) EXPECT_TRUE(fd <= 4 || fd == open.back()) << out;
  EXPECT_EQ(std::count(open.begin(), open.end(), stray[1]), stray[1] <= 4 ? 1 : 0) << out;
  for (int fd : {to_child[1], from_child[0], stray[0], stray[1]}) ::close(fd);

  SpawnOptions gap = sh("true");
  gap.inherit = {{stray[0], 5}};
  EXPECT_FALSE(Process::spawn(gap).has_value());
}
