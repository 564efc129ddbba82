/*
 * Maps Settings to and from one JSON object through two tables that pair a key with a member
 * pointer, so loading and saving walk the same lists. Loading is an overlay: a key that is absent
 * or of the wrong type leaves the field as the caller set it. load_settings silently ignores a
 * file it can't use, while load_settings_file moves it aside, saves the passed settings in its
 * place and returns text for the user.
 */
#include "desk/system/settings.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/home.h"
#include "base/home_file.h"
#include "base/json.h"
#include "config.h"
#include "desk/system/settings_file.h"

namespace brinvel {

const std::array<SearchEngine, 3> SEARCH_ENGINES = {{
    {"Google", BRINVEL_SEARCH_GOOGLE},
    {"DuckDuckGo", BRINVEL_SEARCH_DUCKDUCKGO},
    {"Bing", BRINVEL_SEARCH_BING},
}};

fs::path desk_home_dir() { return brinvel_home_path(); }

namespace {

struct BoolKey {
  const char* key;
  bool Settings::*field;
};
struct IndexKey {
  const char* key;
  uint64_t Settings::*field;
  // Inclusive upper bound, applied on loading.
  uint64_t max;
};

constexpr BoolKey BOOL_KEYS[] = {
    {"send_enter", &Settings::send_enter},     {"new_tab_code", &Settings::new_tab_code},
    {"sky", &Settings::sky},                   {"reduce_motion", &Settings::reduce_motion},
    {"sidebar_open", &Settings::sidebar_open}, {"chat_free_browse", &Settings::chat_free_browse},
    {"reflect", &Settings::reflect},           {"notify", &Settings::notify},
    {"voice_on_device", &Settings::voice_on_device},
};

constexpr IndexKey INDEX_KEYS[] = {
    {"model", &Settings::model, 21}, {"code_model", &Settings::code_model, 21},
    {"effort", &Settings::effort, 3}, {"perm", &Settings::perm, 3},
    {"engine", &Settings::engine, 2}, {"zoom", &Settings::zoom, 3},
    {"recent", &Settings::recent, 3}, {"steps", &Settings::steps, 2},
    // voice_model: 0 stays 0, any other value becomes 1.
    {"voice_model", &Settings::voice_model, 1},
};

// A non-negative whole JSON number written without fraction or exponent.
std::optional<uint64_t> whole_number(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Testing the sign before the cast keeps -1 from wrapping to a huge number, which the caller
  // would then clamp to the maximum.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

fs::path settings_path() { return desk_home_dir() / "settings.json"; }

void overlay_settings(Settings& s, const json& v) {
  for (const auto& k : BOOL_KEYS) {
    auto it = v.find(k.key);
    if (it != v.end() && it->is_boolean()) s.*k.field = it->get<bool>();
  }
  for (const auto& k : INDEX_KEYS) {
    auto it = v.find(k.key);
    if (it == v.end()) continue;
    // Too large a number is clamped, not rejected: a "zoom" of 9 loads as 3, while -1 or 2.0
    // leaves the field alone.
    if (auto n = whole_number(*it)) s.*k.field = std::min(*n, k.max);
  }
}

// A settings.json that does not read back as settings would begin every start
// from the defaults again: it is moved aside to settings.json.bad (a FIFO or
// a folder is moved, never opened) and a readable file saved in its place.
// The text tells the user; nothing is saved when the file could not be moved.
std::string keep_unreadable_settings(const Settings& s, const std::string& why) {
  const fs::path path = settings_path();
  const fs::path bad = fs::path(path) += ".bad";
  std::error_code ec;
  // The move must come before the save, which writes to this same path. A file already named
  // settings.json.bad is replaced, so one old copy is kept at most.
  fs::rename(path, bad, ec);
  if (ec)
    return fmt::format("Couldn't read settings.json ({}) or move it aside ({}), so the default settings are in use.",
                       why, ec.message());
  if (auto saved = save_settings(s); !saved)
    return fmt::format("Couldn't read settings.json ({}); it is kept as settings.json.bad, and the default settings "
                       "couldn't be saved: {}",
                       why, saved.error());
  return fmt::format("Couldn't read settings.json ({}), so the default settings are in use. The old file is kept as "
                     "settings.json.bad.",
                     why);
}

}  // namespace

void load_settings(Settings& s) {
  auto text = read_home_file(settings_path());
  if (!text) return;
  if (auto v = parse_json(*text); v && v->is_object()) overlay_settings(s, *v);
}

std::optional<std::string> load_settings_file(Settings& s) {
  const fs::path path = settings_path();
  std::error_code ec;
  // A missing file is a normal first start, not an error. symlink_status doesn't follow links, so
  // a dangling link counts as present and goes on to the read.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
  auto text = read_home_file(path);
  if (!text) return keep_unreadable_settings(s, text.error());
  auto v = parse_json(*text);
  if (!v || !v->is_object()) return keep_unreadable_settings(s, "it is not a JSON object");
  overlay_settings(s, *v);
  return std::nullopt;
}

// Builds the object from nothing, so keys outside the two tables don't survive a save. Index
// values are written unclamped; the limits apply on the next load.
std::string settings_json_text(const Settings& s) {
  json v = json::object();
  for (const auto& k : BOOL_KEYS) v[k.key] = s.*k.field;
  for (const auto& k : INDEX_KEYS) v[k.key] = s.*k.field;
  return dump_pretty(v);
}

Result<void> save_settings(const Settings& s) {
  fs::path home = desk_home_dir();
  // The folder may not exist yet on a first save, and the file write needs it.
  if (auto made = create_dirs(home, 0700); !made) return made;
  return write_file_atomic(home / "settings.json", settings_json_text(s));
}

}  // namespace brinvel
