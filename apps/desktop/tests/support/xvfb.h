// An X server of our own for tests that need a real window: Xvfb on the first
// free display number, stopped when the object goes.
#pragma once
#include <string>

#include "base/process.h"

namespace brinvel::testing {

class Xvfb {
 public:
  // False only when Xvfb is not installed; a server that will not start adds
  // a test failure (and returns true).
  bool start(int width = 1280, int height = 1024);
  // ":N"
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Process process_;
};

// True under CI (the CI variable is set), where every tool the tests need is
// installed by the project's own script.
bool under_ci();

}  // namespace brinvel::testing

// A whole-program test without its tool (Xvfb, xclip) skips on a developer's
// machine; under CI it fails, so a missing install step cannot pass as green.
#define BRINVEL_REQUIRE_TOOL(present, what)                                     \
  do {                                                                          \
    if (!(present)) {                                                           \
      if (::brinvel::testing::under_ci()) FAIL() << what << " is not installed"; \
      GTEST_SKIP() << what << " is not installed";                              \
    }                                                                           \
  } while (false)
