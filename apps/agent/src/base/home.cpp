/*
 * Picks the home folder from the environment: BRINVEL_HOME as given, else ".brinvel" under
 * USERPROFILE or HOME, with an empty variable counting as unset.
 */
#include "base/home.h"

#include <cstdlib>

namespace brinvel {

std::filesystem::path brinvel_home_path() {
  auto env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
  };
  if (const char* h = env("BRINVEL_HOME")) return std::filesystem::path(h);
  const char* base = env("USERPROFILE");
  if (!base) base = env("HOME");
  // With no base the result is the relative path ".brinvel".
  return std::filesystem::path(base ? base : "") / ".brinvel";
}

}  // namespace brinvel
