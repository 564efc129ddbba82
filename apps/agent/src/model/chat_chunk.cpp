#include "model/chat_chunk.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <simdjson.h>

namespace brinvel {

namespace {

// Nesting past this is left to the general reader.
constexpr int MAX_DEPTH = 64;
// Longer numbers (and every exponent) are left to the general reader, so the
// numbers read here are ones every JSON reader takes the same way.
constexpr size_t MAX_NUMBER_DIGITS = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char unescaped(char c) {
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;  // '"', '\\' and '/' stand for themselves
  }
}

#ifdef __SSE2__
// Bit i set when byte i of v lies in [lo, hi].
uint64_t bytes_in(__m128i v, uint8_t lo, uint8_t hi) {
  const __m128i span = _mm_set1_epi8(static_cast<char>(hi - lo));
  __m128i from_lo = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(lo)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(from_lo, span), span)));
}
#endif

// Strings up to this length are checked by is_short_utf8.
constexpr size_t SHORT_STRING = 48;

// Whether a string of at most SHORT_STRING bytes is well-formed UTF-8, read
// 16 bytes at a time up to 15 bytes past its end. A chunk's texts are a few
// bytes, where a call of the general check costs several times the check.
// The bytes' kinds become bit masks, one bit a byte, and a string is well
// formed when the continuation bytes are exactly those its lead bytes call
// for and no lead byte starts an overlong form, a surrogate or a value past
// U+10FFFF.
bool is_short_utf8(const char* s, size_t n) {
#ifdef __SSE2__
  uint64_t high = 0, tail = 0, lead2 = 0, lead3 = 0, lead4 = 0;
  uint64_t e0 = 0, ed = 0, f0 = 0, f4 = 0, tail_below_a0 = 0, tail_below_90 = 0;
  for (size_t at = 0; at < n; at += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    high |= uint64_t{static_cast<unsigned>(_mm_movemask_epi8(v))} << at;
    tail |= bytes_in(v, 0x80, 0xBF) << at;
    lead2 |= bytes_in(v, 0xC2, 0xDF) << at;
    lead3 |= bytes_in(v, 0xE0, 0xEF) << at;
    lead4 |= bytes_in(v, 0xF0, 0xF4) << at;
    e0 |= bytes_in(v, 0xE0, 0xE0) << at;
    ed |= bytes_in(v, 0xED, 0xED) << at;
    f0 |= bytes_in(v, 0xF0, 0xF0) << at;
    f4 |= bytes_in(v, 0xF4, 0xF4) << at;
    tail_below_a0 |= bytes_in(v, 0x80, 0x9F) << at;
    tail_below_90 |= bytes_in(v, 0x80, 0x8F) << at;
  }
  const uint64_t in = (uint64_t{1} << n) - 1;  // n < 61 keeps every shift below in range
  high &= in;
  tail &= in;
  lead2 &= in;
  lead3 &= in;
  lead4 &= in;
  uint64_t leads = lead2 | lead3 | lead4;
  uint64_t wanted_tails = (leads << 1) | ((lead3 | lead4) << 2) | (lead4 << 3);
  uint64_t bad = (high & ~(tail | leads)) | (wanted_tails ^ tail) | ((e0 & in) << 1 & tail_below_a0) |
                 ((ed & in) << 1 & tail & ~tail_below_a0) | ((f0 & in) << 1 & tail_below_90) |
                 ((f4 & in) << 1 & tail & ~tail_below_90);
  return bad == 0;
#else
  return simdjson::validate_utf8(s, n);
#endif
}

bool is_utf8(std::string_view s) {
  return s.size() <= SHORT_STRING ? is_short_utf8(s.data(), s.size()) : simdjson::validate_utf8(s.data(), s.size());
}

// One pass over a payload; every step returns false for what the scanner
// declines, and the caller stops there.
struct Scan {
  const char* const begin;
  const char* const end;
  const char* p;
  std::string& decoded;
  // The texts the chunk hands on, and where the last of them lies.
  int texts = 0;
  ChatChunkScanner::Field last_field{};
  size_t last_call = 0;
  const char* last_open = nullptr;   // its opening quote
  const char* last_close = nullptr;  // and its closing one

  bool at(char c) const { return p < end && *p == c; }

  void ws() {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }

