// JSON values (nlohmann). `json` keeps object keys in byte order, as values
// built by the system do; `ordered_json` keeps insertion order for records
// written from fixed structures. Dumps never throw: invalid UTF-8 is replaced.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brinvel {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text, non-ASCII written as it is.
std::string dump_compact(const json& v);
std::string dump_compact(const ordered_json& v);
// Indented by two spaces.
std::string dump_pretty(const json& v);
std::string dump_pretty(const ordered_json& v);
// Parses without throwing; nullopt on bad input.
std::optional<json> parse_json(std::string_view text);
std::optional<ordered_json> parse_ordered_json(std::string_view text);

// obj[key] when obj is an object holding it, else null (never throws).
const json& json_member(const json& obj, std::string_view key);

// Lenient readers for tool inputs and stored files: an absent or mistyped
// value gives the fallback.
std::string json_str(const json& obj, std::string_view key, std::string_view fallback = "");
bool json_bool(const json& obj, std::string_view key, bool fallback = false);
// An integer counts only when whole and not negative.
std::optional<uint64_t> json_uint(const json& obj, std::string_view key);

}  // namespace brinvel
