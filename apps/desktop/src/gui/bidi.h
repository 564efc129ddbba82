// Right-to-left text for the toolkit's two text painters: Arabic letters in
// their joined forms and rows put in display order, both by ICU, so the plain
// painter and rich text draw the same text alike.
#pragma once
#include <string>
#include <vector>

namespace brinvel::gui {

bool is_arabic(char32_t c);
// A character of a right-to-left script (Hebrew, Arabic, Syriac, Thaana, NKo
// and their presentation forms, and the historic ones beyond the BMP).
bool is_rtl(char32_t c);
// Arabic letters in the forms their neighbours call for (initial, medial,
// final), as the fonts' presentation forms; the length stays the same.
void shape_arabic(std::u32string& chars);
// The display order of one row (Unicode's bidirectional algorithm, ICU's, the
// row's direction taken from its first strong character): indices into
// `chars`, left to right. The identity when ICU fails.
void visual_order(const std::u32string& chars, std::vector<int>& order);

}  // namespace brinvel::gui
