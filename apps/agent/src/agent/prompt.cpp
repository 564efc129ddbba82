/*
 * Assembles the system prompt as a list of sections joined by blank lines. Fixed working rules
 * come first, then stricter ones for some model families, the environment, project instruction
 * files, memory files and the list of skills. Instruction files are collected folder by folder
 * from the repository root inwards, and each is read in chunks that check its encoding and keep
 * just enough of both ends to cut out the middle. A source that is missing or blank adds no
 * section.
 */
#include "agent/prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "store.h"
#include "tools/registry.h"

namespace brinvel {

namespace {

constexpr std::string_view IDENTITY =
    "You are Brinvel, an agent that runs on the user's computer and gets better with use. Be direct: "
    "match the length of your reply to the weight of the ask. A one-line question gets a one-line "
    "answer; finished work gets a short report of what changed, what is verified, and what is left, "
    "never a replay of the process. No filler, no restating the request, no narrating tool calls the "
    "user can see. When unsure, say so plainly.";

constexpr std::string_view WORKING_ON_CODE =
    "# Working on code\n"
    "- Inspect before changing: read the files you will touch and search for every caller of what you "
    "change.\n"
    "- Make the smallest change that fully solves the task, following the code's existing conventions.\n"
    "- Edit with edit_file (one region) or patch (several regions or files); use write_file only for new "
    "files or full rewrites.\n"
    "- After changing code, run it: build, test or execute it, and fix what fails before you report.\n"
    "- For dev servers and other long-running commands use shell with background: true, then the process "
    "tool.\n"
    "- For multi-step work keep a todo_list and update it as you go.";

constexpr std::string_view FINISHING_THE_JOB =
    "# Finishing the job\n"
    "When the user asks you to build, run, or verify something, the deliverable is a working artifact "
    "backed by real tool output, not a description of one. Do not stop after writing a stub, a plan, or "
    "a single command. Keep working until you have actually exercised the code or produced the requested "
    "result, then report what real execution returned.\n"
    "If a tool, install, or network call fails and blocks the real path, say so directly and try an "
    "alternative. NEVER substitute plausible-looking fabricated output for results you could not "
    "produce. Reporting a blocker honestly is always better than inventing a result.";

constexpr std::string_view PARALLEL_TOOL_CALLS =
    "# Parallel tool calls\n"
    "When you need several pieces of information that don't depend on each other, request them together "
    "in a single response instead of one tool call per turn. Independent reads, searches and read-only "
    "lookups run concurrently. Only serialize calls when a later call depends on an earlier call's "
    "result (e.g. you must read a file before you can edit it).";

constexpr std::string_view MEMORY_AND_SKILLS =
    "# Memory and skills\n"
    "Skills come first: when you learn something while doing a task (a procedure, a pitfall, the user's "
    "preferences and corrections for that kind of work), record it in the skill you used or built for "
    "the task with skill_manage, where it loads only when relevant. Before a task, load any listed skill "
    "that fits with skill_view and follow it.\n"
    "Memory (the memory tool) is the narrow exception for facts that apply to EVERY session regardless "
    "of task: who the user is, environment facts, standing conventions. Write entries as declarative "
    "facts ('User prefers concise responses'), not instructions to yourself. When memory fills, "
    "consolidate stale entries rather than skipping the save.\n"
    "When the user refers to a past conversation, use session_search before asking them to repeat "
    "themselves.\n"
    "Use delegate for self-contained, read-heavy research so your own context stays small.";

constexpr std::string_view TOOL_USE_ENFORCEMENT =
    "# Tool-use enforcement\n"
    "You MUST use your tools to take action. Do not describe what you would do without doing it. When "
    "you say you will perform an action ('I will run the tests', 'Let me check the file'), make the "
    "corresponding tool call in the same response. Never end your turn with a promise of future action.\n"
    "Every response should either (a) contain tool calls that make progress, or (b) deliver a final "
    "result to the user.";

constexpr std::string_view EXECUTION_DISCIPLINE =
    "# Execution discipline\n"
    "- Use tools whenever they improve correctness. If a tool returns empty or suspiciously narrow "
    "results, retry with a broader query before concluding.\n"
    "- NEVER answer from memory or mental arithmetic what a tool can check: calculations, hashes, the "
    "current date, system state, file contents and line counts, git history.\n"
    "- When a request has an obvious default interpretation, act on it instead of asking. Ask only when "
    "the ambiguity changes what you would do.\n"
    "- Before finishing, verify: every stated requirement is met, claims are backed by tool output, and "
    "'done' means every acceptance criterion was checked.\n"
    "- Preserve identifiers, commands and values exactly as given; never 'repair' a token that looks "
    "malformed.\n"
    "- If required context is missing, look it up with tools; label any remaining assumption explicitly.";

// Model families that tend to describe instead of act get the two stricter sections.
constexpr std::array<std::string_view, 13> LITERAL_FAMILIES = {
    "gpt", "codex", "grok", "deepseek", "kimi", "qwen", "glm", "minimax", "mimo", "mistral", "gemini", "gemma", "llama",
};

// Each of these found in a folder is included, in this order; one does not replace another.
constexpr std::array<std::string_view, 4> INSTRUCTION_FILES = {"AGENTS.md", "CLAUDE.md", ".hermes.md", ".cursorrules"};
// Counted in characters, not bytes, and applied to each file separately.
constexpr size_t INSTRUCTION_LIMIT = 20'000;

// The shell tool runs commands in bash here.
constexpr std::string_view OS_NAME = "linux";
// Begins with a space because it is appended straight after OS_NAME.
constexpr std::string_view OS_REMARK = " (shell commands run in bash)";

// lstat does not follow links, so a dangling link still counts as an entry. For ".git" the type
// does not matter either: in a linked worktree it is a file, not a folder. An lstat error reads as
// absent.
bool entry_exists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Walks up from folder until an entry named ".git" turns up. With "/r/.git" present, "/r/a/b"
// gives "/r", "/r/a", "/r/a/b".
std::vector<fs::path> instruction_folders(const fs::path& folder) {
  std::error_code ec;
  fs::path start = fs::absolute(folder, ec).lexically_normal();
  if (ec) start = folder;
  // The parent of "/r/a/" is "/r/a", so without this step the same folder would be listed twice
  // and its files would enter the prompt twice. The root "/" has no relative part and is left
  // alone.
  if (start.filename().empty() && start.has_relative_path()) start = start.parent_path();  // trailing '/'

  std::vector<fs::path> chain;  // start and its ancestors, nearest first
  for (fs::path p = start;; p = p.parent_path()) {
    chain.push_back(p);
    if (entry_exists(p / ".git")) {
      std::reverse(chain.begin(), chain.end());
      return chain;
    }
    // The root is its own parent and a relative path runs out to an empty one; either ends the
    // walk.
    if (p.parent_path() == p || p.parent_path().empty()) break;
  }
  // No repository found: the ancestors gathered so far are dropped, so instruction files in
  // unrelated parent folders are not picked up.
  return {start};
}

namespace {

// Length of the part of `bytes` that ends on a character boundary: an
// unfinished last sequence waits for the next read.
size_t complete_prefix(std::string_view bytes) {
  // Looks back for the lead byte of the last character, at most 4 bytes away. If the bytes end in
  // 0xC3, which starts a 2-byte character, then k is 1 and len is 2, so that byte is held back;
  // once 0xA9 follows, k is 2 and everything is complete.
  for (size_t k = 1; k <= 4 && k <= bytes.size(); ++k) {
    auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > k ? bytes.size() - k : bytes.size();
  }
  // Either empty input or continuation bytes without a lead byte. The latter are passed on whole,
  // so the validity check rejects them instead of waiting for more.
  return bytes.size();
}

// An instruction file as the prompt keeps it (cut in the middle like
// truncate_middle), holding no more of it in memory than that; none when it
// cannot be read, is no regular file or is not UTF-8.
std::optional<std::string> read_instruction_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
  // later.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // Checks the descriptor rather than the path, so the file tested is the one that gets read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // 20,000 characters give 80,000 bytes.
  constexpr size_t KEEP_BYTES = INSTRUCTION_LIMIT * 4;  // a character takes at most 4 bytes
  std::string head, tail, unfinished;
  size_t chars = 0;
  bool valid = true, blank = true;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) valid = false;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    // A character may straddle two reads, so the leftover bytes are put in front of the new chunk
    // for checking and counting. head and tail take the raw chunk, which already follows on from
    // the previous one.
    std::string joined = unfinished + std::string(chunk);
    size_t end = complete_prefix(joined);
    std::string_view whole(joined.data(), end);
    if (!is_valid_utf8(whole)) {
      valid = false;
      break;
    }
    // Counting goes on after head is full, because the total decides whether the file is cut.
    chars += char_count(whole);
    blank = blank && trim(whole).empty();
    unfinished = joined.substr(end);
    // This may stop in the middle of a character. That does no harm: a cut file uses just the
    // first 13,333 characters of head, at most 53,332 bytes.
    if (head.size() < KEEP_BYTES) head.append(chunk.substr(0, KEEP_BYTES - head.size()));
    tail.append(chunk);
    // Trimmed back to 80,000 bytes only after passing 160,000, so the bytes are not shifted on
    // each read. The trim can split a character at the front, far from the last 6,666 characters
    // that are used.
    if (tail.size() > 2 * KEEP_BYTES) tail.erase(0, tail.size() - KEEP_BYTES);
  }
  ::close(fd);
  // Bytes still unfinished here mean the file ends inside a character. An empty file counts as
  // blank, since no chunk ever cleared the flag.
  if (!valid || !unfinished.empty() || blank) return std::nullopt;
  // At most INSTRUCTION_LIMIT characters fit in KEEP_BYTES, so head holds them all.
  if (chars <= INSTRUCTION_LIMIT) return head;
  // Two thirds of the limit come from the start and one third from the end: a file of 50,000
  // characters keeps its first 13,333 and last 6,666.
  return middle_cut_text(take_chars(head, INSTRUCTION_LIMIT * 2 / 3), chars - INSTRUCTION_LIMIT,
                         last_chars(tail, INSTRUCTION_LIMIT / 3));
}

}  // namespace

