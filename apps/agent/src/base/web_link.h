// The one rule for which links may go to the system's URL handler.
#pragma once
#include <string>
#include <string_view>

#include "base/text.h"

namespace brinvel {

// http:// or https:// in any letter case. A file: or custom-scheme URL would
// have the handler open or run local things.
inline bool is_web_link(std::string_view url) {
  return starts_with_ci(url, "http://") || starts_with_ci(url, "https://");
}

// "scheme://host[:port]" of a URL (user info included), lower-cased; empty
// when it has none.
std::string url_origin(std::string_view url);

// Where downloaded files may come from: https anywhere, plain http only from
// this machine (127.0.0.1, localhost, [::1]; no user info), as test fakes are.
bool is_https_or_loopback_http(std::string_view url);

}  // namespace brinvel
