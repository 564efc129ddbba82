// The home folder's own files as things no one can read as a file: a FIFO,
// a link to /dev/zero, a folder, a file past the cap. Each case runs the
// start-up readers in a child process of this program (a FIFO would block
// the reader, /dev/zero would take all memory), which the test waits for
// with a bound of its own: start-up must complete for every file and kind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "account.h"
#include "base/files.h"
#include "base/home_file.h"
#include "base/process.h"
#include "desk/mod/desk.h"
#include "desk/mod/session.h"
#include "desk/mod/widgets.h"
#include "desk/remote/memory_sync.h"
#include "desk/remote/remote.h"
#include "desk/system/chatgpt.h"
#include "desk/system/models.h"
#include "desk/system/settings.h"
#include "mcp/config.h"
#include "store.h"
#include "support/fake_http.h"
#include "support/temp_home.h"
#include "support/zero_device.h"

using namespace brinvel;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* PROBE_ENV = "BRINVEL_HOME_FILES_PROBE";

enum class Kind { Fifo, DevZero, Folder, Oversized };

// .claude.json is Claude Code's and may hold long histories: its cap is far
// larger than that of our own files.
constexpr size_t CLAUDE_FILE_CAP = size_t{256} << 20;

struct FileCase {
  const char* rel;  // below the home folder
  size_t cap;
};

const FileCase FILES[] = {
    {"settings.json", HOME_FILE_MAX_BYTES},   {"desk.json", HOME_FILE_MAX_BYTES},
    {"keys.json", HOME_FILE_MAX_BYTES},       {"account.json", HOME_FILE_MAX_BYTES},
    {"chatgpt.json", HOME_FILE_MAX_BYTES},    {"mcp.json", HOME_FILE_MAX_BYTES},
    {"memory-sync.json", HOME_FILE_MAX_BYTES}, {"MEMORY.md", HOME_FILE_MAX_BYTES},
    {"USER.md", HOME_FILE_MAX_BYTES},         {".claude.json", CLAUDE_FILE_CAP},
    {"skills/s/SKILL.md", HOME_FILE_MAX_BYTES},
};

void make(const fs::path& path, Kind kind, size_t cap) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::DevZero: fs::create_symlink(brinvel::testing::zero_device(path.parent_path()), path); break;
    case Kind::Folder: fs::create_directories(path / "inner"); break;
    case Kind::Oversized:
      std::ofstream{path}.close();
      fs::resize_file(path, cap + 1);  // sparse: costs no disk
      break;
  }
}

void step(const char* name) {
  std::printf("step %s\n", name);
  std::fflush(stdout);
}

}  // namespace

// The child's side: every reader that start-up and the first views use, one
// after another, each announced on standard output. Skipped unless the
// parent test started this program for it.
TEST(HomeFilesProbe, StartUp) {
  if (!std::getenv(PROBE_ENV)) GTEST_SKIP() << "run by HomeFiles.StartUpCompletes";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A reader without a cap on /dev/zero fails here instead of taking the
  // machine's memory.
  rlimit as{.rlim_cur = rlim_t{4} << 30, .rlim_max = rlim_t{4} << 30};
  ::setrlimit(RLIMIT_AS, &as);
#endif
  FakeHttpServer service;
  service.script("/api/desktop/memory",
                 {{.body = R"({"memory":{"text":"- a\n","at":5},"user":{"text":"","at":0}})"}});
  ::setenv("BRINVEL_URL", service.url().c_str(), 1);
  const fs::path home = home_dir();

  step("new_desk");  // desk.json, settings.json, mcp.json, recent folders
  Desk desk = new_desk();
  step("save_desk");
  save_desk(desk.chats, desk.code_sessions);
  step("account");
  (void)account_token();
  step("keys");
  (void)load_keys();
  step("chatgpt");
  (void)chatgpt_account_label();
  step("skills");
  (void)list_skills(home);
  (void)read_skill(home, "s");
  step("memory");
  (void)read_memory_file(home, "memory");
  (void)read_memory_file(home, "user");
  (void)count_bullet_lines(home / "MEMORY.md");
  (void)count_bullet_lines(home / "USER.md");
  step("claude");
  (void)read_claude_mcp_servers();
  step("memory sync");
  RemoteLinkSetup setup;
  setup.timings.call_timeout_ms = 10'000;
  run_memory_sync(setup);
  step("done");
  // As the program itself leaves: detached tasks never race static destructors.
  std::_Exit(::testing::Test::HasFailure() ? EXIT_FAILURE : EXIT_SUCCESS);
}

TEST(HomeFiles, StartUpCompletes) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  struct Run {
    std::string what;
    std::unique_ptr<TempDir> home;
    Process child;
  };
  // One kind at a time, its files side by side: a regression costs one bound
  // per kind, not one per file.
  for (Kind kind : {Kind::Fifo, Kind::DevZero, Kind::Folder, Kind::Oversized}) {
    std::vector<Run> runs;
    for (const FileCase& f : FILES) {
      Run run{fmt::format("{} as kind {}", f.rel, static_cast<int>(kind)), std::make_unique<TempDir>(), {}};
      const fs::path home = run.home->path();
      if (std::string_view(f.rel) != "account.json")
        ASSERT_TRUE(write_file_atomic(home / "account.json", R"({"token":"bv_probe"})"));
      make(home / f.rel, kind, f.cap);
      auto child = Process::spawn({.argv = {self.string(), "--gtest_filter=HomeFilesProbe.StartUp"},
                                   .env = {{PROBE_ENV, "1"},
                                           {"BRINVEL_HOME", home.string()},
                                           {"HOME", home.string()},
                                           {"USERPROFILE", ""}},
                                   .stdout_mode = ChildOutput::Pipe,
                                   .stderr_mode = ChildOutput::Null});
      ASSERT_TRUE(child) << child.error();
      run.child = std::move(*child);
      runs.push_back(std::move(run));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (Run& run : runs) {
      SCOPED_TRACE(run.what);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto ended = run.child.wait_exit(std::max<int64_t>(left.count(), 0));
      const bool hung = !ended || !*ended;
      if (hung) run.child.kill_tree();
      UniqueFd out = run.child.take_stdout();
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
      auto status = run.child.reap();
      const size_t last = text.rfind("step ");
      const std::string at = last == std::string::npos ? "before the first step" : text.substr(last, text.find('\n', last) - last);
      EXPECT_FALSE(hung) << "still running at " << at;
      EXPECT_NE(text.find("step done"), std::string::npos) << "stopped at " << at;
      EXPECT_TRUE(!hung && status && status->success()) << at;
      // Nothing wrote through a link onto the device it names.
      for (const auto& e : fs::recursive_directory_iterator(run.home->path()))
        if (e.path().filename() == "zero-device") EXPECT_TRUE(fs::is_character_file(e.path())) << e.path();
    }
  }
}
