/*
 * Reads and writes whole text files for the model and keeps it from overwriting content it has not
 * seen. A successful read or write stores the file's modification time in the session state under
 * its mutex. A later write to an existing path goes ahead only if that record is there and still
 * equals the time on disk. After a write, a syntax check chosen by extension adds its findings to
 * the success text and never turns the write into a failure.
 */
#include "tools/files.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "tools/handlers.h"
#include "tools/registry.h"

namespace brinvel {

namespace {

// Nanoseconds since the epoch, following links, or none when stat fails. Records are compared for
// equality, so the full resolution matters: two writes within one second still differ where the
// file system stores finer times.
std::optional<int64_t> modification_time(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Offset of the first byte that is not part of valid UTF-8, or none.
std::optional<size_t> first_invalid_utf8(std::string_view s) {
  // The loop has no step of its own, because decode_utf8 moves pos past what it decoded.
  for (size_t pos = 0; pos < s.size();) {
    size_t before = pos;
    char32_t c = decode_utf8(s, pos);
    // U+FFFD stands for a bad sequence here, but a file may also hold that character itself,
    // written EF BF BD. Comparing the raw bytes tells the two apart.
    if (c == 0xFFFD && s.substr(before, 3) != "\xEF\xBF\xBD") return before;
  }
  return std::nullopt;
}

// A syntax checker that may hang must not hold the agent's turn forever.
constexpr int64_t LINT_TIMEOUT_MS = 60'000;

}  // namespace

// Both size checks are strict, so a file of exactly 67,108,864 bytes is accepted. A failed stat is
// not reported here; the read that follows gives the reason.
Result<std::string> read_text_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > MAX_TEXT_FILE_BYTES)
    return fail(fmt::format("{}: file too large to read as text ({} bytes; the limit is 64 MiB)", path.string(),
                            st.st_size));
  auto bytes = read_regular_file(path, MAX_TEXT_FILE_BYTES);
  if (!bytes) return fail(fmt::format("{}: {}", path.string(), bytes.error()));
  // The file grew after the check above, or stat did not tell its size.
  if (bytes->size() > MAX_TEXT_FILE_BYTES)
    return fail(fmt::format("{}: file too large to read as text (more than {} bytes; the limit is 64 MiB)",
                            path.string(), MAX_TEXT_FILE_BYTES));
  if (auto bad = first_invalid_utf8(*bytes))
    return fail(fmt::format("{}: stream did not contain valid UTF-8 (invalid byte at offset {})", path.string(), *bad));
  return std::move(*bytes);
}

// The results are views into the given text, which must outlive them. "a\r\n\nb" gives "a", "" and
// "b"; a last piece without a newline keeps its "\r".
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string numbered_line(size_t number, std::string_view text) {
  constexpr size_t MAX_LINE_BYTES = 2000;
  if (text.size() <= MAX_LINE_BYTES) return fmt::format("{}|{}", number, text);
  // The cut moves back to a character start: with a three-byte character at bytes 1999 to 2001,
  // 1999 bytes are kept.
  return fmt::format("{}|{}... [truncated]", number, text.substr(0, floor_char_boundary(text, MAX_LINE_BYTES)));
}

// Overwrites any earlier record, so after a write it must run once the new file is in place. The
// path is the key, so pass the resolved path that the guard will look up.
void mark_file_read(const ToolContext& ctx, const fs::path& path) {
  std::lock_guard lock(ctx.state->mutex);
  ctx.state->state.read_files[path] = modification_time(path);
}

std::optional<std::string> check_read_before_write(const ToolContext& ctx, const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // a new file needs no read
  std::lock_guard lock(ctx.state->mutex);
  const auto& record = ctx.state->state.read_files;
  auto it = record.find(path);
  if (it == record.end())
    return fmt::format("{} exists but has not been read in this session. Read it with read_file first, then edit it.",
                       path.string());
  // Any difference counts, not only a newer time, so a file put back with an older time must be
  // read again too.
  if (it->second != modification_time(path))
    return fmt::format("{} changed on disk since you last read it. Read it again before editing.", path.string());
  return std::nullopt;
}

