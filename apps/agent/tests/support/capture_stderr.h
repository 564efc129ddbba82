// Runs a function with standard error going to a file, for tests of what a
// library or our own code writes there.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <string>

namespace brinvel::testing {

// Runs `fn` with standard error going to a file, and returns what was written.
template <typename F>
std::string capture_stderr(F&& fn) {
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  const int saved = dup(2);
  dup2(fileno(tmp), 2);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::rewind(tmp);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

}  // namespace brinvel::testing
