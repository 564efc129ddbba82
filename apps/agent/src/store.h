// The home folder: session files (one JSON message a line), skills and the
// two memory files. Plain functions over a home path; nothing is cached.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace brinvel {

namespace fs = std::filesystem;

// BRINVEL_HOME when set and not empty, else USERPROFILE or HOME joined with
// ".brinvel". Creates the folder (0700) with "skills" and "sessions" inside,
// ignoring failures.
fs::path home_dir();

// A new session id "<unix seconds>-<4 random lowercase hex digits>", claimed
// by creating its empty session file exclusively (retrying on a collision),
// so two sessions never share a file. Never fails: when the file cannot be
// created the id is still returned and the first append reports the error.
std::string new_session_id(const fs::path& home, Clock& clock = *system_clock());

// <home>/sessions/<id>.jsonl, or "bad session id '{}'" unless the id is
// non-empty and made of '-', ASCII digits and letters.
Result<fs::path> session_file_path(const fs::path& home, std::string_view id);

// The stored history: a compaction line {"compacted": [...]} replaces the
// messages read before it. A last line that does not parse (a torn append)
// is skipped; any other bad line fails with the JSON reader's message.
Result<std::vector<json>> load_session(const fs::path& home, std::string_view id);

// Appends the message as one compact line, in one write.
Result<void> append_session(const fs::path& home, std::string_view id, const json& message);

// Ids of <home>/sessions/*.jsonl, in byte order.
std::vector<std::string> list_sessions(const fs::path& home);

// The searchable texts of a stored message: a string content, or the "text"
// of every block that has one.
std::vector<std::string> message_text(const json& message);

// Case-insensitive search of every stored message; lines "{id} [{role}]: {excerpt}".
// Stops once `limit` lines are found (at least one line when anything matches).
std::vector<std::string> search_sessions(const fs::path& home, std::string_view query, size_t limit);

// Skills: <home>/skills/<name>/SKILL.md with a front matter of name and description.
struct SkillInfo {
  std::string name;
  std::string description;
  auto operator<=>(const SkillInfo&) const = default;
};

bool is_valid_skill_name(std::string_view name);
// Writes the skill (replacing one of the same name); returns the SKILL.md path.
Result<fs::path> save_skill(const fs::path& home, std::string_view name, std::string_view description,
                            std::string_view body);
// The whole SKILL.md text.
Result<std::string> read_skill(const fs::path& home, std::string_view name);
// Every skills/<entry> holding a readable SKILL.md, sorted by name then description.
std::vector<SkillInfo> list_skills(const fs::path& home);
// The value of "key: value" inside a leading "---" ... "\n---" block.
std::optional<std::string> front_matter_field(std::string_view text, std::string_view key);

// Memory files: "memory" is <home>/MEMORY.md, "user" is <home>/USER.md.
Result<fs::path> memory_file_path(const fs::path& home, std::string_view which);
// The file's text; empty for an unknown name or a missing or unreadable file.
std::string read_memory_file(const fs::path& home, std::string_view which);
// Read-modify-write of one memory file under its lock (FileLock on its path),
// written atomically. `change` gets the current text (empty when the file is
// missing) and returns the new text or an error, in which case nothing is
// written. A file that exists but cannot be read as UTF-8 text is refused
// without calling `change`, so its entries are never replaced.
Result<void> update_memory_file(const fs::path& home, std::string_view which,
                                const std::function<Result<std::string>(const std::string& current)>& change);

}  // namespace brinvel
