// TEMPORARY local declaration until the system prompt lands.
#pragma once
#include <filesystem>
#include <string>

namespace brinvel {
std::string build_system_prompt(const std::filesystem::path& home, const std::filesystem::path& folder,
                                const std::string& model_name);
}  // namespace brinvel
