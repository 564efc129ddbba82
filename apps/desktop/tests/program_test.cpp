// The built program itself: under an Xvfb of the test's own it opens its
// window, takes BRINVEL_START=send:hello to a chat-completions service on
// 127.0.0.1 and leaves the reply in the session file and snapshots of its
// frames (the last one showing the reply's code block); without a display it
// fails with a clear message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "desk/system/instance.h"
#include "support/fake_http.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

using namespace brinvel;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::sse_data;
using brinvel::testing::TempDir;
using brinvel::testing::Xvfb;
namespace fs = std::filesystem;

namespace {

// The program is built beside this test.
fs::path program_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "brinvel"; }

std::string reply_stream() {
  std::string s;
  for (const char* w : {"Hi", " there", " from", " Xvfb.", "\n\n```\nint main() { return 0; }\n```\n"})
    s += sse_data(json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", w}}}}})}});
  s += sse_data(json{{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}});
  return s + "data: [DONE]\n\n";
}

std::optional<fs::path> only_session_file(const fs::path& home) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / "sessions", ec))
    if (e.path().extension() == ".jsonl") return e.path();
  return std::nullopt;
}

}  // namespace

TEST(ProgramTest, SendHelloUnderXvfb) {
  ASSERT_TRUE(fs::exists(program_path())) << program_path();
  Xvfb xvfb;
  BRINVEL_REQUIRE_TOOL(xvfb.start(1280, 1024), "Xvfb");
  ASSERT_FALSE(::testing::Test::HasFailure());
  FakeHttpServer server;
  server.script("/api/desktop/v1/chat/completions",
                {{.content_type = "text/event-stream", .chunks = brinvel::testing::split_every(reply_stream(), 11)}});
  server.script("/api/desktop/me", {{.body = R"({"name":"Ada"})"}});
  TempDir home, snaps;
  ASSERT_TRUE(write_file_atomic(home.path() / "account.json", R"({"token":"bv_xvfb"})"));

  auto p = Process::spawn({.argv = {program_path().string()},
                           .env = {{"DISPLAY", xvfb.name()},
                                   {"BRINVEL_HOME", home.path().string()},
                                   {"BRINVEL_URL", server.url()},
                                   {"BRINVEL_START", "send:hello"},
                                   {"BRINVEL_SNAP", snaps.path().string()}},
                           .stdout_mode = ChildOutput::Null,
                           .stderr_mode = ChildOutput::Null});
  ASSERT_TRUE(p) << p.error();
  std::string session;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto f = only_session_file(home.path())) session = read_file_bytes(*f).value_or("");
    if (session.find("Hi there from Xvfb.") != std::string::npos) break;
    ASSERT_FALSE(p->peek().value_or(std::nullopt)) << "the program ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(session.find(R"({"content":"hello","role":"user"})"), std::string::npos) << session;
  EXPECT_NE(session.find("Hi there from Xvfb."), std::string::npos) << session;
  // desk.json is saved once the turn ends, a moment after the reply reaches
  // the session file.
  std::string desk;
  while (std::chrono::steady_clock::now() < deadline) {
    desk = read_file_bytes(home.path() / "desk.json").value_or("");
    if (desk.find(R"("title": "hello")") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string listing;
  for (const auto& e : fs::directory_iterator(home.path())) listing += e.path().filename().string() + " ";
  EXPECT_NE(desk.find(R"("title": "hello")"), std::string::npos) << desk << " in " << listing;
  // A few more snapshot periods, so later frames show the reply; a loaded
  // machine draws slowly, so wait for the files rather than a time.
  auto count_snapshots = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(snaps.path())) n += e.path().extension() == ".ppm";
    return n;
  };
  for (int i = 0; i < 150 && count_snapshots() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  p->kill_tree();

  // The first snapshot shows the window as it opened; under load the first
  // frame may come after the first 0.7-s period, so take the lowest number.
  std::vector<fs::path> shots;
  for (const auto& e : fs::directory_iterator(snaps.path())) shots.push_back(e.path());
  std::sort(shots.begin(), shots.end());
  ASSERT_FALSE(shots.empty()) << "no snapshot";
  auto first = read_file_bytes(shots.front());
  ASSERT_TRUE(first);
  const std::string header = "P6 884 552 255\n";
  ASSERT_TRUE(first->starts_with(header)) << first->substr(0, 20);
  EXPECT_EQ(first->size(), header.size() + 884u * 552u * 3u);
  EXPECT_GE(count_snapshots(), 3u);

  // The last whole snapshot shows the reply's code block: a band darker than
  // the ground across the transcript column.
  std::optional<std::string> last;
  for (auto it = shots.rbegin(); it != shots.rend() && !last; ++it)
    if (auto bytes = read_file_bytes(*it); bytes && bytes->starts_with(header) && bytes->size() == first->size())
      last = std::move(*bytes);
  ASSERT_TRUE(last) << "no whole snapshot";
  const auto* px = reinterpret_cast<const uint8_t*>(last->data() + header.size());
  size_t band_rows = 0;
  for (size_t y = 0; y < 552; ++y) {
    size_t run = 0, longest = 0;
    for (size_t x = 0; x < 884; ++x) {
      const uint8_t r = px[(y * 884 + x) * 3];
      run = r >= 12 && r <= 24 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    band_rows += longest >= 300;
  }
  EXPECT_GE(band_rows, 20u) << "no code block band";
}

TEST(ProgramTest, NoDisplayIsAClearFailure) {
  ASSERT_TRUE(fs::exists(program_path()));
  TempDir home;
  auto p = Process::spawn({.argv = {program_path().string()},
                           .env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"BRINVEL_HOME", home.path().string()}},
                           .stdout_mode = ChildOutput::Null,
                           .stderr_mode = ChildOutput::Pipe});
  ASSERT_TRUE(p) << p.error();
  UniqueFd err = p->take_stderr();
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(err.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  auto status = p->reap();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  EXPECT_NE(text.find("Brinvel could not open its window"), std::string::npos) << text;
}

