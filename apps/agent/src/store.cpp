#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/home.h"
#include "base/files.h"
#include "base/home_file.h"
#include "base/text.h"

namespace brinvel {

namespace {

// Reads a file that must be valid UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_home_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// A saved line holds a message's deepest part, a tool input as deep as the
// JSON reader takes when a provider reads it, three levels down (message,
// content, block), and a compaction line two more: what was saved must load.
constexpr size_t SESSION_LINE_DEPTH = JSON_MAX_DEPTH + 5;

// A line cut short by a crash during its append: a beginning of a JSON text,
// possibly ending inside a multi-byte character. Appends after it start on a
// new line, so it may be followed by complete lines.
bool is_torn_line(std::string_view line) {
  if (!is_valid_utf8(line)) {
    // Only an unfinished sequence at the very end is a tear.
    size_t lead = line.size();
    for (size_t k = 1; k <= 3 && k <= line.size(); ++k) {
      auto c = static_cast<unsigned char>(line[line.size() - k]);
      if (c >= 0xC0) {
        lead = line.size() - k;
        break;
      }
      if (c < 0x80) break;
    }
    if (lead == line.size() || !is_valid_utf8(line.substr(0, lead))) return false;
  }
  return json_cut_short(line, SESSION_LINE_DEPTH);
}

uint16_t random_u16() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(rng() & 0xffff);
}

}  // namespace

fs::path home_dir() {
  fs::path home = brinvel_home_path();
  (void)create_dirs(home, 0700);
  (void)create_dirs(home / "skills", 0700);
  (void)create_dirs(home / "sessions", 0700);
  return home;
}

std::string new_session_id(const fs::path& home, Clock& clock) {
  fs::path dir = home / "sessions";
  std::string id;
  bool made_dir = false;
  // Each try reads the clock again, so even a second whose 65,536 ids are all
  // taken ends; the bound only guards against a clock that never moves.
  for (int attempt = 0; attempt < 1'000'000; ++attempt) {
    int64_t secs = std::max<int64_t>(clock.now_ms(), 0) / 1000;
    id = fmt::format("{}-{:04x}", secs, random_u16());
    fs::path path = dir / (id + ".jsonl");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return id;
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT && !made_dir) {
      made_dir = true;
      if (create_dirs(dir, 0700)) continue;
    }
    break;  // unclaimable; the first append reports why
  }
  return id;
}

Result<fs::path> session_file_path(const fs::path& home, std::string_view id) {
  bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (!ok) return fail(fmt::format("bad session id '{}'", id));
  return home / "sessions" / (std::string(id) + ".jsonl");
}

Result<std::vector<json>> load_session(const fs::path& home, std::string_view id) {
  auto path = session_file_path(home, id);
  if (!path) return fail(path.error());
  auto text = read_regular_file(*path, SIZE_MAX);
  if (!text) return fail(fmt::format("no session '{}'", id));

  std::vector<json> messages;
  // UTF-8 is checked line by line, so one torn line cannot make the rest unreadable.
  for (auto line : split_lines(*text)) {
    if (trim(line).empty()) continue;
    auto parsed = parse_json_text(line, SESSION_LINE_DEPTH);
    if (!parsed) {
      // A crash during an append leaves a torn line; the lines around it stand.
      if (is_torn_line(line)) continue;
      if (!is_valid_utf8(line)) return fail(fmt::format("no session '{}'", id));
      return fail(parsed.error());
    }
    json value = std::move(*parsed);
    if (value.is_object()) {
      auto c = value.find("compacted");
      if (c != value.end() && c->is_array()) {
        messages.assign(c->begin(), c->end());
        continue;
      }
    }
    messages.push_back(std::move(value));
  }
  return messages;
}

Result<void> append_session(const fs::path& home, std::string_view id, const json& message) {
  auto path = session_file_path(home, id);
  if (!path) return fail(path.error());
  return append_line(*path, dump_compact(message) + "\n");
}

std::vector<std::string> list_sessions(const fs::path& home) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(home / "sessions", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !name.ends_with(".jsonl")) continue;
    // new_session_id claims an id with an empty file; it is no session until
    // a message lands in it.
    std::error_code size_ec;
    if (it->is_regular_file(size_ec) && it->file_size(size_ec) == 0 && !size_ec) continue;
    ids.push_back(name.substr(0, name.size() - 6));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> message_text(const json& message) {
  std::vector<std::string> texts;
  if (!message.is_object()) return texts;
  auto c = message.find("content");
  if (c == message.end()) return texts;
  if (c->is_string()) {
    texts.push_back(c->get<std::string>());
  } else if (c->is_array()) {
    for (const auto& block : *c) {
      if (!block.is_object()) continue;
      auto t = block.find("text");
      if (t != block.end() && t->is_string()) texts.push_back(t->get<std::string>());
    }
  }
  return texts;
}

