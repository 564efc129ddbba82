// JSON values (nlohmann). `json` keeps object keys in byte order, as values
// built by the system do; `ordered_json` keeps insertion order for records
// written from fixed structures. Dumps never throw: invalid UTF-8 is replaced.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text, non-ASCII written as it is.
std::string dump_compact(const json& v);
std::string dump_compact(const ordered_json& v);
// Indented by two spaces.
std::string dump_pretty(const json& v);
std::string dump_pretty(const ordered_json& v);
// Deeper than any real message; a value nested past it is refused before it
// can exhaust the stack of code that walks it recursively (copy, dump).
inline constexpr size_t JSON_MAX_DEPTH = 256;

// Parses without throwing; nullopt on bad input, including arrays and
// objects nested more than `max_depth` levels. Every JSON text that comes
// from outside the program goes through one of these.
std::optional<json> parse_json(std::string_view text, size_t max_depth = JSON_MAX_DEPTH);
std::optional<ordered_json> parse_ordered_json(std::string_view text, size_t max_depth = JSON_MAX_DEPTH);
// Whether `text` fails to parse only because it ends too early: a cut-off
// beginning of a JSON text, such as a line torn by a crash mid-write. Read
// with the same `max_depth` as the full text would be.
bool json_cut_short(std::string_view text, size_t max_depth = JSON_MAX_DEPTH);
// parse_json with the reader's error text (positions within `text`) on failure.
Result<json> parse_json_text(std::string_view text, size_t max_depth = JSON_MAX_DEPTH);

// The one set of lenient member readers: none throws, and an absent member,
// a mistyped one or an `obj` that is no object gives null, nullopt or the
// fallback.

// obj[key], else null.
const json& json_member(const json& obj, std::string_view key);
// A pointer to obj[key], else nullptr.
const json* json_find(const json& obj, std::string_view key);
// A pointer to obj[key] when it is a string (no copy), else nullptr.
const std::string* json_text(const json& obj, std::string_view key);
std::string json_str(const json& obj, std::string_view key, std::string_view fallback = "");
std::optional<std::string> json_optional_str(const json& obj, std::string_view key);
bool json_bool(const json& obj, std::string_view key, bool fallback = false);
// An integer counts only when whole and not negative; whole numbers past
// 64 bits give the largest value.
std::optional<uint64_t> json_uint(const json& obj, std::string_view key);
// Stricter, for stored records and service replies: a JSON integer that is
// not negative; 5.0 and -1 do not count.
std::optional<uint64_t> json_whole(const json& v);

}  // namespace brinvel
