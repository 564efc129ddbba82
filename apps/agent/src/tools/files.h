// The plain file tools read_file and write_file, and what the editing tools
// share with them: the read-files record, the read-before-write guard, the
// lint after a write, and read_file's numbered lines.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/tool.h"

namespace brinvel {

// read_file and edit_file refuse files larger than this instead of loading them.
inline constexpr uint64_t MAX_TEXT_FILE_BYTES = 64ull << 20;

// Records the path with its current modification time (none when unreadable).
void mark_file_read(const ToolContext& ctx, const fs::path& path);
// Nothing when the write may go ahead; otherwise the refusal text.
std::optional<std::string> check_read_before_write(const ToolContext& ctx, const fs::path& path);
// The block to append to a tool's success text after writing `path`: syntax
// errors found by node, python or the JSON reader, or "".
std::string lint_after_write(const fs::path& path);
// Runs the checker with `args` and the file as its last argument; its output
// when it ran and failed, nothing when it passed or could not be started.
std::optional<std::string> run_lint_command(const std::string& program, const std::vector<std::string>& args,
                                            const fs::path& file);
// "{number}|{text}", with a text over 2,000 bytes cut at a character boundary.
std::string numbered_line(size_t number, std::string_view text);

// The whole file as UTF-8 text; the error is "{path}: {reason}".
Result<std::string> read_text_file(const fs::path& path);
// Lines: split at "\n", a "\r" before it dropped, a last piece only when not empty.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace brinvel