std::vector<std::string> search_sessions(const fs::path& home, std::string_view query, size_t limit) {
  constexpr size_t BEFORE = 81, LENGTH = 240;
  std::string needle = to_lower(query);
  std::vector<std::string> hits;
  for (const auto& id : list_sessions(home)) {
    auto path = session_file_path(home, id);
    if (!path) continue;
    auto text = read_regular_file(*path, SIZE_MAX);
    if (!text) continue;
    for (auto line : split_lines(*text)) {
      if (!is_valid_utf8(line)) continue;
      auto message = parse_json(line, SESSION_LINE_DEPTH);
      if (!message) continue;
      for (const auto& t : message_text(*message)) {
        size_t at = to_lower(t).find(needle);
        if (at == std::string::npos) continue;
        // The offset is in the lowercase copy, whose length may differ; snap it
        // back onto the original text.
        size_t anchor = floor_char_boundary(t, std::min(at, t.size()));
        size_t before = char_count(std::string_view(t).substr(0, anchor));
        size_t start = byte_offset_of_char(t, before > BEFORE ? before - BEFORE : 0);
        std::string excerpt(take_chars(std::string_view(t).substr(start), LENGTH));
        std::replace(excerpt.begin(), excerpt.end(), '\n', ' ');
        std::string role = "?";
        if (message->is_object() && message->contains("role") && (*message)["role"].is_string())
          role = (*message)["role"].get<std::string>();
        hits.push_back(fmt::format("{} [{}]: {}", id, role, excerpt));
        if (hits.size() >= limit) return hits;
      }
    }
  }
  return hits;
}

// ---- skills ----

bool is_valid_skill_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

namespace {
std::unexpected<std::string> bad_skill_name(std::string_view name) {
  return fail(fmt::format("skill name '{}' must be 1-64 chars of a-z, 0-9 and '-'", name));
}
}  // namespace

Result<fs::path> save_skill(const fs::path& home, std::string_view name, std::string_view description,
                            std::string_view body) {
  if (!is_valid_skill_name(name)) return bad_skill_name(name);
  fs::path dir = home / "skills" / std::string(name);
  if (auto r = create_dirs(dir); !r) return fail(r.error());
  std::string desc(description);
  std::replace(desc.begin(), desc.end(), '\n', ' ');
  std::string text = fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}\n", name, desc, trim(body));
  fs::path path = dir / "SKILL.md";
  if (auto r = write_file_atomic(path, text); !r) return fail(r.error());
  return path;
}

Result<std::string> read_skill(const fs::path& home, std::string_view name) {
  if (!is_valid_skill_name(name)) return bad_skill_name(name);
  auto text = read_utf8_file(home / "skills" / std::string(name) / "SKILL.md");
  if (!text) return fail(fmt::format("no skill named '{}'", name));
  return std::move(*text);
}

std::vector<SkillInfo> list_skills(const fs::path& home) {
  std::vector<SkillInfo> skills;
  std::error_code ec;
  fs::directory_iterator it(home / "skills", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Hidden folders are not skills: an install downloads into one and moves
    // it into place only when it is whole, and one that failed stays behind.
    if (it->path().filename().string().starts_with('.')) continue;
    auto text = read_utf8_file(it->path() / "SKILL.md");
    if (!text) continue;
    skills.push_back({sanitize_utf8(it->path().filename().string()),
                      front_matter_field(*text, "description").value_or("")});
  }
  std::sort(skills.begin(), skills.end());
  return skills;
}

std::optional<std::string> front_matter_field(std::string_view text, std::string_view key) {
  if (!text.starts_with("---")) return std::nullopt;
  std::string_view rest = text.substr(3);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  for (auto line : split_lines(rest.substr(0, close))) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::string(trim(line.substr(key.size() + 1)));
  }
  return std::nullopt;
}

// ---- memory files ----

Result<fs::path> memory_file_path(const fs::path& home, std::string_view which) {
  if (which == "memory") return home / "MEMORY.md";
  if (which == "user") return home / "USER.md";
  return fail(fmt::format("unknown memory file '{}': use 'memory' or 'user'", which));
}

std::string read_memory_file(const fs::path& home, std::string_view which) {
  auto path = memory_file_path(home, which);
  if (!path) return "";
  return read_utf8_file(*path).value_or("");
}

Result<void> update_memory_file(const fs::path& home, std::string_view which,
                                const std::function<Result<std::string>(const std::string& current)>& change) {
  auto path = memory_file_path(home, which);
  if (!path) return fail(path.error());
  FileLock lock(*path);
  std::string current;
  auto bytes = read_home_file(*path);
  if (bytes) {
    if (!is_valid_utf8(*bytes))
      return fail(fmt::format("{} is not valid UTF-8 text, so it was left unchanged; fix or remove the file, then try again",
                              path->filename().string()));
    current = std::move(*bytes);
  } else {
    struct stat st{};
    bool missing = ::lstat(path->c_str(), &st) != 0 && errno == ENOENT;
    if (!missing)
      return fail(fmt::format("{} cannot be read ({}), so it was left unchanged; fix or remove the file, then try again",
                              path->filename().string(), bytes.error()));
  }
  auto next = change(current);
  if (!next) return fail(next.error());
  return write_file_atomic(*path, *next);
}

}  // namespace brinvel
