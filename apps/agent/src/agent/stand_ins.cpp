// TEMPORARY stand-in until the system prompt lands.
#include "agent/stand_ins.h"

#include <fmt/format.h>

namespace brinvel {
std::string build_system_prompt(const std::filesystem::path& home, const std::filesystem::path& folder,
                                const std::string& model_name) {
  return fmt::format("system for {} in {} at {}", model_name, folder.string(), home.string());
}
}  // namespace brinvel
