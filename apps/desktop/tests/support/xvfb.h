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

}  // namespace brinvel::testing
