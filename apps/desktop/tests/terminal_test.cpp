#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "base/text.h"
#include "desk/system/terminal.h"
#include "desk/system/wake.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::TempDir;
using brinvel::testing::TempHomeTest;

namespace {

std::string wait_for_log(TerminalLog& log, const std::string& needle) {
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(log.mutex);
      if (log.text.find(needle) != std::string::npos) return log.text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(log.mutex);
  return log.text;
}

}  // namespace

TEST(Terminal, EchoOutputAndExitCode) {
  TempDir dir;
  auto log = std::make_shared<TerminalLog>();
  spawn_terminal_command(dir.path(), "pwd; echo 'two words' >&2; exit 4", log);
  std::string text = wait_for_log(*log, "(exit 4)");
  EXPECT_EQ(text, "$ pwd; echo 'two words' >&2; exit 4\n" + dir.path().string() + "\ntwo words\n(exit 4)\n");

  auto quiet = std::make_shared<TerminalLog>();
  run_terminal_command_task("true", dir.path(), *quiet);
  EXPECT_EQ(quiet->text, "");
  run_terminal_command_task("printf abc", dir.path(), *quiet);
  EXPECT_EQ(quiet->text, "abc\n");
  run_terminal_command_task("printf 'def\\n'", dir.path(), *quiet);
  EXPECT_EQ(quiet->text, "abc\ndef\n");
}