  // Consumes `c` and the white space after it.
  bool expect(char c) {
    if (!at(c)) return false;
    ++p;
    ws();
    return true;
  }

  // The bytes between a string's quotes, p at the opening one; `escaped`
  // tells whether they hold a backslash. Checks control characters, escapes
  // and UTF-8; declines \u escapes.
  bool string_raw(std::string_view& raw, bool& escaped) {
    // A local cursor, so that the loop keeps it in a register.
    const char* q = p + 1;
    const char* const start = q;
    escaped = false;
    // Whether a byte of a multi-byte character came before q: the string's
    // UTF-8 is checked once, when it is whole.
    bool wide = false;
    for (;;) {
#ifdef __SSE2__
      // Sixteen bytes at a time up to the next quote, backslash or control
      // character. The payload is followed by readable padding, so the last
      // load may run past its end.
      const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
      for (;;) {
        if (q >= end) return false;
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
        auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (auto m = static_cast<unsigned>(_mm_movemask_epi8(hit))) {
          auto k = static_cast<unsigned>(__builtin_ctz(m));
          wide |= (high & ((1u << k) - 1)) != 0;
          q += k;
          break;
        }
        wide |= high != 0;
        q += 16;
      }
#else
      for (; q < end; ++q) {
        auto c = static_cast<unsigned char>(*q);
        if (c == '"' || c == '\\' || c < 0x20) break;
        wide |= c >= 0x80;
      }
#endif
      if (q >= end) return false;
      if (*q == '"') {
        raw = std::string_view(start, static_cast<size_t>(q - start));
        p = q + 1;
        return !wide || is_utf8(raw);
      }
      // A control character, or an escape other than the plain ones.
      if (*q != '\\' || q + 1 >= end || !std::strchr("\"\\/bfnrt", q[1]) || q[1] == '\0') return false;
      escaped = true;
      q += 2;
    }
  }

  // A string's text with its escapes undone. Undone texts go to `decoded`,
  // reserved for the whole payload, so earlier views stay put.
  bool text(std::optional<std::string_view>& out) {
    std::string_view raw;
    bool escaped;
    if (!string_raw(raw, escaped)) return false;
    if (!escaped) {
      out = raw;
      return true;
    }
    size_t from = decoded.size();
    // Room for what is undone and the padding after it; a no-op where the
    // caller reserved for the whole payload, so earlier views stay put.
    decoded.reserve(from + raw.size() + ChatChunkScanner::PADDING);
    for (size_t i = 0; i < raw.size();) {
      size_t slash = raw.find('\\', i);
      if (slash == std::string_view::npos) slash = raw.size();
      decoded.append(raw.substr(i, slash - i));
      if (slash == raw.size()) break;
      decoded += unescaped(raw[slash + 1]);
      i = slash + 2;
    }
    out = std::string_view(decoded).substr(from);
    return true;
  }

  // A member name and its colon; escaped names are declined, so a name
  // compares as its bytes.
  bool key(std::string_view& name) {
    bool escaped;
    if (!at('"') || !string_raw(name, escaped) || escaped) return false;
    ws();
    return expect(':');
  }

