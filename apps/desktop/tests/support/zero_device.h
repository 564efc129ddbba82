// A link target that reads like /dev/zero for tests of files that are links
// to a device: a node of the test's own where the system allows it (root), so
// a fault that writes through the link replaces that node and not the
// system's; else /dev/zero itself, which such a user cannot replace.
#pragma once
#include <filesystem>

namespace brinvel::testing {

std::filesystem::path zero_device(const std::filesystem::path& dir);

}  // namespace brinvel::testing
