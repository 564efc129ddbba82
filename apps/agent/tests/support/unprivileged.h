// Running a piece of a test as an ordinary user, so that mode bits deny it
// what they deny anyone: CI runs as root, which mode bits never stop.
#pragma once
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/process.h"
#include "base/result.h"

namespace brinvel::testing {

// Runs `work` in a child process that has dropped root for "nobody"
// (uid and gid 65534); for any other user the child keeps its own ids.
// Folders on the way to the files the work touches must let others in.
inline Result<std::string> run_unprivileged(const std::function<Result<std::string>()>& work) {
  return run_forked([&]() -> Result<std::string> {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      return fail("could not give up root");
    return work();
  });
}

// Lets others into `dir` (no more than that), for a child run unprivileged.
inline void open_to_others(const std::filesystem::path& dir) {
  std::filesystem::permissions(dir, std::filesystem::perms::others_exec | std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
}

}  // namespace brinvel::testing