  // A number in JSON's grammar without an exponent (the value ends before an
  // "e", which the caller then declines); `value` asks for a non-negative
  // integer and declines any other form.
  bool number(std::optional<uint64_t>* value) {
    const char* start = p;
    bool negative = at('-');
    if (negative) ++p;
    if (p >= end || !is_digit(*p)) return false;
    if (*p == '0')
      ++p;
    else
      while (p < end && is_digit(*p)) ++p;
    const char* digits_end = p;
    bool fraction = at('.');
    if (fraction) {
      ++p;
      if (p >= end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p)) ++p;
    }
    if (static_cast<size_t>(p - start) - negative - fraction > MAX_NUMBER_DIGITS) return false;
    if (!value) return true;
    if (negative || fraction) return false;
    uint64_t v = 0;
    for (const char* d = start; d < digits_end; ++d) v = v * 10 + static_cast<uint64_t>(*d - '0');
    *value = v;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    return true;
  }

  // After a member's value: the comma and white space before the next name
  // (true, `more` set), or the closing `close` (true, `more` clear).
  bool next(char close, bool& more) {
    ws();
    if (at(',')) {
      ++p;
      ws();
      more = true;
      return true;
    }
    more = false;
    return expect(close);
  }

  // Any value, checked and passed over; p at its first byte.
  bool skip(int depth) {
    if (p >= end) return false;
    switch (*p) {
      case '"': {
        std::string_view raw;
        bool escaped;
        return string_raw(raw, escaped);
      }
      case '{': {
        if (depth >= MAX_DEPTH) return false;
        ++p;
        ws();
        if (at('}')) return ++p, true;
        for (bool more = true; more;) {
          std::string_view name;
          if (!key(name) || !skip(depth + 1) || !next('}', more)) return false;
        }
        return true;
      }
      case '[': {
        if (depth >= MAX_DEPTH) return false;
        ++p;
        ws();
        if (at(']')) return ++p, true;
        for (bool more = true; more;)
          if (!skip(depth + 1) || !next(']', more)) return false;
        return true;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(nullptr);
    }
  }

  // The members of an object, p at its "{": `member(name, seen)` reads each
  // value. A name the caller acts on that comes twice is declined (the
  // general reader keeps the last one); `seen` is the caller's record of them.
  template <class Member>
  bool object(Member&& member) {
    if (!expect('{')) return false;
    if (at('}')) return ++p, true;
    uint32_t seen = 0;
    for (bool more = true; more;) {
      std::string_view name;
      if (!key(name) || !member(name, seen) || !next('}', more)) return false;
    }
    return true;
  }

  // Marks member `bit` seen; false when it was seen already.
  static bool first_time(uint32_t& seen, uint32_t bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  // A string member's text, or nothing for a value of another type; `field`
  // and `call` say which text it is.
  bool text_or_skip(std::optional<std::string_view>& out, int depth, ChatChunkScanner::Field field, size_t call = 0) {
    if (!at('"')) return skip(depth);
    texts++;
    last_field = field;
    last_call = call;
    last_open = p;
    bool read = text(out);
    last_close = p - 1;
    return read;
  }

  bool call(ChatCallPiece& piece, size_t at_call) {
    using F = ChatChunkScanner::Field;
    return object([&](std::string_view name, uint32_t& seen) {
      if (name == "index") {
        if (!first_time(seen, 1)) return false;
        return p < end && (*p == '-' || is_digit(*p)) ? number(&piece.index) : skip(7);
      }
      if (name == "id") return first_time(seen, 2) && text_or_skip(piece.id, 7, F::call_id, at_call);
      if (name == "function") {
        if (!first_time(seen, 4)) return false;
        if (!at('{')) return skip(7);
        return object([&](std::string_view inner, uint32_t& fn_seen) {
          if (inner == "name") return first_time(fn_seen, 1) && text_or_skip(piece.name, 8, F::call_name, at_call);
          if (inner == "arguments") return first_time(fn_seen, 2) && text_or_skip(piece.arguments, 8, F::call_arguments, at_call);
          return skip(8);
        });
      }
      return skip(7);
    });
  }

  bool tool_calls(ChatChunk& out) {
    if (!expect('[')) return false;
    if (at(']')) return ++p, true;
    for (bool more = true; more;) {
      // An element that is not an object is still a call, with nothing in it.
      ChatCallPiece& piece = out.calls.emplace_back();
      if (!(at('{') ? call(piece, out.calls.size() - 1) : skip(6)) || !next(']', more)) return false;
    }
    return true;
  }

  bool delta(ChatChunk& out) {
    using F = ChatChunkScanner::Field;
    return object([&](std::string_view name, uint32_t& seen) {
      if (name == "content") return first_time(seen, 1) && text_or_skip(out.content, 5, F::content);
      if (name == "reasoning") return first_time(seen, 2) && text_or_skip(out.reasoning, 5, F::reasoning);
      if (name == "tool_calls") return first_time(seen, 4) && (at('[') ? tool_calls(out) : skip(5));
      return skip(5);
    });
  }

  bool choice(ChatChunk& out) {
    return object([&](std::string_view name, uint32_t& seen) {
      if (name == "delta") return first_time(seen, 1) && (at('{') ? delta(out) : skip(4));
      if (name == "finish_reason")
        return first_time(seen, 2) && text_or_skip(out.finish_reason, 4, ChatChunkScanner::Field::finish_reason);
      return skip(4);
    });
  }

  // Only the first choice counts; the others are checked and passed over.
  bool choices(ChatChunk& out) {
    if (!at('[')) return skip(2);
    ++p;
    ws();
    if (at(']')) return ++p, true;
    if (!(at('{') ? choice(out) : skip(3))) return false;
    for (bool more = true;;) {
      if (!next(']', more)) return false;
      if (!more) return true;
      if (!skip(3)) return false;
    }
  }
};

}  // namespace

