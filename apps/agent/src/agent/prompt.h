// The system text an agent sends with every model call: who it is and how to
// work, the environment, the project's instruction files, the memory files
// and the installed skills.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brinvel {

namespace fs = std::filesystem;

// Built once per agent; files that cannot be read are left out. Never fails.
std::string build_system_prompt(const fs::path& home, const fs::path& folder, std::string_view model);

// The folders searched for project instruction files, outermost first: the
// enclosing git repository's root down to `folder`, or `folder` alone
// outside a repository.
std::vector<fs::path> instruction_folders(const fs::path& folder);

}  // namespace brinvel
