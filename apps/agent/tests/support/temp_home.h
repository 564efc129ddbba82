// A fresh temporary home folder per test: sets BRINVEL_HOME and removes the
// folder afterwards.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brinvel::testing {

namespace fs = std::filesystem;

// A unique empty folder under the system temp folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  // Writes a file below the folder, creating parents; returns its path.
  fs::path write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;

 private:
  fs::path path_;
};

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const fs::path& home() const { return home_dir_->path(); }

 private:
  std::unique_ptr<TempDir> home_dir_;
  std::string saved_home_;
  bool had_home_ = false;
};

// An empty HOME and XDG config folder for each test, so no user setting
// (git's global excludes among them) reaches the code or an oracle tool.
class IsolatedHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TempDir home_;

 private:
  std::string saved_home_;
};

// Runs a command through /bin/sh in `dir`; returns its exit status and output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::string& command, const fs::path& dir = {});

// A git repository in a fresh temp folder, with a local identity set.
class GitRepo : public TempDir {
 public:
  GitRepo();
  // Runs "git <args>" in the repository; fails the test on a non-zero exit.
  std::string git(const std::string& args) const;
  void commit_all(const std::string& message) const;
};

}  // namespace brinvel::testing
