#include "base/terminal_text.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace brinvel {

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::u32string line;
  size_t cursor = 0;
  auto put = [&](char32_t c) {
    if (cursor < line.size()) line[cursor] = c;
    else line.append(cursor - line.size(), U' ').push_back(c);
    ++cursor;
  };
  auto flush = [&] {
    for (char32_t c : line) append_utf8(out, c);
    line.clear();
    cursor = 0;
  };
  // The end of a string sequence (OSC, DCS, SOS, PM, APC): BEL or ST.
  auto skip_string = [&](size_t i) {
    while (i < text.size()) {
      const char32_t c = decode_utf8(text, i);
      if (c == 0x07 || c == 0x9C) return i;
      if (c == 0x1B && i < text.size() && text[i] == '\\') return i + 1;
    }
    return i;
  };
  // A control sequence's parameters and intermediates, then its final byte.
  auto skip_csi = [&](size_t i) {
    const size_t params = i;
    while (i < text.size() && static_cast<uint8_t>(text[i]) >= 0x20 && static_cast<uint8_t>(text[i]) <= 0x3F) ++i;
    if (i >= text.size() || static_cast<uint8_t>(text[i]) < 0x40 || static_cast<uint8_t>(text[i]) > 0x7E) return i;
    if (text[i] == 'K') {  // erase in line: 0 to the end, 1 to the cursor, 2 all
      const std::string_view p = text.substr(params, i - params);
      if (p.empty() || p == "0") {
        if (cursor < line.size()) line.resize(cursor);
      } else if (p == "1") {
        for (size_t k = 0; k < cursor && k < line.size(); ++k) line[k] = U' ';
      } else if (p == "2") {
        line.clear();  // what is written next stands at the cursor, blanks before it
      }
    }
    return i + 1;
  };
  for (size_t i = 0; i < text.size();) {
    const char32_t c = decode_utf8(text, i);
    switch (c) {
      case '\n': flush(); out += '\n'; break;
      case '\r': cursor = 0; break;
      case '\b': if (cursor > 0) --cursor; break;
      case 0x07: break;
      case 0x9B: i = skip_csi(i); break;
      case 0x90: case 0x98: case 0x9D: case 0x9E: case 0x9F: i = skip_string(i); break;
      case 0x1B: {
        if (i >= text.size()) break;
        const uint8_t next = static_cast<uint8_t>(text[i]);
        if (next == '[') i = skip_csi(i + 1);
        else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') i = skip_string(i + 1);
        else {
          // nF forms (ESC, intermediates, a final byte) and the two-byte forms.
          while (i < text.size() && static_cast<uint8_t>(text[i]) >= 0x20 && static_cast<uint8_t>(text[i]) <= 0x2F) ++i;
          if (i < text.size() && static_cast<uint8_t>(text[i]) >= 0x30 && static_cast<uint8_t>(text[i]) <= 0x7E) ++i;
        }
        break;
      }
      default: put(c);
    }
  }
  flush();
  return out;
}

}  // namespace brinvel
