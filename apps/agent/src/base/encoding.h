// Byte encodings shared by sign-in flows and attachments: base64 (standard and
// URL-safe), percent-encoding, and the random bytes and SHA-256 digests that
// PKCE challenges are made of (OpenSSL underneath).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel {

// Standard alphabet with '=' padding.
std::string base64_encode(std::string_view bytes);
// The same, appended to `out` (reserve first to build a large text in place).
void base64_encode_append(std::string& out, std::string_view bytes);
// URL-safe alphabet ('-' and '_'), no padding.
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet without padding; none on any other character or a
// length that no encoding has.
std::optional<std::string> base64url_decode(std::string_view text);

// RFC 3986: letters, digits and "-._~" stay, every other byte becomes %XX
// (upper-case hex).
std::string percent_encode(std::string_view bytes);
// '%' and two hex digits (either case) become that byte; a '%' without them
// stays. With `plus_as_space`, '+' becomes ' ' (form values).
std::string percent_decode(std::string_view text, bool plus_as_space);

// A form or query value: '+' is a space, %XX a byte, any other '%' stays;
// invalid UTF-8 replaced.
std::string form_decode(std::string_view text);
// The first `key=value` piece of a query whose key matches exactly (not
// decoded), its value form-decoded; none when no piece has that key.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

// `n` bytes from the operating system's random source, or its error text.
Result<std::string> random_bytes(size_t n);
// The 32-byte SHA-256 digest.
std::string sha256(std::string_view bytes);

}  // namespace brinvel
