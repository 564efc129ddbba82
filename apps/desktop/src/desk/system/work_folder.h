// The folder a code session works in: git, Commit, Discard, terminal commands
// and the agent run there and nowhere else.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace brinvel {

// Why nothing can run in `folder`: it is empty, relative (it would run in the
// program's own working folder) or not an existing folder. None when it is a
// usable folder.
std::optional<std::string> missing_folder(const std::filesystem::path& folder);

}  // namespace brinvel
