/*
 * Makes or reuses a character node 1,5, which Linux reads as /dev/zero, and returns /dev/zero when
 * mknod fails.
 */
#include "support/zero_device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace brinvel::testing {

std::filesystem::path zero_device(const std::filesystem::path& dir) {
  const std::filesystem::path own = dir / "zero-device";
  std::error_code ec;
  if (std::filesystem::is_character_file(own, ec)) return own;
  if (::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) return own;
  return "/dev/zero";
}

}  // namespace brinvel::testing
