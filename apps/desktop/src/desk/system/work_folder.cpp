/*
 * Tests whether a session can work in a folder and words the refusal for the user.
 */
#include "desk/system/work_folder.h"

#include <system_error>

#include <fmt/format.h>

#include "base/text.h"

namespace brinvel {

std::optional<std::string> missing_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // With `ec` a failed lookup yields false instead of throwing, so it reads as missing.
  if (!folder.empty() && folder.is_absolute() && std::filesystem::is_directory(folder, ec)) return std::nullopt;
  if (folder.empty()) return std::string("This session's folder is missing, so nothing runs.");
  return fmt::format("This session's folder is missing ({}), so nothing runs.", sanitize_utf8(folder.string()));
}

}  // namespace brinvel