// What each command leaves in the log: both streams in the order they came,
// the exit code, invalid bytes replaced, a character split across reads kept
// whole, and end of input for a command that reads it.
TEST(Terminal, OutputAsItCame) {
  struct Case {
    const char* command;
    std::string output;  // after the echo line
  };
  const Case cases[] = {
      {"echo a; echo b >&2; echo c", "a\nb\nc\n"},
      {"echo out; echo err >&2; exit 3", "out\nerr\n(exit 3)\n"},
      {"cat; echo end", "end\n"},
      {"printf 'x\\377\\n'", "x\xef\xbf\xbd\n"},
      {"printf '\\342\\202'; sleep 0.3; printf '\\254 split'", "\xe2\x82\xac split\n"},
      {"true", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto log = std::make_shared<TerminalLog>();
    spawn_terminal_command(dir.path(), c.command, log);
    const std::string echo = std::string("$ ") + c.command + "\n";
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(log->mutex);
      if (log->text.size() >= echo.size() + c.output.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more comes
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->text, echo + c.output);
  }
}

// A command that keeps running (a dev server) shows its output while it runs,
// and every piece wakes the desk.
TEST(Terminal, OutputArrivesWhileTheCommandRuns) {
  TempDir dir;
  std::atomic<int> wakes = 0;
  set_desk_wake([&] { ++wakes; });
  auto log = std::make_shared<TerminalLog>();
  spawn_terminal_command(dir.path(), "printf 'first\\n'; sleep 30; echo never", log);
  const std::string text = wait_for_log(*log, "\nfirst\n");
  EXPECT_EQ(text, "$ printf 'first\\n'; sleep 30; echo never\nfirst\n");
  EXPECT_GE(wakes.load(), 2);  // the echo line and the output
  kill_terminal_commands();
  EXPECT_NE(wait_for_log(*log, "(exit").find("(exit 137)"), std::string::npos);
  set_desk_wake(nullptr);
}

// A flood of output stays bounded while it arrives and is cut on a character
// boundary.
TEST(Terminal, LargeOutputStaysBounded) {
  TempDir dir;
  auto log = std::make_shared<TerminalLog>();
  run_terminal_command_task("yes '€ab' | head -c 500000", dir.path(), *log);
  EXPECT_LE(log->text.size(), 400'000u);
  EXPECT_GE(log->text.size(), 300'000u);
  EXPECT_TRUE(is_valid_utf8(log->text));
  EXPECT_NE(static_cast<uint8_t>(log->text[0]) & 0xC0, 0x80);
  EXPECT_TRUE(log->text.ends_with("\n"));
}

TEST(Terminal, LogIsCutAtACharacterBoundary) {
  struct Case {
    size_t before, added;
    bool cut;
  };
  for (Case c : {Case{399'000, 5'000, true}, Case{399'000, 500, false}}) {
    TerminalLog log;
    log.text = std::string(c.before - 1, 'a') + "\n";
    append_terminal_log(log, std::string(c.added - 1, 'b') + "\n");
    EXPECT_EQ(log.text.size(), c.cut ? 300'000u : c.before + c.added);
  }
  // Byte (length - 300,000) falls inside a three-byte character.
  TerminalLog log;
  std::string euros;
  while (euros.size() < 400'000) euros += "€";
  append_terminal_log(log, euros);
  EXPECT_TRUE(is_valid_utf8(log.text));
  EXPECT_LE(log.text.size(), 300'001u);
  EXPECT_GE(log.text.size(), 299'997u);
}

TEST(Terminal, KillEndsRunningCommands) {
  TempDir dir;
  auto log = std::make_shared<TerminalLog>();
  spawn_terminal_command(dir.path(), "sleep 30 & sleep 30; echo done", log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill_terminal_commands();
  std::string text = wait_for_log(*log, "(exit");
  EXPECT_NE(text.find("(exit 137)"), std::string::npos) << text;
}

TEST(Terminal, GroupLeavesTheRunningSetBeforeTheReap) {
  TempDir dir;
  std::mutex m;
  std::vector<std::string> states;  // the process's state as its group is erased
  set_terminal_group_observer([&](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    std::lock_guard lock(m);
    states.push_back(paren == std::string::npos || paren + 2 >= stat.size() ? "gone" : stat.substr(paren + 2, 1));
  });
  auto log = std::make_shared<TerminalLog>();
  run_terminal_command_task("exit 3", dir.path(), *log);
  set_terminal_group_observer(nullptr);
  std::lock_guard lock(m);
  // Still a zombie: nothing else can have been given its id yet.
  EXPECT_EQ(states, std::vector<std::string>{"Z"});
  EXPECT_NE(log->text.find("(exit 3)"), std::string::npos);
}

class RecentFolders : public TempHomeTest {};

TEST_F(RecentFolders, RoundTripSkipsMissingAndCapsAtSix) {
  TempDir base;
  std::vector<fs::path> dirs;
  for (int i = 0; i < 8; ++i) {
    dirs.push_back(base.path() / ("d" + std::to_string(i)));
    fs::create_directory(dirs.back());
  }
  save_recent_folders(dirs);
  EXPECT_EQ(load_recent_folders(), std::vector<fs::path>(dirs.begin(), dirs.begin() + 6));
  fs::remove(dirs[1]);
  std::vector<fs::path> expect = {dirs[0], dirs[2], dirs[3], dirs[4], dirs[5], dirs[6]};
  EXPECT_EQ(load_recent_folders(), expect);
  base.write("file.txt", "x");
  std::ofstream(home() / "recent_folders.txt") << dirs[0].string() << "\r\n\n" << (base.path() / "file.txt").string() << "\n" << dirs[2].string();
  EXPECT_EQ(load_recent_folders(), (std::vector<fs::path>{dirs[0], dirs[2]}));
}

TEST_F(RecentFolders, MissingFileGivesEmptyList) { EXPECT_TRUE(load_recent_folders().empty()); }

TEST(PickProjectFolder, UsesThePickerProgramAndHonoursCancel) {
  TempDir bin, chosen;
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", bin.path().c_str(), 1);
  EXPECT_EQ(pick_project_folder(), std::nullopt);  // no picker at all
  ::setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
  bin.write("zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\necho '" + chosen.path().string() +
                          "'\n");
  fs::permissions(bin.path() / "zenity", fs::perms::owner_all);
  EXPECT_EQ(pick_project_folder(), chosen.path());
  EXPECT_EQ(bin.read("args"), "--file-selection\n--directory\n--title=Open a project folder\n");
  // A name that ends in a space is that folder, not its namesake without one.
  const fs::path spaced = chosen.path() / "proj ";
  fs::create_directories(spaced);
  fs::create_directories(chosen.path() / "proj");
  bin.write("zenity", "#!/bin/sh\necho '" + spaced.string() + "'\n");
  EXPECT_EQ(pick_project_folder(), spaced);
  bin.write("zenity", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(pick_project_folder(), std::nullopt);
  ::setenv("PATH", old_path.c_str(), 1);
}

// One command at a time per log: a command given while another runs waits,
// listed in `waiting`, and starts (with its echo) once the first has ended, so
// the two outputs never splice mid-line.
TEST(Terminal, ACommandGivenWhileAnotherRunsWaitsForIt) {
  TempDir dir;
  const std::string gate = (dir.path() / "gate").string();
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto log = std::make_shared<TerminalLog>();
  const std::string first = "printf AAAA; cat gate >/dev/null; printf 'AAAA\\n'";
  const std::string second = "printf 'BBBB\\n'";
  spawn_terminal_command(dir.path(), first, log);
  wait_for_log(*log, "\nAAAA");
  spawn_terminal_command(dir.path(), second, log);
  {
    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->running);
    EXPECT_EQ(std::vector<std::string>(log->waiting.begin(), log->waiting.end()), std::vector<std::string>{second});
    EXPECT_EQ(log->text, "$ " + first + "\nAAAA");
  }
  { std::ofstream(gate) << "go"; }  // lets the first command end
  const std::string text = wait_for_log(*log, "BBBB\n");
  EXPECT_EQ(text, "$ " + first + "\nAAAAAAAA\n$ " + second + "\nBBBB\n");
  bool idle = false;
  for (int i = 0; i < 1000 && !idle; ++i) {
    {
      std::lock_guard lock(log->mutex);
      idle = !log->running && log->waiting.empty();
    }
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(idle);

  // Ending the commands with the program drops those still waiting.
  spawn_terminal_command(dir.path(), "echo started; sleep 30", log);
  spawn_terminal_command(dir.path(), "echo never", log);
  wait_for_log(*log, "started\n");  // running, so the kill reaches it
  kill_terminal_commands();
  idle = false;
  for (int i = 0; i < 1000 && !idle; ++i) {
    {
      std::lock_guard lock(log->mutex);
      idle = !log->running;
    }
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(idle);
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->text.find("never"), std::string::npos) << log->text;
}
