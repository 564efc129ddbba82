#include "desk/browser/browser.h"

#include "base/text.h"

namespace brinvel {

BrowserPane new_browser_pane() { return BrowserPane{}; }

namespace {

// application/x-www-form-urlencoded: unreserved bytes stay, blanks become '+'.
std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

bool has_blank(std::string_view text) {
  for (size_t pos = 0; pos < text.size();)
    if (is_space(decode_utf8(text, pos))) return true;
  return false;
}

}  // namespace

void browser_go(BrowserPane& pane, std::string_view text) {
  if (text.find("://") != std::string_view::npos)
    pane.target = std::string(text);
  else if (text.find('.') != std::string_view::npos && !has_blank(text))
    pane.target = "https://" + std::string(text);
  else
    pane.target = pane.search_prefix + form_encode(text);
}

void update_browser_pane(BrowserPane&) {}

std::vector<ToolDef> browser_tools() { return {}; }

}  // namespace brinvel
