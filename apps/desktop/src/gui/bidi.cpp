/*
 * Carries the toolkit's UTF-32 text to ICU, which works on UTF-16, and brings the results back as
 * whole characters or character indices. shape_arabic and visual_order both convert through
 * to_utf16; when ICU fails, the first leaves the text alone and the second returns logical order.
 * Their scratch buffers are thread-local, so they are reused between calls without a lock.
 */
#include "gui/bidi.h"

#include <unicode/ubidi.h>
#include <unicode/ushape.h>

namespace brinvel::gui {

namespace {

// `owner` records for each UTF-16 unit the index of the character it came from. U+1F600 at index 2
// becomes D83D DE00, and both units get owner 2.
void to_utf16(const std::u32string& chars, std::vector<UChar>& out, std::vector<int>* owner = nullptr) {
  out.clear();
  if (owner) owner->clear();
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    UChar units[2];
    int n = 0;
    if (c >= 0x10000) {
      units[n++] = static_cast<UChar>(0xD800 + ((c - 0x10000) >> 10));
      units[n++] = static_cast<UChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units[n++] = static_cast<UChar>(c);
    }
    for (int k = 0; k < n; ++k) {
      out.push_back(units[k]);
      if (owner) owner->push_back(static_cast<int>(i));
    }
  }
}

}  // namespace

bool is_arabic(char32_t c) {
  return (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) || (c >= 0x08A0 && c <= 0x08FF);
}

bool is_rtl(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

void shape_arabic(std::u32string& chars) {
  static thread_local std::vector<UChar> in, out;
  to_utf16(chars, in);
  out.resize(in.size());
  UErrorCode err = U_ZERO_ERROR;
  // Lam and alef can merge into one ligature; the fixed-length option fills the freed place with a
  // space nearby, so the unit count does not change.
  const int32_t n = u_shapeArabic(in.data(), static_cast<int32_t>(in.size()), out.data(), static_cast<int32_t>(out.size()),
                                  U_SHAPE_LETTERS_SHAPE | U_SHAPE_TEXT_DIRECTION_LOGICAL | U_SHAPE_LENGTH_FIXED_SPACES_NEAR,
                                  &err);
  if (U_FAILURE(err) || n != static_cast<int32_t>(in.size())) return;
  std::u32string shaped;
  for (int32_t i = 0; i < n; ++i) {
    char32_t c = out[static_cast<size_t>(i)];
    // Joins a surrogate pair back into one character; the inner increment steps over its second
    // unit.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) c = 0x10000 + ((c - 0xD800) << 10) + (out[static_cast<size_t>(++i)] - 0xDC00);
    shaped += c;
  }
  // Replaced only at equal length, so indices callers hold into `chars` stay in range.
  if (shaped.size() == chars.size()) chars = std::move(shaped);
}

void visual_order(const std::u32string& chars, std::vector<int>& order) {
  static thread_local std::vector<UChar> units;
  static thread_local std::vector<int> owner;
  static thread_local std::vector<int32_t> map;
  to_utf16(chars, units, &owner);
  order.clear();
  UErrorCode err = U_ZERO_ERROR;
  UBiDi* bidi = ubidi_openSized(static_cast<int32_t>(units.size()), 0, &err);
  // The default level falls back to left-to-right when the row has no strong character.
  if (bidi) ubidi_setPara(bidi, units.data(), static_cast<int32_t>(units.size()), UBIDI_DEFAULT_LTR, nullptr, &err);
  if (bidi && U_SUCCESS(err)) {
    map.resize(units.size());
    // The map gives, for each display position, the logical unit shown there. For a Latin letter
    // followed by two Hebrew ones it is 0, 2, 1.
    ubidi_getVisualMap(bidi, map.data(), &err);
  }
  if (bidi) ubidi_close(bidi);
  if (!bidi || U_FAILURE(err)) {
    for (int i = 0; i < static_cast<int>(chars.size()); ++i) order.push_back(i);
    return;
  }
  // No character has index -1, so the first one is always added.
  int previous = -1;
  for (int32_t logical : map) {
    const int item = owner[static_cast<size_t>(logical)];
    if (item != previous) order.push_back(item);  // a surrogate pair's two units are one character
    previous = item;
  }
}

}  // namespace brinvel::gui
