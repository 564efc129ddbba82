// Files bundled into the program at build time (brinvel_embed in
// apps/desktop/CMakeLists.txt):
//
//   std::span<const unsigned char> sprite = embedded_asset("icon_sprite.svg");
//   if (sprite.empty()) ...  // unknown name
//
// The bytes live as long as the program; one NUL byte follows each file (not
// counted in the span), so a text asset can also be read as a C string.
#pragma once

#include <span>
#include <string_view>

namespace brinvel {

// The bytes of the bundled file `name`, or an empty span for an unknown name.
std::span<const unsigned char> embedded_asset(std::string_view name);

// The same bytes seen as text.
std::string_view embedded_text(std::string_view name);

}  // namespace brinvel
