/*
 * Runs real commands through tool_shell and tool_process, compares the returned ToolOutput, mostly
 * by its exact text, and then looks at which process groups and threads are still alive. The calls
 * of one test share ctx.state, which holds the background process records: a command started there
 * gets an id such as p1, by which it is then polled, waited for or killed. Releasing ctx.state is
 * expected to end the process groups and reader threads begun under it. Code that looks into the
 * state directly locks its mutex first and an output buffer's own mutex second.
 */
#include "tools/shell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "base/text.h"
#include "support/process_table.h"
#include "support/temp_home.h"
#include "tools/handlers.h"

namespace brinvel {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// ToolOutput.
void PrintTo(const ToolOutput& out, std::ostream* os) { *os << (out.is_error ? "error: " : "ok: ") << out.text; }
}  // namespace brinvel

using namespace brinvel;
using brinvel::testing::group_has_live_members;
using brinvel::testing::TempDir;
using brinvel::testing::wait_until;

namespace {

class ShellTest : public ::testing::Test {
 protected:
  TempDir folder;
  // Reads folder.path() while it is built, so folder must stay declared above it.
  ToolContext ctx{.folder = folder.path(), .home = {}, .state = std::make_shared<SharedToolState>(), .delegate_hook = {}};

  ToolOutput shell(const std::string& command, json extra = json::object()) {
    extra["command"] = command;
    return tool_shell(extra, ctx);
  }
  ToolOutput process(const std::string& action, const std::string& id = "", json extra = json::object()) {
    extra["action"] = action;
    // An empty id is left out of the input, so process("poll") tests a missing id, not an empty
    // one.
    if (!id.empty()) extra["id"] = id;
    return tool_process(extra, ctx);
  }
  // Status lines with their seconds replaced by N: the clock may tick meanwhile.
  static ToolOutput norm(ToolOutput out) {
    // The pattern needs the comma before and the bracket after the seconds, so the 60 in "sleep
    // 60" stays as it is.
    out.text = std::regex_replace(out.text, std::regex(R"(, \d+s\] )"), ", Ns] ");
    return out;
  }
  // The pid from "started background process pN (pid X). ..."
  static pid_t started_pid(const ToolOutput& out) {
    std::smatch m;
    // ASSERT macros need a function that returns void, so a miss is recorded here and 0 is
    // returned.
    EXPECT_TRUE(std::regex_search(out.text, m, std::regex(R"(\(pid (\d+)\))"))) << out.text;
    return m.empty() ? 0 : std::stoi(m[1]);
  }
};

}  // namespace