namespace {

// Whether some process holds the home folder's lock (tried from here, and
// let go at once when it was free).
bool home_locked(const fs::path& home) {
  UniqueFd fd(::open((home / HOME_LOCK_NAME).c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

// Every name below the folder with its size and modification time.
std::string folder_listing(const fs::path& dir) {
  std::string out;
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    lines.push_back(fmt::format("{} {} {}.{}", e.path().string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// Two programs on one home folder: the second says the first is running with
// it, fails, and leaves the folder as it was; once the first is gone the
// folder is free again.
TEST(ProgramTest, ASecondProgramOnTheSameHomeStopsAndChangesNothing) {
  ASSERT_TRUE(fs::exists(program_path()));
  Xvfb xvfb;
  if (!xvfb.start(1280, 1024)) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_FALSE(::testing::Test::HasFailure());
  TempDir home, snaps;
  const std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", xvfb.name()},
                                                                {"BRINVEL_HOME", home.path().string()},
                                                                {"BRINVEL_URL", "http://127.0.0.1:9"},
                                                                {"BRINVEL_SNAP", snaps.path().string()}};
  auto first = Process::spawn(
      {.argv = {program_path().string()}, .env = env, .stdout_mode = ChildOutput::Null, .stderr_mode = ChildOutput::Null});
  ASSERT_TRUE(first) << first.error();
  // Up and drawing: it holds the folder and has shown its first frame.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  auto drawn = [&] { return !fs::is_empty(snaps.path()); };
  while (std::chrono::steady_clock::now() < deadline && !(home_locked(home.path()) && drawn())) {
    ASSERT_FALSE(first->peek().value_or(std::nullopt)) << "the first program ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(home_locked(home.path()));
  const std::string before = folder_listing(home.path());

  auto second = Process::spawn(
      {.argv = {program_path().string()}, .env = env, .stdout_mode = ChildOutput::Null, .stderr_mode = ChildOutput::Pipe});
  ASSERT_TRUE(second) << second.error();
  auto ended = second->wait_exit(30'000);
  if (!ended || !*ended) second->kill_tree();
  ASSERT_TRUE(ended && *ended) << "the second program kept running";
  UniqueFd err = second->take_stderr();
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(err.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  auto status = second->reap();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  EXPECT_NE(text.find("Brinvel is already running with the folder " + home.path().string()), std::string::npos)
      << text;
  EXPECT_EQ(folder_listing(home.path()), before);
  EXPECT_FALSE(first->peek().value_or(std::nullopt)) << "the first program is still running";

  first->kill_tree();
  EXPECT_FALSE(home_locked(home.path()));
}
