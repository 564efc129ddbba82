// Loading settings.json at start-up, with a file that cannot be read kept
// aside instead of silently replaced by the defaults at every start.
#pragma once
#include <optional>
#include <string>

#include "desk/system/settings.h"

namespace brinvel {

// load_settings; and a settings.json that cannot be read as a JSON object
// (not a regular file, too large, not JSON) is moved to settings.json.bad and
// `s` saved in its place. The text says so, for the user; none when the file
// is missing or was read.
std::optional<std::string> load_settings_file(Settings& s);

}  // namespace brinvel
