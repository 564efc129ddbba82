// The home folder of the desktop program and the user's persisted settings
// (settings.json). The desk holds a Settings value; views change its fields
// and call save_settings.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string_view>

#include "base/result.h"

namespace brinvel {

namespace fs = std::filesystem;

// The home folder (brinvel_home_path, the rule the agent library uses too).
// Creates nothing.
fs::path desk_home_dir();

inline constexpr std::array<uint64_t, 4> RECENT_COUNTS = {5, 10, 20, std::numeric_limits<uint64_t>::max()};
inline constexpr std::array<uint64_t, 3> STEP_LIMITS = {20, 60, 120};
inline constexpr std::array<float, 4> ZOOM_LEVELS = {0.9f, 1.0f, 1.1f, 1.25f};
inline constexpr std::array<std::string_view, 4> EFFORT_NAMES = {"low", "medium", "high", "max"};

struct SearchEngine {
  std::string_view name;
  std::string_view query_prefix;  // the typed text is appended form-encoded
};
extern const std::array<SearchEngine, 3> SEARCH_ENGINES;

struct Settings {
  bool send_enter = true;
  bool new_tab_code = false;
  bool sky = true;
  bool reduce_motion = false;
  bool sidebar_open = true;
  bool chat_free_browse = true;
  bool reflect = true;
  bool notify = true;
  bool voice_on_device = false;
  uint64_t model = 0;
  uint64_t code_model = 0;
  uint64_t effort = 2;
  uint64_t perm = 0;
  uint64_t engine = 0;
  uint64_t zoom = 1;
  uint64_t recent = 1;
  uint64_t steps = 1;
  uint64_t voice_model = 0;
  bool operator==(const Settings&) const = default;
};

// Overlays settings.json on `s`: wrong types and unreadable files leave
// fields as they are; indices are clamped to their tables.
void load_settings(Settings& s);
// Writes all eighteen settings atomically; the error says why the file could
// not be written (the old file is then left as it was).
Result<void> save_settings(const Settings& s);
// The exact text of settings.json for `s`.
std::string settings_json_text(const Settings& s);

}  // namespace brinvel
