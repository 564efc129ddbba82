// Multi-file patches: the lenient parser of the patch tool's format (an
// envelope of "*** Begin Patch" / "*** End Patch", one header per file
// operation, hunks of context, removed and added lines) and its two-phase
// application, validated whole in memory before anything is written.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "fuzzy/match.h"

namespace brinvel {

namespace fs = std::filesystem;

struct HunkLine {
  char kind = ' ';  // ' ' context, '-' removed, '+' added
  std::string text;
  bool operator==(const HunkLine&) const = default;
};

struct PatchHunk {
  std::vector<HunkLine> lines;
  std::optional<std::string> hint;  // the anchor text of its "@@" line
  bool operator==(const PatchHunk&) const = default;
};

struct PatchAdd {
  std::string path;
  std::vector<std::string> lines;
  bool operator==(const PatchAdd&) const = default;
};
struct PatchUpdate {
  std::string path;
  std::vector<PatchHunk> hunks;
  bool operator==(const PatchUpdate&) const = default;
};
struct PatchDelete {
  std::string path;
  bool operator==(const PatchDelete&) const = default;
};
struct PatchMove {
  std::string from;
  std::string to;
  bool operator==(const PatchMove&) const = default;
};
using PatchOp = std::variant<PatchAdd, PatchUpdate, PatchDelete, PatchMove>;

// The operations in header order, or "Parse error: ..." naming every
// structural fault. Reads nothing from disk.
Result<std::vector<PatchOp>> parse_patch(std::string_view text);

// A patch path made absolute against `folder` and rebuilt from its components
// ("." dropped, ".." removing the last one kept); '/' and '\' both separate.
// Not confined to the folder; links are not resolved.
fs::path resolve_patch_path(const fs::path& folder, std::string_view path);

struct PatchResult {
  std::string text;                // one line per operation, then the matcher's notes
  std::vector<fs::path> written;   // files created or updated, in the order first touched
};

// Parses and applies a patch in `folder`. Every operation is checked in memory
// first; on any problem nothing is written and the failure lists them all.
// The hunks' matching shares one work budget, `limits.work_cells`, and Stop.
Result<PatchResult> apply_patch(std::string_view patch, const fs::path& folder, const MatchLimits& limits = {});

}  // namespace brinvel
