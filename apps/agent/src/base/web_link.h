// The one rule for which links may go to the system's URL handler.
#pragma once
#include <string_view>

#include "base/text.h"

namespace brinvel {

// http:// or https:// in any letter case. A file: or custom-scheme URL would
// have the handler open or run local things.
inline bool is_web_link(std::string_view url) {
  return starts_with_ci(url, "http://") || starts_with_ci(url, "https://");
}

}  // namespace brinvel
