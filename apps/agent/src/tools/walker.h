// The file walker shared by the glob and grep tools: lists the regular files
// under a folder the way a developer expects from a search tool (ignore files
// honoured, hidden entries and links skipped), in a stable order, optionally
// filtered by a glob.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "tools/tool.h"

namespace re2 {
class RE2;
}

namespace brinvel {

namespace fs = std::filesystem;

// A compiled glob of the tools' dialect: case-sensitive, "/" separates
// folders, `*` and `?` also match across separators, `**` (as a whole path
// component) matches any number of folders, `[...]` / `[!...]` classes and
// `{a,b}` alternatives, backslash escapes.
class Glob {
 public:
  // The error text names the glob and the fault, e.g.
  // "error parsing glob 'a[b': unclosed character class; missing ']'".
  static Result<Glob> compile(std::string_view text);
  bool matches(std::string_view path) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::shared_ptr<const re2::RE2> re_;
};

// The rules of one ignore file (.gitignore syntax). Paths are given relative
// to the folder holding the file, with "/" separators.
class IgnoreRules {
 public:
  enum class Match { None, Ignore, Whitelist };
  explicit IgnoreRules(std::string_view text);
  IgnoreRules(IgnoreRules&&) noexcept;
  IgnoreRules& operator=(IgnoreRules&&) noexcept;
  ~IgnoreRules();
  // The last rule that matches decides; a rule ending in "/" only matches
  // folders.
  Match match(std::string_view rel_path, bool is_dir) const;
  bool empty() const;

 private:
  struct Rule;
  std::vector<Rule> rules_;
  // Rule numbers by what they compare, so that an entry is tested against
  // the few rules that can match it rather than every rule of the file.
  std::unordered_map<std::string, std::vector<uint32_t>> by_name_;    // plain names
  std::unordered_map<std::string, std::vector<uint32_t>> by_path_;    // plain paths
  std::unordered_map<std::string, std::vector<uint32_t>> by_suffix_;  // "*.ext" by ".ext"
  std::vector<uint32_t> others_;                                      // the rest, tested in turn
};

// Lists the regular files under `root` (or `root` itself when it is a file)
// as full paths: `root` followed by the path below it. Folders are visited
// depth first with entries sorted by name. Unreadable entries are skipped.
std::vector<std::string> walk_files(const std::string& root, const Glob* glob = nullptr);

// The same walk, handed out as it happens: folders are listed on background
// threads and next() gives the files in walk order as soon as the folders
// before them are listed, so that work on the first files overlaps the
// listing of the rest. Destroying the stream stops the walk.
class WalkStream {
 public:
  WalkStream(const std::string& root, std::optional<Glob> glob);
  ~WalkStream();
  WalkStream(const WalkStream&) = delete;
  WalkStream& operator=(const WalkStream&) = delete;
  // The next file in walk order, or none at the end. Thread-safe.
  std::optional<std::string> next();
  // Up to `max` next files in walk order, waiting only until the first is
  // known: the files of folders already listed. Empty at the end.
  std::vector<std::string> next_batch(size_t max);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when there is no glob, or the glob matches `file` relative to `root`
// (the full path when it does not lie under `root`), or its bare name.
bool glob_filter(const Glob* glob, std::string_view root, std::string_view file);

// The glob and grep tools' listing: `path` resolved against the session
// folder (empty means the folder itself), filtered by `glob` when given.
// Fails only on a glob that does not compile.
Result<std::vector<std::string>> file_walker(const ToolContext& ctx, std::string_view path,
                                          const std::optional<std::string>& glob);
// The same listing as a stream (grep searches while the walk goes on).
Result<std::unique_ptr<WalkStream>> file_walker_stream(const ToolContext& ctx, std::string_view path,
                                                       const std::optional<std::string>& glob);

}  // namespace brinvel
