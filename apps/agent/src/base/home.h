// Where the program keeps its files: one rule for the agent library and the
// desktop program alike.
#pragma once
#include <filesystem>

namespace brinvel {

// BRINVEL_HOME itself when set and not empty; else USERPROFILE, else HOME
// (each only when not empty), joined with ".brinvel". Creates nothing.
std::filesystem::path brinvel_home_path();

}  // namespace brinvel