std::optional<std::string_view>& ChatChunkScanner::text_of(ChatChunk& chunk, Field field, size_t call) {
  switch (field) {
    case Field::content: return chunk.content;
    case Field::reasoning: return chunk.reasoning;
    case Field::finish_reason: return chunk.finish_reason;
    case Field::call_id: return chunk.calls[call].id;
    case Field::call_name: return chunk.calls[call].name;
    case Field::call_arguments: break;
  }
  return chunk.calls[call].arguments;
}

const char* ChatChunkScanner::read_shaped(const char* at, const char* end) {
  if (!shape_ || static_cast<size_t>(end - at) < before_.size() + after_.size() ||
      std::memcmp(at, before_.data(), before_.size()) != 0)
    return nullptr;
  decoded_.clear();
  Scan s{at, end, at + before_.size() - 1, decoded_};
  std::optional<std::string_view> text;
  if (!s.text(text)) return nullptr;
  // The closing quote starts the bytes after the text.
  const char* close = s.p - 1;
  if (static_cast<size_t>(end - close) < after_.size() || std::memcmp(close, after_.data(), after_.size()) != 0)
    return nullptr;
  text_of(*shape_, field_, call_) = text;
  return close + after_.size();
}

// Most of a stream's lines come through here, so the steps it calls are
// compiled into it.
[[gnu::flatten]] const ChatChunk* ChatChunkScanner::scan_line(std::string_view bytes, size_t& taken) {
  constexpr std::string_view DATA = "data: ";
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* p = begin;
  while (p < end && *p == '\n') ++p;  // blank lines between events
  if (static_cast<size_t>(end - p) <= DATA.size() || std::memcmp(p, DATA.data(), DATA.size()) != 0) return nullptr;
  const char* payload_end = read_shaped(p + DATA.size(), end);
  if (!payload_end || payload_end == end || *payload_end != '\n') return nullptr;
  taken = static_cast<size_t>(payload_end + 1 - begin);
  return &*shape_;
}

bool ChatChunkScanner::scan(std::string_view payload, ChatChunk& out) {
  // A chunk shaped like the last one read with one text: the text between
  // the same bytes. Any string may stand where another stood, so only the
  // new text needs checking.
  if (read_shaped(payload.data(), payload.data() + payload.size()) == payload.data() + payload.size()) {
    out = *shape_;
    return true;
  }
  decoded_.clear();
  decoded_.reserve(payload.size() + PADDING);
  Scan s{payload.data(), payload.data() + payload.size(), payload.data(), decoded_};
  out.clear();
  s.ws();
  if (!s.expect('{')) return false;
  if (s.at('}')) {
    ++s.p;
    s.ws();
    return s.p == s.end;
  }
  uint32_t seen = 0;
  for (bool more = true; more;) {
    std::string_view name;
    if (!s.key(name)) return false;
    if (name == "choices") {
      if (!Scan::first_time(seen, 1) || !s.choices(out)) return false;
    } else if ((name == "error" && !s.at('n')) || (name == "usage" && s.at('{'))) {
      // A failure or usage figures: the general reader's. A null "error" is
      // no failure and a "usage" that is not an object no figures, so both
      // are passed over like any other member.
      return false;
    } else if (!s.skip(1)) {
      return false;
    }
    if (!s.next('}', more)) return false;
  }
  if (s.p != s.end) return false;
  if (s.texts == 1) {
    // The shape for the chunks to come: the bytes around the one text.
    before_.assign(payload.data(), static_cast<size_t>(s.last_open - s.begin) + 1);
    after_.assign(s.last_close, static_cast<size_t>(s.end - s.last_close));
    field_ = s.last_field;
    call_ = s.last_call;
    shape_ = out;
  }
  return true;
}

}  // namespace brinvel
