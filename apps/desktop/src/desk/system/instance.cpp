/*
 * Takes an exclusive flock on a file in the home folder and hands the open descriptor to the
 * caller, turning each failure into a sentence that names the folder.
 */
#include "desk/system/instance.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace brinvel {

Result<UniqueFd> hold_home_folder(const std::filesystem::path& home) {
  const std::string shown = sanitize_utf8(home.string());
  auto cannot = [&](int err) {
    return fail(fmt::format("Brinvel can't lock its folder {}: {}", shown, errno_text(err)));
  };
  // An existing folder and lock file are opened as they are: a second program
  // creates nothing.
  if (auto made = create_dirs(home, 0700); !made)
    return fail(fmt::format("Brinvel can't lock its folder {}: {}", shown, made.error()));
  const std::filesystem::path path = home / HOME_LOCK_NAME;
  // An flock belongs to the open file description, so without O_CLOEXEC a program started from
  // here could inherit it and keep the folder locked after this process ends.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return cannot(errno);
  int rc;
  do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // EWOULDBLOCK is LOCK_NB's answer when another holder exists.
    if (errno == EWOULDBLOCK)
      return fail(fmt::format("Brinvel is already running with the folder {}. Use that window, or close it first.",
                              shown));
    return cannot(errno);
  }
  return fd;
}

}  // namespace brinvel