std::optional<std::string> run_lint_command(const std::string& program, const std::vector<std::string>& args,
                                            const fs::path& file) {
  SpawnOptions opts;
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // The file goes last because the python check reads its name from sys.argv[1].
  opts.argv.push_back(file.string());
  auto run = run_process(opts, {.timeout_ms = LINT_TIMEOUT_MS});
  // A checker that is missing or too slow says nothing about the file, so it counts as a pass.
  if (!run || run->timed_out || run->status.success()) return std::nullopt;
  return sanitize_utf8(run->out) + sanitize_utf8(run->err);
}

std::string lint_after_write(const fs::path& path) {
  std::string ext = path.filename().extension().string();
  if (ext.empty() || !is_valid_utf8(ext)) return {};
  // Drops the leading dot. The empty case has returned above, so there is a character to remove.
  ext.erase(0, 1);
  std::optional<std::string> output;
  if (ext == "js" || ext == "mjs" || ext == "cjs") {
    output = run_lint_command("node", {"--check"}, path);
  } else if (ext == "py") {
    // Debian has python3 and often no python.
    const char* path_env = std::getenv("PATH");
    std::string python = find_program("python3", path_env ? path_env : "") ? "python3" : "python";
    // -I: the check imports only Python's own modules, never an ast.py that a
    // write placed in the current folder (it would run without approval).
    output = run_lint_command(
        python, {"-I", "-c", "import ast,sys; ast.parse(open(sys.argv[1], encoding='utf-8').read(), sys.argv[1])"}, path);
  } else if (ext == "json") {
    auto text = read_text_file(path);
    if (!text) return {};
    if (auto parsed = parse_json_text(*text); !parsed) {
      std::string_view what = parsed.error();
      if (what.starts_with("[json.exception.")) what.remove_prefix(std::min(what.find("] ") + 2, what.size()));
      output = std::string(what);
    }
  }
  if (!output) return {};
  std::string_view trimmed = trim(*output);
  if (trimmed.empty()) return {};
  return "\n\nLint errors after this write (fix them):\n" + truncate_middle(trimmed, 3000);
}

ToolOutput tool_read_file(const json& input, const ToolContext& ctx) {
  fs::path path = resolve_tool_path(ctx, json_str(input, "path"));
  auto text = read_text_file(path);
  if (!text) return ToolOutput::error(text.error());
  mark_file_read(ctx, path);

  // Lines count from 1; an offset of 0 is taken as 1, which keeps lines[n - 1] in range.
  uint64_t offset = json_uint(input, "offset").value_or(1);
  if (offset == 0) offset = 1;
  uint64_t limit = json_uint(input, "limit").value_or(2000);
  auto lines = text_lines(*text);
  uint64_t total = lines.size();
  std::string out;
  uint64_t taken = 0;
  for (uint64_t n = offset; n <= total && taken < limit; ++n, ++taken) {
    if (taken) out += '\n';
    out += numbered_line(n, lines[n - 1]);
  }
  // Reached for an empty file, a zero limit or an offset past the end. Returning here also keeps
  // the range below from being computed with nothing taken.
  if (taken == 0) return ToolOutput::ok(fmt::format("(no lines in that range; the file has {} lines)", total));
  uint64_t end = offset + taken - 1;
  if (offset > 1 || end < total)
    out += fmt::format("\n(lines {}-{} of {}; use offset to read more)", offset, end, total);
  return ToolOutput::ok(std::move(out));
}

ToolOutput tool_write_file(const json& input, const ToolContext& ctx) {
  fs::path path = resolve_tool_path(ctx, json_str(input, "path"));
  // The guard comes before folders are made, so a refused write leaves the disk as it was.
  if (auto refusal = check_read_before_write(ctx, path)) return ToolOutput::error(std::move(*refusal));
  if (auto made = create_dirs(path.parent_path()); !made) return ToolOutput::error(made.error());
  std::string content = json_str(input, "content");
  if (auto written = write_file_atomic(path, content); !written)
    return ToolOutput::error(fmt::format("{}: {}", path.string(), written.error()));
  // Records the new time, or the next write would take this one for an outside change.
  mark_file_read(ctx, path);
  return ToolOutput::ok(
      fmt::format("wrote {} ({} lines){}", path.string(), text_lines(content).size(), lint_after_write(path)));
}

}  // namespace brinvel
