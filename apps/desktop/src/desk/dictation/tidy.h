// Recognisers write down hesitations and stutters: tidying drops filler
// words and immediately repeated words, mends the commas around them,
// collapses white space, capitalises the first letter and ends the text with
// a full stop. An empty result means nothing usable was said.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace brinvel {

// Compared against a word's core: trimmed, lower-cased, letters only, runs of
// equal letters squeezed ("Ummm," is um).
inline constexpr std::array<std::string_view, 8> FILLER_WORDS = {"u", "m", "um", "uh", "er", "hm", "uhm", "erm"};

std::string tidy_transcript(std::string_view text);

}  // namespace brinvel
