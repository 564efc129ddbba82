/*
 * Cuts the origin out of a URL and decides from it whether a download source is acceptable.
 */
#include "base/web_link.h"

namespace brinvel {

std::string url_origin(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  size_t host_end = url.find_first_of("/?#", scheme_end + 3);
  if (host_end == std::string_view::npos) host_end = url.size();
  std::string out(url.substr(0, host_end));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_https_or_loopback_http(std::string_view url) {
  const std::string origin = url_origin(url);
  if (origin.starts_with("https://")) return true;
  if (!origin.starts_with("http://")) return false;
  std::string_view authority = std::string_view(origin).substr(7);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // An IPv6 host has colons of its own. With no "]", npos + 1 wraps to 0 and the empty host is
  // refused.
  if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace brinvel
