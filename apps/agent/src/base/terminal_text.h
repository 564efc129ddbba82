// What terminal output looks like on a screen, for views and for the model.
#pragma once
#include <string>
#include <string_view>

namespace brinvel {

// Terminal output as a screen without colours shows it: escape sequences (CSI,
// OSC and the other strings, the two-byte ESC forms, their 8-bit forms) and
// bells removed; a carriage return starts its line again, so what follows
// writes over it and a progress line keeps its last state; backspace steps back
// one character; erase-in-line (CSI K) clears. "\r\n" stays a line end.
std::string terminal_text(std::string_view text);

}  // namespace brinvel
