/*
 * Gives tests throwaway folders, home variables that point into them, and git repositories built
 * on top. The fixtures change the environment of the whole process in SetUp and put it back in
 * TearDown, so tests that use them must not overlap within one process. GitRepo sends its git
 * calls through run_command(), in the folder that its TempDir base has already made.
 */
#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace brinvel::testing {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "brinvel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place and returns a pointer into the same buffer, so `tmpl` must
  // be writable and outlive `made`.
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  // Resolves symbolic links in the temp path, so it compares equal to paths that other code has
  // resolved.
  path_ = fs::canonical(made);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the owner's rights to the folder, which would block the removal.
  // Errors go to `ec` because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& rel, const std::string& content) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the caller gets the path.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string TempDir::read(const std::string& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void TempHomeTest::SetUp() {
  home_dir_ = std::make_unique<TempDir>();
  // had_home_ tells an unset variable from one set to an empty string, so that TearDown can bring
  // back either state.
  if (const char* h = ::getenv("BRINVEL_HOME")) {
    had_home_ = true;
    saved_home_ = h;
  }
  ::setenv("BRINVEL_HOME", home_dir_->path().c_str(), 1);
}

void TempHomeTest::TearDown() {
  if (had_home_) ::setenv("BRINVEL_HOME", saved_home_.c_str(), 1);
  else ::unsetenv("BRINVEL_HOME");
  // Comes after the variable is restored, so BRINVEL_HOME does not name a folder that is already
  // gone.
  home_dir_.reset();
}

void IsolatedHomeTest::SetUp() {
  saved_home_ = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", home_.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_.path() / "xdg").c_str(), 1);
}

void IsolatedHomeTest::TearDown() {
  ::setenv("HOME", saved_home_.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

CommandResult run_command(const std::string& command, const fs::path& dir) {
  std::string full = dir.empty() ? command : "cd '" + dir.string() + "' && " + command;
  full += " 2>&1";
  CommandResult r;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  // A shell ended by a signal has no exit status and gives -1, the same value as when popen fails.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

GitRepo::GitRepo() {
  git("init -q -b main");
  git("config user.email test@example.com");
  git("config user.name Test");
  // Lets commits work without a signing key even when the user's global settings ask for
  // signatures.
  git("config commit.gpgsign false");
}

std::string GitRepo::git(const std::string& args) const {
  auto r = run_command("git " + args, path());
  // EXPECT records the failure but does not stop, so the output is still returned to the caller.
  EXPECT_EQ(r.status, 0) << "git " << args << ": " << r.output;
  return r.output;
}

void GitRepo::commit_all(const std::string& message) const {
  git("add -A");
  git("commit -q -m '" + message + "'");
}

}  // namespace brinvel::testing
