/*
 * Colours one line of code in a single pass from left to right and draws the part that can be
 * seen. highlight_code first cuts the line near the clip edge, then has code_tokens split the
 * rest. The tokens joined together give back their input exactly, spaces included, so colouring
 * never shifts a character. Nothing is remembered from one line to the next.
 */
#include "desk/chat/code_highlight.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/text.h"
#include "gui/rich_text.h"

namespace brinvel {

namespace {

const gui::Color32 COMMENT = gui::Color32::grey(105);
const gui::Color32 STRING = gui::Color32::rgb(160, 230, 170);
const gui::Color32 NUMBER = gui::Color32::rgb(251, 191, 36);
const gui::Color32 KEYWORD = gui::Color32::rgb(150, 172, 255);
const gui::Color32 CAPITALISED = gui::Color32::rgb(140, 210, 255);
const gui::Color32 WORD = gui::Color32::rgb(205, 205, 212);
const gui::Color32 OTHER = gui::Color32::grey(150);

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
// U+00AA is the first letter beyond ASCII, so lower characters skip the Unicode lookup. ASCII
// letters give false here and are tested separately.
bool alphabetic(char32_t c) { return c >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(c)); }
// Covers number characters beyond ASCII, the first being U+00B2; plain digits are ascii_digit's
// job.
bool numeric(char32_t c) {
  if (c < 0xB2) return false;
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool starts_word(char32_t c) { return ascii_letter(c) || c == '_' || alphabetic(c); }
// Digits continue a word but do not start one: x2 is one token, 2x is the number 2 and the word x.
bool continues_word(char32_t c) { return starts_word(c) || ascii_digit(c) || numeric(c); }
bool uppercase(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && u_isUUppercase(static_cast<UChar32>(c))); }

}  // namespace

std::vector<CodeToken> code_tokens(std::string_view line, float fade) {
  std::vector<CodeToken> out;
  auto push = [&](std::string_view text, gui::Color32 c) { out.push_back({std::string(text), c * fade}); };
  const std::string_view t = trim_start(line);
  if (t.starts_with("//") || t.starts_with("#")) {
    // The whole line is pushed, not the trimmed view, so that the indent survives.
    push(line, COMMENT);
    return out;
  }
  size_t i = 0;
  while (i < line.size()) {
    size_t next = i;
    const char32_t c = decode_utf8(line, next);
    size_t end = next;
    gui::Color32 colour = OTHER;
    if (c == '"' || c == '\'' || c == '`') {
      const size_t close = line.find(static_cast<char>(c), next);
      // The closing quote belongs to the string; without one, the string runs to the end of the
      // line.
      end = close == std::string_view::npos ? line.size() : close + 1;
      colour = STRING;
    } else if (starts_word(c)) {
      while (end < line.size()) {
        size_t k = end;
        if (!continues_word(decode_utf8(line, k))) break;
        end = k;
      }
      const std::string_view word = line.substr(i, end - i);
      // Keywords are tested first, because Some, None and Self would otherwise count as
      // capitalised names.
      if (std::find(CODE_KEYWORDS.begin(), CODE_KEYWORDS.end(), word) != CODE_KEYWORDS.end()) colour = KEYWORD;
      else if (uppercase(c)) colour = CAPITALISED;
      else colour = WORD;
    } else if (ascii_digit(c)) {
      while (end < line.size() && (ascii_digit(static_cast<unsigned char>(line[end])) || line[end] == '.')) ++end;
      // Only digits and dots belong to a number: 3.14 is one token, while 0x1F becomes the number
      // 0 and the word x1F.
      colour = NUMBER;
    }
    push(line.substr(i, end - i), colour);
    i = end;
  }
  return out;
}

void highlight_code(const gui::Painter& p, float x, float y, std::string_view text, float size, float fade) {
  const gui::FontId font = gui::FontId::named(size, "Brinvel Code");
  // Only what can reach the clip edge is laid out.
  size_t shown = gui::text_prefix_reaching(p, text, font, p.clip_rect().max.x - x);
  // Finish the word or number cut at the edge so that it keeps its colour.
  for (int extra = 0; shown < text.size() && extra < 256; ++extra) {
    size_t next = shown;
    const char32_t c = decode_utf8(text, next);
    // Without this, "returned" cut after six letters would light up as the keyword "return". The
    // limit of 256 characters keeps one endless word from undoing the saving.
    if (!continues_word(c) && c != '.') break;
    shown = next;
  }
  gui::TextJob job;
  for (CodeToken& t : code_tokens(text.substr(0, shown), fade)) job.sections.push_back({std::move(t.text), {.font = font, .color = t.color}});
  if (job.empty()) return;
  auto block = gui::layout_text(p, job, INFINITY);
  // Half the block's height is taken off because y is the line's centre, not its top.
  p.laid_out_text({x, y - block->size.y / 2}, *block);
}

}  // namespace brinvel
