// Native file and folder pickers. Linux has no system call for them; the
// desktop's own picker programs (zenity, then kdialog) are run and their
// answer read back.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brinvel::platform {

// The chosen folder, or none when the user cancelled or no picker exists.
std::optional<std::filesystem::path> pick_folder(const std::string& title);
// The chosen files in the picker's order; empty when the user cancelled or no
// picker exists.
std::vector<std::filesystem::path> pick_files(const std::string& title);

}  // namespace brinvel::platform