// A non-zero exit puts "exit code N" on a line before the output. Output of nothing but blanks and
// newlines reads "(no output)", while ' x ' keeps its blanks. Death by a signal counts as 128 plus
// its number, so SIGKILL (9) gives 137. The byte \377 is not valid UTF-8 and turns into U+FFFD.
TEST_F(ShellTest, AnswersWithOutputAndExitCode) {
  struct Case {
    const char* command;
    ToolOutput expected;
  } cases[] = {
      {"echo hi; echo there", ToolOutput::ok("hi\nthere\n")},
      {"printf '\\n\\n  \\n'", ToolOutput::ok("(no output)")},
      {"true", ToolOutput::ok("(no output)")},
      {"  printf ' x '", ToolOutput::ok(" x ")},  // not trimmed
      {"exit 1", ToolOutput::error("exit code 1\n")},
      {"echo failing; exit 3", ToolOutput::error("exit code 3\nfailing\n")},
      {"echo err >&2", ToolOutput::ok("err\n")},  // standard error alone is no failure
      {"kill -KILL $$", ToolOutput::error("exit code 137\n")},
      {"printf 'a\\377b'", ToolOutput::ok("a\uFFFDb")},
      // What a terminal shows: no colour codes, a progress line's last state.
      {"printf '\\033[01;34mdir\\033[0m\\n'", ToolOutput::ok("dir\n")},
      {"printf '10%%\\r20%%\\r30%%\\n'", ToolOutput::ok("30%\n")},
      {"", ToolOutput::ok("(no output)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(shell(c.command), c.expected);
  }
}

// A NUL byte would end the command early: "rm -rf keep/" of "rm -rf keep/\0x"
// is not the command that was asked for, so nothing runs.
TEST_F(ShellTest, ACommandHoldingANulByteRunsNothing) {
  folder.write("keep/x", "x");
  for (bool background : {false, true}) {
    // The length has to be given, since a plain char pointer would end at the NUL. It covers 12
    // bytes up to the slash, the NUL, the x and the literal's own terminator.
    ToolOutput out = shell(std::string("rm -rf keep/\0x", 15), {{"background", background}});
    EXPECT_EQ(out, ToolOutput::error("could not start shell: a command cannot hold a NUL byte"));
  }
  EXPECT_TRUE(fs::exists(folder.path() / "keep" / "x"));
}

TEST_F(ShellTest, RunsInTheSessionFolderWithNullInput) {
  folder.write("here.txt", "x");
  // With an inherited terminal as input, cat would wait for typing and "end" would never be
  // printed.
  EXPECT_EQ(shell("ls; cat; echo end"), ToolOutput::ok("here.txt\nend\n"));
  EXPECT_EQ(tool_shell(json{{"command", 42}}, ctx), ToolOutput::ok("(no output)"));  // not a text: empty

  ctx.folder = folder.path() / "missing";
  EXPECT_EQ(shell("true"), ToolOutput::error("could not start shell: No such file or directory"));
}

// Whole numbers are held to 1..600: 0 gives 1 and 1000 gives 600. Negative numbers, fractions,
// texts and booleans give the caller's default. So does 2e1, which equals 20 but is parsed as a
// floating-point number.
TEST(ShellTimeout, ReadsTimeoutSecs) {
  struct Case {
    json value;
    uint64_t secs;
  } cases[] = {
      {nullptr, 120}, {0, 1},       {1, 1},         {45, 45},      {600, 600},     {1000, 600},
      {-1, 120},      {1.5, 120},   {json::parse("2e1"), 120},     {"30", 120},    {true, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    json input = json::object();
    if (!c.value.is_null()) input["timeout_secs"] = c.value;
    EXPECT_EQ(timeout_secs_input(input, 120), c.secs);
  }
  EXPECT_EQ(timeout_secs_input(json::object(), 60), 60u);
}

TEST_F(ShellTest, TimeOutKillsTheWholeTree) {
  // The shell starts grandchildren in its process group and prints its pid,
  // which is also the group's id.
  ToolOutput out = shell("sleep 60 & sleep 60 & echo $$; wait", {{"timeout_secs", 0}});
  ASSERT_TRUE(out.is_error);
  // The 0 asked for was raised to 1, hence "1s". What the command printed before the limit follows
  // this line, which is how the group's id gets out.
  const std::string head = "timed out after 1s (for long-running commands use background: true)\n";
  ASSERT_EQ(out.text.substr(0, head.size()), head);
  pid_t group = std::stoi(out.text.substr(head.size()));
  EXPECT_TRUE(wait_until([&] { return !group_has_live_members(group); }));
}

// The shell exits at once, but the sleep inherited its output, so end of file would take 60
// seconds to come. The answer therefore has to follow the shell's exit, not the closing of the
// pipes.
TEST_F(ShellTest, AnswersWhenABackgroundChildHoldsThePipes) {
  ToolOutput out = shell("echo $$; sleep 60 & echo started");
  EXPECT_FALSE(out.is_error);
  pid_t group = std::stoi(out.text);
  EXPECT_NE(out.text.find("\nstarted\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("a background child process still holds the output"), std::string::npos);
  EXPECT_TRUE(group_has_live_members(group));  // started on purpose: left running
  ::kill(-group, SIGKILL);
}

// Threads of this test program, from the kernel's own list.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ShellTest, DroppingTheStateEndsWhatAForegroundCommandLeftRunning) {
  size_t threads_before = thread_count();
  std::vector<pid_t> groups;
  // One that succeeds and one that fails, each leaving a child that holds
  // the output pipes.
  for (std::string end : {"echo started", "exit 3"}) {
    ToolOutput out = shell("echo $$; sleep 60 & " + end);
    // An error begins with the line "exit code 3", so the pid is on the second line there.
    std::string text = out.is_error ? out.text.substr(out.text.find('\n') + 1) : out.text;
    groups.push_back(std::stoi(text));
    EXPECT_TRUE(group_has_live_members(groups.back()));
  }
  ctx.state.reset();
  for (pid_t g : groups) EXPECT_TRUE(wait_until([&] { return !group_has_live_members(g); })) << g;
  // The reader threads of both commands ended with the state.
  EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(ShellTest, ReadersEndWhenAskedEvenWithThePipeStillOpen) {
  // A process outside the group (it made its own session) keeps the pipe.
  size_t threads_before = thread_count();
  // In a non-interactive shell a background job leads no group, so setsid becomes the sleep
  // without forking and $! is the sleep's own pid.
  ToolOutput out = shell("setsid sleep 60 & echo $!; wait", {{"background", true}});
  ASSERT_FALSE(out.is_error) << out.text;
  pid_t escaped = 0;
  ASSERT_TRUE(wait_until([&] {
    // Locked inside the predicate, so the mutex is free between two tries.
    std::lock_guard lock(ctx.state->mutex);
    std::string text = process_output_tail(*ctx.state->state.processes[0]);
    if (text.empty()) return false;
    escaped = std::stoi(text);
    return true;
  }));
  ctx.state.reset();  // must not wait for the escaped sleep
  // Compared at once, without wait_until: the readers must be gone when reset returns, not some
  // time later.
  EXPECT_EQ(thread_count(), threads_before);
  ::kill(escaped, SIGKILL);
}

TEST_F(ShellTest, CutsLongOutputInTheMiddle) {
  ToolOutput out = shell("seq 1 50000");  // about 289,000 bytes: within the buffer;
  EXPECT_FALSE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("1\n2\n3\n"));
  EXPECT_TRUE(out.text.ends_with("49999\n50000\n"));
  EXPECT_NE(out.text.find(" chars cut] ..."), std::string::npos);
  EXPECT_LT(char_count(out.text), 30'100u);
}

TEST(OutputBuffer, StaysWithinItsBoundsOnCharacterBoundaries) {
  OutputBuffer buffer;
  std::string chunk;
  while (chunk.size() < 8000) chunk += "ab€";  // 5 bytes: cuts land inside characters
  size_t appended = 0;
  for (int i = 0; i < 125; ++i) {
    // The chunk is 1,600 times 5 bytes, so 125 rounds append exactly 1,000,000 bytes. The upper
    // bound is checked after each append, not just at the end.
    append_output(buffer, chunk);
    appended += chunk.size();
    ASSERT_LE(buffer.text.size(), OUTPUT_BUFFER_MAX);
  }
  EXPECT_GE(appended, 1'000'000u);
  // A UTF-8 character has at most 4 bytes, so dropping the rest of a split one costs at most 3.
  EXPECT_GE(buffer.text.size(), OUTPUT_BUFFER_KEEP - 3);
  EXPECT_TRUE(is_valid_utf8(buffer.text));
}

TEST(OutputTail, StartsOnACharacterBoundary) {
  BackgroundProcess p;
  EXPECT_EQ(process_output_tail(p), "");
  p.output = std::make_shared<OutputBuffer>();
  EXPECT_EQ(process_output_tail(p), "");
  // 5,000 bytes whose byte 1,000 falls inside "€".
  std::string text = std::string(999, 'a') + "€" + std::string(5000 - 1002, 'b');
  ASSERT_EQ(text.size(), 5000u);
  p.output->text = text;
  // The "€" takes bytes 999 to 1,001. A tail from byte 1,000 would open with two stray
  // continuation bytes, so it starts at 1,002 and has 3,998 bytes.
  EXPECT_EQ(process_output_tail(p), text.substr(1002));
  p.output->text = "short";
  EXPECT_EQ(process_output_tail(p), "short");
}

TEST_F(ShellTest, BackgroundProcessesListPollWaitAndKill) {
  EXPECT_EQ(process("list"), ToolOutput::ok("no background processes"));

  for (int i = 1; i <= 3; ++i) {
    ToolOutput out = shell("echo ready; sleep 60", {{"background", true}});
    ASSERT_FALSE(out.is_error) << out.text;
    std::string id = "p" + std::to_string(i);
    EXPECT_TRUE(out.text.starts_with("started background process " + id + " (pid "));
    EXPECT_TRUE(out.text.ends_with("). Use process with action poll/wait/kill and id \"" + id + "\"."));
  }

  // The answer already says exited (137), so kill has to wait for the end before it reports. The
  // record stays in the list and its id is not given out again: the next process is p4.
  ToolOutput killed = process("kill", "p2");
  EXPECT_EQ(norm(killed), ToolOutput::ok("killed p2 [exited (137), Ns] echo ready; sleep 60"));
  ToolOutput fourth = shell("echo done", {{"background", true}});
  EXPECT_TRUE(fourth.text.starts_with("started background process p4 "));

  ToolOutput waited = process("wait", "p4");
  EXPECT_EQ(norm(waited), ToolOutput::ok("p4 [exited (0), Ns] echo done\ndone\n"));

  ToolOutput list = process("list");
  EXPECT_EQ(norm(list), ToolOutput::ok("p1 [running, Ns] echo ready; sleep 60\n"
                                       "p2 [exited (137), Ns] echo ready; sleep 60\n"
                                       "p3 [running, Ns] echo ready; sleep 60\n"
                                       "p4 [exited (0), Ns] echo done"));

  // The process may not have printed yet, so poll is repeated until its output has arrived.
  ASSERT_TRUE(wait_until([&] { return process("poll", "p1").text.ends_with("ready\n"); }));
  EXPECT_EQ(norm(process("poll", "p1")), ToolOutput::ok("p1 [running, Ns] echo ready; sleep 60\nready\n"));

  // Running out of time in wait is no error: the answer is the same as from poll.
  ToolOutput still = process("wait", "p3", {{"timeout_secs", 1}});
  EXPECT_EQ(norm(still), ToolOutput::ok("p3 [running, Ns] echo ready; sleep 60\nready\n"));

  EXPECT_EQ(process("poll", "p9"), ToolOutput::error("no process 'p9'"));
  EXPECT_EQ(process("poll"), ToolOutput::error("no process ''"));
  // The id is looked up before the action is judged, so an unknown action on p9 reports the
  // missing process.
  EXPECT_EQ(process("restart", "p1"), ToolOutput::error("unknown action 'restart'"));
  EXPECT_EQ(process("restart", "p9"), ToolOutput::error("no process 'p9'"));
  // Killing again touches nothing: the record was reaped by the first kill.
  EXPECT_EQ(norm(process("kill", "p2")), ToolOutput::ok("killed p2 [exited (137), Ns] echo ready; sleep 60"));
}

TEST_F(ShellTest, BackgroundOutputKeepsOnlyTheTail) {
  ToolOutput out = shell("head -c 1000000 /dev/zero | tr '\\0' a; echo; echo END", {{"background", true}});
  ASSERT_FALSE(out.is_error);
  ToolOutput waited = process("wait", "p1");
  ASSERT_TRUE(waited.text.starts_with("p1 [exited (0), ")) << waited.text.substr(0, 100);
  EXPECT_TRUE(waited.text.ends_with("aaaa\nEND\n"));
  std::string tail = waited.text.substr(waited.text.find('\n') + 1);
  // The output is ASCII, so no cut can fall inside a character and the sizes are exact, without
  // the allowance of 3 bytes.
  EXPECT_EQ(tail.size(), OUTPUT_TAIL_BYTES);
  std::lock_guard lock(ctx.state->mutex);
  auto& buffer = *ctx.state->state.processes[0]->output;
  std::lock_guard buffer_lock(buffer.mutex);
  EXPECT_LE(buffer.text.size(), OUTPUT_BUFFER_MAX);
  EXPECT_GE(buffer.text.size(), OUTPUT_BUFFER_KEEP);
}

TEST_F(ShellTest, DroppingTheStateKillsEveryProcessTree) {
  std::vector<pid_t> groups;
  for (int i = 0; i < 2; ++i) {
    ToolOutput out = shell("sleep 60 & sleep 60 & wait", {{"background", true}});
    // The shell leads its own process group, so its pid is also the group's id.
    groups.push_back(started_pid(out));
  }
  ToolOutput done = shell("true", {{"background", true}});  // already exited: its group is gone
  groups.push_back(started_pid(done));
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(group_has_live_members(groups[i]));
  ctx.state.reset();
  for (pid_t g : groups) EXPECT_TRUE(wait_until([&] { return !group_has_live_members(g); })) << g;
}