std::string build_system_prompt(const fs::path& home, const fs::path& folder, std::string_view model) {
  std::vector<std::string> sections = {std::string(IDENTITY), std::string(WORKING_ON_CODE),
                                       std::string(FINISHING_THE_JOB), std::string(PARALLEL_TOOL_CALLS),
                                       std::string(MEMORY_AND_SKILLS)};

  // Families match anywhere in the lower-cased name, so a prefix or capitals do not hide one.
  // Entries in LITERAL_FAMILIES must therefore be lower case.
  std::string lower = to_lower(model);
  if (std::any_of(LITERAL_FAMILIES.begin(), LITERAL_FAMILIES.end(),
                  [&](std::string_view f) { return lower.find(f) != std::string::npos; })) {
    sections.emplace_back(TOOL_USE_ENFORCEMENT);
    sections.emplace_back(EXECUTION_DISCIPLINE);
  }

  sections.push_back(fmt::format("# Environment\nWorking directory: {}\nOS: {}{}", folder.string(), OS_NAME, OS_REMARK));

  // Outermost folder first, so the instructions nearest to the working folder are read last. The
  // path in each heading tells the model which folder they belong to.
  for (const auto& dir : instruction_folders(folder)) {
    for (auto name : INSTRUCTION_FILES) {
      fs::path path = dir / name;
      auto body = read_instruction_file(path);
      if (!body || trim(*body).empty()) continue;
      sections.push_back(fmt::format("# Project instructions ({})\n{}", path.string(), trim(*body)));
    }
  }

  struct Memory {
    std::string_view which, title;
  };
  for (auto [which, title] : {Memory{"memory", "Memory (MEMORY.md)"}, Memory{"user", "About the user (USER.md)"}}) {
    std::string text = read_memory_file(home, which);
    if (!trim(text).empty()) sections.push_back(fmt::format("# {}\n{}", title, trim(text)));
  }

  auto skills = list_skills(home);
  if (!skills.empty()) {
    std::string lines;
    // Only names and descriptions go in; the model fetches a skill's text with skill_view when it
    // needs it, which keeps the prompt short.
    for (const auto& s : skills) {
      if (!lines.empty()) lines += '\n';
      lines += fmt::format("- {}: {}", s.name, s.description);
    }
    sections.push_back("# Your skills (load with skill_view before a matching task)\n" + lines);
  }

  std::string prompt;
  for (const auto& s : sections) {
    if (!prompt.empty()) prompt += "\n\n";
    prompt += s;
  }
  return prompt;
}

}  // namespace brinvel
