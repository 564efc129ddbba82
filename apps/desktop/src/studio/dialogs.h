// The studio's windows over its page: the "Go to…" palette, "New document",
// "Workspace settings" and the "Personal workspace" overview, and the rules
// behind them (document names, the account dashboard's address, search that
// ignores case).
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/context.h"
#include "studio/studio.h"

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

// The palette's outcome for one frame: below 10000 a document index, from
// 10000 on a command code.
struct PaletteChoice {
  bool chosen = false;
  size_t value = 0;
};
struct PaletteCommand {
  size_t code;
  std::string_view text;
};
inline constexpr size_t PALETTE_COMMAND_BASE = 10000;
inline constexpr std::array<PaletteCommand, 7> PALETTE_COMMANDS{{
    {10000, "New document"},
    {10001, "Show code"},
    {10002, "Show design"},
    {10003, "Show preview"},
    {10004, "Toggle assistant"},
    {10005, "Toggle terminal"},
    {10006, "Workspace settings"},
}};

// What the palette lists for `query`: documents and then commands (indices
// into PALETTE_COMMANDS) whose name or text contains it, ignoring case.
struct PaletteRows {
  std::vector<size_t> documents, commands;
};
PaletteRows palette_rows(const Studio& studio, std::string_view query);
// Applies a palette choice: opens and selects a document in Code mode, or
// runs a command (any code past the last opens the settings).
void apply_palette_choice(Studio& studio, size_t value);

// "Create document": the trimmed `new_document_name` becomes a new, open,
// selected document shown in Code mode and the dialog closes; a blank name
// does nothing; a refused one leaves the dialog open with the reason in
// `notice`. True when a document was made.
bool create_new_document(Studio& studio);

struct OverviewCounts {
  size_t documents = 0, edited = 0, messages = 0;
};
OverviewCounts overview_counts(const Studio& studio);

inline constexpr gui::Id PALETTE_ID = gui::Id::of("studio-palette");
inline constexpr gui::Id PALETTE_FIELD_ID = gui::Id::of("studio-palette", "query");
inline constexpr gui::Id NEW_DOCUMENT_FIELD_ID = gui::Id::of("studio-new-document", "name");

// The palette, new-document, settings and overview windows, in that order,
// each while its flag is set, and what was done in them.
void studio_dialog_windows(Studio& studio, const gui::Ui& ui, const gui::Rect& screen);

}  // namespace brinvel
