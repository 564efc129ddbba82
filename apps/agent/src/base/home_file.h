// Reading the files a program keeps in its home folder (settings, keys,
// sign-ins, server lists, memory and skill files).
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace brinvel {

// These files are small; a larger one counts as unreadable.
inline constexpr size_t HOME_FILE_MAX_BYTES = size_t{16} << 20;

// Read as read_regular_file reads (a FIFO, a device or a folder is refused
// without blocking); a file larger than `max_bytes` is a failure rather than
// a text cut short.
Result<std::string> read_home_file(const std::filesystem::path& path, size_t max_bytes = HOME_FILE_MAX_BYTES);

}  // namespace brinvel
