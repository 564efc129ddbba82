#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "desk/system/links.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::TempDir;
namespace fs = std::filesystem;

TEST(OpenUrl, WebLinksGoToXdgOpenAsOneArgumentOthersAreRefused) {
  TempDir bin;
  bin.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$(dirname \"$0\")/calls\"\n");
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);

  ::testing::internal::CaptureStderr();
  open_url("file:///etc/passwd");
  open_url("javascript:alert(1)");
  std::string err = ::testing::internal::GetCapturedStderr();
  open_url("https://example.com/a b?x=1&y=2");
  for (int i = 0; i < 500 && bin.read("calls").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  open_url("HTTP://example.com/");
  for (int i = 0; i < 500 && bin.read("calls").find("HTTP") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::setenv("PATH", old_path.c_str(), 1);

  EXPECT_EQ(bin.read("calls"), "1\nhttps://example.com/a b?x=1&y=2\n1\nHTTP://example.com/\n");
  EXPECT_NE(err.find("file:///etc/passwd"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

TEST(OpenUrl, OwnLinksOpenOnlyLocalFilesAndTheMailbox) {
  TempDir bin;
  bin.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/calls\"\n");
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  open_own_link("https://example.com/");
  open_own_link("javascript:alert(1)");
  open_own_link("file:///home/u/My%20Skills");
  for (int i = 0; i < 500 && bin.read("calls").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  open_own_link("mailto:help@brinvel.app");
  for (int i = 0; i < 500 && bin.read("calls").find("mailto") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(bin.read("calls"), "file:///home/u/My%20Skills\nmailto:help@brinvel.app\n");
}
