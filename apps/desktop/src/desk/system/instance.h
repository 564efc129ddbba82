// One program per home folder: two writing the same desk.json would drop each
// other's sessions. The first holds an advisory lock on a file in the folder
// for its whole life (the system drops it when the process ends, however it
// ends); a second sees the lock taken and stops before touching anything.
#pragma once
#include <filesystem>

#include "base/process.h"
#include "base/result.h"

namespace brinvel {

// The lock file inside the home folder.
inline constexpr const char* HOME_LOCK_NAME = "brinvel.lock";

// Takes the home folder's lock without waiting, creating the folder (0700)
// and the lock file when missing; keep the descriptor open for as long as the
// folder is in use. The error is the text to tell the user: another program
// holds the folder ("Brinvel is already running with the folder ..."), or the
// lock could not be taken at all.
Result<UniqueFd> hold_home_folder(const std::filesystem::path& home);

}  // namespace brinvel
