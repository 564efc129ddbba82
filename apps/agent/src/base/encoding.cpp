/*
 * Turns bytes into text forms and back, with OpenSSL doing the base64, random and digest work. The
 * URL-safe base64 functions are a translation layer over the standard alphabet, swapping two
 * characters and dropping or restoring the padding. Query values take a path of their own:
 * query_param finds the raw piece, and form_decode then undoes the percent-encoding and repairs
 * the UTF-8.
 */
#include "base/encoding.h"

#include "base/text.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace brinvel {

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

void base64_encode_append(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8. The
  // NUL that EVP_EncodeBlock also writes lands on the string's own terminator.
  out.resize(start + 4 * ((bytes.size() + 2) / 3));
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(start + (n < 0 ? 0 : static_cast<size_t>(n)));
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // One leftover character can never come from an encoding.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string std_form;
  std_form.reserve(text.size() + 3);
  for (char c : text) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) std_form += c;
    else if (c == '-') std_form += '+';
    else if (c == '_') std_form += '/';
    else return std::nullopt;  // EVP_DecodeBlock would skip white space; we do not
  }
  // Restores the stripped padding: 7 characters need 1, 6 need 2, and a multiple of 4 needs none,
  // which the outer % 4 turns from 4 into 0. Three characters thus become one group of 3 decoded
  // bytes, cut to 2 below.
  size_t pad = (4 - std_form.size() % 4) % 4;
  std_form.append(pad, '=');
  std::string out(std_form.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std_form.data()), static_cast<int>(std_form.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 127 too: 0xE9
  // becomes "%E9".
  for (unsigned char c : bytes) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// The digit's value, or -1 for a character that is not hex, which percent_decode tests before it
// combines two digits.
static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Goes through the text once and never rescans its output, so "%2541" becomes "%41" and not "A". A
// '%' too near the end to have two digits is copied as it is.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail(buf);
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // Built with an explicit length, as the digest is raw bytes and may hold a NUL.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The repair comes after decoding, since %XX can itself produce bytes that are not valid UTF-8.
std::string form_decode(std::string_view text) { return sanitize_utf8(percent_decode(text, true)); }

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  size_t pos = 0;
  for (;;) {
    size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = piece.find('=');
    // Splits at the first '=', so a value may hold more of them. "key=" gives an empty value,
    // while a bare "key" is passed over. Keys are compared before decoding, so that an encoded '&'
    // or '=' cannot shift the split.
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) return form_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    pos = amp + 1;
  }
}

}  // namespace brinvel
