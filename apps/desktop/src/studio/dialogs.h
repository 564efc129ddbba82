// The studio's windows over its page: the "Go to…" palette, "New document",
// "Workspace settings" and the "Personal workspace" overview, and the rules
// behind them (document names, the account dashboard's address, search that
// ignores case).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brinvel {

// `text` with every code point lower-cased by its simple (one to one)
// mapping; bytes that are not valid UTF-8 are kept as they are, so a search
// never splits or rewrites what it does not understand.
std::string lower_by_code_point(std::string_view text);
// Whether `haystack` contains `needle`, both lower-cased by code point.
bool contains_ignoring_case(std::string_view haystack, std::string_view needle);

// Why `name` (already trimmed) can't name a new document among `existing`,
// or nothing when it can. Refused: "/", "\", control characters (below 32
// and 127..159), and a name equal to an existing one when ASCII letters are
// compared without case.
std::optional<std::string> new_document_name_problem(std::string_view name,
                                                     const std::vector<std::string_view>& existing);

// The built-in address of the account dashboard.
std::string default_account_dashboard_url();
// The address behind "Account dashboard ↗" for a value of BRINVEL_ACCOUNT_URL
// (nothing when unset): the value when it is the built-in address or exactly
// "http://127.0.0.1:" + a port 1..65535 of at most five digits + "/app";
// otherwise the built-in address.
std::string account_dashboard_url(std::optional<std::string_view> env_value);
// The same for the process's environment.
std::string account_dashboard_url();

}  // namespace brinvel
